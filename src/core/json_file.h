#pragma once
// JSON files in the one pretty form: 2-space indent, LF, non-ASCII unescaped, final newline.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvane {

using Json = nlohmann::ordered_json;

// The pretty form of a value followed by one line feed.
[[nodiscard]] std::string to_pretty_json(const Json& value);

// The document of a JSON file, nullopt when the file is missing; Io when it cannot be
// read, Json (with the path and the reader's message) when it is not one JSON value.
// Duplicate keys take the last value at the place of the first.
[[nodiscard]] Result<std::optional<Json>> read_json_file(const std::filesystem::path& path);

// Writes the pretty form through atomic_write.
[[nodiscard]] Status<> write_json_file(const std::filesystem::path& path, const Json& value);

}  // namespace orvane
