#include "codex/codex_files.h"

#include <fmt/format.h>

#include "codex/config_toml.h"
#include "core/atomic_file.h"
#include "core/json_file.h"
#include "core/log_line.h"
#include "core/text.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApiKeyMember = "OPENAI_API_KEY";
constexpr std::string_view kTokensMember = "tokens";

std::string seeded_file() { return fmt::format("{{\"{}\":\"{}\"}}\n", kApiKeyMember, CODEX_STUB_KEY); }

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

constexpr std::string_view NOT_UTF8 = "not valid UTF-8 at byte offset {}; nothing was written";

// config.toml's bytes as text: a byte that is not UTF-8 is refused, never written back as U+FFFD.
Result<std::string> config_text(const fs::path& path, std::string_view bytes) {
  if (size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos)
    return AppError::toml(path, fmt::format(NOT_UTF8, bad));
  return std::string(bytes);
}

// The decoded file as a JSON object, or nullopt when it is not one.
std::optional<Json> parse_object(std::string_view bytes) {
  Json value = Json::parse(utf8_lossy(bytes), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Whether auth.json (absent, or these bytes) holds no credentials and gets the placeholder.
bool needs_seed(const std::optional<std::string>& bytes) {
  if (!bytes || is_blank(utf8_lossy(*bytes))) return true;
  auto object = parse_object(*bytes);
  if (!object) return false;
  auto key = object->find(kApiKeyMember);
  bool has_key = key != object->end() && key->is_string() && !is_blank(key->get<std::string>());
  auto tokens = object->find(kTokensMember);
  bool no_tokens = tokens == object->end() || tokens->is_null() || (tokens->is_object() && tokens->empty());
  return !has_key && no_tokens;
}

// The seeding on bytes already read; true when it wrote the placeholder file.
Result<bool> seed_from(const fs::path& path, const std::optional<std::string>& bytes) {
  if (!needs_seed(bytes)) return false;
  ORVANE_TRY(write_user_file(path, seeded_file()));
  return true;
}

constexpr std::string_view LOG_CONFIG_NOT_OURS =
    "codex switch-off: {} no longer holds this switch's values; left as the user has it";

constexpr std::string_view LOG_AUTH_CHANGED =
    "codex switch-off: auth.json was changed while the switch was on; left as it is: {}";

// Whether these bytes are still the seeded file and nothing else: a sign-in or a key of the
// user's own written while switched on must not be overwritten by the saved bytes.
bool is_seeded_file(std::string_view bytes) {
  auto object = parse_object(bytes);
  if (!object || object->size() != 1) return false;
  auto key = object->find(kApiKeyMember);
  return key != object->end() && key->is_string() && key->get<std::string>() == CODEX_STUB_KEY;
}

// Whether these bytes are a file the stripping deletes: the placeholder key, no tokens.
bool is_placeholder_file(std::string_view bytes) {
  auto object = parse_object(bytes);
  if (!object) return false;
  auto key = object->find(kApiKeyMember);
  if (key == object->end() || !key->is_string() || key->get<std::string>() != CODEX_STUB_KEY) return false;
  auto tokens = object->find(kTokensMember);
  return tokens == object->end() || tokens->is_null();
}

Status<> write_toml(const fs::path& path, const Result<std::string, TomlError>& text) {
  if (!text) return AppError::toml(path, text.error().message);
  return write_user_file(path, *text);
}

// A file that switch-off cannot read as a tool file (a FIFO, a folder, too large, no
// permission) is left as it is, with one line, and the rest of the switch-off goes on. A
// write that fails is the error: the file still holds the switch, so the switch stays on.
bool readable_or_said(const fs::path& path) {
  auto bytes = read_file_optional(path);
  if (bytes) return true;
  log_line(fmt::format(LOG_CODEX_FILE_LEFT, bytes.error().display()));
  return false;
}

}  // namespace

Result<bool> seed_codex_stub_key(const fs::path& auth_path) {
  auto bytes = read_file_optional(auth_path);
  if (!bytes) return std::move(bytes).error();
  return seed_from(auth_path, *bytes);
}

Result<bool> strip_codex_stub_key(const fs::path& auth_path) {
  auto bytes = read_file_optional(auth_path);
  if (!bytes) return std::move(bytes).error();
  if (!bytes->has_value() || !is_placeholder_file(**bytes)) return false;
  // Where auth.json is a link, the file it leads to was the one seeded.
  ORVANE_TRY(remove_target_if_exists(auth_path));
  return true;
}

Result<CodexDeduziPlan> plan_codex_deduzi(const fs::path& home, std::string_view url) {
  const fs::path config_path = home / CODEX_CONFIG_FILE;
  const fs::path auth_path = home / CODEX_AUTH_FILE;

  // A link into a folder that does not exist is refused before anything is written.
  ORVANE_TRY(check_write_target(config_path));
  auto config = read_file_optional(config_path);
  if (!config) return std::move(config).error();
  std::string text;
  if (config->has_value()) {
    auto checked = config_text(config_path, **config);
    if (!checked) return std::move(checked).error();
    text = std::move(*checked);
  }
  auto switched = apply_codex_config(text, url);
  if (!switched) return AppError::toml(config_path, switched.error().message);

  CodexDeduziPlan plan;
  plan.config_text = std::move(*switched);
  plan.snapshot.config_toml = *config;
  plan.snapshot.previous_model_provider = read_model_provider(text);

  // Whatever happens to auth.json, the switch goes ahead.
  auto auth = read_file_optional(auth_path);
  if (!auth) {
    log_line(fmt::format("deduzi_codex_on: reading auth.json failed, skipping stub seed: {}",
                         auth.error().display()));
    return plan;
  }
  plan.seed_auth = needs_seed(*auth);
  if (plan.seed_auth) ORVANE_TRY(check_write_target(auth_path));
  plan.auth_is_placeholder = auth->has_value() && is_placeholder_file(**auth);
  // Only a file that the seeding overwrites is saved; a missing one is simply deleted again.
  if (plan.seed_auth && auth->has_value()) plan.snapshot.auth_json = **auth;
  return plan;
}

Result<bool> write_codex_deduzi(const fs::path& home, const CodexDeduziPlan& plan) {
  // Written only over the bytes the plan was made from.
  ORVANE_TRY(write_user_file_as_read(home / CODEX_CONFIG_FILE, plan.config_text, plan.snapshot.config_toml));
  if (!plan.seed_auth) return false;
  // Looked at again: a sign-in written since the plan read the file is not overwritten.
  auto seeded = seed_codex_stub_key(home / CODEX_AUTH_FILE);
  if (!seeded) {
    log_line(fmt::format("deduzi_codex_on: auth.json stub seed failed (non-fatal): {}", seeded.error().display()));
    return false;
  }
  return *seeded;
}

Result<CodexOriginals> apply_codex_deduzi(const fs::path& home, std::string_view url) {
  auto plan = plan_codex_deduzi(home, url);
  if (!plan) return std::move(plan).error();
  auto seeded = write_codex_deduzi(home, *plan);
  if (!seeded) return std::move(seeded).error();
  if (plan->seed_auth && !*seeded) plan->snapshot.auth_json.reset();
  return std::move(plan->snapshot);
}

namespace {

Status<> restore_auth_file(const fs::path& auth_path, const std::optional<CodexOriginals>& snapshot) {
  if (snapshot && snapshot->auth_json) {
    auto bytes = read_file_optional(auth_path);
    if (!bytes) return std::move(bytes).error();
    if (bytes->has_value() && is_seeded_file(**bytes)) return write_user_file(auth_path, *snapshot->auth_json);
    // Already the saved bytes: a switch cut short before seeding, or after putting them back.
    if (*bytes == snapshot->auth_json) return {};
    log_line(fmt::format(LOG_AUTH_CHANGED, auth_path.string()));
    return {};
  }
  auto stripped = strip_codex_stub_key(auth_path);
  if (!stripped) return std::move(stripped).error();
  return {};
}

Status<> restore_config_file(const fs::path& config_path, const std::optional<CodexOriginals>& snapshot) {
  auto current = read_file_optional(config_path);
  if (!current) return std::move(current).error();

  std::string now;
  if (current->has_value()) {
    auto checked = config_text(config_path, **current);
    if (!checked) return std::move(checked).error();
    now = std::move(*checked);
  }
  if (!snapshot) {
    if (current->has_value()) ORVANE_TRY(write_toml(config_path, clean_codex_config(now)));
    return {};
  }

  const std::optional<std::string>& saved = snapshot->config_toml;
  // Nothing a switch writes is left: the file is the user's (put back already, by a switch-off
  // whose state was not saved, or edited since), and the saved bytes are not written over it.
  // (One that does not parse is the error below, as before: it may still hold the switch.)
  if (current->has_value() && validate_toml(utf8_lossy(**current)) && !holds_codex_switch(utf8_lossy(**current))) {
    log_line(fmt::format(LOG_CONFIG_NOT_OURS, config_path.string()));
    return {};
  }
  if (!current->has_value()) {
    if (saved) ORVANE_TRY(write_user_file(config_path, *saved));
    return {};
  }
  std::optional<std::string> original;
  if (saved) original = utf8_lossy(*saved);
  auto restored = restore_codex_config(now, original);
  if (!restored) return AppError::toml(config_path, restored.error().message);
  if (saved || !is_blank(*restored)) return write_user_file(config_path, *restored);
  // The file did not exist before the switch and held nothing but the managed parts;
  // through a user's link, the file it leads to is the one the switch created.
  return remove_target_if_exists(config_path);
}

}  // namespace

Status<> restore_codex_auth_at(const fs::path& auth_path, const std::optional<CodexOriginals>& snapshot) {
  remove_temporary_leftovers_beside({auth_path});
  if (!readable_or_said(auth_path)) return {};
  return restore_auth_file(auth_path, snapshot);
}

Status<> restore_codex_files(const fs::path& home, const std::optional<CodexOriginals>& snapshot) {
  return restore_codex_files_at(home / CODEX_CONFIG_FILE, home / CODEX_AUTH_FILE, snapshot);
}

Status<> restore_codex_files_at(const fs::path& config_path, const fs::path& auth_path,
                                const std::optional<CodexOriginals>& snapshot) {
  // Also where the files are left as the user has them now: a switch killed before its rename.
  remove_temporary_leftovers_beside({config_path, auth_path});
  if (readable_or_said(config_path)) ORVANE_TRY(restore_config_file(config_path, snapshot));
  if (!readable_or_said(auth_path)) return {};
  return restore_auth_file(auth_path, snapshot);
}

}  // namespace orvane
