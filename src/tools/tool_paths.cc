#include "tools/tool_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/executable_lookup.h"
#include "platform/folders.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexHomeEnv = "CODEX_HOME";
constexpr std::string_view kClaudeHomeEnv = "CLAUDE_HOME";
constexpr std::string_view kNpmPrefixEnv = "NPM_CONFIG_PREFIX";
constexpr std::string_view kNpmPrefixEnvLower = "npm_config_prefix";

// A variable counts when it exists and is valid UTF-8; its value is used unchanged.
std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> current_folder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// npm's global bin folder: $NPM_CONFIG_PREFIX/bin, else ~/.npm-global/bin.
fs::path npm_bin_folder(const fs::path& profile) {
  for (auto name : {kNpmPrefixEnv, kNpmPrefixEnvLower})
    if (auto prefix = env_value(name); prefix && !prefix->empty()) return fs::path(*prefix) / "bin";
  return profile / ".npm-global" / "bin";
}

}  // namespace

Result<fs::path> CodexPaths::resolve() {
  if (auto v = env_value(TEST_HOME_ENV)) return fs::path(*v);
  if (auto v = env_value(kCodexHomeEnv)) return fs::path(*v);
  auto profile = platform::profile_folder();
  if (!profile) return AppError::no_home();
  return *profile / ".codex";
}

Result<fs::path> ClaudePaths::resolve() {
  if (auto v = env_value(TEST_HOME_ENV)) return fs::path(*v) / ".claude";
  if (auto v = env_value(kClaudeHomeEnv)) return fs::path(*v);
  auto profile = platform::profile_folder();
  if (!profile) return AppError::no_home();
  return *profile / ".claude";
}

namespace {

Result<fs::path> recorded_or(const std::optional<SwitchRecord>& record, Result<fs::path> (*resolve)()) {
  if (record && !record->home.empty()) return fs::path(record->home);
  return resolve();
}

}  // namespace

Result<fs::path> codex_switch_home(const std::optional<SwitchRecord>& record) {
  return recorded_or(record, CodexPaths::resolve);
}

Result<fs::path> claude_switch_home(const std::optional<SwitchRecord>& record) {
  return recorded_or(record, ClaudePaths::resolve);
}

std::optional<SwitchedFile> identify_tool_file(const fs::path& home, std::string_view name) {
  std::error_code ec;
  fs::path named = fs::absolute(home / name, ec);
  if (ec) return std::nullopt;
  // A missing target (a dangling link) still has the place a write through it would go.
  fs::path target = fs::weakly_canonical(named, ec);
  if (ec) target = named.lexically_normal();
  SwitchedFile file{std::string(name), target.string(), 0, 0};
  if (!is_valid_utf8(file.path)) return std::nullopt;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    file.device = static_cast<uint64_t>(st.st_dev);
    file.inode = static_cast<uint64_t>(st.st_ino);
  }
  return file;
}

SwitchRecord switch_record(const fs::path& home, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  fs::path absolute = fs::absolute(home, ec);
  SwitchRecord record{(ec ? home : absolute).lexically_normal().string(), {}};
  for (std::string_view name : names)
    if (auto file = identify_tool_file(home, name)) record.files.push_back(std::move(*file));
  return record;
}

WrittenFile written_tool_file(const fs::path& home, std::string_view name, const std::optional<SwitchRecord>& record) {
  const SwitchedFile* written = record ? record->file(name) : nullptr;
  if (!written) return {home / name, false};
  auto now = identify_tool_file(home, name);
  if (!now) return {home / name, false};
  // By its path: a file elsewhere that happens to reuse the written file's inode (the user
  // deleted it, made another, and pointed the link there) is another file.
  if (now->path == written->path) return {home / name, false};
  std::error_code ec;
  // The switch wrote a plain file there: a link (or anything else) standing in its place now
  // is not that file, and nothing is written through it.
  if (!fs::is_regular_file(fs::symlink_status(written->path, ec))) return {std::nullopt, true};
  return {fs::path(written->path), true};
}

std::optional<fs::path> find_tool_executable(std::string_view name) {
  // Without a working folder only absolute folders are searched.
  const fs::path cwd = current_folder().value_or(fs::path());
  if (auto path = env_value("PATH"))
    if (auto hit = platform::find_executable(name, *path, cwd)) return hit;
  auto profile = platform::profile_folder();
  if (!profile) return std::nullopt;
  return platform::find_executable_in(name, {npm_bin_folder(*profile)}, cwd);
}

bool codex_installed(const fs::path& codex_home) {
  std::error_code ec;
  if (fs::is_directory(codex_home, ec)) return true;
  return find_tool_executable("codex").has_value();
}

bool claude_installed(const fs::path& claude_home) {
  std::error_code ec;
  if (fs::is_directory(claude_home, ec)) return true;
  if (find_tool_executable("claude")) return true;
  // The native installer puts its launcher beside the home: <parent>/.local/bin/claude.
  std::string home = claude_home.native();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home == "/") return false;
  fs::path parent = fs::path(home).parent_path();
  return fs::exists(parent / ".local" / "bin" / "claude", ec);
}

}  // namespace orvane
