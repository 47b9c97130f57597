#include "platform/env_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "platform/bounded_file.h"
#include "platform/child_process.h"
#include "platform/executable_lookup.h"
#include "platform/folders.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvironmentD = "environment.d";
constexpr std::string_view kMachineEnvironment = "environment";
constexpr std::string_view kConfSuffix = ".conf";
// The shell start-up files, in reading order, with the shell that reads them.
struct ShellFile {
  std::string_view name;
  EnvFileKind kind;
};
constexpr ShellFile kShellFiles[] = {
    {".profile", EnvFileKind::BashStartup}, {".bash_profile", EnvFileKind::BashStartup},
    {".bashrc", EnvFileKind::BashStartup},  {".zshenv", EnvFileKind::ZshStartup},
    {".zshrc", EnvFileKind::ZshStartup},
};

// Why a line is left alone: the code the page words, and the text of logs and details.
struct KeepReasonText {
  EnvKeepReason reason;
  std::string_view code;
  std::string_view text;
};
constexpr KeepReasonText kKeepReasons[] = {
    {EnvKeepReason::HereDocument, "here_document", "inside a here-document"},
    {EnvKeepReason::ContinuedLine, "continued_line", "part of a line continued over several lines"},
    {EnvKeepReason::ContinuesList, "continues_list", "finishes a list or pipeline begun on the line above"},
    {EnvKeepReason::InBlock, "in_block", "inside a block (if, case, loop or function)"},
    {EnvKeepReason::NotSimple, "not_simple", "not a simple NAME=VALUE line"},
    {EnvKeepReason::SyntaxCheck, "syntax_check", "the file does not pass the shell's syntax check"},
    {EnvKeepReason::ReadOnly, "read_only", "the file is read-only"},
};

std::mutex g_roots_mu;
std::optional<EnvStoreRoots> g_roots_override;

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of a text, without its line end, and the line end itself ("\n", "\r\n" or "").
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back({text.substr(pos, end - pos), text.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

bool ends_with_continuation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "NAME=" at the start of `s` (after blanks and, where allowed, "export "); the rest after '='.
std::optional<std::pair<std::string, std::string_view>> leading_assignment(std::string_view s, bool allow_export) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  if (allow_export && s.starts_with("export") && s.size() > 6 && is_blank(s[6])) {
    s.remove_prefix(6);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  }
  if (s.empty() || !is_name_start(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() && is_name_char(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  return std::make_pair(std::string(s.substr(0, i)), s.substr(i + 1));
}

// Assignment-like words anywhere in the code of a line that is not simple: reported, never
// edited. A word counts when it starts the line or follows a blank or an operator, outside
// quotes; its value is the raw text up to the next blank or operator, quotes and a
// "$(...)" taken whole.
void find_loose_assignments(std::string_view code, size_t line_no, EnvKeepReason reason,
                            std::vector<EnvAssignment>& out) {
  auto starts_word = [&](size_t i) {
    if (i == 0) return true;
    char p = code[i - 1];
    return is_blank(p) || std::string_view(";&|(){}!`").find(p) != std::string_view::npos;
  };
  auto ends_value = [](char c) { return is_blank(c) || c == ';' || c == '&' || c == '|' || c == ')'; };
  // Past a quoted stretch that starts at `q` (to the line's end when left open); a
  // backslash escapes inside "..." and $'...'.
  auto past_quote = [&](size_t q) {
    const bool escapes = code[q] == '"' || (q > 0 && code[q - 1] == '$');
    for (size_t k = q + 1; k < code.size(); ++k) {
      if (escapes && code[k] == '\\') {
        ++k;
        continue;
      }
      if (code[k] == code[q]) return k + 1;
    }
    return code.size();
  };
  size_t i = 0;
  while (i < code.size()) {
    if (code[i] == '\'' || code[i] == '"') {
      i = past_quote(i);  // text inside quotes sets nothing
      continue;
    }
    if (!is_name_start(code[i]) || !starts_word(i)) {
      ++i;
      continue;
    }
    size_t n = i + 1;
    while (n < code.size() && is_name_char(code[n])) ++n;
    if (n >= code.size() || code[n] != '=') {
      i = n;
      continue;
    }
    size_t v = n + 1, end = v;
    while (end < code.size() && !ends_value(code[end])) {
      if (code[end] == '\'' || code[end] == '"') {
        end = past_quote(end);
        continue;
      }
      if (code.substr(end, 2) == "$(") {
        size_t close = code.find(')', end + 2);
        end = close == std::string_view::npos ? code.size() : close + 1;
        continue;
      }
      ++end;
    }
    out.push_back(EnvAssignment{std::string(code.substr(i, n - i)), std::string(code.substr(v, end - v)), line_no,
                                false, reason});
    i = std::max(end, n + 1);
  }
}

// --- environment.d and /etc/environment ---

// The value of a line of these formats: a quoted value unquoted, else the text trimmed.
// nullopt when a quote opened here closes on a later line.
std::optional<std::string> plain_value(std::string_view raw) {
  raw = trim_blanks(raw);
  if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return std::string(raw);
  const char q = raw[0];
  std::string value;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == q) {
      if (!trim_blanks(raw.substr(i + 1)).empty()) return std::string(raw);  // text after the quote: keep it raw
      return value;
    }
    if (q == '"' && c == '\\' && i + 1 < raw.size()) c = raw[++i];
    value.push_back(c);
  }
  return std::nullopt;
}

std::vector<EnvAssignment> parse_plain_file(std::string_view text, bool allow_export) {
  std::vector<EnvAssignment> out;
  const auto lines = split_lines(text);
  bool continued = false;       // the line before ended with a backslash
  std::optional<char> open_quote;  // a quoted value spans lines
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    const size_t no = i + 1;
    if (continued || open_quote) {
      if (auto a = leading_assignment(line, allow_export))
        out.push_back({a->first, std::string(a->second), no, false, EnvKeepReason::ContinuedLine});
      if (open_quote) {
        // Still open unless this line holds the closing quote.
        size_t count = std::count(line.begin(), line.end(), *open_quote);
        if (count % 2 == 1) open_quote.reset();
      } else {
        continued = ends_with_continuation(line);
      }
      continue;
    }
    std::string_view body = trim_blanks(line);
    if (body.empty() || body[0] == '#' || body[0] == ';') continue;
    auto a = leading_assignment(line, allow_export);
    if (!a) {
      continued = ends_with_continuation(line);
      continue;
    }
    if (ends_with_continuation(line)) {
      out.push_back({a->first, std::string(a->second), no, false, EnvKeepReason::ContinuedLine});
      continued = true;
      continue;
    }
    auto value = plain_value(a->second);
    if (!value) {
      out.push_back({a->first, std::string(trim_blanks(a->second)), no, false, EnvKeepReason::ContinuedLine});
      open_quote = trim_blanks(a->second)[0];
      continue;
    }
    out.push_back({a->first, std::move(*value), no, true, {}});
  }
  return out;
}

// --- shell start-up files ---

// Where each line of a shell script starts: at the top level, or inside something.
struct LineStart {
  bool heredoc = false;    // a here-document's body (or its end marker)
  bool continued = false;  // inside a word, quote or substitution begun above, or after a backslash-newline
  bool list = false;       // the command above is unfinished (it ended in &&, ||, | or |&)
  int depth = 0;           // open compound commands
  size_t comment = std::string_view::npos;  // where a comment begins on this line
};

// A small lexer that knows just enough of the shell's grammar to tell where each line
// starts. Where it cannot be sure, it errs towards "inside something": such a line is
// reported, never edited.
class ShellLines {
 public:
  explicit ShellLines(std::string_view text) : s_(text) {}

  std::vector<LineStart> run() {
    begin_line();
    lex(false);
    end_word();
    return std::move(starts_);
  }

 private:
  // Commands to the end of the text, or, inside "$(", to its closing parenthesis.
  void lex(bool substitution) {
    while (i_ < s_.size()) {
      if (in_heredoc_) {
        heredoc_line();
        continue;
      }
      char c = s_[i_];
      if (c == '\n') {
        newline();
        continue;
      }
      if (is_blank(c)) {
        end_word();
        ++i_;
        continue;
      }
      if (c == '#' && word_.empty()) {
        starts_.back().comment = i_ - line_begin_;
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
        ++i_;  // &> and &>> redirect
        redirection();
        continue;
      }
      if (c == ';' || c == '&' || c == '|') {
        control_operator();
        continue;
      }
      if (c == '<' && s_.substr(i_, 2) == "<<" && s_.substr(i_, 3) != "<<<") {
        end_word();
        unfinished_ = false;
        i_ += 2;
        bool strip = i_ < s_.size() && s_[i_] == '-';
        if (strip) ++i_;
        here_word(strip);
        continue;
      }
      if (c == '<' || c == '>') {
        redirection();
        continue;
      }
      if (c == '(') {
        end_word();
        unfinished_ = false;
        if (cmd_pos_ && s_.substr(i_, 2) == "((") {
          // An arithmetic command: its "<<" shifts, it holds no commands.
          ++i_;
          skip_parens();
          cmd_pos_ = false;
          continue;
        }
        ++i_;
        if (stack_.empty() || stack_.back() != "case") {
          stack_.push_back("(");
          cmd_pos_ = true;
        }
        continue;
      }
      if (c == ')') {
        end_word();
        ++i_;
        if (!stack_.empty() && stack_.back() == "(") {
          stack_.pop_back();
        } else if (substitution && !stack_.empty() && stack_.back() == kSubstitution) {
          stack_.pop_back();
          return;
        }
        cmd_pos_ = true;
        continue;
      }
      word_char();
    }
  }

  void begin_line() {
    line_begin_ = i_;
    LineStart start;
    start.heredoc = in_heredoc_;
    start.continued = !word_.empty() || continued_ || substitutions_ > 0;
    start.list = unfinished_;
    start.depth = static_cast<int>(stack_.size());
    starts_.push_back(start);
    continued_ = false;
  }

  void newline() {
    end_word();
    ++i_;
    // A newline ends the command, unless an operator left it unfinished.
    if (!unfinished_) cmd_pos_ = true;
    if (!pending_.empty()) in_heredoc_ = true;
    begin_line();
  }

  // ";", ";;", ";&", ";;&", "&", "&|", "&!" end a command; "&&", "||", "|", "|&" leave
  // it unfinished, so that it goes on over the next line.
  void control_operator() {
    end_word();
    const std::string_view rest = s_.substr(i_);
    cmd_pos_ = true;
    if (rest.starts_with("&&") || rest.starts_with("||") || rest.starts_with("|&")) {
      i_ += 2;
      unfinished_ = true;
      return;
    }
    if (rest[0] == '|') {
      ++i_;
      unfinished_ = true;
      return;
    }
    unfinished_ = false;
    if (rest.starts_with(";;&")) {
      i_ += 3;
    } else if (rest.starts_with(";;") || rest.starts_with(";&") || rest.starts_with("&|") || rest.starts_with("&!")) {
      i_ += 2;
    } else {
      ++i_;
    }
  }

  // "<", ">", ">>", ">|", ">&", "<&", "<>": the word after them is a target, not a command.
  void redirection() {
    end_word();
    unfinished_ = false;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '&' || s_[i_] == '<')) ++i_;
  }

  // A body line; the body ends only at a line that is exactly the word (after its leading
  // tabs for "<<-"), a carriage return included, as the shell reads it.
  void heredoc_line() {
    size_t nl = s_.find('\n', i_);
    std::string_view line = s_.substr(i_, nl == std::string_view::npos ? std::string_view::npos : nl - i_);
    if (pending_.front().strip_tabs)
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    if (line == pending_.front().delimiter) {
      pending_.erase(pending_.begin());
      if (pending_.empty()) in_heredoc_ = false;
    }
    i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    if (nl != std::string_view::npos) begin_line();
  }

  // The delimiter word of a here-document; quoting only changes expansion, not the word.
  void here_word(bool strip) {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    std::string delim;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\'' || c == '"') {
        // The line ends the word even where the quote is left open.
        size_t close = s_.find_first_of(std::string{c, '\n'}, i_ + 1);
        if (close == std::string_view::npos) close = s_.size();
        delim.append(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close < s_.size() && s_[close] == c ? close + 1 : close;
        continue;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        delim.push_back(s_[i_ + 1]);
        i_ += 2;
        continue;
      }
      if (is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
          c == ')')
        break;
      delim.push_back(c);
      ++i_;
    }
    pending_.push_back({delim, strip});
  }

  // Quotes and substitutions nest by recursion; past this depth the rest of the text
  // counts as inside something.
  static constexpr int kMaxNesting = 200;
  struct Nest {
    explicit Nest(ShellLines& l) : l(l) {
      if (++l.nesting_ > kMaxNesting) l.give_up();
    }
    ~Nest() { --l.nesting_; }
    ShellLines& l;
  };
  void give_up() {
    while (i_ < s_.size())
      if (s_[i_++] == '\n') {
        begin_line();
        starts_.back().continued = true;
      }
  }

  // Skips a quoted or substituted stretch that may span lines, marking the lines it covers.
  // With `escapes` a backslash takes the next character along ("...", `...`, $'...').
  void skip_to(char close, bool escapes) {
    Nest nest(*this);
    while (i_ < s_.size() && s_[i_] != close) {
      if (escapes && s_[i_] == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        if (s_[i_ - 1] == '\n') begin_line();
        continue;
      }
      if (close == '"' && s_[i_] == '$' && i_ + 1 < s_.size() && (s_[i_ + 1] == '(' || s_[i_ + 1] == '{')) {
        dollar();
        continue;
      }
      if (s_[i_] == '\n') {
        ++i_;
        begin_line();
        continue;
      }
      ++i_;
    }
    if (i_ < s_.size()) ++i_;
  }

  // After "$((" or "((": to the matching ")", through quotes and nested parentheses.
  void skip_parens() {
    Nest nest(*this);
    int open = 1;
    while (i_ < s_.size() && open > 0) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        if (s_[i_ - 1] == '\n') begin_line();
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        ++i_;
        skip_to(c, c != '\'');
        continue;
      }
      if (c == '(') ++open;
      if (c == ')') --open;
      ++i_;
      if (c == '\n') begin_line();
    }
  }

  // After "${": to its "}", through nested expansions and quotes. Single quotes quote
  // here even inside "...", as bash parses them (zsh does not; taking them as quotes only
  // ever makes more lines count as inside something).
  void skip_braces() {
    Nest nest(*this);
    while (i_ < s_.size() && s_[i_] != '}') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        if (s_[i_ - 1] == '\n') begin_line();
        continue;
      }
      if (c == '$' && i_ + 1 < s_.size() && (s_[i_ + 1] == '(' || s_[i_ + 1] == '{')) {
        dollar();
        continue;
      }
      if (c == '"' || c == '`' || c == '\'') {
        const bool ansi = c == '\'' && i_ > 0 && s_[i_ - 1] == '$';
        ++i_;
        skip_to(c, c != '\'' || ansi);
        continue;
      }
      ++i_;
      if (c == '\n') begin_line();
    }
    if (i_ < s_.size()) ++i_;
  }

  // "$(", "$((" or "${" at i_.
  void dollar() {
    if (s_.substr(i_, 3) == "$((") {
      i_ += 2;
      skip_parens();
    } else if (s_[i_ + 1] == '(') {
      i_ += 2;
      substitution();
    } else {
      i_ += 2;
      skip_braces();
    }
  }

  // The commands of a "$(...)", lexed as commands (they may hold here-documents, case
  // patterns and comments); the word around it goes on afterwards.
  void substitution() {
    Nest nest(*this);
    std::string outer = std::move(word_);
    word_.clear();
    const bool outer_cmd = cmd_pos_, outer_unfinished = unfinished_;
    stack_.push_back(std::string(kSubstitution));
    ++substitutions_;
    cmd_pos_ = true;
    unfinished_ = false;
    lex(true);
    end_word();
    --substitutions_;
    word_ = std::move(outer);
    word_.push_back('$');
    cmd_pos_ = outer_cmd;
    unfinished_ = outer_unfinished;
  }

  void word_char() {
    char c = s_[i_];
    if (c == '\\') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
        continued_ = true;
        begin_line_after_continuation();
        return;
      }
      word_.push_back(c);
      if (i_ + 1 < s_.size()) word_.push_back(s_[i_ + 1]);
      i_ += 2;
      return;
    }
    if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
      word_.push_back('$');  // $'...' honours backslash escapes: \' does not end it
      i_ += 2;
      skip_to('\'', true);
      return;
    }
    if (c == '\'' || c == '"' || c == '`') {
      word_.push_back(c);  // a word that is quoted is never a keyword
      ++i_;
      skip_to(c, c != '\'');
      return;
    }
    if (c == '$' && i_ + 1 < s_.size() && (s_[i_ + 1] == '(' || s_[i_ + 1] == '{')) {
      word_.push_back('$');
      dollar();
      return;
    }
    word_.push_back(c);
    ++i_;
  }

  void begin_line_after_continuation() {
    line_begin_ = i_;
    LineStart start;
    start.continued = true;
    start.depth = static_cast<int>(stack_.size());
    starts_.push_back(start);
    continued_ = false;
  }

  void end_word() {
    if (word_.empty()) return;
    const std::string w = std::move(word_);
    word_.clear();
    unfinished_ = false;
    if (w == "{") {
      stack_.push_back("{");
      cmd_pos_ = true;
      return;
    }
    if (w == "}") {
      if (!stack_.empty() && stack_.back() == "{") stack_.pop_back();
      cmd_pos_ = true;
      return;
    }
    if (!cmd_pos_) return;
    static const char* const kOpeners[] = {"if", "case", "for", "while", "until", "select"};
    for (const char* k : kOpeners)
      if (w == k) {
        stack_.push_back(w);
        cmd_pos_ = w != "case" && w != "for" && w != "select";
        return;
      }
    auto close = [&](std::initializer_list<std::string_view> openers) {
      for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
        if (std::find(openers.begin(), openers.end(), *it) != openers.end()) {
          stack_.erase(std::next(it).base(), stack_.end());
          return;
        }
    };
    if (w == "fi") return close({"if"}), void(cmd_pos_ = true);
    if (w == "esac") return close({"case"}), void(cmd_pos_ = true);
    if (w == "done") return close({"for", "while", "until", "select"}), void(cmd_pos_ = true);
    if (w == "then" || w == "do" || w == "else" || w == "elif" || w == "!" || w == "time") {
      cmd_pos_ = true;
      return;
    }
    // An assignment before a command leaves the command position open.
    if (auto a = leading_assignment(w, false); a) return;
    cmd_pos_ = false;
  }

  struct Pending {
    std::string delimiter;
    bool strip_tabs = false;
  };
  static constexpr std::string_view kSubstitution = "$(";

  std::string_view s_;
  size_t i_ = 0;
  size_t line_begin_ = 0;
  std::string word_;
  bool cmd_pos_ = true;
  bool continued_ = false;
  bool unfinished_ = false;  // after &&, ||, | or |&: the command goes on
  bool in_heredoc_ = false;
  int substitutions_ = 0;  // open "$(" around the lexer
  int nesting_ = 0;
  std::vector<Pending> pending_;
  std::vector<std::string> stack_;
  std::vector<LineStart> starts_;
};

// The value of a simple shell assignment, unquoted; nullopt when the rest of the line is
// not one plain word followed by blanks and an optional comment.
std::optional<std::string> simple_shell_value(std::string_view rest) {
  std::string value;
  size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (is_blank(c)) break;
    if (c == '\'') {
      size_t close = rest.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value.append(rest.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < rest.size()) {
        char d = rest[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '`') return std::nullopt;
        if (d == '$' && i + 1 < rest.size() && rest[i + 1] == '(') return std::nullopt;
        if (d == '\\' && i + 1 < rest.size()) {
          char e = rest[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            value.push_back(e);
          } else {
            value.push_back('\\');
            value.push_back(e);
          }
          i += 2;
          continue;
        }
        value.push_back(d);
        ++i;
      }
      if (!closed) return std::nullopt;
      continue;
    }
    if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '`' || c == '\\')
      return std::nullopt;
    if (c == '$' && i + 1 < rest.size() && (rest[i + 1] == '(' || rest[i + 1] == '\'' || rest[i + 1] == '"'))
      return std::nullopt;  // a substitution, or quotes whose value is not their text
    if (c == '$' && i + 1 < rest.size() && rest[i + 1] == '{') {
      size_t close = rest.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      for (size_t k = i + 2; k < close; ++k)
        if (!is_name_char(rest[k])) return std::nullopt;
      value.append(rest.substr(i, close + 1 - i));
      i = close + 1;
      continue;
    }
    value.push_back(c);
    ++i;
  }
  std::string_view tail = trim_blanks(rest.substr(i));
  if (!tail.empty() && tail[0] != '#') return std::nullopt;
  return value;
}

std::vector<EnvAssignment> parse_shell_file(std::string_view text) {
  std::vector<EnvAssignment> out;
  const auto lines = split_lines(text);
  auto starts = ShellLines(text).run();
  starts.resize(std::max(starts.size(), lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    const LineStart& st = starts[i];
    const size_t next_depth = i + 1 < starts.size() ? starts[i + 1].depth : 0;
    const bool next_clean =
        i + 1 >= starts.size() || (!starts[i + 1].heredoc && !starts[i + 1].continued && !starts[i + 1].list);
    std::string_view line = lines[i].text;
    if (st.heredoc) {
      find_loose_assignments(line, i + 1, EnvKeepReason::HereDocument, out);
      continue;
    }
    std::string_view code = st.comment == std::string_view::npos ? line : line.substr(0, std::min(st.comment, line.size()));
    const EnvKeepReason reason = st.continued ? EnvKeepReason::ContinuedLine
                                 : st.list    ? EnvKeepReason::ContinuesList
                                 : st.depth > 0 ? EnvKeepReason::InBlock
                                                : EnvKeepReason::NotSimple;
    if (!st.continued && !st.list && st.depth == 0 && next_depth == 0 && next_clean) {
      if (auto a = leading_assignment(line, true)) {
        if (auto value = simple_shell_value(a->second)) {
          out.push_back({a->first, std::move(*value), i + 1, true, EnvKeepReason::None});
          continue;
        }
      }
    }
    find_loose_assignments(code, i + 1, reason, out);
  }
  return out;
}

// --- writing ---

// The file as it is now: its bytes, its mode and owner, and where a rewrite lands.
struct FileNow {
  std::string bytes;
  fs::path target;  // the file itself when `path` is a symbolic link
  struct stat st {};
};

Result<FileNow, EnvStoreError> open_for_rewrite(const fs::path& path) {
  auto open_error = [](int err, std::string detail = {}) {
    return EnvStoreError{EnvStoreError::Step::Open, err, std::move(detail)};
  };
  FileNow now;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(open_error(errno));
  now.target = real;
  std::free(real);
  if (::stat(now.target.c_str(), &now.st) != 0) return fail(open_error(errno));
  // A FIFO or a device in the file's place is never opened; the reason names it.
  auto bytes = read_bounded_file(now.target);
  if (!bytes) return fail(open_error(0, std::move(bytes.error())));
  if (!*bytes) return fail(open_error(ENOENT));
  now.bytes = std::move(**bytes);
  // The rewrite puts a new file in the same folder: that folder must let us.
  if (::access(now.target.parent_path().c_str(), W_OK | X_OK) != 0) return fail(open_error(errno));
  return now;
}

// A new file beside the old one with the same mode and owner, synced, then renamed over it.
// All of `bytes` to `fd`: 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

Result<void, EnvStoreError> replace_file(const FileNow& now, std::string_view bytes) {
  auto write_error = [](int err) { return EnvStoreError{EnvStoreError::Step::Write, err, {}}; };
  const fs::path dir = now.target.parent_path();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.orvane-{:08x}", now.target.filename().string(), static_cast<uint32_t>(rng()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(write_error(errno));
  }
  if (fd < 0) return fail(write_error(EEXIST));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(write_error(err));
  };
  if (int err = write_all(fd, bytes)) return abandon(err);
  // Owner first: changing it clears set-id bits, which the mode then puts back.
  if ((now.st.st_uid != ::geteuid() || now.st.st_gid != ::getegid()) &&
      ::fchown(fd, now.st.st_uid, now.st.st_gid) != 0)
    return abandon(errno);
  if (::fchmod(fd, now.st.st_mode & 07777) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::rename(tmp.c_str(), now.target.c_str()) != 0) return abandon(errno);
  ::close(fd);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The shell that checks a start-up file's syntax, or nullopt when it is not installed.
std::optional<std::vector<std::string>> syntax_checker(EnvFileKind kind) {
  const char* path = std::getenv("PATH");
  std::string_view search = path ? path : "/usr/bin:/bin";
  std::string_view shell = kind == EnvFileKind::ZshStartup ? "zsh" : "bash";
  auto found = find_executable(shell, search, {});
  if (!found) {
    // PATH may be narrowed; the system's shell still checks.
    fs::path fallback = fs::path("/bin") / shell;
    if (::access(fallback.c_str(), X_OK) != 0) return std::nullopt;
    found = fallback;
  }
  return std::vector<std::string>{found->string(), "-n"};
}

// The shell checks a file, not a pipe: it reads a pipe one byte at a time. The copy holds
// the user's values, so it lives in a folder of our own, 0700 with a 0600 file, and goes
// as soon as the check is done.
bool passes_syntax_check(const std::vector<std::string>& checker, std::string_view text) {
  std::string folder = (fs::temp_directory_path() / "orvane-check-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return false;
  const fs::path file = fs::path(folder) / "startup";
  bool passed = false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool written = write_all(fd, text) == 0;
    if (::close(fd) == 0 && written) {
      std::vector<std::string> argv = checker;
      argv.push_back(file.string());
      auto run = run_to_end(argv, {});
      passed = run && run->exit.code && *run->exit.code == 0;
    }
    ::unlink(file.c_str());
  }
  ::rmdir(folder.c_str());
  return passed;
}

// Every line the removal was to comment out stays, for `reason`.
void keep_all(EnvRemoval& removal, EnvKeepReason reason) {
  for (const auto& r : removal.removed) {
    EnvAssignment a;
    a.name = r.target.name;
    a.value = r.target.value;
    a.line = r.line;
    a.reason = reason;
    removal.kept.push_back(std::move(a));
  }
  removal.removed.clear();
}

void fill_detail(EnvStoreError& e) {
  if (!e.detail.empty()) return;  // already the reason, in words
  char buf[256];
  const char* text = strerror_r(e.err, buf, sizeof buf);
  e.detail = fmt::format("{} (os error {})", text, e.err);
}

}  // namespace

std::string_view env_keep_reason_code(EnvKeepReason reason) {
  for (const auto& r : kKeepReasons)
    if (r.reason == reason) return r.code;
  return {};
}

std::string_view env_keep_reason_text(EnvKeepReason reason) {
  for (const auto& r : kKeepReasons)
    if (r.reason == reason) return r.text;
  return {};
}

std::optional<EnvStoreRoots> env_store_roots() {
  {
    std::lock_guard lock(g_roots_mu);
    if (g_roots_override) return g_roots_override;
  }
  auto home = profile_folder();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
  return EnvStoreRoots{*home, config, "/etc"};
}

void set_env_store_roots(std::optional<EnvStoreRoots> roots) {
  std::lock_guard lock(g_roots_mu);
  g_roots_override = std::move(roots);
}

std::vector<EnvStoreFile> env_store_files(const EnvStoreRoots& roots) {
  std::vector<EnvStoreFile> files;
  // A file reached twice (~/.bash_profile linked to ~/.profile) is read once.
  std::set<fs::path> seen;
  auto add = [&](fs::path p, EnvScope scope, EnvFileKind kind) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec || !seen.insert(real).second) return;
    files.push_back({std::move(p), scope, kind});
  };
  auto conf_folder = [&](const fs::path& folder, EnvScope scope) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename().string().ends_with(kConfSuffix) && !fs::is_directory(p, ec)) found.push_back(p);
    }
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (auto& p : found) add(std::move(p), scope, EnvFileKind::EnvironmentD);
  };
  auto single = [&](fs::path p, EnvScope scope, EnvFileKind kind) {
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) add(std::move(p), scope, kind);
  };
  conf_folder(roots.config_home / kEnvironmentD, EnvScope::User);
  for (const ShellFile& f : kShellFiles) single(roots.home / f.name, EnvScope::User, f.kind);
  single(roots.machine / kMachineEnvironment, EnvScope::Machine, EnvFileKind::PamEnvironment);
  conf_folder(roots.machine / kEnvironmentD, EnvScope::Machine);
  return files;
}

std::vector<EnvAssignment> parse_env_file(std::string_view text, EnvFileKind kind) {
  switch (kind) {
    case EnvFileKind::EnvironmentD: return parse_plain_file(text, false);
    case EnvFileKind::PamEnvironment: return parse_plain_file(text, true);
    case EnvFileKind::BashStartup:
    case EnvFileKind::ZshStartup: return parse_shell_file(text);
  }
  return {};
}

std::vector<EnvStoreEntry> scan_env_store(const EnvStoreRoots& roots, std::vector<EnvStoreUnreadable>* unreadable) {
  std::vector<EnvStoreEntry> entries;
  for (const EnvStoreFile& file : env_store_files(roots)) {
    auto bytes = read_bounded_file(file.path);
    if (!bytes) {
      if (unreadable) unreadable->push_back({file, std::move(bytes.error())});
      continue;
    }
    if (!*bytes) continue;  // gone since it was listed
    for (EnvAssignment& a : parse_env_file(**bytes, file.kind)) entries.push_back({file, std::move(a)});
  }
  return entries;
}

Result<EnvRewrite, EnvStoreError> plan_env_removal(const EnvStoreFile& file, const std::vector<EnvTarget>& targets,
                                                   std::string_view note) {
  auto now = open_for_rewrite(file.path);
  if (!now) {
    EnvStoreError e = now.error();
    fill_detail(e);
    return fail(std::move(e));
  }
  const auto found = parse_env_file(now->bytes, file.kind);
  const auto lines = split_lines(now->bytes);

  EnvRewrite rewrite;
  rewrite.file = file;
  rewrite.target = now->target;
  rewrite.uid = now->st.st_uid;
  rewrite.gid = now->st.st_gid;
  rewrite.mode = now->st.st_mode & 07777;
  EnvRemoval& removal = rewrite.removal;
  std::vector<bool> comment(lines.size(), false);
  for (const EnvTarget& target : targets) {
    bool any = false;
    for (const EnvAssignment& a : found) {
      if (a.name != target.name || a.value != target.value) continue;
      any = true;
      if (!a.editable) {
        removal.kept.push_back(a);
        continue;
      }
      if (comment[a.line - 1]) continue;  // the same line named twice
      comment[a.line - 1] = true;
      removal.removed.push_back({target, a.line, std::string(lines[a.line - 1].text)});
    }
    if (!any) removal.absent.push_back(target);
  }
  // Its owner took the write bit away: not ours to change, whoever we run as.
  if ((now->st.st_mode & S_IWUSR) == 0) keep_all(removal, EnvKeepReason::ReadOnly);
  if (removal.removed.empty()) return rewrite;

  std::string& text = rewrite.text;
  text.reserve(now->bytes.size() + removal.removed.size() * (note.size() + 8));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!comment[i]) {
      text.append(lines[i].text).append(lines[i].end);
      continue;
    }
    std::string_view end = lines[i].end.empty() ? std::string_view("\n") : lines[i].end;
    text.append("# ").append(note).append(end);
    text.append("# ").append(lines[i].text).append(lines[i].end);
  }

  if (file.kind == EnvFileKind::BashStartup || file.kind == EnvFileKind::ZshStartup) {
    auto checker = syntax_checker(file.kind);
    // A file the shell already rejects, or an edit it would reject, is not ours to change.
    if (checker && (!passes_syntax_check(*checker, now->bytes) || !passes_syntax_check(*checker, text))) {
      keep_all(removal, EnvKeepReason::SyntaxCheck);
      text.clear();
    }
  }
  return rewrite;
}

Result<void, EnvStoreError> commit_env_removal(const EnvRewrite& rewrite) {
  if (rewrite.removal.removed.empty()) return {};
  FileNow now;
  now.target = rewrite.target;
  now.st.st_uid = rewrite.uid;
  now.st.st_gid = rewrite.gid;
  now.st.st_mode = rewrite.mode;
  if (auto w = replace_file(now, rewrite.text); !w) {
    EnvStoreError e = w.error();
    fill_detail(e);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace orvane::platform
