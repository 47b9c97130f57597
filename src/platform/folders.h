#pragma once
// The user's profile folder and the roaming application-data folder.
#include <filesystem>
#include <optional>

namespace orvane::platform {

// HOME when set and absolute, else the password database's entry.
std::optional<std::filesystem::path> profile_folder();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> roaming_app_data_folder();

}  // namespace orvane::platform
