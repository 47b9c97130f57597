/*
 * Finds the file a command name would run, in the manner of a shell: find_executable cuts the
 * search path at its colons, and find_executable_in returns the first match in folder order.
 */
#include "platform/executable_lookup.h"

#include <sys/stat.h>

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a program counts; one execute bit of the three is enough, even
// if it is not the caller's.
bool is_executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<fs::path> find_executable_in(std::string_view name, const std::vector<fs::path>& folders,
                                           const fs::path& cwd) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (p.is_relative() && cwd.empty()) return std::nullopt;
    if (p.is_relative()) p = cwd / p;
    return is_executable_file(p) ? std::optional(p) : std::nullopt;
  }
  for (const fs::path& folder : folders) {
    // An empty entry means the current folder, as in the shell.
    fs::path base = folder.empty() ? cwd : folder.is_relative() ? cwd / folder : folder;
    if (base.is_relative()) continue;  // no working folder to resolve it against
    fs::path candidate = base / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path, const fs::path& cwd) {
  std::vector<fs::path> folders;
  for (;;) {
    size_t colon = search_path.find(':');
    // An empty search path still gives one empty folder, and a::b gives a, an empty one, then b.
    folders.emplace_back(search_path.substr(0, colon));
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return find_executable_in(name, folders, cwd);
}

}  // namespace orvane::platform
