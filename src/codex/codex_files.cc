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

// The decoded file as a JSON object, or nullopt when it is not one.
std::optional<Json> parse_object(std::string_view bytes) {
  Json value = Json::parse(utf8_lossy(bytes), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The seeding on bytes already read; true when it wrote the placeholder file.
Result<bool> seed_from(const fs::path& path, const std::optional<std::string>& bytes) {
  bool seed = false;
  if (!bytes || is_blank(utf8_lossy(*bytes))) {
    seed = true;
  } else if (auto object = parse_object(*bytes)) {
    auto key = object->find(kApiKeyMember);
    bool has_key = key != object->end() && key->is_string() && !is_blank(key->get<std::string>());
    auto tokens = object->find(kTokensMember);
    bool no_tokens = tokens == object->end() || tokens->is_null() || (tokens->is_object() && tokens->empty());
    seed = !has_key && no_tokens;
  }
  if (!seed) return false;
  ORVANE_TRY(atomic_write(path, seeded_file()));
  return true;
}

Status<> write_toml(const fs::path& path, const Result<std::string, TomlError>& text) {
  if (!text) return AppError::toml(path, text.error().message);
  return atomic_write(path, *text);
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
  if (!bytes->has_value()) return false;
  auto object = parse_object(**bytes);
  if (!object) return false;
  auto key = object->find(kApiKeyMember);
  if (key == object->end() || !key->is_string() || key->get<std::string>() != CODEX_STUB_KEY) return false;
  auto tokens = object->find(kTokensMember);
  if (tokens != object->end() && !tokens->is_null()) return false;
  ORVANE_TRY(remove_file_if_exists(auth_path));
  return true;
}

Result<CodexOriginals> apply_codex_deduzi(const fs::path& home, std::string_view url) {
  const fs::path config_path = home / CODEX_CONFIG_FILE;
  const fs::path auth_path = home / CODEX_AUTH_FILE;

  auto config = read_file_optional(config_path);
  if (!config) return std::move(config).error();
  std::string text = config->has_value() ? utf8_lossy(**config) : std::string();

  CodexOriginals snapshot;
  snapshot.config_toml = *config;
  snapshot.previous_model_provider = read_model_provider(text);
  ORVANE_TRY(write_toml(config_path, apply_codex_config(text, url)));

  // From here on the switch goes ahead whatever happens to auth.json.
  auto auth = read_file_optional(auth_path);
  if (!auth) {
    log_line(fmt::format("deduzi_codex_on: reading auth.json failed, skipping stub seed: {}",
                         auth.error().display()));
    return snapshot;
  }
  auto seeded = seed_from(auth_path, *auth);
  if (!seeded) {
    log_line(fmt::format("deduzi_codex_on: auth.json stub seed failed (non-fatal): {}",
                         seeded.error().display()));
  } else if (*seeded && auth->has_value()) {
    snapshot.auth_json = **auth;
  }
  return snapshot;
}

Status<> restore_codex_files(const fs::path& home, const std::optional<CodexOriginals>& snapshot) {
  const fs::path config_path = home / CODEX_CONFIG_FILE;
  const fs::path auth_path = home / CODEX_AUTH_FILE;

  auto current = read_file_optional(config_path);
  if (!current) return std::move(current).error();

  if (!snapshot) {
    if (current->has_value()) ORVANE_TRY(write_toml(config_path, clean_codex_config(utf8_lossy(**current))));
    auto stripped = strip_codex_stub_key(auth_path);
    if (!stripped) return std::move(stripped).error();
    return {};
  }

  const std::optional<std::string>& saved = snapshot->config_toml;
  if (!current->has_value()) {
    if (saved) ORVANE_TRY(atomic_write(config_path, *saved));
  } else {
    std::optional<std::string> original;
    if (saved) original = utf8_lossy(*saved);
    auto restored = restore_codex_config(utf8_lossy(**current), original);
    if (!restored) return AppError::toml(config_path, restored.error().message);
    if (saved || !is_blank(*restored)) {
      ORVANE_TRY(atomic_write(config_path, *restored));
    } else {
      // The file did not exist before the switch and held nothing but the managed parts.
      ORVANE_TRY(remove_file_if_exists(config_path));
    }
  }

  if (snapshot->auth_json) return atomic_write(auth_path, *snapshot->auth_json);
  auto stripped = strip_codex_stub_key(auth_path);
  if (!stripped) return std::move(stripped).error();
  return {};
}

}  // namespace orvane
