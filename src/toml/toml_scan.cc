/*
 * Cuts TOML text into a layout of sections and entries that keeps the written bytes, and joins
 * such a layout back into the same text. scan_document makes one pass with a Scanner and stores
 * each piece as the text between two positions; render writes the pieces in that order. Blank and
 * comment lines wait until the next header or key takes them as its leading text, or end up in the
 * tail. is_single_value and scan_inline run the same Scanner over the text of a value. Scanning
 * finds only where things begin and end, so text it accepts is not necessarily valid TOML.
 */
#include "toml/toml_scan.h"

#include <cstdint>

namespace orvane::toml_scan {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Deeper nesting than toml++ accepts; a guard for the recursion, not a format rule.
constexpr int MAX_DEPTH = 1024;

// Uses the shortest form, one to four bytes, with six bits in each byte after the first. For
// U+2014 the three-byte branch gives 0xE0 | 2, 0x80 | 0 and 0x80 | 0x14, which is E2 80 94.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The content of a single-line basic string (between the quotes) with escapes resolved.
std::string decode_basic(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A backslash that is the very last character has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    char e = in[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U':
      case 'x': {
        size_t len = e == 'u' ? 4 : e == 'U' ? 8 : 2;
        uint32_t cp = 0;
        size_t j = 0;
        for (; j < len && i + 1 + j < in.size(); ++j) {
          char h = in[i + 1 + j];
          uint32_t d = h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : 0;
          cp = cp * 16 + d;
        }
        // Leaves i on the last digit; the loop's own increment then steps past it.
        i += j;
        append_utf8(out, cp);
        break;
      }
      // An unknown escape is kept as written, backslash included.
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

// A position moving over a text it does not own, so the text must outlive it. A failed read does
// not restore the position: it stays where reading stopped, which scan_document uses to name a
// line.
class Scanner {
 public:
  explicit Scanner(std::string_view s, size_t p = 0) : s_(s), p_(p) {}

  size_t pos() const { return p_; }
  void seek(size_t p) { p_ = p; }
  bool eof() const { return p_ >= s_.size(); }
  // Gives NUL beyond the end, so looking ahead needs no bounds check. A real NUL in the text looks
  // the same, which is why loops ask eof() separately.
  char peek(size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  // substr throws if the position is past the end, and an escape at the end of a text can move it
  // there. The loop in string() therefore tests eof() before calling this.
  bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
  std::string_view since(size_t from) const { return s_.substr(from, p_ - from); }

  // A carriage return on its own is not a line end, so skip_to_eol runs on across it.
  bool at_eol() const { return eof() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Returns an empty string and stays put when no line end is here; skip_trivia takes that as its
  // sign to stop.
  std::string take_eol() {
    if (peek() == '\n') {
      ++p_;
      return "\n";
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return "\r\n";
    }
    return "";
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++p_;
  }
  void skip_to_eol() {
    while (!at_eol()) ++p_;
  }
  // Spacing, line ends and comments between the values of an array or inline table.
  void skip_trivia() {
    for (;;) {
      skip_ws();
      if (peek() == '#') skip_to_eol();
      if (eof() || take_eol().empty()) return;
    }
  }

  // Dotted key: segments with optional spacing around the dots. Trailing spacing is
  // left unread.
  std::optional<std::vector<std::string>> key() {
    std::vector<std::string> segments;
    for (;;) {
      skip_ws();
      auto seg = key_segment();
      if (!seg) return std::nullopt;
      segments.push_back(std::move(*seg));
      // Spacing belongs to the key only if a dot follows. In a . b = 1 the key is a . b, and the
      // space before the equals sign is given back for the caller to store.
      size_t save = p_;
      skip_ws();
      if (peek() == '.') {
        ++p_;
        continue;
      }
      p_ = save;
      return segments;
    }
  }

  // Moves past one value of any kind and reports whether there was one. It looks at the shape
  // alone: a bare word passes just as a number does.
  bool value(int depth = 0) {
    if (depth > MAX_DEPTH || eof()) return false;
    char c = peek();
    if (c == '"' || c == '\'') return string();
    if (c == '[') {
      ++p_;
      for (;;) {
        skip_trivia();
        if (eof()) return false;
        if (peek() == ']') {
          ++p_;
          return true;
        }
        // Commas are skipped wherever they stand, so [1,,2] is read like [1,2]. Only the closing
        // bracket matters for finding the end.
        if (peek() == ',') {
          ++p_;
          continue;
        }
        if (!value(depth + 1)) return false;
      }
    }
    if (c == '{') {
      ++p_;
      for (;;) {
        skip_trivia();
        if (eof()) return false;
        if (peek() == '}') {
          ++p_;
          return true;
        }
        if (peek() == ',') {
          ++p_;
          continue;
        }
        if (!key()) return false;
        skip_ws();
        if (peek() != '=') return false;
        ++p_;
        skip_ws();
        if (!value(depth + 1)) return false;
      }
    }
    size_t start = p_;
    bare();
    // Nothing was read, as happens when a comment, a comma or the line end stands where the value
    // should be.
    if (p_ == start) return false;
    // A date and a time may be joined by one space: 1979-05-27 07:32:00Z.
    if (is_date(since(start)) && peek() == ' ' && digit(peek(1)) && digit(peek(2)) && peek(3) == ':') {
      ++p_;
      bare();
    }
    return true;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_date(std::string_view t) {
    return t.size() == 10 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3]) && t[4] == '-' &&
           digit(t[5]) && digit(t[6]) && t[7] == '-' && digit(t[8]) && digit(t[9]);
  }
  // The dot is not among these because numbers such as 1.5 contain it; bare_key stops at it in
  // addition.
  static bool bare_stop(char c) {
    return std::string_view(" \t\r\n#,[]{}=\"'").find(c) != std::string_view::npos;
  }
  void bare() {
    while (!eof() && !bare_stop(peek())) ++p_;
  }
  void bare_key() {
    while (!eof() && !bare_stop(peek()) && peek() != '.') ++p_;
  }

  std::optional<std::string> key_segment() {
    char c = peek();
    if (c == '"' || c == '\'') {
      // Multi-line strings cannot be keys. They also have to be turned away before string()
      // accepts them, because the cut below removes just one quote from each side.
      if (starts("\"\"\"") || starts("'''")) return std::nullopt;
      size_t start = p_;
      if (!string()) return std::nullopt;
      // The position is just after the closing quote, so for 'ab' at 0 it is 4 and the cut takes 4
      // - 0 - 2 = 2 characters from index 1.
      std::string_view inner = s_.substr(start + 1, p_ - start - 2);
      return c == '"' ? decode_basic(inner) : std::string(inner);
    }
    size_t start = p_;
    bare_key();
    if (p_ == start) return std::nullopt;
    return std::string(since(start));
  }

  // Any of the four string forms; the position ends just after the closing quote(s).
  bool string() {
    char q = peek();
    // Single-quoted strings have no escapes, so a backslash before the closing quote does not keep
    // them open.
    bool escapes = q == '"';
    std::string_view triple = escapes ? "\"\"\"" : "'''";
    if (starts(triple)) {
      p_ += 3;
      while (!eof()) {
        if (escapes && peek() == '\\') {
          // Steps over the escaped character too, so that \" does not close the string. This may
          // go past the end of the text, which eof() treats as the end.
          p_ += 2;
          continue;
        }
        if (starts(triple)) {
          // Up to two quotes right before the closing ones belong to the content.
          while (peek() == q) ++p_;
          return true;
        }
        ++p_;
      }
      return false;
    }
    ++p_;
    while (!eof() && peek() != '\n') {
      if (escapes && peek() == '\\') {
        p_ += 2;
        continue;
      }
      if (peek() == q) {
        ++p_;
        return true;
      }
      ++p_;
    }
    return false;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// Counts from 1 by walking the text from the start, which is acceptable because it is needed only
// once, for an error.
size_t line_of(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

}  // namespace

Result<Layout, TomlError> scan_document(std::string_view text) {
  Layout doc;
  Scanner sc(text);
  if (text.substr(0, BOM.size()) == BOM) {
    doc.bom = std::string(BOM);
    // Without this step the mark's bytes would be read as part of the first key, as they are not
    // stop characters.
    sc.seek(BOM.size());
  }
  // The first line alone decides which line end the document uses. The test nl > 0 protects the
  // look at the character before it when the text starts with a line feed.
  if (size_t nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r')
    doc.eol = "\r\n";

  auto unreadable = [&](size_t at) {
    return TomlError{"the layout of this TOML text could not be read (line " +
                     std::to_string(line_of(text, at)) + ")"};
  };

  // Blank and comment lines collected so far that no header or key has claimed yet.
  std::string pending;
  while (!sc.eof()) {
    size_t line_start = sc.pos();
    sc.skip_ws();
    if (sc.at_eol() || sc.peek() == '#') {
      sc.skip_to_eol();
      sc.take_eol();
      pending += sc.since(line_start);
      continue;
    }
    std::string indent(sc.since(line_start));
    if (sc.peek() == '[') {
      Section s;
      s.leading = std::move(pending);
      // A string that was moved from has no guaranteed content, so it is emptied before new lines
      // are added.
      pending.clear();
      s.indent = std::move(indent);
      size_t header_start = sc.pos();
      // The brackets must touch to open an array of tables, and the same choice decides which
      // closing brackets are required.
      s.array = sc.peek(1) == '[';
      sc.seek(sc.pos() + (s.array ? 2 : 1));
      auto key = sc.key();
      if (!key) return unreadable(sc.pos());
      sc.skip_ws();
      if (!sc.starts(s.array ? "]]" : "]")) return unreadable(sc.pos());
      sc.seek(sc.pos() + (s.array ? 2 : 1));
      s.header = std::string(sc.since(header_start));
      size_t after = sc.pos();
      sc.skip_ws();
      if (sc.peek() == '#') sc.skip_to_eol();
      s.after_header = std::string(sc.since(after));
      if (!sc.at_eol()) return unreadable(sc.pos());
      s.eol = sc.take_eol();
      s.path = std::move(*key);
      doc.sections.push_back(std::move(s));
      continue;
    }
    Entry e;
    e.leading = std::move(pending);
    pending.clear();
    e.indent = std::move(indent);
    // From here each piece starts where the one before ended, so no byte is lost between them. The
    // equals sign alone is not stored; render writes it back.
    size_t mark = sc.pos();
    auto key = sc.key();
    if (!key) return unreadable(sc.pos());
    e.key = std::move(*key);
    e.key_raw = std::string(sc.since(mark));
    mark = sc.pos();
    sc.skip_ws();
    e.before_eq = std::string(sc.since(mark));
    if (sc.peek() != '=') return unreadable(sc.pos());
    sc.seek(sc.pos() + 1);
    mark = sc.pos();
    sc.skip_ws();
    e.after_eq = std::string(sc.since(mark));
    mark = sc.pos();
    // Names the line where the value starts. An unclosed array is read to the end of the text, so
    // the current position would point far from the mistake.
    if (!sc.value()) return unreadable(mark);
    e.value = std::string(sc.since(mark));
    mark = sc.pos();
    sc.skip_ws();
    if (sc.peek() == '#') sc.skip_to_eol();
    e.after_value = std::string(sc.since(mark));
    // After the value only spacing and a comment may follow. With a = 1 2 the position is still at
    // the 2, and the text is refused.
    if (!sc.at_eol()) return unreadable(sc.pos());
    e.eol = sc.take_eol();
    // Keys above the first header go into section 0, the root body. This relies on a new Layout
    // already having that section, since back() needs one.
    doc.sections.back().entries.push_back(std::move(e));
  }
  // Comments and blank lines after the last key or header have no owner and are kept here.
  doc.tail = std::move(pending);
  return doc;
}

std::string render(const Layout& doc) {
  // Adds up the final length so the output is allocated once. The extra 1 per entry is the equals
  // sign, and a piece added to the output should be counted here too.
  size_t size = doc.bom.size() + doc.tail.size();
  for (const Section& s : doc.sections) {
    size += s.leading.size() + s.indent.size() + s.header.size() + s.after_header.size() + s.eol.size();
    for (const Entry& e : s.entries)
      size += e.leading.size() + e.indent.size() + e.key_raw.size() + e.before_eq.size() + 1 +
              e.after_eq.size() + e.value.size() + e.after_value.size() + e.eol.size();
  }
  std::string out;
  out.reserve(size);
  out += doc.bom;
  for (size_t si = 0; si < doc.sections.size(); ++si) {
    const Section& s = doc.sections[si];
    // Section 0 is the root body and has no header to write.
    if (si > 0) {
      out += s.leading;
      out += s.indent;
      out += s.header;
      out += s.after_header;
      out += s.eol;
    }
    for (const Entry& e : s.entries) {
      out += e.leading;
      out += e.indent;
      out += e.key_raw;
      out += e.before_eq;
      out += '=';
      out += e.after_eq;
      out += e.value;
      out += e.after_value;
      out += e.eol;
    }
  }
  out += doc.tail;
  return out;
}

bool is_single_value(std::string_view raw) {
  Scanner sc(raw);
  // The value must use up the whole text. For 1 2 reading stops after the 1, and a leading space,
  // a trailing comment or a second line fails in the same way.
  return !raw.empty() && sc.value() && sc.eof();
}

// All positions in the result count from the start of raw, not from begin, so a nested table can
// be scanned by passing its member's value_begin. For { a = 1 } at 0 the key begins at 2, the
// value covers 6 up to but not including 7, and close is 8.
std::optional<InlineTable> scan_inline(std::string_view raw, size_t begin) {
  Scanner sc(raw, begin);
  if (sc.peek() != '{') return std::nullopt;
  sc.seek(begin + 1);
  InlineTable table;
  for (;;) {
    sc.skip_trivia();
    if (sc.eof()) return std::nullopt;
    // Reached at once for {}, which gives a table with no items and close right after the opening
    // brace.
    if (sc.peek() == '}') {
      table.close = sc.pos();
      return table;
    }
    if (sc.peek() == ',') {
      sc.seek(sc.pos() + 1);
      continue;
    }
    InlineMember m;
    m.key_begin = sc.pos();
    auto key = sc.key();
    if (!key) return std::nullopt;
    m.key = std::move(*key);
    sc.skip_ws();
    if (sc.peek() != '=') return std::nullopt;
    sc.seek(sc.pos() + 1);
    sc.skip_ws();
    m.value_begin = sc.pos();
    // Starts at depth 1 because the enclosing braces already count as one level, as they do in
    // Scanner::value.
    if (!sc.value(1)) return std::nullopt;
    m.value_end = sc.pos();
    table.items.push_back(std::move(m));
  }
}

}  // namespace orvane::toml_scan
