#pragma once
// Codex's config.toml: the text edits of a switch and the probes that tell from the file
// whether Codex is switched on. The edits take and return whole texts; only the probes
// read the file. Every edit keeps the rest of the text byte for byte.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "toml/toml_document.h"

namespace orvane {

// The local proxy's URL for Codex: its port is PROXY_PORT of the proxy (18737).
inline constexpr std::string_view LOCAL_PROXY_URL = "http://127.0.0.1:18737/v1";

// Stands after the managed value on its line (U+2014 dash).
inline constexpr std::string_view MANAGED_COMMENT =
    " # managed by Orvane \xE2\x80\x94 removed when the switch is turned off";
// The block older versions wrote into the file (U+2500 box lines).
inline constexpr std::string_view LEGACY_BLOCK_BEGIN =
    "# \xE2\x94\x80\xE2\x94\x80 BEGIN GATEWAY DEDUZI (managed, do not edit) \xE2\x94\x80\xE2\x94\x80";
inline constexpr std::string_view LEGACY_BLOCK_END =
    "# \xE2\x94\x80\xE2\x94\x80 END GATEWAY DEDUZI \xE2\x94\x80\xE2\x94\x80";

inline constexpr std::string_view KEY_OPENAI_BASE_URL = "openai_base_url";
inline constexpr std::string_view KEY_MODEL_PROVIDER = "model_provider";
inline constexpr std::string_view KEY_MODEL_PROVIDERS = "model_providers";
inline constexpr std::string_view KEY_MODEL = "model";
inline constexpr std::string_view GATEWAY_PROVIDER = "gateway";
// The keys a switch-off puts back from the saved original, in this order.
inline constexpr std::string_view RESTORED_KEYS[] = {KEY_MODEL_PROVIDER, KEY_OPENAI_BASE_URL, KEY_MODEL};

// "http://127.0.0.1:" + one or more ASCII digits + "/v1", nothing else.
bool is_local_proxy_url(std::string_view url);

// The switched-on text: the older provider shape and `model_provider` gone, `openai_base_url`
// set to `url` with the managed comment, the older block cut. Applying twice equals once.
[[nodiscard]] Result<std::string, TomlError> apply_codex_config(std::string_view text, std::string_view url);

// The text without a managed `openai_base_url`, the older provider shape and the older block.
// A loopback URL counts as managed only when it is LOCAL_PROXY_URL or carries MANAGED_COMMENT.
[[nodiscard]] Result<std::string, TomlError> clean_codex_config(std::string_view text);

// The cleaned text with `model_provider`, `openai_base_url` and `model` as in the original,
// except an original `model_provider = "gateway"` whose table the cleaning removed, and a
// `model_provider` or `openai_base_url` that the cleaned text holds (the user's own).
// An original that does not parse gives the cleaned text; only `current` can fail.
[[nodiscard]] Result<std::string, TomlError> restore_codex_config(std::string_view current,
                                                                  std::optional<std::string_view> original);

// The top-level `model_provider` string; an unparsable text gives none.
std::optional<std::string> read_model_provider(std::string_view text);
// The top-level `model` string.
[[nodiscard]] Result<std::optional<std::string>, TomlError> read_codex_model(std::string_view text);
// Sets (keeping the spacing and comment around an existing value) or removes `model`.
[[nodiscard]] Result<std::string, TomlError> set_codex_model(std::string_view text,
                                                             std::optional<std::string_view> model);

// Drops the older managed shape: the `gateway` entry of a `model_providers` table when its
// `base_url` has the local proxy URL shape, `model_provider` = "gateway" unless a `gateway`
// entry of the user's own (any other `base_url`) stays, and the table itself once it is
// empty. An inline `model_providers` is left alone.
void remove_gateway_provider(TomlDocument& doc);

// Cuts the first older block, from the start of its begin line to the end of its end line.
std::string strip_legacy_managed_block(std::string_view text);

// Probes of the file on disk. None of them fails: a missing, unreadable or unparsable
// file counts as not managed (the older begin line is found by a plain text search).
// The top-level URL is managed by the rule of clean_codex_config; a user's own local
// server URL ("http://127.0.0.1:1234/v1" without our comment) is not.
bool has_legacy_managed_block(const std::filesystem::path& config_path);
std::optional<std::string> managed_codex_url(const std::filesystem::path& config_path);
// `model_provider = "gateway"` together with a `gateway` entry in `model_providers` whose
// `base_url` has the local proxy URL shape.
bool has_older_gateway_shape(const std::filesystem::path& config_path);
// The older block, the older gateway shape, or a managed URL of the local proxy's shape.
bool codex_is_switched_on(const std::filesystem::path& config_path);
// The same on a text.
bool holds_codex_switch(std::string_view text);

}  // namespace orvane
