#pragma once
// The tools' home folders, their executables and the installed tests.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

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

// "codex" or "claude" along PATH, then npm's global bin folder alone.
std::optional<std::filesystem::path> find_tool_executable(std::string_view name);
bool codex_installed(const std::filesystem::path& codex_home);
bool claude_installed(const std::filesystem::path& claude_home);

}  // namespace orvane
