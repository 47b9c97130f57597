/*
 * Ties each command name to its arguments, to where it runs and to the function that answers it. A
 * call is looked up with find_command, its JSON object is turned into CommandArgs by decode_args
 * following the entry's specs, and the body then reads the values by key. The keys in the table
 * and the keys in the bodies are separate string literals, so both must be changed together.
 * Bodies answer with JSON on success and with a plain text on failure; most of them only call into
 * another module and convert its result.
 */
#include "commands/command_table.h"

#include <fmt/format.h>

#include "claude/installer.h"
#include "codex/stale_auth.h"
#include "commands/app_status.h"
#include "commands/app_version.h"
#include "commands/install_plan.h"
#include "core/preferences.h"
#include "core/state_lock.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "proxy/health.h"
#include "desktop_login/sign_in.h"
#include "desktop_login/sign_out.h"
#include "diagnostics/diagnostic_dump.h"
#include "remote/client_config.h"
#include "tools/env_conflicts.h"
#include "tools/switch_commands.h"
#include "tools/tool_paths.h"
#include "usage/key_check.h"
#include "usage/usage_cache.h"
#include "usage/usage_probe.h"

namespace orvane {

namespace {

// For commands with nothing to report: success becomes JSON null, which the page can tell from a
// rejection. The error is copied out, since the status comes in as a const reference.
template <class E>
CommandOutcome null_or_error(const Status<E>& status) {
  if (!status) return fail(std::string(status.error()));
  return Json(nullptr);
}

CommandOutcome answer_app_version(const CommandArgs&, ShellHandle&) { return Json(std::string(APP_VERSION)); }

CommandOutcome answer_claude_install_plan(const CommandArgs&, ShellHandle&) {
  return install_plan_to_json(claude_install_plan());
}

CommandOutcome run_get_status(const CommandArgs&, ShellHandle&) {
  auto status = get_status();
  if (!status) return fail(std::move(status).error());
  return status_to_json(*status);
}

CommandOutcome run_diagnostic_dump(const CommandArgs&, ShellHandle&) {
  return Json(diagnostic_dump(live_world(APP_VERSION)));
}

CommandOutcome run_get_avatar(const CommandArgs&, ShellHandle&) {
  // Two layers are unpacked: the result says whether reading worked, the optional inside it
  // whether there is a picture. Having none is a normal answer of null, not an error.
  auto bytes = get_avatar();
  if (!bytes) return fail(std::move(bytes).error());
  if (!*bytes) return Json(nullptr);
  return Json(**bytes);  // an array of numbers 0 to 255
}

CommandOutcome run_set_avatar(const CommandArgs& args, ShellHandle&) {
  return null_or_error(set_avatar(args.bytes("bytes")));
}

CommandOutcome run_clear_avatar(const CommandArgs&, ShellHandle&) { return null_or_error(clear_avatar()); }

CommandOutcome run_get_display_name(const CommandArgs&, ShellHandle&) {
  auto name = get_display_name();
  if (!name) return fail(std::move(name).error());
  // As with the avatar, a name that was never set is answered with null and not rejected.
  return *name ? Json(**name) : Json(nullptr);
}

// The page's name field takes at most this many characters (counted as characters, not
// bytes); a longer name would only come from elsewhere, and preferences.json must stay small.
constexpr size_t DISPLAY_NAME_MAX_CHARS = 40;
// Has to stay constexpr: fmt checks the format string against its arguments at compile time.
constexpr std::string_view kDisplayNameLimit = "at most {} characters";

CommandOutcome run_set_display_name(const CommandArgs& args, ShellHandle&) {
  const auto& name = args.optional_string("name");
  // An absent or null name skips the length check and goes on as nullopt.
  if (name) {
    // Counted as it is stored: without the white space the command trims.
    const size_t chars = utf8_length(trim_unicode(*name));
    // Exactly 40 characters pass. 40 letters with a space on either side count as 40 and pass too;
    // 41 letters are refused with "invalid length 41, expected at most 40 characters", wrapped
    // like a decoding error so the page sees the same shape.
    if (chars > DISPLAY_NAME_MAX_CHARS)
      return fail(invalid_args_text(
          "name", "set_display_name", invalid_length_text(chars, fmt::format(kDisplayNameLimit, DISPLAY_NAME_MAX_CHARS))));
  }
  // The view points into `args`, which outlives this call. The text is handed on untrimmed.
  return null_or_error(set_display_name(name ? std::optional<std::string_view>(*name) : std::nullopt));
}

CommandOutcome run_set_window_appearance(const CommandArgs& args, ShellHandle& shell) {
  shell.set_appearance(args.string("theme"));
  return Json(nullptr);
}

// The switches answer with the status object, built while they still hold STATE_LOCK.
Result<Json, std::string> status_reply(const AppState& state) {
  // If the suffixes cannot be read, the whole reply is that error and no status is built without
  // them.
  auto keys = load_key_suffixes();
  if (!keys) return fail(std::move(keys).error());
  return status_to_json(build_status(state, std::move(*keys)));
}

// The reply builder goes in as a callback, so the switch can run it before it lets go of the lock.
// Building the status after the call returned would leave a gap in which another change could get
// in.
CommandOutcome run_deduzi_codex_on(const CommandArgs& args, ShellHandle&) {
  return deduzi_codex_on(args.string("baseUrl"), status_reply);
}
CommandOutcome run_deduzi_codex_off(const CommandArgs&, ShellHandle&) { return deduzi_codex_off(status_reply); }
CommandOutcome run_deduzi_claude_on(const CommandArgs& args, ShellHandle&) {
  return deduzi_claude_on(args.string("baseUrl"), status_reply);
}
CommandOutcome run_deduzi_claude_off(const CommandArgs&, ShellHandle&) { return deduzi_claude_off(status_reply); }
CommandOutcome run_dismiss_drift_notice(const CommandArgs&, ShellHandle&) { return dismiss_drift_notice(status_reply); }

// Sign-in, sign-out. Sign-out answers with both key suffixes absent, without reading the
// key files it has just deleted.
CommandOutcome run_sign_out(const CommandArgs&, ShellHandle&) {
  return sign_out([](const AppState& state) -> Result<Json, std::string> {
    return status_to_json(build_status(state, KeySuffixes{}));
  });
}
CommandOutcome run_login_cancel(const CommandArgs&, ShellHandle&) {
  login_cancel();
  return Json(nullptr);
}
CommandOutcome run_login_start(const CommandArgs& args, ShellHandle&) {
  auto view = login_start(args.string("locale"));
  if (!view) return fail(std::move(view).error());
  return login_start_view_to_json(*view);
}
CommandOutcome run_login_poll(const CommandArgs&, ShellHandle&) {
  auto view = login_poll();
  if (!view) return fail(std::move(view).error());
  return login_poll_view_to_json(*view);
}
// The installer's threads send events after the command has answered: they keep the
// calling shell alive, and send nothing when the call came without one.
CommandOutcome run_install_claude_code(const CommandArgs&, ShellHandle& shell) {
  // weak_from_this gives an empty pointer when no shared_ptr owns the shell, where
  // shared_from_this would throw. The lambda holds its own copy of `keep`, so the shell lives at
  // least as long as the callback does.
  std::shared_ptr<ShellHandle> keep = shell.weak_from_this().lock();
  // The install command is worked out again here and not taken from the page, which has no
  // argument for it.
  auto started = install_claude_code(claude_install_plan().command, [keep](std::string_view event, const Json& payload) {
    if (keep) keep->emit(event, payload);
  });
  if (!started) return fail(std::move(started).error());
  // null says that the installer was started, not that it has finished.
  return Json(nullptr);
}

CommandOutcome run_detect_stale_codex_auth(const CommandArgs&, ShellHandle&) {
  auto found = find_stale_codex_auth(CodexPaths::resolve);
  if (!found) return fail(found.error().display());
  // An empty optional means that no stale sign-in was found and is answered with null.
  return *found ? stale_codex_auth_to_json(**found) : Json(nullptr);
}

CommandOutcome run_fix_stale_codex_auth(const CommandArgs&, ShellHandle&) {
  // Taking the lock can fail, so held() is asked before anything is repaired; on failure the
  // command ends with the lock's error and changes nothing. The guard is a local of the whole
  // body, so it covers the repair and the building of the answer. Moving it into an inner block
  // would let go of the lock too early.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto fixed = repair_stale_codex_auth(CodexPaths::resolve);
  if (!fixed) return fail(fixed.error().display());
  return stale_auth_fix_result_to_json(*fixed);
}

CommandOutcome run_detect_env_conflicts(const CommandArgs& args, ShellHandle&) {
  // Starts as an array, so that finding no conflicts is answered with `[]` and not with null.
  Json list = Json::array();
  for (const EnvConflict& c : detect_env_conflicts(args.string("app"))) list.push_back(env_conflict_to_json(c));
  return list;
}

CommandOutcome run_fix_env_conflicts(const CommandArgs& args, ShellHandle&) {
  // The four texts are passed on by position, so their order below has to follow the order in
  // which EnvConflict takes them.
  std::vector<EnvConflict> list;
  for (const EnvConflictArg& c : args.env_conflicts("conflicts"))
    list.push_back({c.var_name, c.var_value, c.source_type, c.source_path});
  auto fixed = fix_env_conflicts(list);
  if (!fixed) return fail(std::move(fixed).error());
  return env_fix_result_to_json(*fixed);
}

CommandOutcome run_validate_and_save_api_key(const CommandArgs& args, ShellHandle&) {
  auto vendor = validate_and_save_api_key(args.string("baseUrl"), args.string("key"));
  if (!vendor) return fail(std::move(vendor).error());
  return save_key_result_to_json(*vendor);
}

// Gateway account services: the connection test, usage and the client configuration.
CommandOutcome run_test_connection(const CommandArgs& args, ShellHandle&) {
  auto r = test_connection(args.string("baseUrl"));
  if (!r) return fail(std::move(r).error());
  return test_connection_result_to_json(*r);
}
CommandOutcome run_get_usage(const CommandArgs& args, ShellHandle&) {
  auto r = get_usage(args.string("baseUrl"), args.boolean("forceRefresh"), classify_legacy_key);
  if (!r) return fail(std::move(r).error());
  return usage_result_to_json(*r);
}
CommandOutcome run_get_effective_config(const CommandArgs&, ShellHandle&) {
  auto r = get_effective_config();
  if (!r) return fail(std::move(r).error());
  return effective_config_to_json(*r);
}
CommandOutcome run_refresh_remote_config(const CommandArgs&, ShellHandle&) {
  auto r = refresh_remote_config();
  if (!r) return fail(std::move(r).error());
  return effective_config_to_json(*r);
}

// Never rejected: a list of issues, and one result per requested kind.
CommandOutcome run_health_check(const CommandArgs&, ShellHandle&) {
  Json list = Json::array();
  for (const HealthIssue& issue : health_check()) list.push_back(health_issue_to_json(issue));
  return list;
}
CommandOutcome run_health_repair(const CommandArgs& args, ShellHandle&) {
  Json list = Json::array();
  for (const RepairResult& result : health_repair(args.string_list("kinds"))) list.push_back(repair_result_to_json(result));
  return list;
}

// Shared by the entries that take `baseUrl`, so its key and kind are the same in each of them.
constexpr ArgSpec kBaseUrl{"baseUrl", ArgKind::String};

// Arguments are decoded in the order listed, which also decides which fault is reported first:
// get_usage with two bad values complains about `baseUrl`. The kind has to fit the accessor that
// the body calls, for example K::Bytes with args.bytes. Window and AppHandle arguments are listed
// as well, but decode_args passes over them.
std::vector<CommandEntry> make_table() {
  using K = ArgKind;
  // Signing in, the connection test, usage, saving a key, refreshing the remote configuration and
  // the diagnostic dump are marked T; the other entries are marked M.
  constexpr RunsOn M = RunsOn::Main, T = RunsOn::Task;
  // A body left empty is not built yet: the command answers like an unknown name.
  return {
      {"app_version", {}, M, answer_app_version},
      {"claude_install_plan", {}, M, answer_claude_install_plan},
      {"get_status", {}, M, run_get_status},
      {"diagnostic_dump", {}, T, run_diagnostic_dump},
      {"get_avatar", {}, M, run_get_avatar},
      {"set_avatar", {{"bytes", K::Bytes}}, M, run_set_avatar},
      {"clear_avatar", {}, M, run_clear_avatar},
      {"get_display_name", {}, M, run_get_display_name},
      {"set_display_name", {{"name", K::OptionalString}}, M, run_set_display_name},
      {"set_window_appearance", {{"window", K::Window}, {"theme", K::String}}, M, run_set_window_appearance},
      {"health_check", {}, M, run_health_check},
      {"health_repair", {{"kinds", K::StringList}}, M, run_health_repair},
      {"deduzi_codex_on", {kBaseUrl}, M, run_deduzi_codex_on},
      {"deduzi_codex_off", {}, M, run_deduzi_codex_off},
      {"deduzi_claude_on", {kBaseUrl}, M, run_deduzi_claude_on},
      {"deduzi_claude_off", {}, M, run_deduzi_claude_off},
      {"dismiss_drift_notice", {}, M, run_dismiss_drift_notice},
      {"detect_stale_codex_auth", {}, M, run_detect_stale_codex_auth},
      {"fix_stale_codex_auth", {}, M, run_fix_stale_codex_auth},
      {"detect_env_conflicts", {{"app", K::String}}, M, run_detect_env_conflicts},
      {"fix_env_conflicts", {{"conflicts", K::EnvConflicts}}, M, run_fix_env_conflicts},
      {"install_claude_code", {{"app", K::AppHandle}}, M, run_install_claude_code},
      {"sign_out", {}, M, run_sign_out},
      {"get_effective_config", {}, M, run_get_effective_config},
      {"login_cancel", {}, M, run_login_cancel},
      {"login_start", {{"locale", K::String}}, T, run_login_start},
      {"login_poll", {}, T, run_login_poll},
      {"test_connection", {kBaseUrl}, T, run_test_connection},
      {"get_usage", {kBaseUrl, {"forceRefresh", K::Boolean}}, T, run_get_usage},
      {"validate_and_save_api_key", {kBaseUrl, {"key", K::String}}, T, run_validate_and_save_api_key},
      {"refresh_remote_config", {}, T, run_refresh_remote_config},
  };
}

}  // namespace

// Appends without looking for an equal key. decode_args calls it at most once for each spec, so
// keys stay unique as long as an entry does not list the same key twice.
void CommandArgs::set(std::string_view key, Value value) { values_.emplace_back(std::string(key), std::move(value)); }

std::span<const CommandEntry> command_table() {
  // Built on the first call, which C++ makes safe across threads, and not changed afterwards.
  // Spans and entry pointers taken from it therefore stay valid while the program runs.
  static const std::vector<CommandEntry> table = make_table();
  return table;
}

// Compares exact names, case included, and returns null for an unknown one. The pointer leads into
// the caller's table, so that table has to outlive it.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  for (const CommandEntry& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Walks the entry's specs and not the page's object, so keys that no spec names are never looked
// at. The first argument that fails ends the walk with the complete error text, and the values
// decoded so far are dropped.
Result<CommandArgs, std::string> decode_args(const CommandEntry& entry, const Json& args) {
  CommandArgs decoded;
  for (const ArgSpec& arg : entry.args) {
    if (arg.kind == ArgKind::Window || arg.kind == ArgKind::AppHandle) continue;  // from the shell
    // Null here means that the key is absent, which differs from a key holding JSON null. For
    // `baseUrl`, `{}` gives "missing required key", while `{"baseUrl": null}` goes on to the
    // converter and gives "invalid type: null".
    const Json* value = nullptr;
    // Arguments that are not an object count as having no keys: a command without required
    // arguments still decodes, and the others report their first required key as missing.
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    if (!value) {
      if (arg.kind == ArgKind::OptionalString) {
        // The empty optional is stored and not left out, so the body finds an entry under this key
        // even when the page sent none.
        decoded.set(arg.key, std::optional<std::string>());
        continue;
      }
      return fail(invalid_args_text(arg.key, entry.name, missing_key_reason(entry.name, arg.key)));
    }
    // Generic because the converters return different types. It is the one place where a bare
    // reason gets its key and command name; a good value is stored in the form its converter
    // produced.
    auto store = [&](auto result) -> Status<std::string> {
      if (!result) return fail(invalid_args_text(arg.key, entry.name, result.error()));
      decoded.set(arg.key, std::move(*result));
      return {};
    };
    Status<std::string> stored;
    switch (arg.kind) {
      case ArgKind::String: stored = store(decode_string(*value)); break;
      case ArgKind::Boolean: stored = store(decode_bool(*value)); break;
      case ArgKind::OptionalString: stored = store(decode_optional_string(*value)); break;
      case ArgKind::Bytes: stored = store(decode_bytes(*value)); break;
      case ArgKind::StringList: stored = store(decode_string_list(*value)); break;
      case ArgKind::EnvConflicts: stored = store(decode_env_conflicts(*value)); break;
      // Both kinds were skipped at the top of the loop and do not get here; naming them lets the
      // switch do without a default.
      case ArgKind::Window:
      case ArgKind::AppHandle: break;
    }
    if (!stored) return fail(std::move(stored).error());
  }
  return decoded;
}

}  // namespace orvane
