#pragma once
// The file helpers every module writes through: a reader of a target sees either
// the old file or the new one, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

inline constexpr std::string_view TEMP_FILE_PREFIX = ".velmora-tmp-";

// Creates the parent folders, writes a temporary file beside the target, syncs it
// and renames it over the target. New files are created with `mode` (0600 by
// default: state, keys and backups hold secrets); a replaced file keeps its mode. A
// symbolic link is written through: the file it points to is replaced, the link stays.
[[nodiscard]] Status<> atomic_write(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Status<> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode);

// The whole file, nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_file_optional(const std::filesystem::path& path);

// Deletes a file (never a folder); a missing file is success.
[[nodiscard]] Status<> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace orvane
