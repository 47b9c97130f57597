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

// A Codex switch-on worked out before anything is written, so that the caller can record
// what the writes will replace before they happen.
struct CodexDeduziPlan {
  CodexOriginals snapshot;   // what the writes replace
  std::string config_text;   // config.toml as switched on
  bool seed_auth = false;    // auth.json gets the placeholder file
  bool auth_is_placeholder = false;  // auth.json already holds only the placeholder
};

// Reads both files and works out the switch-on; writes nothing. Fails when config.toml
// cannot be read or parsed, or when a file it would write is a link into a folder that does
// not exist; an unreadable auth.json is logged and left alone.
[[nodiscard]] Result<CodexDeduziPlan> plan_codex_deduzi(const std::filesystem::path& home, std::string_view url);

// Writes the plan: config.toml (its failure is the error, the file then unchanged), then
// the placeholder key (a failure is only logged). True when auth.json was seeded.
[[nodiscard]] Result<bool> write_codex_deduzi(const std::filesystem::path& home, const CodexDeduziPlan& plan);

// Both of the above. Returns what it replaced.
[[nodiscard]] Result<CodexOriginals> apply_codex_deduzi(const std::filesystem::path& home,
                                                        std::string_view url);

// The line of a tool file that switch-off could not read; {} is the error.
inline constexpr std::string_view LOG_CODEX_FILE_LEFT = "codex switch-off: could not read, left as it is: {}";

// Puts both files back from a snapshot, or without one strips the managed parts only; a
// file deleted because switch-on created it is deleted where it lives (a link stays). A
// file that cannot be read is left as it is with one line (LOG_CODEX_FILE_LEFT) and the
// other file is still done; a write that fails, or a config.toml that does not parse, is
// the error, before auth.json is touched.
[[nodiscard]] Status<> restore_codex_files(const std::filesystem::path& home,
                                           const std::optional<CodexOriginals>& snapshot);
// The same on the two files by their own paths (where a switch wrote them).
[[nodiscard]] Status<> restore_codex_files_at(const std::filesystem::path& config_path,
                                              const std::filesystem::path& auth_path,
                                              const std::optional<CodexOriginals>& snapshot);

// Writes the placeholder file when auth.json is missing, blank, or an object without a
// key and without sign-in tokens. True when it wrote.
[[nodiscard]] Result<bool> seed_codex_stub_key(const std::filesystem::path& auth_path);

// Deletes auth.json when it holds the placeholder key and no tokens. True when deleted.
[[nodiscard]] Result<bool> strip_codex_stub_key(const std::filesystem::path& auth_path);

// auth.json put back: with saved bytes, they are written back only while the live file is
// still exactly the placeholder file (a sign-in or a key written meanwhile is left as it is,
// with a line on stderr); without, the placeholder is stripped. An auth.json that cannot be
// read (switch-on may have skipped it for that) is left as it is, with one line; a write
// that fails is the error. Also for a switch taken off
// while its config.toml is no longer managed, where the rest is the user's.
[[nodiscard]] Status<> restore_codex_auth_at(const std::filesystem::path& auth_path,
                                             const std::optional<CodexOriginals>& snapshot);

}  // namespace orvane
