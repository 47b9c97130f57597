#pragma once
// Claude Code's settings.json: the switch writes the gateway into its `env` object
// and hands the user's own values back at switch-off.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_file.h"
#include "core/result.h"
#include "core/state_file.h"

namespace orvane {

inline constexpr std::string_view CLAUDE_SETTINGS_FILE = "settings.json";
inline constexpr std::string_view ENV_BASE_URL = "ANTHROPIC_BASE_URL";
inline constexpr std::string_view ENV_AUTH_TOKEN = "ANTHROPIC_AUTH_TOKEN";
// The model overrides, in the order they are captured, removed and put back.
inline constexpr std::string_view CLAUDE_MODEL_OVERRIDES[] = {
    "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL"};
inline constexpr std::string_view TOP_LEVEL_MODEL = "model";

inline constexpr std::string_view ROOT_NOT_OBJECT = "settings.json root is not an object";
inline constexpr std::string_view ENV_NOT_OBJECT = "settings.json `env` is not an object";

// True while `env` holds both gateway members as non-empty strings. Never fails.
bool claude_is_switched_on(const std::filesystem::path& path);

// Reads what a switch-on is about to replace. Reads only.
[[nodiscard]] Result<ClaudeOriginals> capture_claude_originals(const std::filesystem::path& path);

// Points `env` at the gateway and drops the model overrides; one write at the end, which
// leaves the file readable by its owner only (it now holds the key). A link into a folder
// that does not exist is refused.
[[nodiscard]] Status<> apply_claude_settings(const std::filesystem::path& path, std::string_view base_url,
                                             std::string_view key);
// What apply_claude_settings writes, worked out without writing it.
[[nodiscard]] Result<Json> claude_settings_applied(const std::filesystem::path& path, std::string_view base_url,
                                                   std::string_view key);
// write_settings for a document that holds the key: the group and other permission bits
// are dropped, and stay dropped.
[[nodiscard]] Status<> write_settings_owner_only(const std::filesystem::path& path, const Json& value);
// The same, only over the bytes `value` was worked out from (write_user_file_as_read).
[[nodiscard]] Status<> write_settings_owner_only(const std::filesystem::path& path, const Json& value,
                                                 const std::optional<std::string>& as_read);

// What a switch wrote into settings.json: the gateway URL and the key the application holds
// (none when it holds none). A token beside that URL, and a URL beside that key, count as the
// switch's own as well.
struct ClaudeWritten {
  std::string base_url;
  std::optional<std::string> key;
};

// Whether `env` holds the switch's own values: the gateway URL with a token. Never fails.
bool claude_holds_switch(const std::filesystem::path& path, const ClaudeWritten& written);

// The line of a put-back that found none of the switch's values left; {} is the file.
inline constexpr std::string_view LOG_CLAUDE_NOT_OURS =
    "claude switch-off: {} no longer holds this switch's values; left as the user has it";
// The line of a gateway member the user changed since the switch; {} the member, then the file.
inline constexpr std::string_view LOG_CLAUDE_MEMBER_KEPT =
    "claude switch-off: {} in {} was changed since the switch; left as the user has it";

// Puts the captured values back (or deletes a file the switch created, where it lives: a
// link stays). An `env` the switch created loses only the two gateway members, and goes
// only when nothing else is left in it. With `written`, a gateway member is put back only
// while it holds what the switch wrote there, and a file that holds neither is left as it
// is (with LOG_CLAUDE_NOT_OURS).
[[nodiscard]] Status<> restore_claude_settings(const std::filesystem::path& path,
                                               const ClaudeOriginals& originals,
                                               const std::optional<ClaudeWritten>& written = std::nullopt);

// The line of a settings.json that switch-off could not read; {} is the error.
inline constexpr std::string_view LOG_CLAUDE_FILE_LEFT =
    "claude switch-off: settings.json could not be read; left as it is: {}";

// restore_claude_settings on the home's settings.json; without originals only the two
// gateway members are removed. A file that cannot be read is logged (LOG_CLAUDE_FILE_LEFT)
// and counts as done; a write that fails, or a file that does not parse, is the error.
[[nodiscard]] Status<> restore_claude_files(const std::filesystem::path& home,
                                            const std::optional<ClaudeOriginals>& originals,
                                            const std::optional<ClaudeWritten>& written = std::nullopt);
// The same on the settings file at `path` (the one a switch wrote, where a link now leads
// elsewhere).
[[nodiscard]] Status<> restore_claude_file_at(const std::filesystem::path& path,
                                              const std::optional<ClaudeOriginals>& originals,
                                              const std::optional<ClaudeWritten>& written = std::nullopt);

// The parsed file (any JSON value); a missing file is an empty object.
[[nodiscard]] Result<Json> read_settings(const std::filesystem::path& path);
// 2-space pretty form plus "\n", through atomic_write.
[[nodiscard]] Status<> write_settings(const std::filesystem::path& path, const Json& value);
// Refuses a root or `env` that is not an object; adds an empty `env` last when missing.
[[nodiscard]] Status<> ensure_env_object(Json& value, const std::filesystem::path& path);
// Sets `name` to the text in place (or appends it), or removes it without one.
void set_or_remove_env(Json& env, std::string_view name, const std::optional<std::string>& value);

}  // namespace orvane
