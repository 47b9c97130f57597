#pragma once
// TomlDocument: a TOML text held as a concrete syntax tree that renders back byte for
// byte. Edits touch only the entries they name; every other byte of the text stays as
// written. The validity of a text is decided by toml++; its error is the parse error.
//
// Layout kept per entry: the blank and comment lines above it (its leading lines), its
// indentation and key as written, the spacing around "=", the value's written form (which
// may span lines), the spacing and comment after the value, and its line end (LF, CRLF or
// none). Blank and comment lines belong to the next entry or table header, else to the
// document's tail. A line an edit writes anew takes the document's line end.
//
// Addressing: a TomlPath is the list of decoded key segments from the root, the same
// whether the keys are written as table headers, dotted keys or inline tables:
// {"model_providers", "gateway", "base_url"} finds `base_url` in
//   [model_providers.gateway]              (an implicit `model_providers` counts as a table)
//   model_providers.gateway.base_url = ... (dotted-key tables count as tables)
//   model_providers = { gateway = { base_url = ... } }
// The root table is the empty path. Entries inside an array of tables are not
// addressable one by one; the array as a whole can be asked for and removed.
//
// Values are passed and returned in their written form ("raw"), e.g. "\"text\"", "42",
// "[1, 2]"; toml_string() and toml_key() build the written form of a new string or key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvane {

// Decoded key segments from the root; {} is the root table.
using TomlPath = std::vector<std::string>;

// A parse or edit error; the message is one line.
struct TomlError {
  std::string message;
};

enum class TomlKind {
  None,           // nothing under the path
  String,
  Integer,
  Float,
  Boolean,
  DateTime,       // offset or local date-time, local date, local time
  Array,
  InlineTable,
  Table,          // a table with a header, an implicit table or a dotted-key table
  ArrayOfTables,  // [[...]]
};

// A plain value is anything written after "=": every kind but Table, ArrayOfTables, None.
bool is_plain(TomlKind kind);

// The text around an entry's value on its line.
struct ValueDecor {
  std::string before;  // between "=" and the value: spaces and tabs
  std::string after;   // after the value up to the line end: spaces, tabs, an optional comment
  bool operator==(const ValueDecor&) const = default;
};

// Where insert_value puts a new entry in its table's body.
struct TomlPlacement {
  enum class Where {
    End,    // after the table's last entry (for the root: before the first header and the
            // lines above it; in a file without tables, before the comments that end it)
    Start,  // first in the body: right after the header, or the very start of the document
    After,  // right after the entry of the sibling key `anchor` (End when there is none)
  };
  Where where = Where::End;
  std::string anchor;

  static TomlPlacement end() { return {}; }
  static TomlPlacement start() { return {Where::Start, {}}; }
  static TomlPlacement after(std::string key) { return {Where::After, std::move(key)}; }
};

class TomlDocument {
 public:
  // The empty document (renders as "").
  TomlDocument();

  // Parses a whole text. An empty text is the empty document. A text that is not valid
  // TOML fails with toml++'s error on one line, "... (line L, column C)".
  [[nodiscard]] static Result<TomlDocument, TomlError> parse(std::string_view text);

  // The document as text; byte for byte the parsed text where nothing was edited.
  std::string render() const;

  // "\r\n" when the parsed text's first line end was CRLF, else "\n".
  const std::string& line_end() const;

  // --- Reading ---------------------------------------------------------------------

  TomlKind kind(const TomlPath& path) const;
  bool contains(const TomlPath& path) const { return kind(path) != TomlKind::None; }

  // The decoded value when the path holds a value of that kind, else nullopt.
  std::optional<std::string> get_string(const TomlPath& path) const;
  std::optional<std::int64_t> get_integer(const TomlPath& path) const;
  std::optional<bool> get_boolean(const TomlPath& path) const;

  // The written form of a plain value, exactly as in the text (quotes, escapes, layout
  // of a multi-line array included); nullopt for tables and missing keys.
  std::optional<std::string> raw_value(const TomlPath& path) const;

  // The direct keys of a table or inline table, in document order, each once (sub-tables
  // and arrays of tables included). Empty for anything else.
  std::vector<std::string> keys(const TomlPath& table) const;

  // Every table in document order of first appearance: tables with a header, implicit
  // parents of headers, dotted-key tables and arrays of tables (not inline tables, not
  // tables inside an array of tables).
  std::vector<TomlPath> tables() const;

  // The spacing and same-line comment around an entry's value. nullopt unless the path
  // names an entry written on its own line (inline-table members have no decor).
  std::optional<ValueDecor> value_decor(const TomlPath& path) const;

  // The blank and comment lines directly above an entry or a table header (for a table,
  // the first header of it), each with its line end. nullopt when there is no such line
  // owner under the path.
  std::optional<std::string> leading_lines(const TomlPath& path) const;

  // --- Editing ---------------------------------------------------------------------
  // A raw value must be the written form of one valid TOML value. Edits fail with a
  // TomlError (and change nothing) on a malformed raw value or decor, or on a path that
  // cannot hold a value (below a plain value that is not an inline table, or inside an
  // array of tables).

  // Sets a value. An existing plain value keeps its place and its line up to and
  // including "="; the rest is rewritten as " " + raw with nothing after it. A table or
  // array of tables under the path is removed and the value takes its place (where it
  // was written with dotted keys in its parent's body) or is added as a new key. A new
  // key is added as insert_value(path, raw, TomlPlacement::end()) does. A parent table
  // without a body of its own gets a header: an implicit table right above its first
  // sub-table, a missing one at the end of the document (after a blank line).
  Status<TomlError> set_value(const TomlPath& path, std::string_view raw);

  // Like set_value, but an existing plain value keeps the spacing and comment around it:
  // only the written value is exchanged.
  Status<TomlError> replace_value(const TomlPath& path, std::string_view raw);

  // Adds a new key, written as toml_key(last segment), " = ", raw and a line end, at the
  // given place in its table's body (in an inline table: as its last member; in a table
  // written with dotted keys: as one more dotted key of that group). Fails when
  // something already stands under the path. A text that ends without a line end keeps
  // ending without one: the line before the new one gets the line end instead.
  Status<TomlError> insert_value(const TomlPath& path, std::string_view raw,
                                 TomlPlacement placement = TomlPlacement::end());

  // Sets the spacing and same-line comment around an entry's value. `before` must be
  // spaces and tabs; `after` spaces and tabs, then optionally "#" and a comment without
  // a line break.
  Status<TomlError> set_value_decor(const TomlPath& path, const ValueDecor& decor);

  // Sets the lines above an entry or a table's first header: blank or comment lines,
  // each ending with a line end ("\n" is written as the document's line end).
  Status<TomlError> set_leading_lines(const TomlPath& path, std::string_view lines);

  // Removes what stands under the path: an entry's line with its leading lines and its
  // same-line comment; an inline-table member; or a table (also an implicit or dotted
  // one, or an array of tables) with every header, body and sub-table of it. Comment
  // lines below a removed body belong to the next header and stay. A text that ended
  // without a line end still does. Returns false when nothing stood there.
  bool remove(const TomlPath& path);

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;  // copy on write
  Impl& mut();
};

// Whether a text is a valid TOML document; the error as for TomlDocument::parse.
Status<TomlError> validate_toml(std::string_view text);

// The written form of a string as a basic string: "..." with \" \\ and control
// characters escaped.
std::string toml_string(std::string_view value);

// The written form of one key segment: bare when it is made of A-Z a-z 0-9 _ -, else a
// basic string.
std::string toml_key(std::string_view segment);

}  // namespace orvane
