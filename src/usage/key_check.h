#pragma once
// Which tool a gateway key belongs to, by the models the gateway lets it use: a pasted key is
// filed under its vendor, and the single key of the older one-key layout is moved to its
// vendor's file at start.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "core/key_store.h"
#include "core/result.h"
#include "usage/gateway_client.h"
#include "core/sign_out_mark.h"

namespace orvane {

inline constexpr std::string_view MODELS_PATH = "/v1/models";
inline constexpr std::string_view UNRECOGNIZED_KEY = "unrecognized_key";
inline constexpr std::string_view INVALID_API_KEY = "invalid_api_key";

enum class KeyVendor { Claude, Codex, Unrecognized };

// Anthropic's ids start with "claude", OpenAI's with "gpt" (ASCII case ignored): one vendor
// seen alone decides; both or neither are unrecognized.
KeyVendor classify_model_ids(const std::vector<std::string>& ids);

// GET {base less trailing "/"}/v1/models with the key; the gateway's error unchanged.
[[nodiscard]] Result<KeyVendor, GatewayError> probe_key_vendor(std::string_view base_url, std::string_view key);

// The command: the trimmed key is probed, classified and stored under its vendor; that
// vendor's usage cache is dropped and a Claude key reaches Claude Code's settings while its
// switch is on. A sign-out while the check was under way, in any process, wins: nothing is
// stored and the error is SIGNED_OUT. The error is the rejection text.
[[nodiscard]] Result<Vendor, std::string> validate_and_save_api_key(std::string_view base_url, std::string_view key);
// {"vendor": "claude"|"codex"}.
Json save_key_result_to_json(Vendor vendor);

// Files the legacy key under its vendor, drops a key the gateway refuses, and keeps it when
// the gateway cannot tell. Never fails to its caller; at most one line on standard error.
void classify_legacy_key(std::string_view base_url);
// The start-up task (spawned once on the async runtime, awaited by no one): classify_legacy_key
// against the cached configuration's gateway when it passes the trust rule, else the built-in one.
void legacy_key_boot_task();

}  // namespace orvane
