/*
 * Reads and edits TOML text while keeping its spacing, comments and line order. toml++ judges
 * whether text is valid and decodes single values, while a scanned layout of sections and entries
 * holds the written text and is what edits change and render() writes out. Queries and edits first
 * build a View and locate() their path, which may lie in an entry, a header's table, an array of
 * tables or an inline table; find_inline then goes on inside a value's braces. Copies of a
 * document share one layout until mut() separates them, so positions are carried as indices.
 */
#include "toml/toml_document.h"

#include <algorithm>
#include <exception>
#include <set>
#include <toml++/toml.h>

#include "toml/toml_scan.h"

namespace orvane {

using toml_scan::Entry;
using toml_scan::Section;

// Adds no fields to the layout, so parse() can assign a scanned Layout through the base class and
// the helpers can take *impl_ directly.
struct TomlDocument::Impl : toml_scan::Layout {};

namespace {

// A section's path followed by an entry's key, compared without building the list.
struct Joined {
  // Holds references only: it must not outlive the section and entry it was made from, nor an
  // insert or erase that moves them. With a = [x] and b = [y, z] the size is 3 and index 2 gives
  // b[1], z.
  const std::vector<std::string>& a;
  const std::vector<std::string>& b;
  size_t size() const { return a.size() + b.size(); }
  const std::string& operator[](size_t i) const { return i < a.size() ? a[i] : b[i - a.size()]; }
};

// Equal paths count as a prefix, and an empty prefix fits every path. Both types are template
// parameters so that a Joined can be compared with a TomlPath.
template <class P, class Q>
bool has_prefix(const P& path, const Q& prefix) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}
// Takes the shorter path first, the reverse of has_prefix. Equal paths do not count.
template <class P, class Q>
bool proper_prefix(const P& prefix, const Q& path) {
  return prefix.size() < path.size() && has_prefix(path, prefix);
}
template <class P, class Q>
bool same_path(const P& a, const Q& b) {
  return a.size() == b.size() && has_prefix(a, b);
}
// Copies the segments from `from` up to but not including `to`; equal bounds give an empty path.
template <class P>
TomlPath slice(const P& p, size_t from, size_t to) {
  TomlPath r;
  for (size_t i = from; i < to; ++i) r.push_back(p[i]);
  return r;
}

// Segments are quoted where needed: [a, b.c] becomes a."b.c". Even an empty segment yields two
// quote characters, so `out` is empty only before the first one.
std::string dotted_key(const TomlPath& segments) {
  std::string out;
  for (const auto& seg : segments) {
    if (!out.empty()) out += '.';
    out += toml_key(seg);
  }
  return out;
}

// A path as error messages name it.
std::string path_text(const TomlPath& path) { return path.empty() ? "(root)" : dotted_key(path); }

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// The kind of a plain value from its written form.
TomlKind kind_of_raw(std::string_view raw) {
  // Tells the kind from the first characters without parsing, and expects text that is already a
  // valid value. The order of the tests matters, since later ones rely on earlier kinds being
  // ruled out.
  if (raw.empty()) return TomlKind::None;
  char c = raw[0];
  if (c == '"' || c == '\'') return TomlKind::String;
  if (c == '[') return TomlKind::Array;
  if (c == '{') return TomlKind::InlineTable;
  if (raw == "true" || raw == "false") return TomlKind::Boolean;
  // Strings, arrays and inline tables have returned by now, so a colon can only belong to a time.
  if (raw.find(':') != std::string_view::npos) return TomlKind::DateTime;
  auto digit = [&](size_t i) { return i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; };
  // A date without a time, such as 2024-05-01, has no colon and is known by four digits and a
  // dash.
  if (digit(0) && digit(1) && digit(2) && digit(3) && raw.size() > 4 && raw[4] == '-')
    return TomlKind::DateTime;
  std::string_view body = raw;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  if (body == "inf" || body == "nan") return TomlKind::Float;
  // Must come before the search for an exponent: the hexadecimal integer 0xE1 contains an E and
  // would pass for a float.
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b'))
    return TomlKind::Integer;
  if (body.find_first_of(".eE") != std::string_view::npos) return TomlKind::Float;
  return TomlKind::Integer;
}

// Decodes one written value through toml++.
std::optional<toml::table> decode_raw(std::string_view raw) {
  // The value is parsed as a one-line document under the key v, which is where the getters look it
  // up.
  std::string text = "v = ";
  text += raw;
  text += '\n';
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status<TomlError> check_raw_value(std::string_view raw) {
  // Needed before the parse: text such as "1", a line break and "w = 2" would parse as a document
  // with two keys although it is not one value.
  if (!toml_scan::is_single_value(raw))
    return TomlError{"not one TOML value: " + one_line(raw)};
  if (!decode_raw(raw)) return TomlError{"not a valid TOML value: " + one_line(raw)};
  return {};
}

bool is_ws(char c) { return c == ' ' || c == '\t'; }

// Tab and everything from 0x20 up except DEL. Bytes of 0x80 and above pass, so comments may hold
// UTF-8 text; line breaks do not.
bool comment_char_ok(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Spaces and tabs, then optionally "#" and a comment without a line break.
bool valid_after_text(std::string_view s) {
  // An empty text is valid. A line break is refused in either place: it is no spacing, and
  // comment_char_ok rejects it after the "#".
  size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  if (i == s.size()) return true;
  if (s[i] != '#') return false;
  for (; i < s.size(); ++i)
    if (!comment_char_ok(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// --- Inline tables -------------------------------------------------------------------

struct InlineHit {
  // Blocked means that the path runs on through a member that is not an inline table. Offsets
  // count from the start of the entry's whole value and hold only until that text is edited.
  enum Kind { None, Member, Table, Blocked } kind = None;
  // Member: the member's value in the raw text. Table: the inline table holding the
  // addressed (dotted) table, and the key prefix within it.
  size_t value_begin = 0, value_end = 0;
  size_t table_begin = 0;
  // Empty when the table is the braces themselves, otherwise the dotted group's path inside them.
  TomlPath prefix;
};

// Finds `rel` inside the inline table starting at raw[begin] ('{').
InlineHit find_inline(std::string_view raw, size_t begin, const TomlPath& rel) {
  // In { a.b = 1, c = { d = 2 } }, [a] is a Table with prefix [a], [c, d] is a Member found by
  // descending into c, and [a, b, x] is Blocked because a.b holds a number.
  InlineHit hit;
  if (rel.empty()) {
    hit.kind = InlineHit::Table;
    hit.table_begin = begin;
    return hit;
  }
  auto members = toml_scan::scan_inline(raw, begin);
  if (!members) return hit;
  bool is_table = false;
  for (const auto& m : members->items) {
    if (m.key == rel) {
      hit.kind = InlineHit::Member;
      hit.value_begin = m.value_begin;
      hit.value_end = m.value_end;
      return hit;
    }
    if (proper_prefix(m.key, rel)) {
      // Goes on in the same text with an absolute start, so offsets from any depth fit the
      // outermost value.
      if (raw[m.value_begin] == '{')
        return find_inline(raw, m.value_begin, slice(rel, m.key.size(), rel.size()));
      hit.kind = InlineHit::Blocked;
      return hit;
    }
    // Only noted, not returned: a later member may still match `rel` exactly or lead further down.
    if (proper_prefix(rel, m.key)) is_table = true;
  }
  if (is_table) {
    hit.kind = InlineHit::Table;
    hit.table_begin = begin;
    hit.prefix = rel;
  }
  return hit;
}

}  // namespace

// --- Locating a path in the layout ----------------------------------------------------

namespace {

// Aot is an array of tables itself. Blocked is a path that goes on inside one, or through a value
// that has no members.
struct Loc {
  enum Kind { None, Entry, Inline, Table, Aot, Blocked } kind = None;
  size_t sec = 0, ent = 0;  // Entry, Inline: the entry
  size_t consumed = 0;      // Inline: path segments taken by the entry's key
};

// An index over the layout, made once per operation. `opaque` follows the section numbers of that
// moment, so it no longer fits after sections are added or removed.
struct View {
  const toml_scan::Layout& doc;
  std::vector<TomlPath> aots;  // paths of the arrays of tables
  std::vector<bool> opaque;    // per section: inside an array of tables

  explicit View(const toml_scan::Layout& d) : doc(d) {
    std::set<TomlPath> seen;
    for (const auto& s : doc.sections)
      if (s.array && seen.insert(s.path).second) aots.push_back(s.path);
    opaque.reserve(doc.sections.size());
    for (const auto& s : doc.sections) {
      bool o = false;
      // A section is opaque if its path, or any leading part of it, is an array of tables. With
      // [[a]] in the text, [a.b] is opaque too, while the root body, having an empty path, never
      // is.
      for (size_t k = 1; k <= s.path.size() && !o && !seen.empty(); ++k)
        o = seen.count(slice(s.path, 0, k)) > 0;
      opaque.push_back(o);
    }
  }

  Joined full(size_t si, size_t ei) const {
    return {doc.sections[si].path, doc.sections[si].entries[ei].key};
  }

  // An exact entry or one leading to the path decides at once; evidence of a table is only
  // remembered until all sections are seen. Under [a], the line b.c = 1 makes [a, b] a Table,
  // while b = { c = 1 } makes [a, b, c] Inline with 2 segments consumed.
  Loc locate(const TomlPath& path) const {
    Loc loc;
    // The root is a table even in an empty document.
    if (path.empty()) {
      loc.kind = Loc::Table;
      return loc;
    }
    for (const auto& a : aots) {
      if (a == path) {
        loc.kind = Loc::Aot;
        return loc;
      }
      if (proper_prefix(a, path)) {
        loc.kind = Loc::Blocked;
        return loc;
      }
    }
    bool table = false;
    for (size_t si = 0; si < doc.sections.size(); ++si) {
      const Section& s = doc.sections[si];
      // Comes before the opaque test because a header such as [[a.b]] still makes a a table.
      // Section 0 is the body before the first header and has no header of its own.
      if (si > 0 && has_prefix(s.path, path)) table = true;
      if (opaque[si]) continue;
      // Entries can matter only if one of the two paths leads to the other.
      if (!has_prefix(path, s.path) && !has_prefix(s.path, path)) continue;
      for (size_t ei = 0; ei < s.entries.size(); ++ei) {
        Joined f = full(si, ei);
        if (same_path(f, path)) {
          loc.kind = Loc::Entry;
          loc.sec = si;
          loc.ent = ei;
          return loc;
        }
        if (proper_prefix(f, path)) {
          loc.kind = s.entries[ei].value[0] == '{' ? Loc::Inline : Loc::Blocked;
          loc.sec = si;
          loc.ent = ei;
          // Counts the section's segments as well as the key's, so slicing the full path from here
          // leaves the part inside the braces.
          loc.consumed = f.size();
          return loc;
        }
        if (proper_prefix(path, f)) table = true;
      }
    }
    if (table) loc.kind = Loc::Table;
    return loc;
  }
};

}  // namespace

// --- TomlDocument -----------------------------------------------------------------------

bool is_plain(TomlKind kind) {
  // Arrays and inline tables count as plain, since each is written as one value after an equals
  // sign.
  return kind != TomlKind::None && kind != TomlKind::Table && kind != TomlKind::ArrayOfTables;
}

TomlDocument::TomlDocument() : impl_(std::make_shared<Impl>()) {}

// Copies the layout first if another document shares it. References taken before the call may
// still point into the shared one, but section and entry numbers and text offsets fit both, as the
// copy is equal.
TomlDocument::Impl& TomlDocument::mut() {
  if (impl_.use_count() > 1) impl_ = std::make_shared<Impl>(*impl_);
  return const_cast<Impl&>(*impl_);
}

Status<TomlError> validate_toml(std::string_view text) {
  try {
    (void)toml::parse(text);
    return {};
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    std::string msg = one_line(e.description());
    // The position is added only when toml++ reports one; a line of 0 means that it has none.
    if (where.line > 0) msg += " (line " + std::to_string(where.line) + ", column " +
                               std::to_string(where.column) + ")";
    return TomlError{msg};
  } catch (const std::exception& e) {
    return TomlError{one_line(e.what())};
  }
}

Result<TomlDocument, TomlError> TomlDocument::parse(std::string_view text) {
  // toml++ decides first whether the text is valid, and the scanner then only has to split it.
  ORVANE_TRY(validate_toml(text));
  auto layout = toml_scan::scan_document(text);
  if (!layout.ok()) return fail(std::move(layout).error());
  TomlDocument doc;
  static_cast<toml_scan::Layout&>(doc.mut()) = std::move(layout).value();
  // Guarantees that an unedited document renders to exactly the text it was read from. A layout
  // that would lose or change a character is refused here and not discovered after an edit.
  if (doc.render() != text) return TomlError{"the layout of this TOML text could not be kept"};
  return doc;
}

std::string TomlDocument::render() const { return toml_scan::render(*impl_); }

const std::string& TomlDocument::line_end() const { return impl_->eol; }

TomlKind TomlDocument::kind(const TomlPath& path) const {
  View v(*impl_);
  Loc loc = v.locate(path);
  switch (loc.kind) {
    case Loc::None:
    case Loc::Blocked:
      return TomlKind::None;
    case Loc::Table:
      return TomlKind::Table;
    case Loc::Aot:
      return TomlKind::ArrayOfTables;
    case Loc::Entry:
      return kind_of_raw(impl_->sections[loc.sec].entries[loc.ent].value);
    case Loc::Inline: {
      const std::string& raw = impl_->sections[loc.sec].entries[loc.ent].value;
      // Offset 0 is the opening brace of the entry's value.
      InlineHit hit = find_inline(raw, 0, slice(path, loc.consumed, path.size()));
      if (hit.kind == InlineHit::Member)
        return kind_of_raw(std::string_view(raw).substr(hit.value_begin, hit.value_end - hit.value_begin));
      // The remaining path is never empty here, so this is always a dotted group, such as a in {
      // a.b = 1 }, which has no braces of its own.
      if (hit.kind == InlineHit::Table) return TomlKind::InlineTable;
      return TomlKind::None;
    }
  }
  return TomlKind::None;
}

// Gives a result only where a value is written out. Tables made by headers or dotted keys yield
// nullopt although kind() knows them.
std::optional<std::string> TomlDocument::raw_value(const TomlPath& path) const {
  View v(*impl_);
  Loc loc = v.locate(path);
  if (loc.kind == Loc::Entry) return impl_->sections[loc.sec].entries[loc.ent].value;
  if (loc.kind == Loc::Inline) {
    const std::string& raw = impl_->sections[loc.sec].entries[loc.ent].value;
    InlineHit hit = find_inline(raw, 0, slice(path, loc.consumed, path.size()));
    if (hit.kind == InlineHit::Member) return raw.substr(hit.value_begin, hit.value_end - hit.value_begin);
  }
  return std::nullopt;
}

std::optional<std::string> TomlDocument::get_string(const TomlPath& path) const {
  auto raw = raw_value(path);
  // The kind is tested first so that only strings are decoded; toml++ then resolves quotes and
  // escapes.
  if (!raw || kind_of_raw(*raw) != TomlKind::String) return std::nullopt;
  auto t = decode_raw(*raw);
  if (!t) return std::nullopt;
  if (auto s = (*t)["v"].as_string()) return s->get();
  return std::nullopt;
}

// Decoding through toml++ covers the written forms: 0x1F gives 31 and 1_000 gives 1000.
std::optional<std::int64_t> TomlDocument::get_integer(const TomlPath& path) const {
  auto raw = raw_value(path);
  if (!raw || kind_of_raw(*raw) != TomlKind::Integer) return std::nullopt;
  auto t = decode_raw(*raw);
  if (!t) return std::nullopt;
  if (auto i = (*t)["v"].as_integer()) return i->get();
  return std::nullopt;
}

std::optional<bool> TomlDocument::get_boolean(const TomlPath& path) const {
  auto raw = raw_value(path);
  if (!raw || kind_of_raw(*raw) != TomlKind::Boolean) return std::nullopt;
  // No decoding is needed: kind_of_raw accepts only the exact words true and false.
  return *raw == "true";
}

// Lists direct children once, in order of first appearance. For [a] with x = 1 and y.z = 2,
// followed by [a.b], the keys of a are x, y and b.
std::vector<std::string> TomlDocument::keys(const TomlPath& table) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& k) {
    if (seen.insert(k).second) out.push_back(k);
  };
  View v(*impl_);
  Loc loc = v.locate(table);
  if (loc.kind == Loc::Table) {
    for (size_t si = 0; si < impl_->sections.size(); ++si) {
      const Section& s = impl_->sections[si];
      // The header [[a.b]] is opaque, yet its name b is a key of a, so array headers are let
      // through here.
      if (si > 0 && proper_prefix(table, s.path) && (!v.opaque[si] || s.array)) add(s.path[table.size()]);
      if (v.opaque[si]) continue;
      for (size_t ei = 0; ei < s.entries.size(); ++ei) {
        Joined f = v.full(si, ei);
        if (proper_prefix(table, f)) add(f[table.size()]);
      }
    }
    return out;
  }
  if (loc.kind == Loc::Entry || loc.kind == Loc::Inline) {
    const std::string& raw = impl_->sections[loc.sec].entries[loc.ent].value;
    if (raw[0] != '{') return out;
    // When the table is the entry itself the slice is empty and find_inline answers with the outer
    // braces; otherwise it follows the segments left over.
    InlineHit hit = find_inline(raw, 0, slice(table, loc.kind == Loc::Entry ? table.size() : loc.consumed,
                                              table.size()));
    size_t begin = 0;
    TomlPath prefix;
    if (hit.kind == InlineHit::Table) {
      begin = hit.table_begin;
      prefix = hit.prefix;
    } else if (hit.kind == InlineHit::Member && raw[hit.value_begin] == '{') {
      begin = hit.value_begin;
    } else {
      return out;
    }
    auto members = toml_scan::scan_inline(raw, begin);
    if (!members) return out;
    // Members outside the dotted prefix belong to other tables in the same braces.
    for (const auto& m : members->items)
      if (proper_prefix(prefix, m.key)) add(m.key[prefix.size()]);
  }
  return out;
}

std::vector<TomlPath> TomlDocument::tables() const {
  std::vector<TomlPath> out;
  std::set<TomlPath> seen;
  View v(*impl_);
  auto blocked = [&](const TomlPath& p) {
    // An array of tables is listed itself, but nothing below it is, since such a path would not
    // say which element is meant.
    for (const auto& a : v.aots)
      if (proper_prefix(a, p)) return true;
    return false;
  };
  auto add = [&](const TomlPath& p) {
    if (!p.empty() && !blocked(p) && seen.insert(p).second) out.push_back(p);
  };
  for (size_t si = 0; si < impl_->sections.size(); ++si) {
    const Section& s = impl_->sections[si];
    // Includes tables that have no header of their own: [a.b.c] adds a, a.b and a.b.c.
    for (size_t k = 1; k <= s.path.size(); ++k) add(slice(s.path, 0, k));
    if (v.opaque[si]) continue;
    for (size_t ei = 0; ei < s.entries.size(); ++ei) {
      Joined f = v.full(si, ei);
      // Tables that exist through dotted keys. Under [a], b.c.d = 1 adds a.b and a.b.c; the full
      // path is a value and is left out.
      for (size_t k = s.path.size() + 1; k < f.size(); ++k) add(slice(f, 0, k));
    }
  }
  return out;
}

std::optional<ValueDecor> TomlDocument::value_decor(const TomlPath& path) const {
  View v(*impl_);
  Loc loc = v.locate(path);
  // A member of an inline table has no line of its own, so there is no spacing to report for it.
  if (loc.kind != Loc::Entry) return std::nullopt;
  const Entry& e = impl_->sections[loc.sec].entries[loc.ent];
  return ValueDecor{e.after_eq, e.after_value};
}

namespace {

// The leading lines of the first line (header or entry) that belongs to `path`.
template <class LayoutT>
auto first_leading(LayoutT& doc, const TomlPath& path) -> decltype(&doc.tail) {
  // The return type follows the layout's constness, so the same search serves reading and editing.
  View v(doc);
  Loc loc = v.locate(path);
  if (loc.kind == Loc::Entry) return &doc.sections[loc.sec].entries[loc.ent].leading;
  if (loc.kind != Loc::Table && loc.kind != Loc::Aot) return nullptr;
  if (path.empty()) return nullptr;
  // A table may have both dotted lines and headers; whichever stands first in the document is
  // taken.
  for (size_t si = 0; si < doc.sections.size(); ++si) {
    auto& s = doc.sections[si];
    if (si > 0 && has_prefix(s.path, path)) return &s.leading;
    if (v.opaque[si]) continue;
    for (size_t ei = 0; ei < s.entries.size(); ++ei)
      if (proper_prefix(path, v.full(si, ei))) return &s.entries[ei].leading;
  }
  return nullptr;
}

}  // namespace

// An empty string means that the line exists with nothing above it; nullopt means that there is no
// such line.
std::optional<std::string> TomlDocument::leading_lines(const TomlPath& path) const {
  const std::string* leading = first_leading(static_cast<const toml_scan::Layout&>(*impl_), path);
  if (!leading) return std::nullopt;
  return *leading;
}

// All lines are checked and collected before the layout is touched, so a bad one changes nothing.
// Empty `lines` clears what stood above the path's line.
Status<TomlError> TomlDocument::set_leading_lines(const TomlPath& path, std::string_view lines) {
  // Every line: spaces and tabs, optionally a comment, then a line end.
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    size_t nl = lines.find('\n', i);
    if (nl == std::string_view::npos) return TomlError{"leading lines must end with a line end"};
    std::string_view line = lines.substr(i, nl - i);
    // Drops the CR of a CRLF line end; the document's own line end is written in its place, so the
    // text does not end up with mixed ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_after_text(line)) return TomlError{"not a blank or comment line: " + std::string(line)};
    out += line;
    out += impl_->eol;
    i = nl + 1;
  }
  View v(*impl_);
  if (v.locate(path).kind == Loc::None) return TomlError{"no key " + path_text(path)};
  std::string* leading = first_leading(static_cast<toml_scan::Layout&>(mut()), path);
  // Reached for the root and for paths that are inside an inline table or blocked: they are found,
  // but no line starts with them.
  if (!leading) return TomlError{"no line of its own for " + path_text(path)};
  *leading = std::move(out);
  return {};
}

Status<TomlError> TomlDocument::set_value_decor(const TomlPath& path, const ValueDecor& decor) {
  if (!std::all_of(decor.before.begin(), decor.before.end(), is_ws))
    return TomlError{"the spacing before a value must be spaces or tabs"};
  if (!valid_after_text(decor.after))
    return TomlError{"the text after a value must be spacing and an optional comment"};
  View v(*impl_);
  Loc loc = v.locate(path);
  if (loc.kind != Loc::Entry) return TomlError{"no entry " + path_text(path)};
  // mut() may switch to a new copy of the layout, in which the numbers found by locate() are still
  // right.
  Entry& e = mut().sections[loc.sec].entries[loc.ent];
  e.after_eq = decor.before;
  e.after_value = decor.after;
  return {};
}

namespace {

// Whether the text ends without a final line end (which edits keep).
bool unterminated(const toml_scan::Layout& doc) {
  if (!doc.tail.empty()) return doc.tail.back() != '\n';
  // Walks back to the last line there is: an entry, or the header of a section without entries. A
  // document without lines counts as terminated.
  for (size_t si = doc.sections.size(); si-- > 0;) {
    const Section& s = doc.sections[si];
    if (!s.entries.empty()) return s.entries.back().eol.empty();
    if (si > 0) return s.eol.empty();
  }
  return false;
}

// The line end of the last line, when the tail is empty.
std::string* last_eol(toml_scan::Layout& doc) {
  if (!doc.tail.empty()) return nullptr;
  for (size_t si = doc.sections.size(); si-- > 0;) {
    Section& s = doc.sections[si];
    if (!s.entries.empty()) return &s.entries.back().eol;
    if (si > 0) return &s.eol;
  }
  return nullptr;
}

// The line end of the line just before entry slot `ei` of section `si`.
std::string* eol_before(toml_scan::Layout& doc, size_t si, size_t ei) {
  // Null for the first slot of the root body, as no line stands before it.
  Section& s = doc.sections[si];
  if (ei > 0) return &s.entries[ei - 1].eol;
  if (si > 0) return &s.eol;
  return nullptr;
}

// Puts a new entry at slot `ei` of section `si`. A line end missing on the line before
// is added there; the new line then stands last and keeps the text unterminated.
void place_entry(toml_scan::Layout& doc, size_t si, size_t ei, Entry e) {
  // Appending b = 2 to the text "a = 1" without a line end puts a line end after the 1 and none
  // after the 2.
  e.eol = doc.eol;
  if (std::string* before = eol_before(doc, si, ei); before && before->empty()) {
    *before = doc.eol;
    e.eol.clear();
  }
  auto& entries = doc.sections[si].entries;
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(ei), std::move(e));
}

Entry new_entry(std::string key_raw, TomlPath key, std::string_view raw) {
  // The line end is left empty here, for the caller to set according to where the entry lands.
  Entry e;
  e.key_raw = std::move(key_raw);
  e.key = std::move(key);
  e.before_eq = " ";
  e.after_eq = " ";
  e.value = std::string(raw);
  return e;
}

// Removes everything under `path` from the layout (no inline members). Keeps a text that
// had no final line end without one.
bool remove_from_layout(toml_scan::Layout& doc, const TomlPath& path) {
  // Must be read before anything is erased, as the removed line may be the unterminated one.
  bool was_unterminated = unterminated(doc);
  View v(doc);
  Loc loc = v.locate(path);
  bool removed = false;
  if (loc.kind == Loc::Entry) {
    auto& entries = doc.sections[loc.sec].entries;
    // The comment lines above the entry go with it, because they are stored in the entry.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(loc.ent));
    removed = true;
  } else if ((loc.kind == Loc::Table || loc.kind == Loc::Aot) && !path.empty()) {
    std::vector<Section> kept;
    for (size_t si = 0; si < doc.sections.size(); ++si) {
      Section& s = doc.sections[si];
      // Drops the table's own header, every element of an array of tables, and all sub-tables.
      if (si > 0 && has_prefix(s.path, path)) {
        removed = true;
        continue;
      }
      if (!v.opaque[si]) {
        size_t before = s.entries.size();
        // Dotted lines in enclosing bodies belong to the table too: removing a also takes a.x = 1
        // from the root body.
        std::erase_if(s.entries, [&](const Entry& e) { return proper_prefix(path, Joined{s.path, e.key}); });
        removed = removed || s.entries.size() != before;
      }
      kept.push_back(std::move(s));
    }
    // Replaced only after the loop, because v.opaque is read by the old section numbers.
    doc.sections = std::move(kept);
  }
  // If the removed line was the unterminated one, the line that is now last gives up its line end.
  // There may be no line left at all.
  if (removed && was_unterminated && !unterminated(doc))
    if (std::string* eol = last_eol(doc)) eol->clear();
  return removed;
}

// Adds a member to the inline table at raw[begin], under `key` (relative to it).
void add_inline_member(std::string& raw, size_t begin, const TomlPath& key, std::string_view value) {
  auto members = toml_scan::scan_inline(raw, begin);
  std::string text = dotted_key(key) + " = " + std::string(value);
  if (members->items.empty()) {
    // Empty braces become { k = v }.
    raw.replace(begin + 1, members->close - begin - 1, " " + text + " ");
  } else {
    // Inserting right after the last value keeps the spacing before the closing brace: { a = 1 }
    // becomes { a = 1, b = 2 }.
    raw.insert(members->items.back().value_end, ", " + text);
  }
}

// Removes the member whose value starts at value_begin from the inline table at raw[begin].
void remove_inline_member(std::string& raw, size_t begin, size_t value_begin) {
  auto members = toml_scan::scan_inline(raw, begin);
  auto& items = members->items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].value_begin != value_begin) continue;
    if (items.size() == 1) {
      // The three cases differ in which comma goes. A sole member leaves {}; one with a follower
      // is cut up to the next key, so { a = 1, b = 2 } without a is { b = 2 }; the last one is cut
      // from the end of the value before it, which gives { a = 1 }.
      raw.erase(begin + 1, members->close - begin - 1);
    } else if (i + 1 < items.size()) {
      raw.erase(items[i].key_begin, items[i + 1].key_begin - items[i].key_begin);
    } else {
      raw.erase(items[i - 1].value_end, items[i].value_end - items[i - 1].value_end);
    }
    return;
  }
}

// Removes the members under a dotted prefix of the inline table at raw[begin].
void remove_inline_prefix(std::string& raw, size_t begin, const TomlPath& prefix) {
  // Scans again after each removal because the offsets behind the cut have moved.
  for (;;) {
    auto members = toml_scan::scan_inline(raw, begin);
    auto it = std::find_if(members->items.begin(), members->items.end(),
                           [&](const auto& m) { return proper_prefix(prefix, m.key); });
    if (it == members->items.end()) return;
    remove_inline_member(raw, begin, it->value_begin);
  }
}

}  // namespace

bool TomlDocument::remove(const TomlPath& path) {
  View v(*impl_);
  Loc loc = v.locate(path);
  if (loc.kind == Loc::None || loc.kind == Loc::Blocked) return false;
  if (loc.kind == Loc::Inline) {
    const std::string& raw0 = impl_->sections[loc.sec].entries[loc.ent].value;
    TomlPath rel = slice(path, loc.consumed, path.size());
    InlineHit hit = find_inline(raw0, 0, rel);
    if (hit.kind == InlineHit::None || hit.kind == InlineHit::Blocked) return false;
    std::string& raw = mut().sections[loc.sec].entries[loc.ent].value;
    if (hit.kind == InlineHit::Table) {
      remove_inline_prefix(raw, hit.table_begin, hit.prefix);
      return true;
    }
    // The member sits in the innermost inline table that holds it.
    TomlPath parent(rel.begin(), rel.end() - 1);
    // The holder is searched for by the parent path. If the parent is a member with braces, its
    // value is the table; if it is a dotted group or the outermost table, table_begin is.
    InlineHit holder = find_inline(raw, 0, parent);
    size_t begin = holder.kind == InlineHit::Member ? holder.value_begin : holder.table_begin;
    remove_inline_member(raw, begin, hit.value_begin);
    return true;
  }
  return remove_from_layout(mut(), path);
}

namespace {

// The last line must be terminated and hold only spacing. A comment line with its line end gives
// false; a further line end after it gives true.
bool ends_with_blank_line(std::string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  size_t start = text.rfind('\n');
  std::string_view last = text.substr(start == std::string_view::npos ? 0 : start + 1);
  return std::all_of(last.begin(), last.end(), [](char c) { return is_ws(c) || c == '\r'; });
}

// insert_new and set_in_layout check everything before they change the layout, so a
// failed edit leaves the document as it was.
Status<TomlError> insert_new(toml_scan::Layout& doc, const TomlPath& path, std::string_view raw,
                             const TomlPlacement& placement) {
  // `path` must not be empty, since its last segment becomes the new name; the callers turn the
  // root away first.
  View v(doc);
  TomlPath parent(path.begin(), path.end() - 1);
  const std::string& name = path.back();
  Loc ploc = v.locate(parent);
  switch (ploc.kind) {
    case Loc::Blocked:
    case Loc::Aot:
      return TomlError{"cannot add " + path_text(path) + ": it would lie inside an array of tables or a value"};
    case Loc::Entry:
    case Loc::Inline: {
      std::string& value = doc.sections[ploc.sec].entries[ploc.ent].value;
      if (value[0] != '{') return TomlError{"cannot add " + path_text(path) + ": its parent is a plain value"};
      // If the parent is the entry itself, all of its segments are used up and find_inline returns
      // the outer braces.
      size_t consumed = ploc.kind == Loc::Entry ? parent.size() : ploc.consumed;
      InlineHit hit = find_inline(value, 0, slice(parent, consumed, parent.size()));
      if (hit.kind == InlineHit::Table) {
        // In a dotted group the new member repeats the prefix: adding c to a in { a.b = 1 } writes
        // a.c.
        TomlPath key = hit.prefix;
        key.push_back(name);
        add_inline_member(value, hit.table_begin, key, raw);
      } else if (hit.kind == InlineHit::Member && value[hit.value_begin] == '{') {
        add_inline_member(value, hit.value_begin, {name}, raw);
      } else {
        return TomlError{"cannot add " + path_text(path) + ": its parent is a plain value"};
      }
      return {};
    }
    case Loc::Table:
    case Loc::None:
      break;
  }

  // A body that holds the table's entries: its header's, or else the dotted group.
  std::optional<size_t> header;
  // The root's entries live in section 0, which needs no header.
  if (parent.empty()) header = 0;
  for (size_t si = 1; !header && si < doc.sections.size(); ++si)
    if (!v.opaque[si] && !doc.sections[si].array && doc.sections[si].path == parent) header = si;

  if (header) {
    Section& s = doc.sections[*header];
    // The end is the default, and also the result when the anchor of an After placement is not
    // found.
    size_t slot = s.entries.size();
    if (placement.where == TomlPlacement::Where::Start) slot = 0;
    if (placement.where == TomlPlacement::Where::After) {
      // Compares only the first segment and lets the last match win, so with b.x and b.y in the
      // body an entry after b lands behind b.y.
      for (size_t ei = 0; ei < s.entries.size(); ++ei)
        if (!s.entries[ei].key.empty() && s.entries[ei].key[0] == placement.anchor) slot = ei + 1;
    }
    place_entry(doc, *header, slot, new_entry(toml_key(name), {name}, raw));
    return {};
  }

  if (ploc.kind == Loc::Table) {
    // Dotted keys in an enclosing body.
    std::optional<size_t> group_sec;
    size_t first = 0, last = 0;
    std::optional<size_t> after_anchor;
    TomlPath anchor = parent;
    anchor.push_back(placement.anchor);
    for (size_t si = 0; si < doc.sections.size(); ++si) {
      // Only bodies above the parent can spell it with dotted keys. The first one that does is
      // used, and the group's lines elsewhere are passed over.
      if (v.opaque[si] || !proper_prefix(doc.sections[si].path, parent)) continue;
      for (size_t ei = 0; ei < doc.sections[si].entries.size(); ++ei) {
        Joined f = v.full(si, ei);
        if (!proper_prefix(parent, f)) continue;
        if (!group_sec) {
          group_sec = si;
          first = ei;
        }
        if (si != *group_sec) continue;
        last = ei;
        if (has_prefix(f, anchor)) after_anchor = ei + 1;
      }
    }
    if (group_sec) {
      size_t slot = last + 1;
      // Start means the first line of the group, not of the body, so the group's lines stay
      // together.
      if (placement.where == TomlPlacement::Where::Start) slot = first;
      if (placement.where == TomlPlacement::Where::After && after_anchor) slot = *after_anchor;
      const Section& s = doc.sections[*group_sec];
      // The key is written relative to the body's header: under [a], the path a.b.c becomes b.c.
      TomlPath key = slice(path, s.path.size(), path.size());
      place_entry(doc, *group_sec, slot, new_entry(dotted_key(key), key, raw));
      return {};
    }
  }

  // No body yet: a header of its own, before the first sub-table of an implicit table,
  // else at the end of the document.
  for (size_t k = 1; k < parent.size(); ++k) {
    Loc l = v.locate(slice(parent, 0, k));
    if (l.kind != Loc::Table && l.kind != Loc::None)
      return TomlError{"cannot add " + path_text(path) + ": " + path_text(slice(parent, 0, k)) +
                       " is not a table"};
  }
  Section s;
  s.path = parent;
  s.header = "[" + dotted_key(parent) + "]";
  s.eol = doc.eol;
  size_t at = doc.sections.size();
  // Adding a.x when only [a.b] exists puts [a] directly before [a.b].
  for (size_t si = 1; si < doc.sections.size(); ++si)
    if (has_prefix(doc.sections[si].path, parent)) {
      at = si;
      break;
    }
  bool at_end = at == doc.sections.size();
  bool was_unterminated = at_end && unterminated(doc);
  // Worked out before the tail is moved below, which would make an otherwise empty document and
  // one with only comments look the same.
  bool text_before = at > 1 || !doc.sections[0].entries.empty() || !doc.tail.empty();
  if (at_end) {
    if (!doc.tail.empty()) {
      // Text after the last entry now stands above the new header, so it becomes the header's
      // leading lines.
      s.leading = std::move(doc.tail);
      doc.tail.clear();
      if (s.leading.back() != '\n') s.leading += doc.eol;
    } else if (std::string* eol = last_eol(doc); eol && eol->empty()) {
      *eol = doc.eol;
    }
    // Separates the new header with a blank line, unless one is there already or nothing comes
    // before it.
    if (text_before && !ends_with_blank_line(s.leading)) s.leading += doc.eol;
  }
  doc.sections.insert(doc.sections.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
  Entry e = new_entry(toml_key(name), {name}, raw);
  // A text that had no final line end still has none after its new last line.
  if (!was_unterminated) e.eol = doc.eol;
  doc.sections[at].entries.push_back(std::move(e));
  return {};
}

}  // namespace

Status<TomlError> TomlDocument::insert_value(const TomlPath& path, std::string_view raw,
                                             TomlPlacement placement) {
  if (path.empty()) return TomlError{"the root table has no value"};
  // All refusals come before mut(), so a rejected call does not even separate a shared layout.
  ORVANE_TRY(check_raw_value(raw));
  if (contains(path)) return TomlError{path_text(path) + " already exists"};
  return insert_new(mut(), path, raw, placement);
}

namespace {

Status<TomlError> set_in_layout(toml_scan::Layout& doc, const TomlPath& path, std::string_view raw,
                                bool keep_decor) {
  View v(doc);
  Loc loc = v.locate(path);
  switch (loc.kind) {
    case Loc::Blocked:
      return TomlError{"cannot set " + path_text(path) + ": it lies inside an array of tables or a value"};
    case Loc::Entry: {
      Entry& e = doc.sections[loc.sec].entries[loc.ent];
      e.value = std::string(raw);
      // Only an entry on its own line has this spacing and trailing comment. Its leading lines,
      // indent and line end stay in either mode.
      if (!keep_decor) {
        e.after_eq = " ";
        e.after_value.clear();
      }
      return {};
    }
    case Loc::Inline: {
      std::string& value = doc.sections[loc.sec].entries[loc.ent].value;
      TomlPath rel = slice(path, loc.consumed, path.size());
      InlineHit hit = find_inline(value, 0, rel);
      if (hit.kind == InlineHit::Member) {
        value.replace(hit.value_begin, hit.value_end - hit.value_begin, raw);
        return {};
      }
      // The dotted members have to go before one value can take their name: setting a in { a.x = 1
      // } first leaves {} and then gives { a = v }.
      if (hit.kind == InlineHit::Table) remove_inline_prefix(value, hit.table_begin, hit.prefix);
      if (hit.kind == InlineHit::Blocked)
        return TomlError{"cannot set " + path_text(path) + ": its parent is a plain value"};
      return insert_new(doc, path, raw, TomlPlacement::end());
    }
    case Loc::Table:
    case Loc::Aot: {
      if (path.empty()) return TomlError{"the root table has no value"};
      // Written with dotted keys in an enclosing body: the value takes the first line's place.
      std::optional<std::pair<size_t, size_t>> place;
      if (loc.kind == Loc::Table) {
        for (size_t si = 0; si < doc.sections.size() && !place; ++si) {
          if (v.opaque[si] || !proper_prefix(doc.sections[si].path, path)) continue;
          for (size_t ei = 0; ei < doc.sections[si].entries.size(); ++ei)
            if (proper_prefix(path, v.full(si, ei))) {
              place = {si, ei};
              break;
            }
        }
      }
      // The table has headers only, or is an array of tables, so there is no line whose place the
      // value could take.
      if (!place) {
        remove_from_layout(doc, path);
        return insert_new(doc, path, raw, TomlPlacement::end());
      }
      Section& s = doc.sections[place->first];
      // Copied, like the section's path below, because remove_from_layout erases the entry and
      // rebuilds the list of sections.
      Entry e = s.entries[place->second];
      TomlPath key = slice(path, s.path.size(), path.size());
      TomlPath section_path = s.path;
      size_t slot = 0;
      // Counts the entries ahead that survive the removal. For the lines x, a.p, a.q, y, setting a
      // gives slot 1, and the result is x, a, y.
      for (size_t ei = 0; ei < place->second; ++ei)
        if (!proper_prefix(path, Joined{s.path, s.entries[ei].key})) ++slot;
      Entry fresh = new_entry(dotted_key(key), key, raw);
      fresh.leading = e.leading;
      fresh.indent = e.indent;
      remove_from_layout(doc, path);
      // Sections ahead may have been removed, so the body is looked up again by its path.
      size_t si = 0;
      while (si < doc.sections.size() && doc.sections[si].path != section_path) ++si;
      if (place->first == 0) si = 0;
      // If the removal took the last, unterminated line, the line before lost its line end;
      // place_entry gives it back and leaves the new line without one.
      place_entry(doc, si, slot, std::move(fresh));
      return {};
    }
    case Loc::None:
      return insert_new(doc, path, raw, TomlPlacement::end());
  }
  return {};
}

}  // namespace

// Writes an existing entry with one space before the value and drops the comment behind it;
// replace_value keeps both.
Status<TomlError> TomlDocument::set_value(const TomlPath& path, std::string_view raw) {
  ORVANE_TRY(check_raw_value(raw));
  return set_in_layout(mut(), path, raw, false);
}

Status<TomlError> TomlDocument::replace_value(const TomlPath& path, std::string_view raw) {
  ORVANE_TRY(check_raw_value(raw));
  return set_in_layout(mut(), path, raw, true);
}

std::string toml_string(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not taken for control characters; UTF-8 text
  // is copied unchanged.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view segment) {
  // An empty segment cannot be written bare, so it comes out as a pair of quotes, and a segment
  // with a dot is quoted so that it does not split.
  bool bare = !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(segment) : toml_string(segment);
}

}  // namespace orvane
