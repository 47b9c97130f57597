#pragma once
// Looks a command up along a search path, as the shell would.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::platform {

// The first regular file with an execute bit named `name` in the ':'-separated folders
// of `search_path`; relative folders are taken from `cwd` (skipped when it is empty). A name with a '/' is checked as is.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path,
                                                     const std::filesystem::path& cwd);
// The same search over a list of folders (an empty entry is the current folder).
std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        const std::vector<std::filesystem::path>& folders,
                                                        const std::filesystem::path& cwd);

}  // namespace orvane::platform
