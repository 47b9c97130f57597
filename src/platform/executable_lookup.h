#pragma once
// Looks a command up along a search path, as the shell would.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::platform {

// The first regular file with an execute bit named `name` in the ':'-separated folders
// of `search_path`; relative folders are taken from `cwd`. A name with a '/' is checked as is.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path,
                                                     const std::filesystem::path& cwd);

}  // namespace orvane::platform
