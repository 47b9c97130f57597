#include "tools/claude_key_sync.h"

#include <fmt/format.h>

#include "claude/settings_json.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "tools/tool_paths.h"

namespace orvane {

namespace {

constexpr std::string_view LOG_UNLOCKED = "sync_claude_key_if_active: not synced, the state lock is not held: {}";
constexpr std::string_view LOG_STATE_LOAD = "sync_claude_key_if_active: state load failed: {}";
constexpr std::string_view LOG_NO_BASE_URL =
    "sync_claude_key_if_active: claude active but base_url missing in state.json; skipping";
constexpr std::string_view LOG_RESOLVE = "sync_claude_key_if_active: ClaudePaths::resolve failed: {}";
constexpr std::string_view LOG_TAKEN_OFF =
    "sync_claude_key_if_active: settings.json no longer points at the gateway; left as it is";
constexpr std::string_view LOG_REWRITE =
    "sync_claude_key_if_active: settings.json rewrite failed: {}; user will need to OFF\xE2\x86\x92ON claude";

}  // namespace

void sync_claude_key_while_locked(const std::filesystem::path& dir, std::string_view key) {
  auto state = load_state(dir / STATE_FILE);
  if (!state) {
    log_line(fmt::format(LOG_STATE_LOAD, state.error().display()));
    return;
  }
  if (!state->claude.active || state->claude.leaving) return;
  if (!state->claude.base_url) {
    log_line(LOG_NO_BASE_URL);
    return;
  }
  auto home = claude_switch_home(state->claude.switched);  // where the switch was made
  if (!home) {
    log_line(fmt::format(LOG_RESOLVE, home.error().display()));
    return;
  }
  const auto settings = *home / CLAUDE_SETTINGS_FILE;
  // The user switched the file off the gateway by hand (or it no longer parses, or holds the
  // user's own relay): writing the key would put it back on behind the user's back. The key
  // beside the gateway URL is the one replaced now, so any token there counts.
  if (!claude_holds_switch(settings, ClaudeWritten{*state->claude.base_url, std::nullopt})) {
    log_line(LOG_TAKEN_OFF);
    return;
  }
  auto applied = apply_claude_settings(settings, *state->claude.base_url, key);
  if (!applied) log_line(fmt::format(LOG_REWRITE, applied.error().display()));
}

void sync_claude_key_if_active(const std::filesystem::path& dir, std::string_view key) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) {
    log_line(fmt::format(LOG_UNLOCKED, held.error().display()));
    return;
  }
  sync_claude_key_while_locked(dir, key);
}

}  // namespace orvane
