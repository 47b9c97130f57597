#include "platform/linux/shell_lexer.h"

#include <algorithm>
#include <utility>

namespace orvane::platform {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "NAME=" or "NAME+=" and nothing more: a word that an array's "(" follows.
bool is_assignment_prefix(std::string_view w) {
  if (w.empty() || !is_name_start(w[0]) || w.back() != '=') return false;
  w.remove_suffix(1);
  if (!w.empty() && w.back() == '+') w.remove_suffix(1);
  return std::all_of(w.begin(), w.end(), is_name_char);
}

bool is_fd_number(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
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

// Where each line of a shell script starts: at the top level, or inside something.
struct LineStart {
  bool heredoc = false;    // a here-document's body (or its end marker)
  bool continued = false;  // inside a word, quote or substitution begun above, or after a backslash-newline
  bool list = false;       // the command above is unfinished (it ended in &&, ||, | or |&)
  int depth = 0;           // open blocks
  size_t comment = std::string_view::npos;  // where a comment begins on this line
};

// The lexer's reading of a whole text.
struct Reading {
  std::vector<LineStart> starts;
  // Every closing word closed a block of its own kind and no block was left open at the
  // end. Otherwise the lexer misread the file somewhere, and no line is placed for certain.
  bool followed = true;
};

// What a block was opened by.
enum class Block {
  If, Case, For, While, Until, Select, Repeat, Foreach,  // compound commands
  Brace,         // "{ ...; }", a group or a function's body
  Subshell,      // "( ... )" where a command may start
  Words,         // "( ... )" that holds words: an array, a function's "()", zsh's loop lists and glob qualifiers
  Condition,     // "[[ ... ]]"
  Substitution,  // "$( ... )", "<( ... )", ">( ... )"
};
constexpr unsigned bit(Block b) { return 1u << static_cast<unsigned>(b); }
constexpr unsigned kLoops = bit(Block::For) | bit(Block::While) | bit(Block::Until) | bit(Block::Select) | bit(Block::Repeat);

// The reserved words that open a block, and whether a command may follow at once
// (after "case x", "for x" and the like a word comes first).
struct Opener {
  std::string_view word;
  Block block;
  bool command_next;
  bool zsh_only;
};
constexpr Opener kOpeners[] = {
    {"if", Block::If, true, false},           {"while", Block::While, true, false},
    {"until", Block::Until, true, false},     {"case", Block::Case, false, false},
    {"for", Block::For, false, false},        {"select", Block::Select, false, false},
    {"repeat", Block::Repeat, false, true},   {"foreach", Block::Foreach, false, true},
};

// The reserved words that close a block, or go on inside one, and the blocks they belong to.
struct Keyword {
  std::string_view word;
  unsigned blocks;
  bool closes;
  bool zsh_only;
};
// zsh's foreach ends at "end", or at "done" where its body began with "do".
constexpr Keyword kKeywords[] = {
    {"fi", bit(Block::If), true, false},
    {"esac", bit(Block::Case), true, false},
    {"done", kLoops | bit(Block::Foreach), true, false},
    {"end", bit(Block::Foreach), true, true},
    {"then", bit(Block::If), false, false},
    {"elif", bit(Block::If), false, false},
    {"else", bit(Block::If), false, false},
    {"do", kLoops | bit(Block::Foreach), false, false},
};

// Words after which a command still starts: "! cmd", "time cmd" and the like.
constexpr std::string_view kPrefixes[] = {"!", "time", "coproc"};
constexpr std::string_view kZshPrefixes[] = {"nocorrect"};

// A small lexer that knows just enough of the shell's grammar to tell where each line
// starts. Where it cannot be sure, it errs towards "inside something": such a line is
// reported, never edited.
class ShellLines {
 public:
  ShellLines(std::string_view text, ShellDialect dialect) : s_(text), zsh_(dialect == ShellDialect::Zsh) {}

  Reading run() {
    begin_line();
    lex(false);
    end_word();
    if (!stack_.empty() || function_names_) followed_ = false;
    return {std::move(starts_), followed_};
  }

 private:
  struct Open {
    Block kind;
    size_t at = 0;               // where the text inside begins
    bool command_after = false;  // for `Words`: a command may follow its ")"
    bool pattern_group = false;  // for `Words`: a group inside a pattern or a glob, "(#i)" and the like
    bool array = false;          // for `Words`: an array's values
    bool head = false;           // a loop before its body (where zsh's "(list)" goes); a case before its "in"
    // For a case: a pattern is being read. In one only "esac" is a reserved word, and its
    // parentheses nest; a leading "(" is closed by the pattern's own ")".
    bool pattern = false;
    bool pattern_begun = false;
    bool leading_paren = false;
    int pattern_parens = 0;
  };
  static void begin_pattern(Open& o) {
    o.pattern = true;
    o.pattern_begun = o.leading_paren = false;
    o.pattern_parens = 0;
  }

  // Commands to the end of the text, or, inside a substitution, to its closing parenthesis.
  void lex(bool in_substitution) {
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
      if (c == '#' && word_.empty() && !glob_hash()) {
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
        if (is_fd_number(word_)) word_.clear();
        end_word();
        unfinished_ = false;
        i_ += 2;
        bool strip = i_ < s_.size() && s_[i_] == '-';
        if (strip) ++i_;
        here_word(strip);
        if (!zsh_) cmd_pos_ = false;  // bash takes no reserved word after a redirection
        continue;
      }
      // Process substitution holds commands, as "$(...)" does; zsh's "=(...)" too.
      if (((c == '<' || c == '>') || (zsh_ && c == '=' && word_.empty())) && s_.substr(i_ + 1, 1) == "(") {
        word_.push_back(c);
        i_ += 2;
        substitution();
        continue;
      }
      // In a condition or a pattern they compare, or are zsh's "<1-9>": no redirection.
      if ((c == '<' || c == '>') && !in_words() && !in_pattern()) {
        redirection();
        continue;
      }
      if (c == '(') {
        open_paren();
        continue;
      }
      if (c == ')') {
        if (close_paren(in_substitution)) return;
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
    end_head();
    if (!pending_.empty()) in_heredoc_ = true;
    begin_line();
  }

  // ";", ";;", ";&", ";;&", "&", "&|", "&!" end a command; "&&", "||", "|", "|&" leave
  // it unfinished, so that it goes on over the next line.
  void control_operator() {
    end_word();
    const std::string_view rest = s_.substr(i_);
    cmd_pos_ = true;
    end_head();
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
    const bool arm_end = rest.starts_with(";;") || rest.starts_with(";&") || (zsh_ && rest.starts_with(";|"));
    if (rest.starts_with(";;&")) {
      i_ += 3;
    } else if (arm_end || rest.starts_with("&|") || rest.starts_with("&!")) {
      i_ += 2;
    } else {
      ++i_;
    }
    if (arm_end && !stack_.empty() && top() == Block::Case) begin_pattern(stack_.back());
  }

  // "<", ">", ">>", ">|", ">&", "<&", "<>": the word after them is a target, not a command,
  // and a number right before them is the descriptor, not a word.
  void redirection() {
    if (is_fd_number(word_)) word_.clear();
    end_word();
    unfinished_ = false;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '&' || s_[i_] == '<')) ++i_;
    redirect_target_ = true;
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

  // "(": arithmetic "((", a subshell where a command may start, a case pattern's optional
  // "(", or else a list of words.
  void open_paren() {
    if (in_pattern()) {
      const bool leading = !stack_.back().pattern_begun && word_.empty();
      end_word();
      Open& c = stack_.back();
      c.leading_paren = c.leading_paren || leading;
      c.pattern_begun = true;
      ++c.pattern_parens;
      ++i_;
      return;
    }
    const bool array = is_assignment_prefix(word_), glued = !word_.empty();
    end_word();
    unfinished_ = false;
    const bool loop_head = !stack_.empty() && stack_.back().head && top() != Block::Case && !cmd_pos_;
    if (!array && s_.substr(i_, 2) == "((" && (command_position() || loop_head)) {
      // An arithmetic command, or a for loop's "((...))": its "<<" shifts, it holds no commands.
      ++i_;
      skip_group('(', ')');
      cmd_pos_ = true;
      return;
    }
    ++i_;
    if (!array && !function_names_ && command_position()) {
      stack_.push_back({Block::Subshell});
      cmd_pos_ = true;
      return;
    }
    const bool group = !array && !loop_head && !function_names_ &&
                       (glued || (!stack_.empty() && (top() == Block::Words || top() == Block::Condition)));
    function_names_ = false;
    // A command may follow an array as it may follow any assignment, and a zsh loop's list.
    const bool after = array ? zsh_ && cmd_pos_ : loop_head;
    Open words{Block::Words, i_, after};
    words.pattern_group = group;
    words.array = array;
    stack_.push_back(words);
  }

  // ")": true when it closes the substitution being lexed.
  bool close_paren(bool in_substitution) {
    end_word();
    ++i_;
    if (!stack_.empty()) {
      const Open o = stack_.back();
      switch (o.kind) {
        case Block::Subshell:
          stack_.pop_back();
          cmd_pos_ = true;
          return false;
        case Block::Words: {
          // "()" is a function's, unless an array's: its body comes next.
          const bool empty = trim_blanks(s_.substr(o.at, i_ - 1 - o.at)).empty();
          stack_.pop_back();
          if (o.pattern_group && !empty) word_.push_back(')');  // the word goes on after its group: "*.(c|h)(N)"
          cmd_pos_ = o.command_after || (empty && !o.array);
          if (o.command_after) end_head();
          return false;
        }
        case Block::Substitution:
          if (!in_substitution) break;
          stack_.pop_back();
          return true;
        case Block::Case: {
          if (!o.pattern) break;
          Open& c = stack_.back();
          if (c.pattern_parens > 0) {
            --c.pattern_parens;
            const bool last = c.pattern_parens == 0 && c.leading_paren &&
                              (i_ >= s_.size() || std::string_view(" \t\n;").find(s_[i_]) != std::string_view::npos);
            if (!last) return false;  // a group inside the pattern
          }
          c.pattern = false;  // the end of the pattern: the arm's commands follow
          cmd_pos_ = true;
          return false;
        }
        default:
          break;
      }
    }
    followed_ = false;  // it closes nothing the lexer saw open
    cmd_pos_ = true;
    return false;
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
    followed_ = false;
    while (i_ < s_.size())
      if (s_[i_++] == '\n') {
        begin_line();
        starts_.back().continued = true;
      }
  }

  // "$(", "$((", "$[" or "${" at i_.
  bool at_dollar_group() const {
    return s_[i_] == '$' && i_ + 1 < s_.size() && (s_[i_ + 1] == '(' || s_[i_ + 1] == '{' || s_[i_ + 1] == '[');
  }

  // Skips a quoted or substituted stretch that may span lines, marking the lines it covers.
  // With `escapes` a backslash takes the next character along ("...", `...`, $'...').
  void skip_to(char close, bool escapes) {
    Nest nest(*this);
    const int dquotes = dquotes_;
    if (close == '"') ++dquotes_;
    while (i_ < s_.size() && s_[i_] != close) {
      if (escapes && s_[i_] == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        if (s_[i_ - 1] == '\n') begin_line();
        continue;
      }
      if (close == '"' && at_dollar_group()) {
        dollar();
        continue;
      }
      if (close == '"' && s_[i_] == '`') {
        // A command inside the string: its own quotes do not end the string.
        ++i_;
        skip_to('`', true);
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
    dquotes_ = dquotes;
  }

  // After "$((", "((" or "$[": to the matching close, through quotes and nested groups.
  void skip_group(char open_char, char close_char) {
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
      if (c == open_char) ++open;
      if (c == close_char) --open;
      ++i_;
      if (c == '\n') begin_line();
    }
  }

  // After "${": to its "}", through nested expansions and quotes. Single quotes quote
  // here even inside "...", as bash parses them; zsh takes them as plain there.
  void skip_braces() {
    Nest nest(*this);
    // Outside double quotes zsh counts the braces inside, so that ${x:-{}} is one word;
    // bash ends it at the first "}".
    const bool count = zsh_ && dquotes_ == 0;
    int inner = 0;
    while (i_ < s_.size() && (s_[i_] != '}' || inner > 0)) {
      char c = s_[i_];
      if (count && c == '{') ++inner;
      if (count && c == '}') --inner;
      if (c == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        if (s_[i_ - 1] == '\n') begin_line();
        continue;
      }
      if (at_dollar_group()) {
        dollar();
        continue;
      }
      if (c == '"' || c == '`' || (c == '\'' && !(zsh_ && dquotes_ > 0))) {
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

  // "$(", "$((", "$[" or "${" at i_.
  void dollar() {
    if (s_.substr(i_, 3) == "$((") {
      i_ += 2;
      skip_group('(', ')');
    } else if (s_[i_ + 1] == '(') {
      i_ += 2;
      substitution();
    } else if (s_[i_ + 1] == '[') {
      i_ += 2;
      skip_group('[', ']');
    } else {
      i_ += 2;
      skip_braces();
    }
  }

  // The commands of a substitution, lexed as commands (they may hold here-documents, case
  // patterns and comments); the word around it goes on afterwards.
  void substitution() {
    Nest nest(*this);
    std::string outer = std::move(word_);
    word_.clear();
    const bool outer_cmd = cmd_pos_, outer_unfinished = unfinished_, outer_target = redirect_target_;
    const int outer_dquotes = std::exchange(dquotes_, 0);
    stack_.push_back({Block::Substitution});
    ++substitutions_;
    cmd_pos_ = true;
    unfinished_ = false;
    redirect_target_ = false;
    lex(true);
    end_word();
    --substitutions_;
    word_ = std::move(outer);
    word_.push_back('$');
    cmd_pos_ = outer_cmd;
    unfinished_ = outer_unfinished;
    redirect_target_ = outer_target;
    dquotes_ = outer_dquotes;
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
    if (at_dollar_group()) {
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

  Block top() const { return stack_.back().kind; }
  // A loop's head (and zsh's repeat count) ends at its body, at the end of its list, or
  // where its command ends.
  void end_head() {
    if (!stack_.empty() && top() != Block::Case) stack_.back().head = false;
    repeat_count_ = false;
  }
  // Inside a list of words or a condition no command starts, so no reserved word counts.
  bool in_words() const { return !stack_.empty() && (top() == Block::Words || top() == Block::Condition); }
  bool command_position() const { return cmd_pos_ && !in_words(); }
  bool in_pattern() const { return !stack_.empty() && top() == Block::Case && stack_.back().pattern; }
  bool in_pattern_group() const { return !stack_.empty() && top() == Block::Words && stack_.back().pattern_group; }
  // In a pattern a "#" right after a parenthesis is zsh's glob flag ("(#i)") or repetition
  // ("(ab)#"), not a comment.
  bool glob_hash() const {
    if (i_ == 0 || (s_[i_ - 1] != '(' && s_[i_ - 1] != ')')) return false;
    return in_pattern() || in_pattern_group() || (!stack_.empty() && top() == Block::Condition);
  }

  // The innermost open block must be one of `blocks`; else the lexer has lost the file's
  // structure. A closing word closes it (or, lost, the nearest block it could belong to).
  void expect(unsigned blocks, bool closes) {
    const bool ok = !stack_.empty() && (bit(top()) & blocks) != 0;
    if (!ok) followed_ = false;
    cmd_pos_ = true;
    end_head();
    if (!closes) return;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (bit(it->kind) & blocks) {
        stack_.erase(std::next(it).base(), stack_.end());
        return;
      }
  }

  void end_word() {
    if (word_.empty()) return;
    const std::string w = std::move(word_);
    word_.clear();
    unfinished_ = false;
    // zsh takes a lone "}" as the end of a group wherever it stands.
    if (zsh_ && w == "}") {
      redirect_target_ = function_names_ = false;
      expect(bit(Block::Brace), true);
      return;
    }
    if (redirect_target_) {
      redirect_target_ = false;
      if (!zsh_) cmd_pos_ = false;  // bash takes no reserved word after a redirection
      return;
    }
    if (function_names_ && w != "{") return;  // a name after "function"
    if (in_words()) {
      if (w == "]]" && top() == Block::Condition) {
        stack_.pop_back();
        cmd_pos_ = true;
      }
      return;
    }
    if (!stack_.empty() && top() == Block::Case && stack_.back().head) {
      if (w == "in") {
        stack_.back().head = false;  // the case's word is read; patterns follow
        begin_pattern(stack_.back());
      }
      return;
    }
    if (in_pattern()) {
      Open& c = stack_.back();
      const bool first = !c.pattern_begun;
      c.pattern_begun = true;
      if (first && w == "esac") expect(bit(Block::Case), true);
      return;
    }
    if (repeat_count_) {
      repeat_count_ = false;  // zsh's "repeat N do": the body may follow the count at once
      cmd_pos_ = true;
      return;
    }
    if (!cmd_pos_) return;
    if (w == "{") {
      stack_.push_back({Block::Brace});
      function_names_ = false;
      return;
    }
    if (w == "}") return expect(bit(Block::Brace), true);
    if (w == "[[") {
      stack_.push_back({Block::Condition});
      return;
    }
    for (const Opener& o : kOpeners)
      if (w == o.word && (zsh_ || !o.zsh_only)) {
        Open open{o.block};
        open.head = o.block == Block::For || o.block == Block::Foreach || o.block == Block::Select ||
                    o.block == Block::Case;
        stack_.push_back(open);
        cmd_pos_ = o.command_next;
        repeat_count_ = o.block == Block::Repeat;
        return;
      }
    for (const Keyword& k : kKeywords)
      if (w == k.word && (zsh_ || !k.zsh_only)) return expect(k.blocks, k.closes);
    if (std::find(std::begin(kPrefixes), std::end(kPrefixes), w) != std::end(kPrefixes)) return;
    if (zsh_ && std::find(std::begin(kZshPrefixes), std::end(kZshPrefixes), w) != std::end(kZshPrefixes)) return;
    if (w == "function") {
      function_names_ = true;
      return;
    }
    // An assignment before a command: zsh still takes a reserved word after it, bash does not.
    if (leading_assignment(w, false) && zsh_) return;
    cmd_pos_ = false;
  }

  struct Pending {
    std::string delimiter;
    bool strip_tabs = false;
  };

  std::string_view s_;
  const bool zsh_;
  size_t i_ = 0;
  size_t line_begin_ = 0;
  std::string word_;
  bool cmd_pos_ = true;
  bool continued_ = false;
  bool unfinished_ = false;       // after &&, ||, | or |&: the command goes on
  bool redirect_target_ = false;  // the next word is a redirection's target
  bool function_names_ = false;   // after "function", until its body opens
  bool repeat_count_ = false;     // the next word is zsh's repeat count
  bool in_heredoc_ = false;
  bool followed_ = true;
  int substitutions_ = 0;  // open substitutions around the lexer
  int dquotes_ = 0;        // open double quotes around the lexer, within its substitution
  int nesting_ = 0;
  std::vector<Pending> pending_;
  std::vector<Open> stack_;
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
        if (d == '$' && i + 1 < rest.size() && (rest[i + 1] == '(' || rest[i + 1] == '[')) return std::nullopt;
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
    if (c == '$' && i + 1 < rest.size() &&
        (rest[i + 1] == '(' || rest[i + 1] == '[' || rest[i + 1] == '\'' || rest[i + 1] == '"'))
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

}  // namespace

std::vector<TextLine> split_lines(std::string_view text) {
  std::vector<TextLine> lines;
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

std::vector<EnvAssignment> parse_shell_file(std::string_view text, ShellDialect dialect) {
  std::vector<EnvAssignment> out;
  const auto lines = split_lines(text);
  Reading reading = ShellLines(text, dialect).run();
  auto& starts = reading.starts;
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
    bool simple = false;
    if (!st.continued && !st.list && st.depth == 0 && next_depth == 0 && next_clean) {
      if (auto a = leading_assignment(line, true)) {
        if (auto value = simple_shell_value(a->second)) {
          if (reading.followed) {
            out.push_back({a->first, std::move(*value), i + 1, true, EnvKeepReason::None});
            continue;
          }
          simple = true;
        }
      }
    }
    const EnvKeepReason reason = st.continued   ? EnvKeepReason::ContinuedLine
                                 : st.list      ? EnvKeepReason::ContinuesList
                                 : st.depth > 0 ? EnvKeepReason::InBlock
                                 : simple       ? EnvKeepReason::Unplaced
                                                : EnvKeepReason::NotSimple;
    find_loose_assignments(code, i + 1, reason, out);
  }
  return out;
}

}  // namespace orvane::platform
