#pragma once
// Replacing the running executable with a new one in a single step.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

inline constexpr std::string_view UPDATE_TEMP_PREFIX = ".orvane-update-";

// Deletes the temporary files a killed update left in `folder` (named UPDATE_TEMP_PREFIX,
// and no live writer holds their lock); the no-argument form looks beside the running
// executable. At every start and before every update. Never fails.
void remove_update_leftovers(const std::filesystem::path& folder);
void remove_update_leftovers();

// The file this process runs from (symbolic links resolved).
[[nodiscard]] Result<std::filesystem::path, std::string> running_executable();

// Writes `bytes` to a temporary file in the target's folder with the target's mode and
// owner, syncs it and renames it over the target, then syncs the folder. Until the rename
// the target is untouched, so any failure leaves it byte for byte as it was (and removes
// the temporary file). A symbolic link is followed: the file it names is replaced.
[[nodiscard]] Status<std::string> replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orvane
