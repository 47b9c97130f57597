#pragma once
// One gateway key per vendor in the data folder, protected for the current user.
// Keys are read again at every use and never cached.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

enum class Vendor { Claude, Codex };

inline constexpr size_t KEY_SUFFIX_CHARS = 4;

// "claude" / "codex".
std::string_view vendor_name(Vendor v);

// data_dir / "secret-{vendor}".
std::filesystem::path secret_path(const std::filesystem::path& data_dir, Vendor v);
// The key of a file (protected or plain text), trimmed; nullopt when missing or blank.
[[nodiscard]] Result<std::optional<std::string>> read_key_file(const std::filesystem::path& path);
// The vendor's key, falling back to the legacy file "secret".
[[nodiscard]] Result<std::optional<std::string>> load_key(const std::filesystem::path& data_dir, Vendor v);
// The Codex key, else the Claude key.
[[nodiscard]] Result<std::optional<std::string>> load_any_key();
[[nodiscard]] Status<> save_key(Vendor v, std::string_view key);
// Deletes secret-claude, secret-codex and secret, stopping at the first failure.
[[nodiscard]] Status<> delete_keys();
// Moves the legacy key to the vendor's file (unless that already holds one) and deletes it.
[[nodiscard]] Status<> migrate_legacy_secret(const std::filesystem::path& data_dir, Vendor v);
// The last four characters (Unicode scalar values) of a key.
std::string key_suffix_of(std::string_view key);

}  // namespace orvane
