#pragma once
// JSON files in the one pretty form: 2-space indent, LF, non-ASCII unescaped, final newline.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvane {

using Json = nlohmann::ordered_json;

// The pretty form of a value followed by one line feed.
[[nodiscard]] std::string to_pretty_json(const Json& value);

// JSON text of the caller's own, written in place of the value at a JSON pointer
// ("/codex/original/config_toml"): a large array written by its owner on one line.
struct RawJsonValue {
  std::string_view pointer;
  std::string_view text;
};
// The pretty form, with the given values in place of those at their pointers.
[[nodiscard]] std::string to_pretty_json(const Json& value, std::span<const RawJsonValue> raw);

// The document of a JSON file, nullopt when the file is missing; Io when it cannot be
// read, Json (with the path and the reader's message) when it is not one JSON value.
// Duplicate keys take the last value at the place of the first.
[[nodiscard]] Result<std::optional<Json>> read_json_file(const std::filesystem::path& path);

// Io on `path` when `text` is more than the file readers read back (READ_FILE_MAX_BYTES):
// such a file is never written, since nothing of ours could read it again.
[[nodiscard]] Status<> check_readable_size(const std::filesystem::path& path, std::string_view text);

// Write the pretty form; a form too large to be read back is refused (check_readable_size) and
// nothing is written. The own form is for the data folder's files (through write_own_file: a
// link at `path` is replaced), the user form for a tool's settings or credentials (through
// write_user_file).
[[nodiscard]] Status<> write_own_json_file(const std::filesystem::path& path, const Json& value);
[[nodiscard]] Status<> write_user_json_file(const std::filesystem::path& path, const Json& value);
// The same with the file given `mode`.
[[nodiscard]] Status<> write_user_json_file(const std::filesystem::path& path, const Json& value, unsigned mode);

// Object member edits of the tools' JSON files: a set member keeps its place, a new one goes
// last, and a removed member's place is taken by the object's last member. A value that is
// not an object is left alone by the removal.
void set_json_member(Json& object, std::string_view name, Json value);
void remove_json_member(Json& object, std::string_view name);

}  // namespace orvane
