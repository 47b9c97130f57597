#pragma once
// The two files a Codex switch changes in the Codex home: config.toml, pointed at the
// local proxy, and auth.json, which gets a placeholder key when it holds no credentials.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/state_file.h"

namespace orvane {

inline constexpr std::string_view CODEX_CONFIG_FILE = "config.toml";
inline constexpr std::string_view CODEX_AUTH_FILE = "auth.json";
// Placeholder in the form of a secret API key; it belongs to no account. The proxy puts
// the user's own key on every request, so this only keeps Codex from asking to sign in.
inline constexpr std::string_view CODEX_STUB_KEY = "sk-orvane-placeholder-0000000";

// Rewrites config.toml (failing before any write when it cannot be read or parsed) and
// seeds the placeholder key (its failures are only logged). Returns what it replaced.
[[nodiscard]] Result<CodexOriginals> apply_codex_deduzi(const std::filesystem::path& home,
                                                        std::string_view url);

// Puts both files back from a snapshot, or without one strips the managed parts only.
// Stops at the first failure; a config.toml that does not parse stops it before auth.json.
[[nodiscard]] Status<> restore_codex_files(const std::filesystem::path& home,
                                           const std::optional<CodexOriginals>& snapshot);

// Writes the placeholder file when auth.json is missing, blank, or an object without a
// key and without sign-in tokens. True when it wrote.
[[nodiscard]] Result<bool> seed_codex_stub_key(const std::filesystem::path& auth_path);

// Deletes auth.json when it holds the placeholder key and no tokens. True when deleted.
[[nodiscard]] Result<bool> strip_codex_stub_key(const std::filesystem::path& auth_path);

}  // namespace orvane
