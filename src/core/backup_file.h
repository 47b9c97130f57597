#pragma once
// Backup files of the data folder. They hold keys and tokens: the folder is 0700, each
// file 0600, and a backup is never overwritten, not even by one made in the same second.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

// The refusal of a backups folder that is a symbolic link (its target is left alone).
inline constexpr std::string_view BACKUP_FOLDER_IS_LINK =
    "a symbolic link stands where the backups folder belongs; backups are kept only in a folder of their own";

// Creates `folder` (with its parents) and makes it 0700; Io with the folder's path.
[[nodiscard]] Status<> prepare_backup_folder(const std::filesystem::path& folder);

// Writes a new file "{prefix}{stamp}{suffix}" in the folder, created with O_EXCL; when
// that name is taken, "{prefix}{stamp}-2{suffix}", "-3" and so on. Its bytes are
// `content` of the path chosen (a backup may name itself). Synced before it returns; a
// failure removes the part written. The result is the file's path.
using BackupContent = std::function<std::string(const std::filesystem::path&)>;
[[nodiscard]] Result<std::filesystem::path> write_new_backup(const std::filesystem::path& folder,
                                                             std::string_view prefix, std::string_view stamp,
                                                             std::string_view suffix, const BackupContent& content);

}  // namespace orvane
