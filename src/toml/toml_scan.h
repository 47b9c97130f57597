#pragma once
// The scanner behind TomlDocument: cuts a valid TOML text into lines of entries and
// table headers without losing a byte. Validity is decided by toml++ before; the
// scanner only has to find where each piece begins and ends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toml/toml_document.h"

namespace orvane::toml_scan {

// One `key = value` line (the value may span lines).
struct Entry {
  std::string leading;      // blank and comment lines above, with their line ends
  std::string indent;       // spaces and tabs before the key
  std::string key_raw;      // the key as written, dots and quotes included
  std::vector<std::string> key;  // its decoded segments, relative to the section
  std::string before_eq;    // between key and "="
  std::string after_eq;     // between "=" and value
  std::string value;        // the value as written
  std::string after_value;  // spacing and comment after the value
  std::string eol;          // "\n", "\r\n" or "" on the last line
};

// A table header with the body below it; sections[0] of a layout is the root body,
// which has no header.
struct Section {
  std::string leading;
  std::string indent;
  std::string header;        // "[a.b]" or "[[a.b]]" as written
  std::string after_header;  // spacing and comment after "]"
  std::string eol;
  std::vector<std::string> path;
  bool array = false;
  std::vector<Entry> entries;
};

struct Layout {
  std::string bom;
  std::vector<Section> sections{1};
  std::string tail;  // blank and comment lines after the last entry or header
  std::string eol = "\n";
};

// Cuts a text that toml++ accepted. Fails (never aborts) on a layout it cannot follow.
Result<Layout, TomlError> scan_document(std::string_view text);

std::string render(const Layout& layout);

// Whether `raw` is exactly one value as the scanner reads it (nothing before or after).
bool is_single_value(std::string_view raw);

// The members of the inline table that starts at raw[begin] ("{").
struct InlineMember {
  std::vector<std::string> key;  // decoded, relative to the inline table
  size_t key_begin = 0;
  size_t value_begin = 0, value_end = 0;
};
struct InlineTable {
  std::vector<InlineMember> items;
  size_t close = 0;  // position of "}"
};
std::optional<InlineTable> scan_inline(std::string_view raw, size_t begin);

}  // namespace orvane::toml_scan
