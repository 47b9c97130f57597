#pragma once
// The file helpers every module writes through: a reader of a target sees either
// the old file or the new one, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

// Temporary files are named this prefix, the writer's process id, "-" and six letters.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".velmora-tmp-";

// Creates the parent folders, writes a temporary file beside the target, syncs it
// and renames it over the target. Temporary files left in that folder by a writer that no
// longer runs are deleted first. New files are created with `mode` (0600 by
// default: state, keys and backups hold secrets); a replaced file keeps its mode. A
// symbolic link is written through: the file it points to is replaced, the link stays.
[[nodiscard]] Status<> atomic_write(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Status<> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode);

// Where a write to `path` lands: the file a symbolic link points to (through any chain of
// links), so a user's linked dotfile stays a link to their file; `path` itself otherwise.
[[nodiscard]] std::filesystem::path write_target(const std::filesystem::path& path);

// Deletes the temporary files in `folder` whose writer no longer runs: a process killed
// between naming its temporary file and renaming it leaves one behind. Never fails.
void remove_temporary_leftovers(const std::filesystem::path& folder);

// The whole file, nullopt when it does not exist. Only a regular file within
// READ_FILE_MAX_BYTES is read: a FIFO, a device or a huge file is an I/O error naming it.
[[nodiscard]] Result<std::optional<std::string>> read_file_optional(const std::filesystem::path& path);

// Deletes a file (never a folder); a missing file is success.
[[nodiscard]] Status<> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace orvane
