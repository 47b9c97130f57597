#pragma once
// The tools' home folders, their executables and the installed tests.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/state_file.h"

namespace orvane {

inline constexpr std::string_view TEST_HOME_ENV = "ORVANE_TEST_HOME";

namespace CodexPaths {
// ORVANE_TEST_HOME, else CODEX_HOME, else ~/.codex; NoHome without a profile folder.
[[nodiscard]] Result<std::filesystem::path> resolve();
}  // namespace CodexPaths

namespace ClaudePaths {
// ORVANE_TEST_HOME/.claude, else CLAUDE_HOME, else ~/.claude.
[[nodiscard]] Result<std::filesystem::path> resolve();
}  // namespace ClaudePaths

// The home a switch acts on: the one its record names (where it was made), else the one the
// environment names now. The record wins so that a start from elsewhere (another CODEX_HOME,
// or none) acts on the files the switch really changed.
[[nodiscard]] Result<std::filesystem::path> codex_switch_home(const std::optional<SwitchRecord>& record);
[[nodiscard]] Result<std::filesystem::path> claude_switch_home(const std::optional<SwitchRecord>& record);

// The file that `home / name` leads to now (links followed; for a missing file, where it
// would be written) with its identity (zero when missing). Nullopt when the path has no
// form that state.json can hold.
std::optional<SwitchedFile> identify_tool_file(const std::filesystem::path& home, std::string_view name);

// The record of a switch made in `home` that wrote `names` (a name that cannot be
// identified is left out).
SwitchRecord switch_record(const std::filesystem::path& home, std::initializer_list<std::string_view> names);

// Where switch-off must act for `name`: the file the switch wrote. That is `home / name`
// while it still leads to that file (the same path; also without a record);
// after the user pointed the name at another file it is the written file's own path, or
// nullopt when that file no longer exists.
struct WrittenFile {
  std::optional<std::filesystem::path> path;  // where the switch's own writes are undone
  bool repointed = false;                     // home / name now leads to another file
};
WrittenFile written_tool_file(const std::filesystem::path& home, std::string_view name,
                              const std::optional<SwitchRecord>& record);

// "codex" or "claude" along PATH, then npm's global bin folder alone.
std::optional<std::filesystem::path> find_tool_executable(std::string_view name);
bool codex_installed(const std::filesystem::path& codex_home);
bool claude_installed(const std::filesystem::path& claude_home);

}  // namespace orvane
