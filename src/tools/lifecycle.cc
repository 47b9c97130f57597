#include "tools/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "codex/image_skill.h"
#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "proxy/proxy_server.h"
#include "tools/client_config_use.h"
#include "tools/switch_commands.h"
#include "tools/tool_paths.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_BOOT_SKIPPED = "boot reconcile: skipped, state.json could not be read: {}";
constexpr std::string_view LOG_NO_GATEWAY_URL = "proxy: codex active but no gateway URL in state.json";
constexpr std::string_view LOG_PROXY_RESTART_FAILED = "proxy: failed to restart on boot: {}";
constexpr std::string_view LOG_CODEX_DRIFT =
    "boot reconcile: codex.active=true but config.toml has no marker; auto-recovering";
constexpr std::string_view LOG_CODEX_STRIP =
    "boot reconcile: codex.active=false but config.toml has marker; stripping silently";
constexpr std::string_view LOG_CODEX_STRIP_FAILED = "boot reconcile: codex reverse-strip failed: {}";
constexpr std::string_view LOG_CODEX_AUTH_FAILED = "boot reconcile: codex auth.json not put back: {}";
constexpr std::string_view LOG_CLAUDE_DRIFT =
    "boot reconcile: claude.active=true but settings.json has no ANTHROPIC env vars; auto-recovering";
constexpr std::string_view LOG_UNREADABLE = "boot reconcile: {} left as it is, originals kept: {}";
constexpr std::string_view LOG_PERSIST_FAILED = "boot reconcile: failed to persist drift recovery: {}";
constexpr std::string_view LOG_RESUME_UNKNOWN = "resume on launch: unknown tool {}, skipping";
constexpr std::string_view LOG_RESUME_FAILED = "resume on launch: {} failed: {}";
constexpr std::string_view LOG_RESUME_CLEAR_FAILED = "resume on launch: clearing the list failed: {}";
constexpr std::string_view LOG_MIGRATE_FAILED = "migrate_proxy_port: rewrite failed: {}";
constexpr std::string_view LOG_LEGACY_SKILL = "legacy image skill not removed under {} (non-fatal): {}";
constexpr std::string_view LOG_SUSPEND_CODEX = "suspend on exit: codex off failed: {}";
constexpr std::string_view LOG_SUSPEND_CLAUDE = "suspend on exit: claude off failed: {}";
constexpr std::string_view LOG_SUSPEND_SAVE = "suspend on exit: state save failed: {}";
constexpr std::string_view LOG_SKILL_NOT_REMOVED = "image skill not removed (non-fatal): {}";

// The switch-on bodies' answer is dropped here.
Result<Json, std::string> no_reply(const AppState&) { return Json(); }

// What the reconcile can tell from a tool's file: managed or not, or that it could not
// read it at all (then the switch is left alone: its originals are the user's only copy).
struct Finding {
  bool managed = false;
  std::optional<std::string> problem;
};

Finding codex_finding(const fs::path& config) {
  auto bytes = read_file_optional(config);
  if (!bytes) return {false, bytes.error().display()};
  if (!bytes->has_value()) return {};
  // The older begin line counts even in a file that does not parse.
  if (has_legacy_managed_block(config)) return {true, std::nullopt};
  if (auto valid = validate_toml(utf8_lossy(**bytes)); !valid)
    return {false, AppError::toml(config, valid.error().message).display()};
  return {codex_is_switched_on(config), std::nullopt};
}

Finding claude_finding(const fs::path& settings) {
  auto value = read_json_file(settings);
  if (!value) return {false, value.error().display()};
  return {claude_is_switched_on(settings), std::nullopt};
}

void add_drift_entry(AppState& state, std::string_view tool) {
  auto& list = state.drift_recovered_tools;
  if (std::find(list.begin(), list.end(), tool) == list.end()) list.emplace_back(tool);
}

// Codex's step; true when the state changed.
bool reconcile_codex(AppState& state) {
  auto home = CodexPaths::resolve();
  if (!home) {
    if (state.codex.active) log_line(fmt::format(LOG_UNREADABLE, "codex", home.error().display()));
    return false;
  }
  // A process killed while writing here may have left its temporary file.
  remove_temporary_leftovers(*home);
  Finding found = codex_finding(*home / CODEX_CONFIG_FILE);
  if (found.problem) {
    if (state.codex.active) log_line(fmt::format(LOG_UNREADABLE, "codex", *found.problem));
    return false;
  }
  if (state.codex.active && found.managed) {
    if (!state.codex.base_url) {
      log_line(LOG_NO_GATEWAY_URL);
    } else if (auto started = proxy::start_proxy(*state.codex.base_url); !started) {
      log_line(fmt::format(LOG_PROXY_RESTART_FAILED, started.error().display()));
    }
    return false;
  }
  if (state.codex.active) {
    log_line(LOG_CODEX_DRIFT);
    // config.toml is the user's again, but a switch-off cut short between its two files
    // leaves the placeholder in auth.json: put the saved bytes back before they are dropped.
    if (auto put = restore_codex_auth(*home, state.codex.original); !put)
      log_line(fmt::format(LOG_CODEX_AUTH_FAILED, put.error().display()));
    state.codex = CodexToolState{};
    add_drift_entry(state, TOOL_CODEX);
    return true;
  }
  if (found.managed) {
    log_line(LOG_CODEX_STRIP);
    if (auto stripped = restore_codex_files(*home, std::nullopt); !stripped)
      log_line(fmt::format(LOG_CODEX_STRIP_FAILED, stripped.error().display()));
  }
  return false;
}

// Claude Code's step; true when the state changed. A managed file left while off is not
// looked for.
bool reconcile_claude(AppState& state) {
  auto home = ClaudePaths::resolve();
  if (home) remove_temporary_leftovers(*home);
  if (!state.claude.active) return false;
  if (!home) {
    log_line(fmt::format(LOG_UNREADABLE, "claude", home.error().display()));
    return false;
  }
  Finding found = claude_finding(*home / CLAUDE_SETTINGS_FILE);
  if (found.problem) {
    log_line(fmt::format(LOG_UNREADABLE, "claude", *found.problem));
    return false;
  }
  if (found.managed) return false;
  log_line(LOG_CLAUDE_DRIFT);
  state.claude = ClaudeToolState{};
  add_drift_entry(state, TOOL_CLAUDE);
  return true;
}

// The data folder and the state file's path, or nothing (silently).
std::optional<fs::path> state_file() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / STATE_FILE;
}

// Codex switch-on, retried while the proxy's port is still held by the process being
// replaced: a restart starts the new process while the old one is still ending.
Result<Json, std::string> codex_on_when_port_free(std::string_view base_url) {
  const auto give_up = std::chrono::steady_clock::now() + RESUME_BIND_RETRY_FOR;
  for (;;) {
    auto r = deduzi_codex_on(base_url, no_reply);
    if (r.ok() || !proxy::is_address_in_use(r.error()) || std::chrono::steady_clock::now() >= give_up) return r;
    std::this_thread::sleep_for(RESUME_BIND_RETRY_EVERY);
  }
}

}  // namespace

void boot_reconcile() {
  auto path = state_file();
  if (!path) return;
  remove_temporary_leftovers(path->parent_path());
  auto state = load_state(*path);
  if (!state) {
    log_line(fmt::format(LOG_BOOT_SKIPPED, state.error().display()));
    return;
  }
  bool changed = reconcile_codex(*state);
  changed = reconcile_claude(*state) || changed;
  if (!changed) return;
  if (auto saved = save_state(*path, *state); !saved) log_line(fmt::format(LOG_PERSIST_FAILED, saved.error().display()));
}

void resume_tools_on_launch() {
  auto path = state_file();
  if (!path) return;
  auto first = load_state(*path);
  if (!first || first->resume_on_launch.empty()) return;
  const std::string base_url = effective_base_url(path->parent_path());
  auto listed = load_state(*path);
  if (!listed) return;
  for (const std::string& name : listed->resume_on_launch) {
    Result<Json, std::string> r = Json();
    if (name == TOOL_CODEX) {
      r = codex_on_when_port_free(base_url);
    } else if (name == TOOL_CLAUDE) {
      r = deduzi_claude_on(base_url, no_reply);
    } else {
      log_line(fmt::format(LOG_RESUME_UNKNOWN, name));
      continue;
    }
    if (!r) log_line(fmt::format(LOG_RESUME_FAILED, name, r.error()));
  }
  // The switch-ons saved their own changes; a tool whose resume failed is not tried again.
  auto after = load_state(*path);
  if (!after) return;
  after->resume_on_launch.clear();
  if (auto saved = save_state(*path, *after); !saved) log_line(fmt::format(LOG_RESUME_CLEAR_FAILED, saved.error().display()));
}

void migrate_proxy_port() {
  auto path = state_file();
  if (!path) return;
  auto state = load_state(*path);
  if (!state || !state->codex.active || !state->codex.base_url) return;
  auto home = CodexPaths::resolve();
  if (!home) return;
  const fs::path config = *home / CODEX_CONFIG_FILE;
  auto url = managed_codex_url(config);
  bool rewrite = (url && *url != LOCAL_PROXY_URL) || has_legacy_managed_block(config) || has_older_gateway_shape(config);
  if (!rewrite) return;
  if (auto r = deduzi_codex_on(*state->codex.base_url, no_reply); !r) log_line(fmt::format(LOG_MIGRATE_FAILED, r.error()));
}

void remove_legacy_image_skills() {
  std::vector<fs::path> homes;
  if (auto codex = CodexPaths::resolve()) homes.push_back(*codex);
  if (auto claude = ClaudePaths::resolve()) homes.push_back(*claude);
  for (const fs::path& home : homes)
    if (auto removed = remove_image_skill(home, LEGACY_IMAGE_SKILL_NAME); !removed)
      log_line(fmt::format(LOG_LEGACY_SKILL, home.string(), removed.error().display()));
}

void suspend_tools_on_exit() {
  auto dir = data_dir();
  if (!dir) return;
  auto codex_home = CodexPaths::resolve();
  auto claude_home = ClaudePaths::resolve();
  StateLockGuard lock;
  const fs::path path = *dir / STATE_FILE;
  auto state = load_state(path);
  if (!state) return;
  std::vector<std::string> off;
  if (codex_home && state->codex.active) {
    if (auto restored = restore_codex_files(*codex_home, state->codex.original); !restored) {
      log_line(fmt::format(LOG_SUSPEND_CODEX, restored.error().display()));
    } else {
      if (auto removed = remove_image_skill(*codex_home, IMAGE_SKILL_NAME); !removed)
        log_line(fmt::format(LOG_SKILL_NOT_REMOVED, removed.error().display()));
      state->codex = CodexToolState{};
      off.emplace_back(TOOL_CODEX);
    }
  }
  if (claude_home && state->claude.active) {
    if (auto restored = restore_claude_files(*claude_home, state->claude.original); !restored) {
      log_line(fmt::format(LOG_SUSPEND_CLAUDE, restored.error().display()));
    } else {
      state->claude = ClaudeToolState{};
      off.emplace_back(TOOL_CLAUDE);
    }
  }
  if (off.empty()) return;
  state->resume_on_launch = std::move(off);
  if (auto saved = save_state(path, *state); !saved) log_line(fmt::format(LOG_SUSPEND_SAVE, saved.error().display()));
}

}  // namespace orvane
