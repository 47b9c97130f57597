#pragma once
// One gateway key per vendor in the data folder, protected for the current user.
// Keys are read again at every use and never cached. The writers (save_key, the legacy
// migration's check-and-write, delete_keys) share one process-wide lock, so a key saved by a
// paste or a sign-in is never overwritten by a legacy key whose check came first.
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
// The key of a file (protected or plain text), trimmed; nullopt when missing or blank. A file
// protected by Windows' data protection (copied from a Windows machine) cannot be opened here:
// Io, of the invalid-data kind.
[[nodiscard]] Result<std::optional<std::string>> read_key_file(const std::filesystem::path& path);
// read_key_file of the legacy file "secret" in the data folder, except that a file protected by
// Windows' data protection reads as no key, with one line on standard error (once per file and
// process), rather than failing every read that falls back to it.
[[nodiscard]] Result<std::optional<std::string>> read_legacy_key_file(const std::filesystem::path& data_dir);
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
