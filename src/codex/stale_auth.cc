#include "codex/stale_auth.h"

#include <sys/stat.h>

#include "codex/codex_files.h"
#include "core/atomic_file.h"
#include "core/backup_file.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/state_file.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/time_stamp.h"
#include "platform/in_place_file.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kApiKeyMember = "OPENAI_API_KEY";
constexpr std::string_view kTokensMember = "tokens";
}  // namespace

Result<std::optional<StaleAuthContext>> stale_auth_context(const CodexHomeResolver& codex_home) {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  auto key = load_key(*dir, Vendor::Codex);
  if (!key) return std::move(key).error();
  if (!*key) return std::optional<StaleAuthContext>{};
  auto state = load_state(*dir / STATE_FILE);
  if (!state) return std::move(state).error();
  auto home = codex_home();
  if (!home) return std::move(home).error();
  StaleAuthContext context;
  context.key = std::move(**key);
  context.codex_active = state->codex.active;
  context.auth_path = *home / CODEX_AUTH_FILE;
  auto bytes = read_file_optional(context.auth_path);
  if (!bytes) return std::move(bytes).error();
  context.auth_bytes = std::move(*bytes);
  context.backup_folder = *dir / AUTH_BACKUPS_FOLDER;
  return std::optional<StaleAuthContext>{std::move(context)};
}

std::optional<StaleCodexAuth> check_stale_codex_auth(const StaleAuthContext& context) {
  if (context.codex_active || context.key.empty() || !context.auth_bytes) return std::nullopt;
  auto doc = parse_json_strict(*context.auth_bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(kApiKeyMember);
  if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>() != context.key) return std::nullopt;
  return StaleCodexAuth{utf8_lossy(context.auth_path.native()), key_suffix_of(context.key)};
}

Result<std::optional<StaleCodexAuth>> find_stale_codex_auth(const CodexHomeResolver& codex_home) {
  auto context = stale_auth_context(codex_home);
  if (!context) return std::move(context).error();
  if (!*context) return std::optional<StaleCodexAuth>{};
  return check_stale_codex_auth(**context);
}

Result<StaleAuthFixResult> repair_stale_codex_auth(const CodexHomeResolver& codex_home) {
  auto context = stale_auth_context(codex_home);
  if (!context) return std::move(context).error();
  if (!*context || !check_stale_codex_auth(**context)) return StaleAuthFixResult{};
  const StaleAuthContext& c = **context;

  ORVANE_TRY(prepare_backup_folder(c.backup_folder));
  auto backup = write_new_backup(c.backup_folder, AUTH_BACKUP_PREFIX, format_backup_time(utc_now()),
                                 AUTH_BACKUP_SUFFIX, [&](const fs::path&) { return *c.auth_bytes; });
  if (!backup) return std::move(backup).error();

  auto doc = parse_json_strict(*c.auth_bytes);
  if (!doc) return AppError::json(c.auth_path, doc.error());
  remove_json_member(*doc, kApiKeyMember);
  auto tokens = doc->find(kTokensMember);
  const bool has_tokens = tokens != doc->end() && !tokens->is_null();
  // A linked auth.json is the user's file kept elsewhere: the key leaves that file and the
  // link stays (deleting the link alone would leave the key where it was). A file with more
  // than one name is rewritten in place, even when nothing is left in it: deleting one name
  // would leave the key in the others.
  // A sign-in written since the file was read would be lost with the edit of the old bytes.
  if (auto now = read_file_optional(c.auth_path); !now || *now != c.auth_bytes)
    return now ? AppError::io(c.auth_path, "changed since it was read; nothing was written, try again")
               : std::move(now).error();
  const fs::path real = write_target(c.auth_path);
  const bool linked = real != c.auth_path;
  struct stat st {};
  const bool other_names = ::lstat(real.c_str(), &st) == 0 && has_other_names(st);
  if (has_tokens || other_names || (linked && !doc->empty())) {
    ORVANE_TRY(write_user_json_file(c.auth_path, *doc));
  } else {
    // Without tokens Codex shows a clean signed-out state.
    ORVANE_TRY(remove_file_if_exists(real));
  }
  return StaleAuthFixResult{utf8_lossy(backup->native())};
}

Json stale_codex_auth_to_json(const StaleCodexAuth& finding) {
  Json j = Json::object();
  j["authPath"] = finding.auth_path;
  j["keySuffix"] = finding.key_suffix;
  return j;
}

Json stale_auth_fix_result_to_json(const StaleAuthFixResult& result) {
  Json j = Json::object();
  j["backupPath"] = result.backup_path ? Json(*result.backup_path) : Json(nullptr);
  return j;
}

}  // namespace orvane
