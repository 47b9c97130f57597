#include "tools/switch_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "codex/image_skill.h"
#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/log_line.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "core/time_stamp.h"
#include "platform/bounded_file.h"
#include "proxy/proxy_server.h"
#include "tools/tool_paths.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_CODEX_DRIFT = "deduzi_codex_on: drift case {}; rebuilding via {}";
constexpr std::string_view LOG_CLAUDE_DRIFT = "deduzi_claude_on: drift case {}; rebuilding via {}";
constexpr std::string_view LOG_OLDER_SHAPE = "deduzi_codex_on: managed config is in an older shape; rewriting";
constexpr std::string_view LOG_PRIOR_UNPARSEABLE =
    "deduzi_codex_on: prior snapshot unparseable, leaving the model alone: {}";
constexpr std::string_view LOG_CARRY_FAILED = "deduzi_codex_on: could not carry the prior model forward: {}";
constexpr std::string_view LOG_SKILL_NOT_INSTALLED = "image skill not installed (non-fatal): {}";
constexpr std::string_view LOG_SKILL_NOT_REMOVED = "image skill not removed (non-fatal): {}";
constexpr std::string_view LOG_STATE_NOT_PUT_BACK = "{}: could not put state.json back: {}";
constexpr std::string_view LOG_RECORD_NOT_SAVED = "{}: the written files' identities not recorded (non-fatal): {}";
constexpr std::string_view LOG_REPOINTED =
    "{}: {} now leads to another file than the one switched on; restored {}, the other file left as the user's";
constexpr std::string_view HOME_GONE =
    "{} no longer exists: the switch made there is not made again (switch on again to use the home named now)";
constexpr std::string_view LOG_HOME_GONE = "{}: {} no longer exists; nothing to put back there";
constexpr std::string_view FILE_NOT_BACK =
    "{}; the file could not be put back either, so the switch stays on with its original until switch-off "
    "puts it back";
constexpr std::string_view CHANGED_MEANWHILE =
    "changed by another program while the switch was worked out; nothing was written, try again";
constexpr std::string_view LOG_FINISHING = "{}: finishing a switch-off ({}) that was cut short";
constexpr std::string_view LOG_OTHER_TOKEN =
    "{}: {} holds the gateway URL with a token that is not the stored key; left as it is";
constexpr std::string_view ORIGINAL_TOO_LARGE =
    "too large to switch on: keeping it as the original would make state.json {} bytes, more than the {} "
    "bytes that are read back";

template <class T>
Unexpected<std::string> failure(const Result<T>& r) {
  return fail(r.error().display());
}

// The data folder and the state in it; every body starts with these.
struct LoadedState {
  fs::path path;
  AppState state;
};

Result<LoadedState, std::string> load_current_state(const fs::path& dir) {
  fs::path path = dir / STATE_FILE;
  auto state = load_state(path);
  if (!state) return failure(state);
  return LoadedState{std::move(path), std::move(*state)};
}

Result<fs::path, std::string> data_folder() {
  auto dir = data_dir();
  if (!dir) return failure(dir);
  return std::move(*dir);
}

Status<std::string> save(const LoadedState& loaded) {
  auto saved = save_state(loaded.path, loaded.state);
  if (!saved) return failure(saved);
  return {};
}

// The vendor's key, or the fixed code when none is stored.
Result<std::string, std::string> stored_key(const fs::path& dir, Vendor vendor, std::string_view missing) {
  auto key = load_key(dir, vendor);
  if (!key) return failure(key);
  if (!*key) return fail(std::string(missing));
  return std::move(**key);
}

// Whether the managed file is in the shape this version writes (no older block or provider
// shape, and the managed URL exactly the one built for PROXY_PORT).
bool codex_config_current(const fs::path& config) {
  if (has_legacy_managed_block(config) || has_older_gateway_shape(config)) return false;
  auto url = managed_codex_url(config);
  return url && *url == LOCAL_PROXY_URL;
}

void install_skill(const fs::path& codex_home) {
  auto installed = install_image_skill(codex_home);
  if (!installed) log_line(fmt::format(LOG_SKILL_NOT_INSTALLED, installed.error().display()));
}

// Whether settings.json holds exactly what this switch writes: the given gateway and key.
bool holds_switch_values(const fs::path& settings, std::string_view base_url, std::string_view key) {
  auto value = read_settings(settings);
  if (!value || !value->is_object()) return false;
  auto env = value->find("env");
  if (env == value->end() || !env->is_object()) return false;
  auto member_is = [&](std::string_view name, std::string_view expected) {
    auto it = env->find(name);
    return it != env->end() && it->is_string() && it->get<std::string>() == expected;
  };
  return member_is(ENV_BASE_URL, base_url) && member_is(ENV_AUTH_TOKEN, key);
}

Status<std::string> point_proxy_at(std::string_view base_url) {
  auto started = proxy::start_proxy(base_url);
  if (!started) return failure(started);
  return {};
}

// state.json's bytes before a switch-on records itself, to be put back when the tool's
// files then cannot be written. A crash in between leaves a record of an original that
// the files still hold: switch-off and the start-up reconcile both cope with that, while
// rewritten files without a record would lose the user's original.
struct StateBefore {
  fs::path path;
  std::optional<std::string> bytes;
};

Result<StateBefore, std::string> state_before(const LoadedState& loaded) {
  auto bytes = read_file_optional(loaded.path);
  if (!bytes) return failure(bytes);
  return StateBefore{loaded.path, std::move(*bytes)};
}

void put_state_back(const StateBefore& before, std::string_view who) {
  auto put = before.bytes ? write_own_file(before.path, *before.bytes) : remove_file_if_exists(before.path);
  if (!put) log_line(fmt::format(LOG_STATE_NOT_PUT_BACK, who, put.error().display()));
}

// After a switch-on's write failed: whether `file` holds `original` again (nullopt: no file),
// putting it back when it does not. Only then may state.json forget the original.
bool file_put_back(const fs::path& file, const std::optional<std::string>& original) {
  auto holds = [&] {
    auto now = read_file_optional(file);
    return now && *now == original;
  };
  if (holds()) return true;
  auto put = original ? write_user_file(file, *original) : remove_target_if_exists(file);
  return put && holds();
}

// A failed switch-on's answer: the file is the original again and the state put back, or
// the switch stays recorded (on, with its original) so that switch-off puts the file back.
Unexpected<std::string> undo_failed_on(const AppError& error, const fs::path& file,
                                       const std::optional<std::string>& original, const StateBefore& before,
                                       std::string_view who) {
  // Refused because another program changed the file: nothing was written, nothing to undo.
  if (error.source == CHANGED_SINCE_READ) {
    put_state_back(before, who);
    return fail(error.display());
  }
  if (!file_put_back(file, original)) return fail(fmt::format(FILE_NOT_BACK, error.display()));
  put_state_back(before, who);
  return fail(error.display());
}

// Refuses a write planned from `read` when another program changed the file since: its
// change would be lost. Nothing is written; the next try plans from the file as it is.
Status<> still_as_read(const fs::path& file, const std::optional<std::string>& read) {
  auto now = read_file_optional(file);
  if (!now) return std::move(now).error();
  if (*now != read) return AppError::io(file, CHANGED_MEANWHILE);
  return {};
}

// Switch-off in a home the user deleted: nothing is written there (that would make it again).
bool home_gone(const fs::path& home, std::string_view who) {
  std::error_code ec;
  if (fs::is_directory(home, ec) || fs::exists(fs::symlink_status(home, ec))) return false;
  log_line(fmt::format(LOG_HOME_GONE, who, home.string()));
  return true;
}

// A switch-on whose state.json could not be read back is refused before anything changes
// (before the proxy starts or a file is written). `new_original` is the original that this
// switch-on takes from the tool's file `tool_file`, if it takes one: when the state is too
// large only with it, the error names that file, else state.json.
template <class O = CodexOriginals>
Status<std::string> check_state_fits(const fs::path& state_file, AppState& next,
                                     std::optional<O>* new_original = nullptr, const fs::path& tool_file = {}) {
  const std::string text = state_text(next);
  auto fits = check_readable_size(state_file, text);
  if (fits) return {};
  if (new_original && *new_original) {
    std::optional<O> taken = std::move(*new_original);
    new_original->reset();
    const bool fits_without = check_readable_size(state_file, state_text(next)).ok();
    *new_original = std::move(taken);
    if (fits_without)
      return fail(AppError::io(tool_file, fmt::format(ORIGINAL_TOO_LARGE, text.size(), READ_FILE_MAX_BYTES)).display());
  }
  return failure(fits);
}

// A switch-off the user asked for is the last word on that tool: an earlier exit's suspend
// (of this copy or another on the same data folder) must not switch it on at the next start.
// Whether the list changed.
bool forget_resume(AppState& state, std::string_view tool) {
  auto& list = state.resume_on_launch;
  auto kept = std::remove(list.begin(), list.end(), tool);
  if (kept == list.end()) return false;
  list.erase(kept, list.end());
  return true;
}

// Of the two files a Codex original holds, the one with more bytes.
fs::path larger_file(const fs::path& home, const std::optional<CodexOriginals>& original) {
  auto size = [](const std::optional<std::string>& bytes) { return bytes ? bytes->size() : 0; };
  if (original && size(original->auth_json) > size(original->config_toml)) return home / CODEX_AUTH_FILE;
  return home / CODEX_CONFIG_FILE;
}

// The home a switch-on works in (see SwitchHome), made absolute for the record.
template <class O>
Result<fs::path, std::string> switch_on_home(const ToolState<O>& tool, SwitchHome from,
                                             Result<fs::path> (*switch_home)(const std::optional<SwitchRecord>&)) {
  const bool recorded = tool.switched && (tool.active || from == SwitchHome::Resume);
  auto home = switch_home(recorded ? tool.switched : std::nullopt);
  if (!home) return failure(home);
  std::error_code ec;
  // A recorded home the user deleted is theirs to have deleted: it is not made again.
  if (recorded && !fs::is_directory(*home, ec)) return fail(fmt::format(HOME_GONE, home->string()));
  fs::path absolute = fs::absolute(*home, ec);
  return ec ? std::move(*home) : absolute.lexically_normal();
}

// The record of a Codex switch in `home` after its writes: config.toml, and auth.json when
// this switch-on seeded it or an earlier one in the same home did and it is still the
// placeholder it wrote.
SwitchRecord codex_record(const fs::path& home, bool seeded, const std::optional<SwitchRecord>& prior) {
  SwitchRecord record = switch_record(home, {CODEX_CONFIG_FILE});
  if (seeded) {
    if (auto auth = identify_tool_file(home, CODEX_AUTH_FILE)) record.files.push_back(std::move(*auth));
  } else if (prior && prior->home == record.home) {
    if (const SwitchedFile* auth = prior->file(CODEX_AUTH_FILE)) record.files.push_back(*auth);
  }
  return record;
}

// Saves the record of the files as they are after the writes (an atomic write gives a file
// a new identity); a failure only costs the identities, and is logged.
void save_written_record(LoadedState& loaded, std::optional<SwitchRecord>& slot, SwitchRecord record,
                         std::string_view who) {
  if (slot == record) return;
  slot = std::move(record);
  if (auto saved = save_state(loaded.path, loaded.state); !saved)
    log_line(fmt::format(LOG_RECORD_NOT_SAVED, who, saved.error().display()));
}

}  // namespace

void keep_prior_files(CodexOriginals& snapshot, const CodexOriginals& prior, bool auth_is_placeholder) {
  if (!snapshot.config_toml && prior.config_toml) {
    snapshot.config_toml = prior.config_toml;
    snapshot.previous_model_provider = prior.previous_model_provider;
  }
  if (!snapshot.auth_json && prior.auth_json && auth_is_placeholder) snapshot.auth_json = prior.auth_json;
}

std::string_view strategy_name(RebuildStrategy strategy) {
  switch (strategy) {
    case RebuildStrategy::Idempotent: return "Idempotent";
    case RebuildStrategy::RebuildKeepingBackup: return "RebuildKeepingBackup";
    case RebuildStrategy::RebuildFreshSnapshot: return "RebuildFreshSnapshot";
  }
  return "";
}

RebuildStrategy choose_strategy(bool on, bool has_original, bool live) {
  if (on && has_original && live) return RebuildStrategy::Idempotent;
  // A managed live file is what switch-on would write; the original (or its absence) stays.
  if (live) return RebuildStrategy::RebuildKeepingBackup;
  return RebuildStrategy::RebuildFreshSnapshot;
}

std::string_view drift_case_label(bool has_original, bool live) {
  if (has_original && live) return "no drift";
  if (has_original) return "B (external revert: backup \xE2\x9C\x93, live \xE2\x9C\x97)";
  if (live) return "C (backup lost: backup \xE2\x9C\x97, live \xE2\x9C\x93)";
  return "D (full mismatch: backup \xE2\x9C\x97, live \xE2\x9C\x97)";
}

void carry_prior_model_forward(CodexOriginals& snapshot, const CodexOriginals& prior) {
  if (!snapshot.config_toml || !prior.config_toml) return;
  auto prior_model = read_codex_model(utf8_lossy(*prior.config_toml));
  if (!prior_model) {
    log_line(fmt::format(LOG_PRIOR_UNPARSEABLE, prior_model.error().message));
    return;
  }
  std::optional<std::string_view> model;
  if (*prior_model) model = **prior_model;
  auto carried = set_codex_model(utf8_lossy(*snapshot.config_toml), model);
  if (!carried) {
    log_line(fmt::format(LOG_CARRY_FAILED, carried.error().message));
    return;
  }
  snapshot.config_toml = std::move(*carried);
}

Status<> take_codex_off(AppState& state, const fs::path& home) {
  if (home_gone(home, "codex switch-off")) {
    state.codex = CodexToolState{};
    return {};
  }
  if (auto restored = restore_codex_switch(home, state.codex); !restored) return restored;
  auto removed = remove_image_skill(home, IMAGE_SKILL_NAME);
  if (!removed) log_line(fmt::format(LOG_SKILL_NOT_REMOVED, removed.error().display()));
  state.codex = CodexToolState{};
  return {};
}

Status<> take_claude_off(AppState& state, const fs::path& home) {
  if (home_gone(home, "claude switch-off")) {
    state.claude = ClaudeToolState{};
    return {};
  }
  if (auto restored = restore_claude_switch(home, state.claude); !restored) return restored;
  state.claude = ClaudeToolState{};
  return {};
}

bool clear_drift_notice(AppState& state) {
  if (state.drift_recovered_tools.empty() && state.drift_reasons.empty()) return false;
  state.drift_recovered_tools.clear();
  state.drift_reasons.clear();
  return true;
}

void clear_drift_entry(AppState& state, std::string_view tool) {
  auto& list = state.drift_recovered_tools;
  list.erase(std::remove(list.begin(), list.end(), tool), list.end());
  forget_drift_reason(state, tool);
}

void forget_drift_reason(AppState& state, std::string_view tool) {
  std::erase_if(state.drift_reasons, [&](const auto& r) { return r.first == tool; });
}

Result<Json, std::string> deduzi_codex_on(std::string_view base_url, const SwitchReply& reply, SwitchHome from) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  return deduzi_codex_on_locked(lock, base_url, reply, from);
}

Result<Json, std::string> deduzi_codex_on_locked(const StateLockGuard&, std::string_view base_url,
                                                 const SwitchReply& reply, SwitchHome from) {
  auto dir = data_folder();
  if (!dir) return fail(std::move(dir).error());
  auto loaded = load_current_state(*dir);
  if (!loaded) return fail(std::move(loaded).error());
  AppState& state = loaded->state;
  // A switch-off cut short is finished first: this switch-on starts from the user's files.
  if (auto done = finish_leaving_codex(state); !done) return failure(done);
  // Only its presence matters here: the proxy reads the key again on every request.
  auto key = stored_key(*dir, Vendor::Codex, NO_CODEX_KEY);
  if (!key) return fail(std::move(key).error());
  auto home = switch_on_home(state.codex, from, codex_switch_home);
  if (!home) return fail(std::move(home).error());
  if (!codex_installed(*home)) return fail(std::string(CODEX_NOT_INSTALLED));

  if (state.codex.active && (written_tool_file(*home, CODEX_CONFIG_FILE, state.codex.switched).repointed ||
                              written_tool_file(*home, CODEX_AUTH_FILE, state.codex.switched).repointed)) {
    // A link pointed elsewhere while on: the file the switch wrote is given back first, and
    // this switch-on starts afresh on the file the name leads to now.
    if (auto undone = restore_codex_switch(*home, state.codex); !undone) return failure(undone);
    state.codex = CodexToolState{};
  }
  const fs::path config = *home / CODEX_CONFIG_FILE;
  const bool on = state.codex.active;
  const bool has_original = state.codex.original.has_value();
  const bool live = codex_is_switched_on(config);
  RebuildStrategy strategy = choose_strategy(on, has_original, live);
  if (strategy == RebuildStrategy::Idempotent && !codex_config_current(config)) {
    log_line(LOG_OLDER_SHAPE);
    strategy = RebuildStrategy::RebuildKeepingBackup;
  }

  if (strategy == RebuildStrategy::Idempotent) {
    const bool new_url = state.codex.base_url != base_url;
    if (new_url) {
      state.codex.base_url = std::string(base_url);
      if (auto fits = check_state_fits(loaded->path, state); !fits) return fail(std::move(fits).error());
    }
    if (auto started = point_proxy_at(base_url); !started) return fail(std::move(started).error());
    install_skill(*home);
    if (new_url) {
      if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
    }
    return reply(state);
  }

  if (on) log_line(fmt::format(LOG_CODEX_DRIFT, drift_case_label(has_original, live), strategy_name(strategy)));
  // Worked out (reading only) before the proxy starts, so that an original too large to keep
  // is refused with nothing changed; a config.toml that does not parse still fails after it.
  auto plan = plan_codex_deduzi(*home, LOCAL_PROXY_URL);
  const bool fresh = strategy == RebuildStrategy::RebuildFreshSnapshot;
  if (plan) {
    std::optional<CodexOriginals> original;
    if (!fresh) {
      original = std::move(state.codex.original);
    } else {
      original = plan->snapshot;
      if (state.codex.original) {
        keep_prior_files(*original, *state.codex.original, plan->auth_is_placeholder);
        carry_prior_model_forward(*original, *state.codex.original);
      }
    }
    // Only in memory until saved below: a refusal or a failure before then saves nothing.
    std::optional<SwitchRecord> prior_record = std::move(state.codex.switched);
    state.codex = CodexToolState{true, utc_now(), std::string(base_url), std::move(original),
                                 codex_record(*home, plan->seed_auth, prior_record)};
    clear_drift_entry(state, TOOL_CODEX);
    auto fits = check_state_fits(loaded->path, state, fresh ? &state.codex.original : nullptr,
                                 larger_file(*home, state.codex.original));
    if (!fits) return fail(std::move(fits).error());
  }
  if (auto started = point_proxy_at(base_url); !started) return fail(std::move(started).error());
  if (!plan) return failure(plan);

  auto before = state_before(*loaded);
  if (!before) return fail(std::move(before).error());
  if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());

  if (auto same = still_as_read(config, plan->snapshot.config_toml); !same) {
    put_state_back(*before, "deduzi_codex_on");
    return failure(same);
  }
  auto seeded = write_codex_deduzi(*home, *plan);
  if (!seeded) return undo_failed_on(seeded.error(), config, plan->snapshot.config_toml, *before, "deduzi_codex_on");
  // The record said the placeholder replaced auth.json; it did not, so nothing is to be put back.
  if (fresh && plan->seed_auth && !*seeded && state.codex.original->auth_json) {
    state.codex.original->auth_json.reset();
    if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
  }
  std::optional<SwitchRecord> prior_files = state.codex.switched;
  if (plan->seed_auth && !*seeded && prior_files) {
    auto& files = prior_files->files;
    files.erase(std::remove_if(files.begin(), files.end(), [](const SwitchedFile& f) { return f.name == CODEX_AUTH_FILE; }),
                files.end());
  }
  save_written_record(*loaded, state.codex.switched, codex_record(*home, *seeded, prior_files), "deduzi_codex_on");
  install_skill(*home);
  return reply(state);
}

Result<Json, std::string> deduzi_claude_on(std::string_view base_url, const SwitchReply& reply, SwitchHome from) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  return deduzi_claude_on_locked(lock, base_url, reply, from);
}

Result<Json, std::string> deduzi_claude_on_locked(const StateLockGuard&, std::string_view base_url,
                                                  const SwitchReply& reply, SwitchHome from) {
  auto dir = data_folder();
  if (!dir) return fail(std::move(dir).error());
  auto key = stored_key(*dir, Vendor::Claude, NO_CLAUDE_KEY);
  if (!key) return fail(std::move(key).error());
  // The state is read first: a switch that is on names its own home.
  auto loaded = load_current_state(*dir);
  if (!loaded) return fail(std::move(loaded).error());
  AppState& state = loaded->state;
  if (auto done = finish_leaving_claude(state); !done) return failure(done);
  auto home = switch_on_home(state.claude, from, claude_switch_home);
  if (!home) return fail(std::move(home).error());
  if (!claude_installed(*home)) return fail(std::string(CLAUDE_NOT_INSTALLED));

  if (state.claude.active && written_tool_file(*home, CLAUDE_SETTINGS_FILE, state.claude.switched).repointed) {
    if (auto undone = restore_claude_switch(*home, state.claude); !undone) return failure(undone);
    state.claude = ClaudeToolState{};
  }
  const fs::path settings = *home / CLAUDE_SETTINGS_FILE;
  const bool on = state.claude.active;
  const bool has_original = state.claude.original.has_value();
  // Only this switch's own values count: gateway members that are not (the user's own relay,
  // or the user's values put back by a switch-off whose state was not saved) are captured as
  // the original, so that switch-off gives them back instead of deleting them.
  const bool live = holds_switch_values(settings, base_url, *key) ||
                    (on && state.claude.base_url && claude_holds_switch(settings, ClaudeWritten{*state.claude.base_url, *key}));
  const RebuildStrategy strategy = choose_strategy(on, has_original, live);

  if (strategy == RebuildStrategy::Idempotent) {
    // A new key alone is written by the key sync, not here.
    if (state.claude.base_url != base_url) {
      state.claude.base_url = std::string(base_url);
      if (auto fits = check_state_fits(loaded->path, state); !fits) return fail(std::move(fits).error());
      auto applied = apply_claude_settings(settings, base_url, *key);
      if (!applied) return failure(applied);
      if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
    }
    return reply(state);
  }

  if (on) log_line(fmt::format(LOG_CLAUDE_DRIFT, drift_case_label(has_original, live), strategy_name(strategy)));
  // The bytes everything below is worked out from: the write checks the file still holds them.
  auto read = read_file_optional(settings);
  if (!read) return failure(read);
  auto captured = capture_claude_originals(settings);
  if (!captured) return failure(captured);
  auto applied = claude_settings_applied(settings, base_url, *key);
  if (!applied) return failure(applied);

  const bool fresh = strategy == RebuildStrategy::RebuildFreshSnapshot;
  auto before = state_before(*loaded);
  if (!before) return fail(std::move(before).error());
  std::optional<ClaudeOriginals> original =
      fresh ? std::optional<ClaudeOriginals>(std::move(*captured)) : std::move(state.claude.original);
  state.claude = ClaudeToolState{true, utc_now(), std::string(base_url), std::move(original),
                                 switch_record(*home, {CLAUDE_SETTINGS_FILE})};
  clear_drift_entry(state, TOOL_CLAUDE);
  auto fits = check_state_fits(loaded->path, state, fresh ? &state.claude.original : nullptr, settings);
  if (!fits) return fail(std::move(fits).error());
  if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
  if (auto same = still_as_read(settings, *read); !same) {
    put_state_back(*before, "deduzi_claude_on");
    return failure(same);
  }
  auto written = write_settings_owner_only(settings, *applied, *read);
  if (!written) return undo_failed_on(written.error(), settings, *read, *before, "deduzi_claude_on");
  save_written_record(*loaded, state.claude.switched, switch_record(*home, {CLAUDE_SETTINGS_FILE}),
                      "deduzi_claude_on");
  return reply(state);
}

namespace {

// A switch-off the user asked for, of a tool that is on: what it is about to do is saved
// first (nothing is changed when that fails), then the files are put back, then the state
// saved as off. A kill or a failed save in between leaves the record for the next start.
template <class O>
Result<Json, std::string> switch_off(LoadedState& loaded, ToolState<O>& tool, std::string_view name,
                                     const fs::path& home, Status<> (*take_off)(AppState&, const fs::path&),
                                     const SwitchReply& reply) {
  AppState& state = loaded.state;
  const std::vector<std::string> listed = state.resume_on_launch;
  tool.leaving = std::string(LEAVING_OFF);
  forget_resume(state, name);
  if (auto saved = save(loaded); !saved) return fail(std::move(saved).error());
  if (auto off = take_off(state, home); !off) {
    // Nothing was put back: the switch stays on as it was (if this save fails too, the next
    // start finishes the switch-off the record asks for).
    tool.leaving.reset();
    state.resume_on_launch = listed;
    if (auto saved = save(loaded); !saved) log_line(fmt::format(LOG_STATE_NOT_PUT_BACK, name, saved.error()));
    return failure(off);
  }
  if (auto saved = save(loaded); !saved) return fail(std::move(saved).error());
  return reply(state);
}

}  // namespace

Result<Json, std::string> deduzi_codex_off(const SwitchReply& reply) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto dir = data_folder();
  if (!dir) return fail(std::move(dir).error());
  auto loaded = load_current_state(*dir);
  if (!loaded) return fail(std::move(loaded).error());
  AppState& state = loaded->state;
  if (!state.codex.active) {
    if (forget_resume(state, TOOL_CODEX)) {
      if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
    }
    return reply(state);
  }

  auto home = codex_switch_home(state.codex.switched);
  if (!home) return failure(home);
  return switch_off(*loaded, state.codex, TOOL_CODEX, *home, take_codex_off, reply);
}

Result<Json, std::string> deduzi_claude_off(const SwitchReply& reply) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto dir = data_folder();
  if (!dir) return fail(std::move(dir).error());
  auto loaded = load_current_state(*dir);
  if (!loaded) return fail(std::move(loaded).error());
  AppState& state = loaded->state;
  if (!state.claude.active) {
    if (forget_resume(state, TOOL_CLAUDE)) {
      if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
    }
    return reply(state);
  }

  auto home = claude_switch_home(state.claude.switched);
  if (!home) return failure(home);
  return switch_off(*loaded, state.claude, TOOL_CLAUDE, *home, take_claude_off, reply);
}

namespace {

template <class O>
Result<bool> finish_leaving(AppState& state, ToolState<O>& tool, std::string_view name,
                            Result<fs::path> (*switch_home)(const std::optional<SwitchRecord>&),
                            Status<> (*take_off)(AppState&, const fs::path&)) {
  if (!tool.leaving) return false;
  if (!tool.active) {
    tool.leaving.reset();
    return true;
  }
  const bool suspended = *tool.leaving == LEAVING_SUSPEND;
  log_line(fmt::format(LOG_FINISHING, name, *tool.leaving));
  auto home = switch_home(tool.switched);
  if (!home) return std::move(home).error();
  ORVANE_TRY(take_off(state, *home));
  if (suspended) {
    tool.switched = SwitchRecord{home->string(), {}};
    auto& list = state.resume_on_launch;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
  } else {
    forget_resume(state, name);
  }
  return true;
}

}  // namespace

Result<bool> finish_leaving_codex(AppState& state) {
  return finish_leaving(state, state.codex, TOOL_CODEX, codex_switch_home, take_codex_off);
}

Result<bool> finish_leaving_claude(AppState& state) {
  return finish_leaving(state, state.claude, TOOL_CLAUDE, claude_switch_home, take_claude_off);
}

Result<Json, std::string> dismiss_drift_notice(const SwitchReply& reply) {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto dir = data_folder();
  if (!dir) return fail(std::move(dir).error());
  auto loaded = load_current_state(*dir);
  if (!loaded) return fail(std::move(loaded).error());
  if (clear_drift_notice(loaded->state)) {
    if (auto saved = save(*loaded); !saved) return fail(std::move(saved).error());
  }
  return reply(loaded->state);
}

Status<> restore_codex_switch(const fs::path& home, const CodexToolState& tool) {
  const WrittenFile config = written_tool_file(home, CODEX_CONFIG_FILE, tool.switched);
  const WrittenFile auth = written_tool_file(home, CODEX_AUTH_FILE, tool.switched);
  const fs::path auth_at = auth.path.value_or(home / CODEX_AUTH_FILE);
  if (config.path) {
    ORVANE_TRY(restore_codex_files_at(*config.path, auth_at, tool.original));
  } else if (auth.path || !auth.repointed) {
    ORVANE_TRY(restore_codex_auth_at(auth_at, tool.original));
  }
  // What the name leads to now is another file: only what a switch writes is taken out.
  if (config.repointed) {
    log_line(fmt::format(LOG_REPOINTED, "codex switch-off", CODEX_CONFIG_FILE,
                         config.path ? config.path->string() : std::string("nothing (the file is gone)")));
    // One it cannot read is left as it is, with its line.
    if (auto readable = read_file_optional(home / CODEX_CONFIG_FILE); !readable)
      log_line(fmt::format(LOG_CODEX_FILE_LEFT, readable.error().display()));
    else if (codex_is_switched_on(home / CODEX_CONFIG_FILE))
      ORVANE_TRY(restore_codex_files(home, config.path ? std::nullopt : tool.original));
  }
  if (auth.repointed) {
    log_line(fmt::format(LOG_REPOINTED, "codex switch-off", CODEX_AUTH_FILE,
                         auth.path ? auth.path->string() : std::string("nothing (the file is gone)")));
    ORVANE_TRY(restore_codex_auth_at(home / CODEX_AUTH_FILE, std::nullopt));
  }
  return {};
}

std::optional<ClaudeWritten> claude_written(const ClaudeToolState& tool) {
  // A record without its URL (an older state.json) is put back as it always was.
  if (!tool.base_url) return std::nullopt;
  auto dir = data_dir();
  auto key = dir ? load_key(*dir, Vendor::Claude) : Result<std::optional<std::string>>(dir.error());
  return ClaudeWritten{*tool.base_url, key ? *key : std::nullopt};
}

Status<> restore_claude_switch(const fs::path& home, const ClaudeToolState& tool) {
  const WrittenFile settings = written_tool_file(home, CLAUDE_SETTINGS_FILE, tool.switched);
  const std::optional<ClaudeWritten> written = claude_written(tool);
  if (!settings.repointed) return restore_claude_files(home, tool.original, written);
  log_line(fmt::format(LOG_REPOINTED, "claude switch-off", CLAUDE_SETTINGS_FILE,
                       settings.path ? settings.path->string() : std::string("nothing (the file is gone)")));
  // A file that cannot be read or written is left with its line here too.
  if (settings.path) ORVANE_TRY(restore_claude_file_at(*settings.path, tool.original, written));
  // The other file keeps the user's own relay; only the gateway this switch wrote goes.
  const fs::path now = home / CLAUDE_SETTINGS_FILE;
  auto value = read_settings(now);
  if (!value && value.error().kind == AppError::Kind::Io)
    log_line(fmt::format(LOG_CLAUDE_FILE_LEFT, value.error().display()));
  if (!value || !value->is_object() || !tool.base_url) return {};
  auto env = value->find("env");
  if (env == value->end() || !env->is_object()) return {};
  auto url = env->find(ENV_BASE_URL);
  if (url == env->end() || !url->is_string() || url->get<std::string>() != *tool.base_url) return {};
  // The same gateway with the user's own token is the user's setting, not this switch's.
  auto token = env->find(ENV_AUTH_TOKEN);
  auto dir = data_dir();
  auto key = dir ? load_key(*dir, Vendor::Claude) : Result<std::optional<std::string>>(dir.error());
  // (With no key held, after a sign-out whose switch-off is finished later, a token there is
  // the key that sign-out deleted.)
  const bool ours = token != env->end() && token->is_string() && key &&
                    (*key ? token->get<std::string>() == **key : !token->get<std::string>().empty());
  // Where the written file itself stands behind the link now (moved, and linked from its name),
  // it gets its original back as the written file would; another file only loses the gateway.
  if (ours) return restore_claude_files(home, settings.path ? std::nullopt : tool.original, written);
  log_line(fmt::format(LOG_OTHER_TOKEN, "claude switch-off", now.string()));
  return {};
}

}  // namespace orvane
