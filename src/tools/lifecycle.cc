#include "tools/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "codex/image_skill.h"
#include "core/atomic_file.h"
#include "core/build_config.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/preferences.h"
#include "core/sign_out_mark.h"
#include "core/log_line.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "core/test_hold.h"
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
constexpr std::string_view LOG_SKILL_NOT_REMOVED = "boot reconcile: image skill not removed (non-fatal): {}";
constexpr std::string_view LOG_UNREADABLE = "boot reconcile: {} left as it is, originals kept: {}";
constexpr std::string_view LOG_PERSIST_FAILED = "boot reconcile: failed to persist drift recovery: {}";
constexpr std::string_view LOG_RESUME_UNKNOWN = "resume on launch: unknown tool {}, skipping";
constexpr std::string_view LOG_RESUME_FAILED = "resume on launch: {} failed: {}";
constexpr std::string_view LOG_RESUME_WITHDRAWN = "resume on launch: {} was taken off the list meanwhile; left off";
constexpr std::string_view LOG_UNLOCKED = "{}: skipped, the state lock is not held: {}";
constexpr std::string_view LOG_RESUME_CLEAR_FAILED = "resume on launch: clearing the list failed: {}";
constexpr std::string_view LOG_MIGRATE_FAILED = "migrate_proxy_port: rewrite failed: {}";
constexpr std::string_view LOG_LEGACY_SKILL = "legacy image skill not removed under {} (non-fatal): {}";
constexpr std::string_view LOG_SUSPEND_CODEX = "suspend on exit: codex off failed: {}";
constexpr std::string_view LOG_SUSPEND_CLAUDE = "suspend on exit: claude off failed: {}";
constexpr std::string_view LOG_SUSPEND_SAVE = "suspend on exit: state save failed: {}";
constexpr std::string_view LOG_FINISH_FAILED = "boot reconcile: {} switch-off cut short not finished: {}";
constexpr std::string_view LOG_SIGN_OUT_FINISHING = "boot reconcile: finishing a sign-out that was cut short";
constexpr std::string_view LOG_SIGN_OUT_NOT_FINISHED = "boot reconcile: sign-out cut short not finished: {}";
constexpr std::string_view LOG_OTHER_HOME =
    "boot reconcile: {} was switched on in {}; this start names {}; acting on the recorded home";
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

// Only the switch's own values count: the gateway URL with the key held. Any other URL and
// token are the user's (a relay of their own, or their values put back by a switch-off whose
// state was not saved).
Finding claude_finding(const fs::path& settings, const ClaudeToolState& tool) {
  auto value = read_json_file(settings);
  if (!value) return {false, value.error().display()};
  auto written = claude_written(tool);
  return {written ? claude_holds_switch(settings, *written) : claude_is_switched_on(settings), std::nullopt};
}

// Lists the tool in the drift notice; `reason` says why where it was not a change made
// outside the application (else an older reason of the tool goes).
void add_drift_entry(AppState& state, std::string_view tool, std::optional<std::string> reason = std::nullopt) {
  auto& list = state.drift_recovered_tools;
  if (std::find(list.begin(), list.end(), tool) == list.end()) list.emplace_back(tool);
  forget_drift_reason(state, tool);
  if (reason) state.drift_reasons.emplace_back(std::string(tool), std::move(*reason));
}

// A switch that is on is judged in the home it was made in; one that says so when this start's
// environment names another.
template <class O>
Result<fs::path> reconciled_home(const ToolState<O>& tool, std::string_view name,
                                 Result<fs::path> (*resolve)(),
                                 Result<fs::path> (*switch_home)(const std::optional<SwitchRecord>&)) {
  if (!tool.active || !tool.switched) return resolve();
  auto home = switch_home(tool.switched);
  if (auto now = resolve(); home && (!now || fs::absolute(*now).lexically_normal() != *home))
    log_line(fmt::format(LOG_OTHER_HOME, name, home->string(), now ? now->string() : now.error().display()));
  return home;
}

// Codex's step; true when the state changed.
bool reconcile_codex(AppState& state) {
  auto home = reconciled_home(state.codex, TOOL_CODEX, CodexPaths::resolve, codex_switch_home);
  if (!home) {
    if (state.codex.active) log_line(fmt::format(LOG_UNREADABLE, "codex", home.error().display()));
    return false;
  }
  // A process killed while writing here may have left its temporary file, also beside a
  // file the user's link leads to.
  remove_temporary_leftovers_beside({*home / CODEX_CONFIG_FILE, *home / CODEX_AUTH_FILE});
  // The file the switch wrote, also where the user has since pointed the name elsewhere.
  const WrittenFile written =
      written_tool_file(*home, CODEX_CONFIG_FILE, state.codex.active ? state.codex.switched : std::nullopt);
  // A name that now leads elsewhere (a link in the written file's place) is judged by what the
  // file it leads to holds: the switch's own values there are still the switch.
  Finding found = codex_finding(written.path.value_or(*home / CODEX_CONFIG_FILE));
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
    const WrittenFile auth = written_tool_file(*home, CODEX_AUTH_FILE, state.codex.switched);
    if (auth.path)
      if (auto put = restore_codex_auth_at(*auth.path, state.codex.original); !put) {
        // The placeholder is still there: the switch stays on with its original for a later switch-off.
        log_line(fmt::format(LOG_CODEX_AUTH_FAILED, put.error().display()));
        return false;
      }
    // As switch-off does: the skill goes with the switch.
    if (auto removed = remove_image_skill(*home, IMAGE_SKILL_NAME); !removed)
      log_line(fmt::format(LOG_SKILL_NOT_REMOVED, removed.error().display()));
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
  auto home = reconciled_home(state.claude, TOOL_CLAUDE, ClaudePaths::resolve, claude_switch_home);
  if (home) remove_temporary_leftovers_beside({*home / CLAUDE_SETTINGS_FILE});
  if (!state.claude.active) return false;
  if (!home) {
    log_line(fmt::format(LOG_UNREADABLE, "claude", home.error().display()));
    return false;
  }
  const WrittenFile written = written_tool_file(*home, CLAUDE_SETTINGS_FILE, state.claude.switched);
  Finding found = claude_finding(written.path.value_or(*home / CLAUDE_SETTINGS_FILE), state.claude);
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

// One tool's switch-on at start, decided again under the lock that the switch-on holds: a
// tool the user took off the list since (a switch-off, a sign-out, in any copy) stays off.
// false when it is no longer listed. Codex is retried while the proxy's port is still held by
// the process being replaced: a restart starts the new process while the old one is ending.
Result<bool, std::string> resume_one(const fs::path& path, const std::string& name, const std::string& base_url) {
  const auto give_up = std::chrono::steady_clock::now() + RESUME_BIND_RETRY_FOR;
  for (;;) {
    Result<Json, std::string> r = Json();
    test_hold("resume_tool");
    {
      StateLockGuard lock;
      if (auto held = lock.held(); !held) return fail(held.error().display());
      auto now = load_state(path);
      if (!now) return fail(now.error().display());
      const auto& list = now->resume_on_launch;
      if (std::find(list.begin(), list.end(), name) == list.end()) return false;
      if (name == TOOL_CLAUDE) {
        r = deduzi_claude_on_locked(lock, base_url, no_reply, SwitchHome::Resume);
        if (!r) return fail(std::move(r).error());
        return true;
      }
      r = deduzi_codex_on_locked(lock, base_url, no_reply, SwitchHome::Resume);
    }
    if (r.ok()) return true;
    if (!proxy::is_address_in_use(r.error()) || std::chrono::steady_clock::now() >= give_up) return fail(std::move(r).error());
    std::this_thread::sleep_for(RESUME_BIND_RETRY_EVERY);
  }
}

bool finish_leaving(AppState& state, Result<bool> (*finish)(AppState&), std::string_view name) {
  auto done = finish(state);
  if (!done) log_line(fmt::format(LOG_FINISH_FAILED, name, done.error().display()));
  return done && *done;
}

}  // namespace

bool finish_sign_out(AppState& state, const fs::path& dir) {
  log_line(LOG_SIGN_OUT_FINISHING);
  bool all_off = true;
  for (auto* tool : {&state.codex.leaving, &state.claude.leaving})
    if (!*tool) *tool = std::string(LEAVING_SIGN_OUT);
  if (state.codex.active) all_off = finish_leaving(state, finish_leaving_codex, "codex") && all_off;
  else state.codex.leaving.reset();
  if (state.claude.active) all_off = finish_leaving(state, finish_leaving_claude, "claude") && all_off;
  else state.claude.leaving.reset();
  clear_drift_notice(state);
  for (const std::string& name : state.resume_on_launch) {
    if (name == TOOL_CODEX && !state.codex.active) state.codex.switched.reset();
    if (name == TOOL_CLAUDE && !state.claude.active) state.claude.switched.reset();
  }
  state.resume_on_launch.clear();
  // The rest only once the tools are saved as off: a key is what tells their values apart.
  if (!all_off) return true;
  if (auto saved = save_state(dir / STATE_FILE, state); !saved) {
    log_line(fmt::format(LOG_SIGN_OUT_NOT_FINISHED, saved.error().display()));
    return false;
  }
  Status<> rest = mark_sign_out(dir);
  if (rest) rest = delete_keys();
  if (rest) {
    rest = forget_account_email(dir);
    if (!rest && rest.error().kind == AppError::Kind::Json) rest = {};
  }
  if (!rest) {
    log_line(fmt::format(LOG_SIGN_OUT_NOT_FINISHED, rest.error().display()));
    return true;
  }
  state.signing_out = false;
  return true;
}

void boot_reconcile() {
  auto path = state_file();
  if (!path) return;
  // The whole read-modify-write of the state and the tool files, against a copy of the
  // application switching at the same moment (the guard also clears killed writers' leftovers).
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return log_line(fmt::format(LOG_UNLOCKED, "boot reconcile", held.error().display()));
  auto state = load_state(*path);
  if (!state) {
    log_line(fmt::format(LOG_BOOT_SKIPPED, state.error().display()));
    return;
  }
  // What the last run recorded as under way and did not finish: a sign-out, a switch-off.
  bool changed = false;
  if (state->signing_out) changed = finish_sign_out(*state, path->parent_path());
  changed = finish_leaving(*state, finish_leaving_codex, "codex") || changed;
  changed = finish_leaving(*state, finish_leaving_claude, "claude") || changed;
  changed = reconcile_codex(*state) || changed;
  changed = reconcile_claude(*state) || changed;
  test_hold("boot_reconcile");
  if (!changed) return;
  if (auto saved = save_state(*path, *state); !saved) log_line(fmt::format(LOG_PERSIST_FAILED, saved.error().display()));
}

void resume_tools_on_launch() {
  auto path = state_file();
  if (!path) return;
  auto listed = load_state(*path);
  if (!listed || listed->resume_on_launch.empty()) return;
  const std::string base_url = effective_base_url(path->parent_path());
  std::vector<std::pair<std::string, std::string>> failed;
  for (const std::string& name : listed->resume_on_launch) {
    if (name != TOOL_CODEX && name != TOOL_CLAUDE) {
      log_line(fmt::format(LOG_RESUME_UNKNOWN, name));
      continue;
    }
    auto r = resume_one(*path, name, base_url);
    if (!r) {
      log_line(fmt::format(LOG_RESUME_FAILED, name, r.error()));
      failed.emplace_back(name, r.error());
    } else if (!*r) {
      log_line(fmt::format(LOG_RESUME_WITHDRAWN, name));
    }
  }
  // The switch-ons saved their own changes; a tool whose resume failed is not tried again,
  // and the notice tells the user why it is off.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return log_line(fmt::format(LOG_UNLOCKED, "resume on launch", held.error().display()));
  auto after = load_state(*path);
  if (!after) return;
  test_hold("resume_clear");
  const auto& still = after->resume_on_launch;
  for (auto& [name, reason] : failed) {
    // Switched on meanwhile (by the user, in another copy), or taken off the list (a switch-off,
    // a sign-out): nothing to tell.
    if ((name == TOOL_CODEX && after->codex.active) || (name == TOOL_CLAUDE && after->claude.active)) continue;
    if (std::find(still.begin(), still.end(), name) == still.end()) continue;
    add_drift_entry(*after, name, std::move(reason));
  }
  // What suspend kept for the resume has served.
  for (const std::string& name : listed->resume_on_launch) {
    if (name == TOOL_CODEX && !after->codex.active) after->codex.switched.reset();
    if (name == TOOL_CLAUDE && !after->claude.active) after->claude.switched.reset();
  }
  after->resume_on_launch.clear();
  if (auto saved = save_state(*path, *after); !saved) log_line(fmt::format(LOG_RESUME_CLEAR_FAILED, saved.error().display()));
}

void migrate_proxy_port() {
  auto path = state_file();
  if (!path) return;
  // Checked and rewritten under one hold of the lock: a switch-off by another copy in between
  // must not be undone by a rewrite decided before it.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return log_line(fmt::format(LOG_UNLOCKED, "migrate_proxy_port", held.error().display()));
  auto state = load_state(*path);
  if (!state || !state->codex.active || !state->codex.base_url) return;
  auto home = codex_switch_home(state->codex.switched);
  if (!home) return;
  const fs::path config = *home / CODEX_CONFIG_FILE;
  auto url = managed_codex_url(config);
  bool rewrite = (url && *url != LOCAL_PROXY_URL) || has_legacy_managed_block(config) || has_older_gateway_shape(config);
  if (!rewrite) return;
  test_hold("migrate");
  if (auto r = deduzi_codex_on_locked(lock, *state->codex.base_url, no_reply, SwitchHome::Current); !r)
    log_line(fmt::format(LOG_MIGRATE_FAILED, r.error()));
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
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return log_line(fmt::format(LOG_UNLOCKED, "suspend on exit", held.error().display()));
  const fs::path path = *dir / STATE_FILE;
  auto state = load_state(path);
  if (!state) return;
  // A switch-off or a sign-out cut short is finished, not suspended: the tool stays off.
  bool finished = false;
  if (state->codex.leaving && *state->codex.leaving != LEAVING_SUSPEND)
    finished = finish_leaving(*state, finish_leaving_codex, "codex");
  if (state->claude.leaving && *state->claude.leaving != LEAVING_SUSPEND)
    finished = finish_leaving(*state, finish_leaving_claude, "claude") || finished;
  // Each switch is undone in the home it was made in, which is kept for the next start.
  auto codex_home = codex_switch_home(state->codex.switched);
  auto claude_home = claude_switch_home(state->claude.switched);
  const bool codex = codex_home && state->codex.active && !state->codex.leaving;
  const bool claude = claude_home && state->claude.active && !state->claude.leaving;
  if (!codex && !claude) {
    if (finished)
      if (auto saved = save_state(path, *state); !saved) log_line(fmt::format(LOG_SUSPEND_SAVE, saved.error().display()));
    return;
  }
  // Saved before a file is touched: an exit cut short is finished by the next start, which
  // then switches the tools on again. When it cannot be saved, the tools stay on.
  std::vector<std::string> off;
  if (codex) {
    state->codex.leaving = std::string(LEAVING_SUSPEND);
    off.emplace_back(TOOL_CODEX);
  }
  if (claude) {
    state->claude.leaving = std::string(LEAVING_SUSPEND);
    off.emplace_back(TOOL_CLAUDE);
  }
  state->resume_on_launch = off;
  if (auto saved = save_state(path, *state); !saved) return log_line(fmt::format(LOG_SUSPEND_SAVE, saved.error().display()));
  auto drop = [&](std::string_view name) { std::erase(state->resume_on_launch, name); };
  if (codex) {
    if (auto taken = take_codex_off(*state, *codex_home); !taken) {
      log_line(fmt::format(LOG_SUSPEND_CODEX, taken.error().display()));
      state->codex.leaving.reset();
      drop(TOOL_CODEX);
    } else {
      state->codex.switched = SwitchRecord{codex_home->string(), {}};
    }
  }
  if (claude) {
    if (auto taken = take_claude_off(*state, *claude_home); !taken) {
      log_line(fmt::format(LOG_SUSPEND_CLAUDE, taken.error().display()));
      state->claude.leaving.reset();
      drop(TOOL_CLAUDE);
    } else {
      state->claude.switched = SwitchRecord{claude_home->string(), {}};
    }
  }
  if (auto saved = save_state(path, *state); !saved) log_line(fmt::format(LOG_SUSPEND_SAVE, saved.error().display()));
}

}  // namespace orvane
