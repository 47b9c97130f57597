#pragma once
// The gateway key left behind as Codex's OPENAI_API_KEY while the switch is off: Codex
// would send it to the wrong service. Found, and on request removed after a backup of
// auth.json in "auth-backups", keeping Codex's own sign-in tokens.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_file.h"
#include "core/result.h"

namespace orvane {

inline constexpr std::string_view AUTH_BACKUP_PREFIX = "auth-backup-";
inline constexpr std::string_view AUTH_BACKUP_SUFFIX = ".json";

// The finding: {authPath, keySuffix}.
struct StaleCodexAuth {
  std::string auth_path;
  std::string key_suffix;
  bool operator==(const StaleCodexAuth&) const = default;
};

// {backupPath}: the backup's full path, or null when there was nothing to fix.
struct StaleAuthFixResult {
  std::optional<std::string> backup_path;
};

// The inputs of the test.
struct StaleAuthContext {
  std::string key;  // the stored Codex key
  bool codex_active = false;
  std::filesystem::path auth_path;
  std::optional<std::string> auth_bytes;  // nullopt: no auth.json
  std::filesystem::path backup_folder;
};

// Where the Codex home is (the tools' home rules live above this module).
using CodexHomeResolver = std::function<Result<std::filesystem::path>()>;

// The data folder, the Codex key (none: nothing else is read), state.json, the Codex home
// and its auth.json. Every failure is the error.
[[nodiscard]] Result<std::optional<StaleAuthContext>> stale_auth_context(const CodexHomeResolver& codex_home);

// Stale exactly when the switch is off, the key is not empty, auth.json is a JSON object
// and its OPENAI_API_KEY is a string equal to the key byte for byte.
std::optional<StaleCodexAuth> check_stale_codex_auth(const StaleAuthContext& context);

[[nodiscard]] Result<std::optional<StaleCodexAuth>> find_stale_codex_auth(const CodexHomeResolver& codex_home);

// Backs auth.json up (a new file, never one overwritten), then removes the key; a file
// without sign-in tokens is deleted. A symbolic link stays: the key is removed from the file
// it points to, which is deleted only when nothing else is left in it; a file with more than
// one name (a hard link) is rewritten in place and never deleted, so the key leaves every name. Nothing stale: {null} and nothing written. The
// caller holds STATE_LOCK.
[[nodiscard]] Result<StaleAuthFixResult> repair_stale_codex_auth(const CodexHomeResolver& codex_home);

Json stale_codex_auth_to_json(const StaleCodexAuth& finding);
Json stale_auth_fix_result_to_json(const StaleAuthFixResult& result);

}  // namespace orvane
