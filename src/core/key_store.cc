#include "core/key_store.h"

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/text.h"
#include "platform/data_protection.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretPrefix = "secret-";
constexpr unsigned kKeyFileMode = 0600;

// Protects the key and replaces the file whole.
Status<> write_key_file(const fs::path& path, std::string_view key) {
  auto blob = platform::protect_data(key, path.parent_path());
  if (!blob) return AppError::io(path, blob.error());
  return atomic_write(path, *blob, kKeyFileMode);
}

}  // namespace

std::string_view vendor_name(Vendor v) { return v == Vendor::Claude ? "claude" : "codex"; }

fs::path secret_path(const fs::path& dir, Vendor v) {
  return dir / (std::string(kSecretPrefix) + std::string(vendor_name(v)));
}

Result<std::optional<std::string>> read_key_file(const fs::path& path) {
  auto content = read_file_optional(path);
  if (!content) return std::move(content).error();
  if (!content->has_value()) return std::optional<std::string>{};
  std::string bytes = std::move(**content);
  if (platform::is_protected_blob(bytes)) {
    auto plain = platform::unprotect_data(bytes, path.parent_path());
    if (!plain) return AppError::io(path, plain.error());
    bytes = std::move(*plain);
  }
  std::string text = utf8_lossy(bytes);
  std::string_view key = trim_unicode(text);
  if (key.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(key)};
}

Result<std::optional<std::string>> load_key(const fs::path& dir, Vendor v) {
  auto own = read_key_file(secret_path(dir, v));
  if (!own || own->has_value()) return own;
  return read_key_file(dir / LEGACY_SECRET_FILE);
}

Result<std::optional<std::string>> load_any_key() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  auto codex = load_key(*dir, Vendor::Codex);
  if (!codex || codex->has_value()) return codex;
  return load_key(*dir, Vendor::Claude);
}

Status<> save_key(Vendor v, std::string_view key) {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  return write_key_file(secret_path(*dir, v), key);
}

Status<> delete_keys() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  ORVANE_TRY(remove_file_if_exists(secret_path(*dir, Vendor::Claude)));
  ORVANE_TRY(remove_file_if_exists(secret_path(*dir, Vendor::Codex)));
  ORVANE_TRY(remove_file_if_exists(*dir / LEGACY_SECRET_FILE));
  return {};
}

Status<> migrate_legacy_secret(const fs::path& dir, Vendor v) {
  fs::path legacy = dir / LEGACY_SECRET_FILE;
  auto legacy_key = read_key_file(legacy);
  if (!legacy_key) return std::move(legacy_key).error();
  if (!legacy_key->has_value()) return {};  // a blank legacy file stays where it is
  fs::path own = secret_path(dir, v);
  auto own_key = read_key_file(own);
  if (!own_key) return std::move(own_key).error();
  if (!own_key->has_value()) ORVANE_TRY(write_key_file(own, **legacy_key));
  return remove_file_if_exists(legacy);
}

std::string key_suffix_of(std::string_view key) { return std::string(utf8_last_chars(key, KEY_SUFFIX_CHARS)); }

}  // namespace orvane
