/*
 * Finds the user's home and data folders on Linux, taking an environment variable only when it
 * holds an absolute path and otherwise falling back to the password database or to .local/share
 * under home.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvane::platform {

namespace fs = std::filesystem;

std::optional<fs::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit; doubling stops once the buffer reaches 1 MiB.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> roaming_app_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  auto home = profile_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace orvane::platform
