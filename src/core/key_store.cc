#include "core/key_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/test_hold.h"
#include "core/text.h"
#include "platform/bounded_file.h"
#include "platform/data_protection.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretPrefix = "secret-";
constexpr unsigned kKeyFileMode = 0600;

// The start of a Windows data-protection blob: version 1 (32-bit little-endian) and the
// provider identifier df9d8cd0-1501-11d1-8c7a-00c04fc297eb in its binary form.
constexpr std::string_view kWindowsBlobHeader{
    "\x01\x00\x00\x00\xD0\x8C\x9D\xDF\x01\x15\xD1\x11\x8C\x7A\x00\xC0\x4F\xC2\x97\xEB", 20};
constexpr std::string_view kWindowsBlobError =
    "the key is protected by Windows data protection and cannot be read on this system (invalid data)";
constexpr std::string_view kLegacyWindowsBlobLine =
    "key store: {} is protected by Windows data protection and cannot be read here; treated as no key";

std::mutex& key_store_mutex() {
  static std::mutex m;
  return m;
}

enum class KeyRead { Key, WindowsBlob };

// read_key_file, telling a Windows blob apart (its key is then empty).
Result<std::pair<KeyRead, std::optional<std::string>>> read_key_bytes(const fs::path& path) {
  using Out = std::pair<KeyRead, std::optional<std::string>>;
  auto content = read_file_optional(path);
  if (!content) return std::move(content).error();
  if (!content->has_value()) return Out{KeyRead::Key, std::nullopt};
  std::string bytes = std::move(**content);
  if (bytes.starts_with(kWindowsBlobHeader)) return Out{KeyRead::WindowsBlob, std::nullopt};
  if (platform::is_protected_blob(bytes)) {
    auto plain = platform::unprotect_data(bytes, path.parent_path());
    if (!plain) return AppError::io(path, plain.error());
    bytes = std::move(*plain);
  }
  std::string text = utf8_lossy(bytes);
  std::string_view key = trim_unicode(text);
  if (key.empty()) return Out{KeyRead::Key, std::nullopt};
  return Out{KeyRead::Key, std::string(key)};
}

// One line per legacy file and process: the fallback reads it on every key lookup.
void report_windows_legacy_file(const fs::path& path) {
  static std::mutex m;
  static std::set<fs::path> reported;
  std::lock_guard lock(m);
  if (reported.insert(path).second) log_line(fmt::format(kLegacyWindowsBlobLine, path.string()));
}

// Whether any of the three key files is there (whatever it holds).
bool any_key_file(const fs::path& dir) {
  for (const fs::path& p : {secret_path(dir, Vendor::Claude), secret_path(dir, Vendor::Codex), dir / LEGACY_SECRET_FILE}) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

// Protects the key and replaces the file whole. `no_key_files`: nothing protected under the
// master key is kept, so a damaged master-key file may be replaced by a new one.
Status<> write_key_file(const fs::path& path, std::string_view key, bool no_key_files = false) {
  auto blob = platform::protect_data(key, path.parent_path(), no_key_files);
  if (!blob) return AppError::io(path, blob.error());
  // load_key would refuse the file: better no new key than one that cannot be read.
  if (auto reason = too_large_to_read_back(blob->size())) return AppError::io(path, *reason);
  return write_own_file(path, *blob, kKeyFileMode);
}

}  // namespace

std::string_view vendor_name(Vendor v) { return v == Vendor::Claude ? "claude" : "codex"; }

fs::path secret_path(const fs::path& dir, Vendor v) {
  return dir / (std::string(kSecretPrefix) + std::string(vendor_name(v)));
}

Result<std::optional<std::string>> read_key_file(const fs::path& path) {
  auto read = read_key_bytes(path);
  if (!read) return std::move(read).error();
  if (read->first == KeyRead::WindowsBlob) return AppError::io(path, kWindowsBlobError);
  return std::move(read->second);
}

Result<std::optional<std::string>> read_legacy_key_file(const fs::path& dir) {
  fs::path legacy = dir / LEGACY_SECRET_FILE;
  auto read = read_key_bytes(legacy);
  if (!read) return std::move(read).error();
  if (read->first == KeyRead::WindowsBlob) report_windows_legacy_file(legacy);
  return std::move(read->second);
}

Result<std::optional<std::string>> load_key(const fs::path& dir, Vendor v) {
  auto own = read_key_file(secret_path(dir, v));
  if (!own || own->has_value()) return own;
  return read_legacy_key_file(dir);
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
  std::lock_guard lock(key_store_mutex());
  // Without any key file (a first sign-in, or after sign-out) a damaged master-key file guards
  // nothing; left in place it would fail every save for good.
  return write_key_file(secret_path(*dir, v), key, !any_key_file(*dir));
}

Status<> delete_keys() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  std::lock_guard lock(key_store_mutex());
  ORVANE_TRY(remove_file_if_exists(secret_path(*dir, Vendor::Claude)));
  ORVANE_TRY(remove_file_if_exists(secret_path(*dir, Vendor::Codex)));
  ORVANE_TRY(remove_file_if_exists(*dir / LEGACY_SECRET_FILE));
  return {};
}

Status<> migrate_legacy_secret(const fs::path& dir, Vendor v) {
  // The check that the vendor file holds no key and the write are apart by a Secret Service
  // call: a save_key in between must not be overwritten.
  std::lock_guard lock(key_store_mutex());
  fs::path legacy = dir / LEGACY_SECRET_FILE;
  auto legacy_key = read_legacy_key_file(dir);
  if (!legacy_key) return std::move(legacy_key).error();
  if (!legacy_key->has_value()) return {};  // a blank legacy file stays where it is
  fs::path own = secret_path(dir, v);
  auto own_key = read_key_file(own);
  if (!own_key) return std::move(own_key).error();
  test_hold("legacy_move");
  if (!own_key->has_value()) ORVANE_TRY(write_key_file(own, **legacy_key));
  return remove_file_if_exists(legacy);
}

std::string key_suffix_of(std::string_view key) { return std::string(utf8_last_chars(key, KEY_SUFFIX_CHARS)); }

}  // namespace orvane
