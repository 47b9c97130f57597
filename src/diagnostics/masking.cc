#include "diagnostics/masking.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/text.h"

namespace orvane {

namespace {

constexpr std::array<std::string_view, 6> kSecretNameParts = {"TOKEN", "KEY", "SECRET", "PASS", "CREDENTIAL", "AUTH"};
// Names under which a run of hex digits is a hash, not a key.
constexpr std::array<std::string_view, 5> kHashNameParts = {"COMMIT", "REVISION", "DIGEST", "HASH", "CHECKSUM"};
// Options whose value is "user:password": curl's -u and -U and their long forms.
constexpr std::array<std::string_view, 2> kUserShortOptions = {"-u", "-U"};
constexpr std::array<std::string_view, 2> kUserLongOptions = {"--user", "--proxy-user"};
// Values that say how something is set up, never what the secret is.
constexpr std::array<std::string_view, 2> kPlainValues = {"true", "false"};
// Names that hold the name of a variable, not its value.
constexpr std::array<std::string_view, 1> kNotSecretNames = {"env_key"};
// Words after which the next word is a credential: "Authorization: Bearer x".
constexpr std::array<std::string_view, 3> kSchemeWords = {"bearer", "basic", "token"};
constexpr std::string_view kUrlMark = "://";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// Byte offsets of the scalar values of valid UTF-8 text, with the end as the last entry.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// One word or one delimiter of a line.
struct Piece {
  std::string_view text;
  enum Kind { Word, Space, Quote, Equals } kind;
};

std::vector<Piece> split_words(std::string_view s) {
  std::vector<Piece> pieces;
  std::vector<size_t> starts = char_starts(s);
  size_t word_start = 0;
  auto end_word = [&](size_t at) {
    if (at > word_start) pieces.push_back({s.substr(word_start, at - word_start), Piece::Word});
  };
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    size_t at = starts[k], len = starts[k + 1] - at;
    uint32_t c = decode_at(s, at, len);
    Piece::Kind kind;
    if (is_unicode_space(c)) kind = Piece::Space;
    else if (c == '"' || c == '\'' || c == '`') kind = Piece::Quote;
    else if (c == '=') kind = Piece::Equals;
    else continue;
    // \" inside a quoted text (JSON in a shell string) is a quote of its own kind, so that
    // {\"TOKEN\":\"x\"} pairs up like {"TOKEN":"x"}; \\" is a backslash and a quote.
    size_t backslashes = 0;
    while (c == '"' && at - backslashes > word_start && s[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      --at;
      ++len;
    }
    end_word(at);
    pieces.push_back({s.substr(at, len), kind});
    word_start = at + len;
  }
  end_word(s.size());
  return pieces;
}

// The trailing run of name characters of a word: "$env:OPENAI_API_KEY" -> "OPENAI_API_KEY".
std::string_view name_part(std::string_view word) {
  size_t i = word.size();
  while (i > 0 && is_name_char(word[i - 1])) --i;
  return word.substr(i);
}

// The name that the word `k` before an "=" assigns to: "NAME" of "NAME=", "NAME+=", "NAME:=",
// "NAME?=" and of "NAME ?= value", where the operator stands alone.
std::string_view assigned_name(const std::vector<Piece>& p, size_t k) {
  std::string_view word = p[k].text;
  size_t last = word.find_last_not_of("+:?");
  if (last != std::string_view::npos) return word.substr(0, last + 1);
  while (k > 0 && p[k - 1].kind == Piece::Space) --k;
  return k > 0 && p[k - 1].kind == Piece::Word ? p[k - 1].text : std::string_view{};
}

// Secret: the whole word; SecretTail: what follows the word's first ":" ("x-api-key:abc");
// SecretCore: the word without the brackets and separators around it ("[123,").
enum class Mark { None, Secret, Proxy, SecretTail, SecretCore };

// The first piece after `i` that is not white space (p.size() when there is none).
size_t next_non_space(const std::vector<Piece>& p, size_t i) {
  size_t k = i + 1;
  while (k < p.size() && p[k].kind == Piece::Space) ++k;
  return k;
}

bool is_scheme_word(std::string_view w) {
  return std::any_of(kSchemeWords.begin(), kSchemeWords.end(), [&](std::string_view s) { return ascii_iequals(w, s); });
}

// Another word follows piece `k` after white space: "Bearer x", not "Bearer" alone.
bool followed_by_word(const std::vector<Piece>& p, size_t k) {
  size_t next = next_non_space(p, k);
  return next > k + 1 && next < p.size() && p[next].kind == Piece::Word;
}

// true or false, the punctuation that may close its line aside: "true }", "false,".
bool is_plain_word(std::string_view w) {
  size_t end = w.find_last_not_of(",;})]");
  w = end == std::string_view::npos ? std::string_view{} : w.substr(0, end + 1);
  return std::find(kPlainValues.begin(), kPlainValues.end(), w) != kPlainValues.end();
}

// A value that is a lone plain word (nothing glued to it but that punctuation).
bool is_plain_value(const std::vector<Piece>& p, size_t k) {
  return (k + 1 >= p.size() || p[k + 1].kind == Piece::Space) && is_plain_word(p[k].text);
}

// The name of a quoted key whose closing quote is piece `close`: "X-Auth" in "\"X-Auth\" = ..."
// and "My Token" in "'My Token': ...". None when the quote opens nothing before it.
std::optional<std::string_view> quoted_name_before(const std::vector<Piece>& p, size_t close) {
  if (p[close].kind != Piece::Quote) return std::nullopt;
  for (size_t open = close; open-- > 0;) {
    if (p[open].kind != Piece::Quote) continue;
    if (p[open].text != p[close].text || open + 1 == close) return std::nullopt;
    const char* begin = p[open + 1].text.data();
    return std::string_view(begin, static_cast<size_t>(p[close].text.data() - begin));
  }
  return std::nullopt;
}

// The piece before `i` that is not white space, or none.
std::optional<size_t> previous_non_space(const std::vector<Piece>& p, size_t i) {
  size_t j = i;
  while (j > 0 && p[j - 1].kind == Piece::Space) --j;
  if (j == 0) return std::nullopt;
  return j - 1;
}

// The "user:password" of a user option, from piece `k` on: the password goes, the user name
// stays. A value without ":" holds no password (curl asks for it). The password may be quoted
// on its own: admin:'pw', "admin":"pw".
size_t mark_value_after(const std::vector<Piece>& p, size_t i, Mark how, std::vector<Mark>& marks);
void mark_user_password(const std::vector<Piece>& p, size_t k, std::vector<Mark>& marks) {
  if (k >= p.size()) return;
  if (p[k].kind == Piece::Quote) {
    std::string_view quote = p[k].text;
    bool colon_seen = false;
    for (++k; k < p.size() && !(p[k].kind == Piece::Quote && p[k].text == quote); ++k) {
      if (p[k].kind != Piece::Word) continue;
      if (colon_seen) {
        marks[k] = Mark::Secret;
      } else if (size_t colon = p[k].text.find(':'); colon != std::string_view::npos) {
        colon_seen = true;
        if (colon + 1 < p[k].text.size()) marks[k] = Mark::SecretTail;
        else mark_value_after(p, k, Mark::Secret, marks);  // "admin:"'pw'
      }
    }
    // "admin":"pw" and "admin":pw
    if (!colon_seen && k + 1 < p.size() && p[k + 1].kind == Piece::Word && p[k + 1].text.starts_with(':'))
      mark_user_password(p, k + 1, marks);
    return;
  }
  if (p[k].kind != Piece::Word || p[k].text.find(':') == std::string_view::npos) return;
  if (p[k].text.ends_with(':') && k + 1 < p.size() && p[k + 1].kind == Piece::Quote) {
    mark_value_after(p, k, Mark::Secret, marks);  // admin:'pw'
    return;
  }
  marks[k] = Mark::SecretTail;
  // A password holding "=" is still one password.
  for (++k; k < p.size() && (p[k].kind == Piece::Word || p[k].kind == Piece::Equals); ++k)
    if (p[k].kind == Piece::Word) marks[k] = Mark::Secret;
}

bool is_one_of(std::string_view w, std::span<const std::string_view> options) {
  return std::find(options.begin(), options.end(), w) != options.end();
}

// Three quote pieces of `quote` from `k` on: the delimiter of a TOML multi-line string.
bool is_triple_quote(const std::vector<Piece>& p, size_t k, std::string_view quote) {
  if (quote != "\"" && quote != "'") return false;
  for (size_t j = k; j < k + 3; ++j)
    if (j >= p.size() || p[j].kind != Piece::Quote || p[j].text != quote) return false;
  return true;
}

// Brackets, braces and separators only: the shape of an array or a table, not its content.
constexpr std::string_view kOpeners = "$[{(";
constexpr std::string_view kClosers = "]}),;";
bool is_structure_only(std::string_view w) { return w.find_first_not_of("[]{}(),;") == std::string_view::npos; }

// Marks every word of the value that opens at word `k` ("[...]", "{...}", "$(...)") up to
// the bracket that closes it, or to the end of the line (the rest of the value is on the
// next lines). Quoted words are marked whole; bare ones without their brackets.
size_t mark_bracketed(const std::vector<Piece>& p, size_t k, Mark how, std::vector<Mark>& marks) {
  int depth = 0;
  std::string_view quote;
  for (; k < p.size(); ++k) {
    const Piece& piece = p[k];
    if (!quote.empty()) {
      if (piece.kind == Piece::Quote && piece.text == quote) quote = {};
      else if (piece.kind == Piece::Word) marks[k] = how;
      continue;
    }
    if (piece.kind == Piece::Quote) {
      quote = piece.text;
      continue;
    }
    if (piece.kind != Piece::Word) continue;
    if (!is_structure_only(piece.text)) marks[k] = Mark::SecretCore;
    for (char c : piece.text) {
      if (c == '[' || c == '{' || c == '(') ++depth;
      else if ((c == ']' || c == '}' || c == ')') && --depth <= 0) return k + 1;
    }
  }
  return k;
}

// An array or a table, a command substitution ("$(...)", fish's "(...)") or a shell array.
bool opens_bracketed(std::string_view w) {
  return w.starts_with('[') || w.starts_with('{') || w.starts_with('(') || w.starts_with("$(") ||
         w.starts_with("${");
}

// Marks the value that begins after piece `i` and returns the index past it: a quoted run (ANSI-C and locale quoting,
// $'...' and $"...", backticks and TOML's multi-line quotes included), an array, a table or
// a command substitution, else the words up to the next space or quote. A scheme word that
// starts the value stays ("Authorization: Bearer x": the word after it is marked as a
// scheme's credential), and so does a lone true or false.
size_t mark_value_after(const std::vector<Piece>& p, size_t i, Mark how, std::vector<Mark>& marks) {
  size_t k = next_non_space(p, i);
  // "NAME => value", "\"$NAME\" == value"
  while (k < p.size() && (p[k].kind == Piece::Equals || (p[k].kind == Piece::Word && p[k].text == ">")))
    k = next_non_space(p, k);
  if (k >= p.size()) return k;
  if (how == Mark::Secret && p[k].kind == Piece::Word) {
    if (is_scheme_word(p[k].text) && followed_by_word(p, k)) return k;
    if (is_plain_value(p, k)) return k + 1;
    if (opens_bracketed(p[k].text)) {
      return mark_bracketed(p, k, how, marks);
    }
  }
  if (is_triple_quote(p, k, p[k].text)) {
    std::string_view quote = p[k].text;
    for (k += 3; k < p.size() && !is_triple_quote(p, k, quote); ++k)
      if (p[k].kind == Piece::Word) marks[k] = how;
    return std::min(k + 3, p.size());
  }
  bool ansi_c = false;
  if (p[k].kind == Piece::Word && p[k].text == "$" && k + 1 < p.size() && p[k + 1].kind == Piece::Quote) {
    ansi_c = p[k + 1].text == "'";
    ++k;
  }
  if (p[k].kind == Piece::Quote) {
    std::string_view quote = p[k].text;
    // Inside $'...' a backslash escapes the quote: $'ab\'cd' is one value.
    auto escaped = [&](size_t q) {
      if (!ansi_c || p[q - 1].kind != Piece::Word) return false;
      std::string_view before = p[q - 1].text;
      size_t last = before.find_last_not_of('\\');
      size_t backslashes = last == std::string_view::npos ? before.size() : before.size() - last - 1;
      return backslashes % 2 == 1;
    };
    size_t first = next_non_space(p, k);
    bool scheme = how == Mark::Secret && first < p.size() && p[first].kind == Piece::Word &&
                  is_scheme_word(p[first].text) && followed_by_word(p, first);
    for (++k; k < p.size() && !(p[k].kind == Piece::Quote && p[k].text == quote && !escaped(k)); ++k)
      if (p[k].kind == Piece::Word && !(scheme && k == first)) marks[k] = how;
    return std::min(k + 1, p.size());
  }
  // A proxy value is redacted as one text ("user:pa=ss@host"), so its "=" go with it.
  for (; k < p.size() && (p[k].kind == Piece::Word || p[k].kind == Piece::Equals); ++k)
    if (p[k].kind == Piece::Word || how == Mark::Proxy) marks[k] = how;
  return k;
}

// The next element of a list after the quoted word `i`: `"--api-key", "value"` (or a shell
// array's `"--api-key" "value"`) gives the piece after which the quoted value begins. None
// when `i` is not such an element or the next element is an option itself.
std::optional<size_t> comma_before_next_element(const std::vector<Piece>& p, size_t i,
                                                bool spaces_separate = true) {
  if (i + 1 >= p.size() || p[i + 1].kind != Piece::Quote) return std::nullopt;
  size_t comma = next_non_space(p, i + 1);
  if (comma >= p.size()) return std::nullopt;
  if (p[comma].text != ",") {
    if (!spaces_separate || comma == i + 2 || p[comma].kind != Piece::Quote) return std::nullopt;
    comma = i + 1;  // only white space between the elements
  }
  size_t value = next_non_space(p, comma);
  if (value >= p.size() || p[value].kind != Piece::Quote) return std::nullopt;
  size_t inside = value + 1;
  if (inside < p.size() && p[inside].kind == Piece::Word && p[inside].text.starts_with('-')) return std::nullopt;
  return comma;
}

// The user information of every URL in a text: from "://" up to the last "@" before the
// next white space or quote (a password may hold "/" or "="), replaced by "***".
std::string redact_url_userinfo(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t mark = text.find(kUrlMark, pos);
    if (mark == std::string_view::npos) break;
    size_t start = mark + kUrlMark.size();
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'')
      ++end;
    size_t at = text.substr(start, end - start).rfind('@');
    out += text.substr(pos, start - pos);
    if (at != std::string_view::npos) {
      out += MASK_SHORT;
      out += text.substr(start + at, end - start - at);
    } else {
      out += text.substr(start, end - start);
    }
    pos = end;
  }
  out += text.substr(std::min(pos, text.size()));
  return out;
}

// A model name, a version or a host ("claude-sonnet-4-5-20250929"): no "/" (a path is left to
// the word rule) and no run of letters and digits as long as a random part.
bool is_name_of_short_parts(std::string_view w) {
  if (w.find('/') != std::string_view::npos) return false;
  size_t run = 0;
  for (char c : w) {
    run = is_ascii_alnum(c) ? run + 1 : 0;
    if (run >= RANDOM_TOKEN_MIN_PART) return false;
  }
  return true;
}

Mark mark_for_name(std::string_view name) {
  if (is_secret_name(name)) return Mark::Secret;
  if (is_proxy_name(name)) return Mark::Proxy;
  return Mark::None;
}

// Characters of a token run: what API keys, base64url and most secrets are made of. "/" and
// "." are left out, so a path, a host or a version number falls apart into short runs; "="
// is taken only as the padding at a run's end.
bool is_run_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '+'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Bits per character of the run's characters.
double shannon_entropy(std::string_view run) {
  std::array<size_t, 256> counts{};
  for (char c : run) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (size_t n : counts) {
    if (n == 0) continue;
    double share = static_cast<double>(n) / static_cast<double>(run.size());
    bits -= share * std::log2(share);
  }
  return bits;
}

// Words glued in CamelCase ("Utf16ContentIsInvalid"): nearly every capital starts a word of
// lower-case letters, and those words are not short. A random run has capitals in a row, or
// beside digits, and lower-case runs of one or two.
bool looks_camel_case(std::string_view run) {
  size_t capitals = 0, capitals_then_lower = 0, lower_runs = 0, lower = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    bool next_lower = i + 1 < run.size() && run[i + 1] >= 'a' && run[i + 1] <= 'z';
    if (c >= 'A' && c <= 'Z') {
      ++capitals;
      if (next_lower) ++capitals_then_lower;
    } else if (c >= 'a' && c <= 'z') {
      ++lower;
      if (!next_lower) ++lower_runs;
    }
  }
  return capitals >= 2 && capitals_then_lower * 10 >= capitals * 9 && lower >= lower_runs * 3;
}

// The random-looking rule of the header, for a run of run characters (and, judged whole,
// of "/"- or "."-joined ones). `dotted`: a dotted token's parts may all be short;
// `hex_random`: a run of hex digits is judged too (a value of the env object, where hex is a
// key as often as a hash).
bool looks_random(std::string_view run, bool dotted = false, bool hex_random = false) {
  if (run.size() < RANDOM_TOKEN_MIN_CHARS) return false;
  if (!hex_random && std::all_of(run.begin(), run.end(), [](char c) { return is_hex_or_dash(c) || c == '/'; }))
    return false;  // commits, hashes, uuids
  size_t longest = 0, current = 0;
  for (char c : run) {
    current = is_ascii_alnum(c) || c == '+' ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  if (!dotted && longest < RANDOM_TOKEN_MIN_PART) return false;
  // Changes between letters and digits, from a lower-case to an upper-case letter, and from
  // an upper-case to a single lower-case letter ("Ab7", never the "Ke" of "KeyPair").
  enum Kind { Digit, Lower, Upper } previous = Digit;
  size_t alnum = 0, digits = 0, changes = 0;
  auto kind_of = [](char c) { return c >= '0' && c <= '9' ? Digit : c >= 'a' && c <= 'z' ? Lower : Upper; };
  for (size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    if (!is_ascii_alnum(c)) continue;
    Kind kind = kind_of(c);
    bool lone_lower = kind == Lower && !(i + 1 < run.size() && run[i + 1] >= 'a' && run[i + 1] <= 'z');
    if (alnum > 0 && ((kind == Digit) != (previous == Digit) || (previous == Lower && kind == Upper) ||
                      (previous == Upper && lone_lower)))
      ++changes;
    if (kind == Digit) ++digits;
    previous = kind;
    ++alnum;
  }
  if (digits == 0 || digits == alnum) return false;
  // Hex changes only between a letter and a digit, and has fewer letters.
  bool hex = hex_random && std::all_of(run.begin(), run.end(), is_hex_or_dash);
  size_t per_change = hex ? RANDOM_HEX_CHARS_PER_CHANGE : RANDOM_TOKEN_CHARS_PER_CHANGE;
  if (changes < RANDOM_TOKEN_MIN_CHANGES || changes * per_change < alnum) return false;
  if (looks_camel_case(run)) return false;
  return shannon_entropy(run) >= RANDOM_TOKEN_MIN_ENTROPY;
}

// The end of a JSON Web Token that starts at `start` ("eyJ" and base64url parts joined by ".").
size_t jwt_end(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && (is_run_char(text[end]) || text[end] == '.')) ++end;
  return end;
}


// The known prefix that `text` starts with, if any.
std::optional<std::string_view> key_prefix_of(std::string_view text) {
  static const std::array<bool, 256> first = [] {
    std::array<bool, 256> chars{};
    for (std::string_view prefix : KEY_PREFIXES) {
      chars[static_cast<uint8_t>(prefix[0])] = true;
      chars[static_cast<uint8_t>(ascii_lower(prefix[0]))] = true;
      chars[static_cast<uint8_t>(ascii_upper(prefix[0]))] = true;
    }
    return chars;
  }();
  if (text.empty() || !first[static_cast<uint8_t>(text[0])]) return std::nullopt;
  for (size_t k = 0; k < KEY_PREFIXES.size(); ++k) {
    std::string_view prefix = KEY_PREFIXES[k];
    if (k < KEY_PREFIXES_ANY_CASE ? ascii_istarts_with(text, prefix) : text.starts_with(prefix)) return prefix;
  }
  return std::nullopt;
}

// The end of a key that starts at `start` with a known prefix, or `start` when what follows
// the prefix is too short or reads as a name: words ("sk-learn-something") or words of one
// case each with a number among them ("sk_X509_REVOKED_new_null").
size_t prefixed_key_end(std::string_view text, size_t start) {
  auto prefix = key_prefix_of(text.substr(start));
  if (!prefix) return start;
  bool dotted = prefix->find('.') != std::string_view::npos;
  size_t end = start + prefix->size();
  while (end < text.size() && (is_run_char(text[end]) || (dotted && text[end] == '.'))) ++end;
  while (end > start + prefix->size() && text[end - 1] == '.') --end;
  std::string_view rest = text.substr(start + prefix->size(), end - start - prefix->size());
  if (rest.size() < KEY_PREFIX_TAIL_MIN) return start;
  size_t longest = 0, current = 0;
  bool mixed_part = false, lower = false, upper = false;
  for (char c : rest) {
    current = is_ascii_alnum(c) ? current + 1 : 0;
    longest = std::max(longest, current);
    if (current == 0) lower = upper = false;
    lower = lower || is_lower(c);
    upper = upper || (c >= 'A' && c <= 'Z');
    mixed_part = mixed_part || (lower && upper);
  }
  bool digit = std::any_of(rest.begin(), rest.end(), is_digit);
  if (longest < RANDOM_TOKEN_MIN_PART && !(digit && mixed_part)) return start;
  return end;
}

// A part of a path: a word of four or more lower-case letters, "-" and "_" ("home",
// "node_modules"), or a capitalised word of five or more ("Users"). A random base64 part is
// seldom either, and two of them almost never; a path without two is still kept when its
// parts are short.
bool is_path_word(std::string_view part) {
  if (part.size() >= 4 && is_lower(part[0]))
    return std::all_of(part.begin(), part.end(), [](char c) { return is_lower(c) || c == '-' || c == '_'; });
  return part.size() >= 5 && part[0] >= 'A' && part[0] <= 'Z' && std::all_of(part.begin() + 1, part.end(), is_lower);
}

// A run of run characters and "/" with a "/" inside, judged whole (standard base64): no
// part starts a key of its own shape, fewer than two parts are a path's words, and the
// whole looks random.
bool looks_random_across_slashes(std::string_view run) {
  size_t first = run.find_first_not_of('/');
  if (first == std::string_view::npos || run.find('/', first) == std::string_view::npos) return false;
  size_t words = 0;
  // A hash in a path ("objects/9f/86d0...", "git/+/faee8bc..."): its other parts are words.
  bool only_words_and_hex = true;
  for (std::string_view rest = run; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.starts_with(JWT_PREFIX) || key_prefix_of(part)) return false;
    if (is_path_word(part)) ++words;
    else if (!std::all_of(part.begin(), part.end(), is_hex_or_dash) && !std::all_of(part.begin(), part.end(), is_lower) &&
             part != "+")
      only_words_and_hex = false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return words < 2 && !only_words_and_hex && looks_random(run);
}

// A part of a host, module or file name: two or more lower-case letters ("com", "gz").
bool is_lower_word(std::string_view part) {
  return part.size() >= 2 && std::all_of(part.begin(), part.end(), is_lower);
}

// A run of run characters and "." that looks random whole: of at least three long parts, or
// of parts of any length that read as base64 text ("a8Kq2.Zx7Lm.P4vN9"): no part under 3
// characters, letters of both cases, a digit and more letters than digits (numbers joined by
// ".", the figures of an SVG path, are mostly digits), runs of lower-case letters
// shorter than 3 on average (random text has them under 2; names joined by ".",
// "DOM.pushNodeByPath", are words), and not a host's or a file's name: two lower-case words
// among the parts, or a last part that is one of up to 4 letters ("cpp").
bool looks_like_dotted_token(std::string_view run) {
  size_t parts = 0, long_parts = 0, short_parts = 0, words = 0;
  std::string_view last;
  for (std::string_view rest = run;;) {
    size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    ++parts;
    if (last.size() >= DOTTED_TOKEN_MIN_PART) ++long_parts;
    if (last.size() < DOTTED_TOKEN_SHORT_PART) ++short_parts;
    if (is_lower_word(last)) ++words;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts < 2) return false;
  if (parts >= DOTTED_TOKEN_MIN_PARTS && long_parts == parts && looks_random(run)) return true;
  if (short_parts > 0 || words >= 2 || (is_lower_word(last) && last.size() <= DOTTED_NAME_LAST_PART_MAX)) return false;
  size_t upper = 0, lower = 0, digits = 0, lower_runs = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    char c = run[i];
    if (c >= 'A' && c <= 'Z') {
      ++upper;
    } else if (is_lower(c)) {
      ++lower;
      if (i + 1 == run.size() || !is_lower(run[i + 1])) ++lower_runs;
    } else if (is_digit(c)) {
      ++digits;
    }
  }
  return upper > 0 && lower > 0 && upper + lower > digits && lower < DOTTED_WORD_RUN_MIN * lower_runs &&
         looks_random(run, true);
}

// A half-open range of bytes of a text.
struct Span {
  size_t begin, end;
};

// Sorted and with overlapping or touching ranges joined.
std::vector<Span> merged(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (Span s : spans) {
    if (!out.empty() && s.begin <= out.back().end) out.back().end = std::max(out.back().end, s.end);
    else out.push_back(s);
  }
  return out;
}

// A digest's label before `at`: "sha256:" of an image reference, "md5=" ("sha256:9f86…").
bool after_digest_label(std::string_view text, size_t at) {
  if (at < 4 || (text[at - 1] != ':' && text[at - 1] != '=')) return false;
  size_t start = at - 1;
  while (start > 0 && is_ascii_alnum(text[start - 1])) --start;
  std::string label = ascii_lowered(text.substr(start, at - 1 - start));
  if (label == "md5") return true;
  return label.starts_with("sha") && std::all_of(label.begin() + 3, label.end(), is_digit);
}

// The ranges of `text` that mask_credential_shapes masks; with `hex_random`, runs of hex
// digits are judged as well, unless a digest's label stands before them.
std::vector<Span> credential_spans(std::string_view text, bool hex_random = false) {
  std::vector<Span> spans;
  // Base64 padding, and "/"s that end the run: a base64 secret may end in "/" too.
  auto padded = [&](size_t stop) {
    size_t end = stop;
    while (end < text.size() && (text[end] == '/' || text[end] == '=')) ++end;
    if (end == text.size() || !is_run_char(text[end])) return end;
    while (stop < text.size() && text[stop] == '=') ++stop;
    return stop;
  };
  // Runs with "/" inside, judged whole.
  for (size_t i = 0; i < text.size();) {
    if (!is_run_char(text[i]) && text[i] != '/') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && (is_run_char(text[end]) || text[end] == '/')) ++end;
    // After a ".", the part before the first "/" ends a host or a file name: not judged with the rest.
    if (i > 0 && text[i - 1] == '.') {
      size_t slash = text.substr(i, end - i).find('/');
      i = slash == std::string_view::npos ? end : i + slash;
    }
    size_t last = end;
    while (last > i && text[last - 1] == '/') --last;
    if (looks_random_across_slashes(text.substr(i, last - i))) spans.push_back({i, padded(end)});
    i = end;
  }
  // Runs of run characters, and what starts with one: a key, a JWT, a dotted token.
  for (size_t i = 0; i < text.size();) {
    if (!is_run_char(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_run_char(text[end])) ++end;
    std::string_view run = text.substr(i, end - i);
    size_t stop = i;
    if (run.starts_with(JWT_PREFIX)) {
      size_t jwt = jwt_end(text, i);
      if (jwt - i >= JWT_MIN_CHARS) stop = jwt;
    } else if (size_t key = prefixed_key_end(text, i); key > i) {
      stop = key;
    }
    if (stop == i && end < text.size() && text[end] == '.' && (i == 0 || text[i - 1] != '.')) {
      size_t dotted = jwt_end(text, i);
      while (dotted > i && text[dotted - 1] == '.') --dotted;
      if (looks_like_dotted_token(text.substr(i, dotted - i))) stop = dotted;
    }
    if (stop == i && !run.starts_with(JWT_PREFIX) &&
        looks_random(run, false, hex_random && !after_digest_label(text, i)))
      stop = end;
    if (stop == i) {
      i = end;
      continue;
    }
    stop = padded(stop);
    // "/"s that start the run go with it, as those that end it do; not those of "://".
    size_t begin = i;
    while (begin > 0 && text[begin - 1] == '/') --begin;
    if (begin > 0 && std::string_view(" \t\"'`=").find(text[begin - 1]) == std::string_view::npos) begin = i;
    spans.push_back({begin, stop});
    i = std::max(end, stop);
  }
  return merged(std::move(spans));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with escapes undone, and for each byte of it the range of `text` it came from.
struct Decoded {
  std::string text;
  std::vector<Span> from;
  Span original(Span s) const { return {from[s.begin].begin, from[s.end - 1].end}; }
};

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The value of the `n` hex digits at `at`, or nullopt when one is not a hex digit.
std::optional<uint32_t> hex_number(std::string_view text, size_t at, size_t n) {
  uint32_t value = 0;
  for (size_t k = 0; k < n; ++k) {
    int v = hex_value(text[at + k]);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(v);
  }
  return value;
}

// Named HTML entities of the ASCII characters that keys, URLs and base64 are made of.
constexpr std::array<std::pair<std::string_view, char>, 17> kHtmlNames = {{
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"sol", '/'}, {"bsol", '\\'},
    {"colon", ':'}, {"equals", '='}, {"plus", '+'}, {"percnt", '%'}, {"lowbar", '_'}, {"hyphen", '-'},
    {"dash", '-'}, {"period", '.'}, {"num", '#'}, {"comma", ','}}};
constexpr size_t kHtmlEntityMax = 10;  // "&#1114111;", "&#x10FFFF;", "&percnt;"

// After a backslash, the characters that may start a longer escape: the backslash waits for
// what follows them ("%" and "&" may give one once their own escape is undone).
constexpr std::string_view kEscapeStarts = "xuU0123\r%&";

// "%XX" undone always; with `all` also "\uXXXX", "\u{X…}", "\UXXXXXXXX", "\xXX", "\NNN", "\n",
// "\t", "\r", "\c" (a character escaped for no reason), a line continuation (backslash, line
// end, the next line's blanks) and HTML's "&#NNN;", "&#xXX;" and named entities.
// What an escape gives is read again with what follows it, as a reader who undoes the
// escapes until none is left would: "%2541" gives "A", "%5Cx41" gives "A", "&amp;#65;" gives
// "A". One pass: every undoing shortens the text.
Decoded decode_escapes(std::string_view text, bool all) {
  Decoded d;
  d.text.reserve(text.size());
  d.from.reserve(text.size());
  std::string& t = d.text;
  // The last `n` bytes become `bytes`, each from everything those came from.
  auto undo = [&](size_t n, std::string_view bytes) {
    Span from{d.from[t.size() - n].begin, d.from.back().end};
    t.resize(t.size() - n);
    d.from.resize(d.from.size() - n);
    for (char c : bytes) {
      t += c;
      d.from.push_back(from);
    }
  };
  auto undo_to = [&](size_t n, uint32_t code) {
    std::string bytes;
    append_utf8(bytes, code);
    undo(n, bytes);
  };
  bool blanks = false;  // after a line continuation: the next line's indentation goes with it
  // Undoes one escape that the text now ends in; false when it ends in none.
  auto undo_tail = [&]() -> bool {
    size_t n = t.size();
    char last = t[n - 1];
    if (n >= 3 && t[n - 3] == '%' && is_hex_digit(t[n - 2]) && is_hex_digit(last)) {
      undo(3, std::string(1, static_cast<char>(*hex_number(t, n - 2, 2))));
      return true;
    }
    if (!all) return false;
    if (n >= 2 && t[n - 2] == '\\') {
      if (last == '\n') {
        undo(2, {});
        blanks = true;
        return true;
      }
      if (kEscapeStarts.find(last) != std::string_view::npos) return false;  // wait for the rest
      undo(2, std::string(1, last == 'n' ? '\n' : last == 't' ? '\t' : last == 'r' ? '\r' : last));
      return true;
    }
    if (n >= 3 && t[n - 3] == '\\' && t[n - 2] == '\r' && last == '\n') {
      undo(3, {});
      blanks = true;
      return true;
    }
    if (n >= 4 && t[n - 4] == '\\' && t[n - 3] == 'x') {
      if (auto v = hex_number(t, n - 2, 2)) {
        undo(4, std::string(1, static_cast<char>(*v)));
        return true;
      }
    }
    if (n >= 4 && t[n - 4] == '\\' && t[n - 3] >= '0' && t[n - 3] <= '3' && is_octal_digit(t[n - 2]) &&
        is_octal_digit(last)) {
      undo(4, std::string(1, static_cast<char>((t[n - 3] - '0') * 64 + (t[n - 2] - '0') * 8 + (last - '0'))));
      return true;
    }
    if (n >= 6 && t[n - 6] == '\\' && t[n - 5] == 'u') {
      if (auto v = hex_number(t, n - 4, 4)) {
        undo_to(6, *v);
        return true;
      }
    }
    if (n >= 10 && t[n - 10] == '\\' && t[n - 9] == 'U') {
      if (auto v = hex_number(t, n - 8, 8); v && *v <= 0x10FFFF) {
        undo_to(10, *v);
        return true;
      }
    }
    if (last == '}') {  // \u{X…}, one to six digits
      for (size_t digits = 1; digits <= 6 && n >= digits + 4; ++digits) {
        size_t open = n - 2 - digits;
        if (t[open] != '{') continue;
        auto v = hex_number(t, open + 1, digits);
        if (v && *v <= 0x10FFFF && t[open - 1] == 'u' && t[open - 2] == '\\') {
          undo_to(digits + 4, *v);
          return true;
        }
        break;
      }
      return false;
    }
    if (last == ';') {
      size_t window = std::min(n - 1, kHtmlEntityMax - 1);
      size_t amp = std::string_view(t).substr(n - 1 - window, window).rfind('&');
      if (amp == std::string_view::npos) return false;
      amp += n - 1 - window;
      std::string_view body = std::string_view(t).substr(amp + 1, n - amp - 2);
      std::optional<uint32_t> code;
      if (body.size() > 2 && body[0] == '#' && (body[1] == 'x' || body[1] == 'X')) {
        code = hex_number(body, 2, body.size() - 2);
      } else if (body.size() > 1 && body[0] == '#' && std::all_of(body.begin() + 1, body.end(), is_digit)) {
        code = 0;
        for (char c : body.substr(1)) *code = *code * 10 + static_cast<uint32_t>(c - '0');
      } else {
        for (const auto& [name, c] : kHtmlNames)
          if (body == name) code = static_cast<uint8_t>(c);
      }
      if (!code || *code == 0 || *code > 0x10FFFF) return false;
      undo_to(n - amp, *code);
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (blanks && (c == ' ' || c == '\t')) continue;
    blanks = false;
    t += c;
    d.from.push_back({i, i + 1});
    while (!t.empty() && undo_tail()) {
    }
  }
  return d;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";

// Base64 of whole 3-byte groups.
std::string base64_groups(std::string_view bytes, bool url) {
  std::string out;
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      char c = kBase64[(v >> shift) & 63];
      if (url && c == '+') c = '-';
      if (url && c == '/') c = '_';
      out += c;
    }
  }
  return out;
}

// Base32 of whole 5-byte groups, in lower case.
std::string base32_groups(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 5 <= bytes.size(); i += 5) {
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = v << 8 | static_cast<uint8_t>(bytes[i + k]);
    for (int shift = 35; shift >= 0; shift -= 5) out += kBase32Lower[(v >> shift) & 31];
  }
  return out;
}

// The characters that depend on the key alone, when `lead` bytes of something else share
// its first group: the groups made only of the key's bytes.
std::string base64_core(std::string_view key, size_t lead, bool url) {
  std::string bytes(lead, '\0');
  bytes += key;
  std::string all = base64_groups(bytes, url);
  return lead == 0 ? all : all.substr(std::min<size_t>(4, all.size()));
}

std::string base32_core(std::string_view key, size_t lead) {
  std::string bytes(lead, '\0');
  bytes += key;
  std::string all = base32_groups(bytes);
  return lead == 0 ? all : all.substr(std::min<size_t>(8, all.size()));
}

bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Every start of `needle` in `haystack`.
template <typename F>
void each_find(std::string_view haystack, std::string_view needle, F&& found) {
  if (needle.empty()) return;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) found(at);
}

// A held key's forms that do not depend on the text, made once for a set of keys.
struct KeyForms {
  std::string squeezed;  // without white space
  std::string hex;       // lower case
  std::vector<std::string> base64;  // the cores of base64 and base64url, in each alignment
  std::vector<std::string> base32;  // the cores of base32, lower case, in each alignment
};

std::vector<KeyForms> key_forms(std::span<const std::string> held) {
  std::vector<KeyForms> forms;
  for (const std::string& key : held) {
    if (key.size() < HELD_SECRET_MIN_BYTES) continue;
    KeyForms f;
    for (char c : key)
      if (!is_blank(c)) f.squeezed += c;
    for (char c : key) f.hex += fmt::format("{:02x}", static_cast<uint8_t>(c));
    for (bool url : {false, true})
      for (size_t lead = 0; lead < 3; ++lead)
        if (std::string core = base64_core(key, lead, url); core.size() >= HELD_SECRET_MIN_BYTES)
          f.base64.push_back(std::move(core));
    for (size_t lead = 0; lead < 5; ++lead)
      if (std::string core = base32_core(key, lead); core.size() >= HELD_SECRET_MIN_BYTES)
        f.base32.push_back(std::move(core));
    forms.push_back(std::move(f));
  }
  return forms;
}

// The forms of the keys of the last call: a dump masks every line with the same keys.
const std::vector<KeyForms>& cached_key_forms(std::span<const std::string> held) {
  thread_local std::vector<std::string> keys;
  thread_local std::vector<KeyForms> forms;
  if (!std::equal(held.begin(), held.end(), keys.begin(), keys.end())) {
    keys.assign(held.begin(), held.end());
    forms = key_forms(held);
  }
  return forms;
}

// What separates the bytes of hex: "73:6b", "73 6b", "73-6b", "0x73,0x6b", "0x73, 0x6b".
size_t hex_separator_at(std::string_view t, size_t at) {
  if (at >= t.size()) return 0;
  if (t[at] == ',' && at + 1 < t.size() && t[at + 1] == ' ') return 2;
  return std::string_view(":- ,;\t").find(t[at]) != std::string_view::npos ? 1 : 0;
}

// A run of hex digits in groups, with separators and "0x" prefixes between the groups: its
// digits in lower case, where each digit stands, and where each group starts.
struct HexRun {
  std::string digits;
  std::vector<size_t> at;
  std::vector<size_t> group_start;  // for each digit, where its group (with its "0x") starts
  std::vector<size_t> group_end;
};

// The hex runs of `t` long enough to hold a held key's hex.
std::vector<HexRun> hex_runs(std::string_view t) {
  std::vector<HexRun> runs;
  HexRun run;
  auto prefix_at = [&](size_t i) {
    return i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') && is_hex_digit(t[i + 2]) ? 2 : 0;
  };
  for (size_t i = 0; i < t.size();) {
    size_t start = i;
    size_t digits = i + prefix_at(i);
    if (!is_hex_digit(t[digits])) {
      ++i;
      continue;
    }
    // A group, and the groups that follow it after one separator each.
    run.digits.clear();
    run.at.clear();
    run.group_start.clear();
    run.group_end.clear();
    size_t group = start, k = digits;
    for (;;) {
      size_t end = k;
      while (end < t.size() && is_hex_digit(t[end])) ++end;
      for (size_t j = k; j < end; ++j) {
        run.digits += ascii_lower(t[j]);
        run.at.push_back(j);
        run.group_start.push_back(group);
      }
      run.group_end.resize(run.digits.size(), end);
      size_t sep = hex_separator_at(t, end);
      size_t next = end + sep;
      size_t next_digits = next + (next < t.size() ? prefix_at(next) : 0);
      i = end;
      if (sep == 0 || next_digits >= t.size() || !is_hex_digit(t[next_digits])) break;
      group = next;
      k = next_digits;
    }
    if (run.digits.size() >= 2 * HELD_SECRET_MIN_BYTES) runs.push_back(run);
  }
  return runs;
}

// Where a held key stands in one of its forms (masking.h lists them), in ranges of `d`.
// `squeezed` is d's text without white space and `at` where each of its bytes stands in d.
void encoded_key_spans(const Decoded& d, std::string_view squeezed, std::string_view squeezed_lower,
                       const std::vector<size_t>& at, const std::vector<HexRun>& runs, const KeyForms& key,
                       std::vector<Span>& out) {
  const std::string& t = d.text;
  // The key as it is, or split by white space.
  each_find(squeezed, key.squeezed, [&](size_t s) { out.push_back({at[s], at[s + key.squeezed.size() - 1] + 1}); });
  for (const HexRun& run : runs)
    each_find(run.digits, key.hex, [&](size_t s) {
      out.push_back({run.group_start[s], run.group_end[s + key.hex.size() - 1]});
    });
  // Base64 and base32: the whole run that holds the key's characters, up to white space.
  auto whole_run = [&](size_t s, size_t size, auto is_char) {
    size_t begin = at[s], end = at[s + size - 1] + 1;
    while (begin > 0 && is_char(t[begin - 1])) --begin;
    while (end < t.size() && (is_char(t[end]) || t[end] == '=')) ++end;
    out.push_back({begin, end});
  };
  for (const std::string& core : key.base64)
    each_find(squeezed, core, [&](size_t s) { whole_run(s, core.size(), is_base64_char); });
  for (const std::string& core : key.base32)
    each_find(squeezed_lower, core, [&](size_t s) { whole_run(s, core.size(), is_ascii_alnum); });
}

bool is_word_start(std::string_view text, size_t at) {
  return at == 0 || std::string_view(" \t\r\n\"'`=(:,[{").find(text[at - 1]) != std::string_view::npos;
}

// What may follow a word: not a letter, a digit, "-" or "_" ("gateway-client" is no "gateway").
bool is_word_end(std::string_view text, size_t at) {
  return at == text.size() || !(is_ascii_alnum(text[at]) || text[at] == '-' || text[at] == '_');
}

// The pieces of a held key that a line continuation cut off: its start (or a middle part
// standing as a word) before a backslash at the end of a line, and its end as a whole word.
void continued_key_spans(std::string_view text, std::string_view key, std::vector<Span>& out) {
  for (size_t b = text.find('\\'); b != std::string_view::npos; b = text.find('\\', b + 1)) {
    bool line_end = b + 1 == text.size() || text[b + 1] == '\n' || text.substr(b + 1, 2) == "\r\n";
    if (!line_end) continue;
    for (size_t k = std::min(b, key.size() - 1); k >= HELD_PIECE_MIN_CHARS; --k) {
      std::string_view piece = text.substr(b - k, k);
      if (piece == key.substr(0, k) || (is_word_start(text, b - k) && key.find(piece) != std::string_view::npos)) {
        out.push_back({b - k, b});
        break;
      }
    }
  }
  for (size_t at = 0; at < text.size(); ++at) {
    if (!is_word_start(text, at)) continue;
    for (size_t k = std::min(text.size() - at, key.size() - 1); k >= HELD_PIECE_MIN_CHARS; --k) {
      if (text[at] == key[key.size() - k] && text.compare(at, k, key, key.size() - k, k) == 0 &&
          is_word_end(text, at + k)) {
        out.push_back({at, at + k});
        break;
      }
    }
  }
}

// `text` with each range replaced by mask_secret of what it holds.
std::string replaced(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  size_t copied = 0;
  for (Span s : spans) {
    out += text.substr(copied, s.begin - copied);
    out += mask_secret(text.substr(s.begin, s.end - s.begin));
    copied = s.end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace

namespace {

std::string mask_shapes(std::string_view text, bool hex_random) {
  if (text.find('%') == std::string_view::npos) return replaced(text, credential_spans(text, hex_random));
  Decoded d = decode_escapes(text, false);
  std::vector<Span> spans;
  for (Span s : credential_spans(d.text, hex_random)) spans.push_back(d.original(s));
  return replaced(text, spans);
}

}  // namespace

std::string mask_credential_shapes(std::string_view text) { return mask_shapes(text, false); }

std::string mask_held_secrets(std::string_view text, std::span<const std::string> held) {
  std::string out(text);
  for (const std::string& secret : held) {
    if (secret.size() < HELD_SECRET_MIN_BYTES) continue;
    std::string masked = mask_secret(secret);
    for (size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += masked.size())
      out.replace(at, secret.size(), masked);
  }
  const std::vector<KeyForms>& forms = cached_key_forms(held);
  if (!forms.empty()) {
    Decoded d = decode_escapes(out, true);
    std::string squeezed, squeezed_lower;
    std::vector<size_t> at;
    for (size_t i = 0; i < d.text.size(); ++i) {
      if (is_blank(d.text[i])) continue;
      squeezed += d.text[i];
      squeezed_lower += ascii_lower(d.text[i]);
      at.push_back(i);
    }
    std::vector<HexRun> runs = hex_runs(d.text);
    std::vector<Span> encoded;
    for (const KeyForms& key : forms) encoded_key_spans(d, squeezed, squeezed_lower, at, runs, key, encoded);
    std::vector<Span> spans;
    for (Span s : merged(std::move(encoded))) spans.push_back(d.original(s));
    out = replaced(out, merged(std::move(spans)));
    std::vector<Span> pieces;
    for (const std::string& secret : held)
      if (secret.size() >= HELD_SECRET_MIN_BYTES) continued_key_spans(out, secret, pieces);
    std::string cut;
    size_t copied = 0;
    for (Span s : merged(std::move(pieces))) {
      cut += std::string_view(out).substr(copied, s.begin - copied);
      cut += MASK_SHORT;
      copied = s.end;
    }
    out = cut + out.substr(copied);
  }
  return mask_credential_shapes(out);
}

std::string mask_secret(std::string_view raw) {
  std::string value = utf8_lossy(raw);
  std::vector<size_t> starts = char_starts(value);
  size_t chars = starts.size() - 1;
  if (chars <= MASK_SHORT_MAX) return std::string(MASK_SHORT);
  std::string tail = value.substr(starts[chars - MASK_TAIL_CHARS]);
  if (chars < MASK_HEAD_MIN) return std::string(MASK_ELLIPSIS) + tail;
  return value.substr(0, starts[MASK_HEAD_CHARS]) + std::string(MASK_ELLIPSIS) + tail;
}

bool is_token_like_word(std::string_view word) {
  if (word.size() < TOKEN_WORD_MIN_BYTES) return false;
  if (std::all_of(word.begin(), word.end(), is_hex_or_dash)) return false;  // a commit, a hash, a uuid
  if (key_prefix_of(word)) return true;
  size_t alnum = 0;
  bool digit = false, letter = false;
  for (char c : word) {
    if (!is_ascii_alnum(c)) continue;
    ++alnum;
    if (c >= '0' && c <= '9') digit = true;
    else letter = true;
  }
  return alnum >= TOKEN_WORD_MIN_BYTES && digit && letter;
}

bool is_secret_name(std::string_view name) {
  for (std::string_view plain : kNotSecretNames)
    if (name == plain) return false;
  std::string upper;
  for (char c : name) upper += ascii_upper(c);
  for (std::string_view part : kSecretNameParts)
    if (upper.find(part) != std::string::npos) return true;
  return false;
}

bool is_proxy_name(std::string_view name) {
  std::string upper;
  for (char c : name) upper += ascii_upper(c);
  return upper.find("PROXY") != std::string::npos;
}

std::string redact_proxy_url(std::string_view value) {
  size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  size_t mark = value.find(kUrlMark);
  std::string out;
  if (mark != std::string_view::npos && mark < at) out = std::string(value.substr(0, mark + kUrlMark.size()));
  return out + std::string(MASK_SHORT) + std::string(value.substr(at));
}

namespace {

std::string redact(std::string_view raw, bool urls_as_words, bool hex_random) {
  std::string text = redact_url_userinfo(utf8_lossy(raw));
  std::vector<Piece> p = split_words(text);
  std::vector<Mark> marks(p.size(), Mark::None);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].kind == Piece::Equals) {
      size_t j = i;
      while (j > 0 && p[j - 1].kind == Piece::Space) --j;
      std::optional<std::string_view> name;
      if (j > 0 && p[j - 1].kind == Piece::Word) {
        name = name_part(assigned_name(p, j - 1));
      } else if (j > 0) {
        name = quoted_name_before(p, j - 1);  // a quoted key: "X-Token" = "..."
      }
      if (name) {
        Mark how = mark_for_name(*name);
        // The value's own "=" and brackets are masked with it; looking into it again for
        // each of them would take time in the square of the line's length.
        if (how != Mark::None) i = std::max(i, mark_value_after(p, i, how, marks) - 1);
      }
      continue;
    }
    if (p[i].kind != Piece::Word) continue;
    std::string_view w = p[i].text;
    if (is_one_of(w, kUserShortOptions) || is_one_of(w, kUserLongOptions)) {
      // "-u user:password", "--user=user:password"
      size_t k = next_non_space(p, i);
      if (k < p.size() && p[k].kind == Piece::Equals && k == i + 1 && is_one_of(w, kUserLongOptions))
        mark_user_password(p, next_non_space(p, k), marks);
      else if (k > i + 1)
        mark_user_password(p, k, marks);
      else if (auto comma = comma_before_next_element(p, i))
        mark_user_password(p, next_non_space(p, *comma), marks);  // ["-u", "user:password"]
      continue;
    }
    if (w.size() > 2 && is_one_of(w.substr(0, 2), kUserShortOptions) && w[2] != '-' &&
        w.find(':') != std::string_view::npos) {
      mark_user_password(p, i, marks);  // "-uuser:password"
      continue;
    }
    if (w.front() == ':') {
      // JSON's "NAME": value, and "NAME":value
      auto before = previous_non_space(p, i);
      auto name = before ? quoted_name_before(p, *before) : std::nullopt;
      Mark how = name ? mark_for_name(*name) : Mark::None;
      if (how != Mark::None) {
        if (w.size() == 1) i = std::max(i, mark_value_after(p, i, how, marks) - 1);
        else if (how == Mark::Secret && !is_plain_word(w.substr(1))) marks[i] = Mark::SecretTail;
      }
      continue;
    }
    if (w.size() > 1 && w.back() == ':') {
      Mark how = mark_for_name(name_part(w.substr(0, w.size() - 1)));
      if (how != Mark::None) {
        i = std::max(i, mark_value_after(p, i, how, marks) - 1);
        continue;
      }
    } else if (size_t colon = w.rfind(':'); colon != std::string_view::npos && colon > 0 &&
               is_scheme_word(w.substr(colon + 1))) {
      // "Authorization:Bearer x": the scheme word stays, the word after it goes.
      mark_value_after(p, i, Mark::Secret, marks);
    } else if (size_t colon = w.find(':'); colon != std::string_view::npos && colon > 0 &&
               colon + 1 < w.size() && marks[i] == Mark::None &&
               mark_for_name(name_part(w.substr(0, colon))) == Mark::Secret) {
      marks[i] = Mark::SecretTail;  // a header written without its space: "x-api-key:abc"
    }
    if (size_t dashes = w.find_first_not_of('-'); dashes > 0 && dashes != std::string_view::npos) {
      // A command-line option and its value: "--api-key abc" (not when an option follows).
      Mark how = mark_for_name(w.substr(dashes));
      size_t k = next_non_space(p, i);
      bool option_follows = k < p.size() && p[k].kind == Piece::Word && p[k].text.starts_with('-');
      if (how != Mark::None && k > i + 1 && !option_follows) mark_value_after(p, i, how, marks);
      // args = ["--api-key", "value"]
      if (auto comma = how == Mark::None ? std::nullopt : comma_before_next_element(p, i))
        mark_value_after(p, *comma, how, marks);
    }
    for (std::string_view scheme : kSchemeWords)
      if (ascii_iequals(w, scheme)) mark_value_after(p, i, Mark::Secret, marks);
    if (i > 0 && p[i - 1].kind == Piece::Quote && mark_for_name(w) == Mark::Secret) {
      // A name and its value as two quoted arguments: SetEnvironmentVariable("NAME", "value")
      if (auto comma = comma_before_next_element(p, i, false)) mark_value_after(p, *comma, Mark::Secret, marks);
    }
    if (w == "set" || w == "setenv") {
      // fish: set [-gx|--export ...] NAME value; csh and launchctl: setenv NAME value
      size_t k = i + 1;
      while (k < p.size() && (p[k].kind == Piece::Space || (p[k].kind == Piece::Word && p[k].text.starts_with("-"))))
        ++k;
      if (k < p.size() && p[k].kind == Piece::Word) {
        Mark how = mark_for_name(p[k].text);
        if (how != Mark::None) mark_value_after(p, k, how, marks);
      }
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < p.size(); ++i) {
    std::string_view w = p[i].text;
    if (marks[i] == Mark::Proxy) {
      std::string value;
      for (; i < p.size() && marks[i] == Mark::Proxy; ++i) value += p[i].text;
      --i;
      out += redact_proxy_url(value);
    } else if (p[i].kind != Piece::Word) {
      out += w;
    } else if (marks[i] == Mark::Secret) {
      out += mask_secret(w);
    } else if (marks[i] == Mark::SecretTail) {
      size_t colon = w.find(':');
      out += w.substr(0, colon + 1);
      out += mask_secret(w.substr(colon + 1));
    } else if (marks[i] == Mark::SecretCore) {
      size_t head = std::min(w.find_first_not_of(kOpeners), w.size());
      size_t tail = w.find_last_not_of(kClosers);
      tail = tail == std::string_view::npos || tail < head ? w.size() : tail + 1;
      out += w.substr(0, head);
      if (tail > head) out += mask_secret(w.substr(head, tail - head));
      out += w.substr(tail);
    } else if (urls_as_words && w.find(kUrlMark) == std::string_view::npos && !is_name_of_short_parts(w) &&
               is_token_like_word(w)) {
      out += mask_secret(w);  // a scanned script line: the cruder word rule as well
    } else {
      out += mask_shapes(w, hex_random);  // a URL's user information is already gone
    }
  }
  return out;
}

}  // namespace

std::string redact_text(std::string_view raw, bool urls_as_words) { return redact(raw, urls_as_words, false); }

bool is_hash_name(std::string_view name) {
  std::string upper;
  for (char c : name) upper += ascii_upper(c);
  for (std::string_view word : kHashNameParts)
    if (upper.find(word) != std::string::npos) return true;
  // "REV", "SHA", "SHA256" and "MD5" as parts of their own: GIT_REV, IMAGE_SHA256.
  for (size_t start = 0; start < upper.size();) {
    size_t end = upper.find_first_of("_-.", start);
    if (end == std::string::npos) end = upper.size();
    std::string_view part = std::string_view(upper).substr(start, end - start);
    if (part == "REV" || part == "MD5" ||
        (part.starts_with("SHA") && std::all_of(part.begin() + 3, part.end(), is_digit)))
      return true;
    start = end + 1;
  }
  return false;
}

std::string redact_env_value(std::string_view name, std::string_view value) {
  return redact(value, false, !is_hash_name(name));
}

std::string mask_profile_line(std::string_view line) { return redact_text(line, true); }

std::string redact_url_value(std::string_view value) {
  if (value.find(kUrlMark) == std::string_view::npos) return std::string(value);
  return redact_text(value, false);
}

}  // namespace orvane
