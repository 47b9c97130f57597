/*
 * Finds out whether a key belongs to Claude or Codex by listing the gateway's models with it, then
 * files it for that vendor. Both ways in, a pasted key and the legacy key file, keep one order:
 * note the sign-out mark, probe without the lock, take STATE_LOCK, compare the mark, write. The
 * mark reveals a sign-out made during the slow request, and the comparison stays valid because the
 * lock is held until the function returns.
 */
#include "usage/key_check.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/state_lock.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "remote/client_config.h"
#include "tools/claude_key_sync.h"
#include "core/sign_out_mark.h"
#include "usage/usage_cache.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudePrefix = "claude";
constexpr std::string_view kOpenAiPrefix = "gpt";
constexpr std::string_view kDecode = "decode: ";
constexpr std::string_view LOG_DROP_FAILED = "classify_legacy_key: could not drop a rejected key: {}";
constexpr std::string_view LOG_UNAVAILABLE = "classify_legacy_key: gateway unavailable ({}); will retry";
constexpr std::string_view LOG_NOT_MOVED = "classify_legacy_key: the legacy key is left where it is: {}";
constexpr std::string_view LOG_SIGNED_OUT = "classify_legacy_key: signed out since the check began; nothing filed";
constexpr std::string_view LOG_FILE_FAILED = "classify_legacy_key: could not file the key: {}";
constexpr std::string_view LOG_UNSENDABLE =
    "classify_legacy_key: the legacy key holds a control character and cannot be sent; it is kept";

// The `data` ids of a model listing; the error names what is wrong, never a value.
Result<std::vector<std::string>, std::string> decode_model_ids(std::string_view body) {
  auto root = parse_json_strict(body);
  if (!root) return fail(std::move(root).error());
  if (!root->is_object()) return fail(std::string("invalid type, expected struct ModelList"));
  std::vector<std::string> ids;
  auto data = root->find("data");
  // A listing without `data` counts as an empty list, not an error, and so ends as Unrecognized.
  // One bad entry, such as an object without `id`, fails the whole listing.
  if (data == root->end()) return ids;
  if (!data->is_array()) return fail(std::string("invalid type, expected a sequence"));
  for (const Json& entry : *data) {
    if (!entry.is_object()) return fail(std::string("invalid type, expected struct ModelEntry"));
    auto id = entry.find("id");
    if (id == entry.end()) return fail(missing_field_text("id"));
    if (!id->is_string()) return fail(std::string("invalid type, expected a string"));
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

// Ids that match neither prefix are ignored, and case does not matter. {"Claude-a", "other"} gives
// Claude and {"gpt-a"} gives Codex; {"claude-a", "gpt-a"}, like an empty list, gives Unrecognized,
// as it points to no single vendor.
KeyVendor classify_model_ids(const std::vector<std::string>& ids) {
  bool claude = false, openai = false;
  for (const std::string& id : ids) {
    claude = claude || ascii_istarts_with(id, kClaudePrefix);
    openai = openai || ascii_istarts_with(id, kOpenAiPrefix);
  }
  if (claude && !openai) return KeyVendor::Claude;
  if (openai && !claude) return KeyVendor::Codex;
  return KeyVendor::Unrecognized;
}

Result<KeyVendor, GatewayError> probe_key_vendor(std::string_view base_url, std::string_view key) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += MODELS_PATH;
  auto answer = gateway_get(url, key);
  if (!answer) return std::move(answer).error();
  // A 2xx answer can still lack its body. A time-out keeps its own kind; other failures become
  // BadResponse, whose code then starts with "bad_response:decode: ".
  if (answer->body_error) {
    if (answer->body_error->kind == http::ErrorKind::Timeout) return GatewayError{GatewayError::Timeout, 0, {}};
    return GatewayError{GatewayError::BadResponse, 0, std::string(kDecode) + answer->body_error->message};
  }
  auto ids = decode_model_ids(answer->body);
  if (!ids) return GatewayError{GatewayError::BadResponse, 0, std::string(kDecode) + ids.error()};
  return classify_model_ids(*ids);
}

Result<Vendor, std::string> validate_and_save_api_key(std::string_view base_url, std::string_view pasted) {
  std::string_view key = trim_unicode(pasted);
  if (key.empty()) return fail(std::string(INVALID_API_KEY));
  // Must be read before the probe: a mark read afterwards would already include a sign-out made
  // during the request, and the key would be stored in spite of it.
  auto began = sign_out_mark_now();
  if (!began) return fail(std::move(began).error());
  auto kind = probe_key_vendor(base_url, key);
  if (!kind) return fail(gateway_error_code(kind.error()));
  if (*kind == KeyVendor::Unrecognized) return fail(std::string(UNRECOGNIZED_KEY));
  const Vendor vendor = *kind == KeyVendor::Claude ? Vendor::Claude : Vendor::Codex;
  // Under STATE_LOCK, as sign-out is: a sign-out since the check began, in any process, wins,
  // and otherwise the key is stored and synced wholly before the next one.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto mark = read_sign_out_mark(*dir);
  if (!mark) return fail(mark.error().display());
  if (*mark != *began) return fail(std::string(SIGNED_OUT));
  // The key is saved first, so a failed save leaves the usage cache and the Claude sync untouched.
  // A cache that cannot be removed does not fail the call.
  if (auto saved = save_key(vendor, key); !saved) return fail(saved.error().display());
  (void)remove_file_if_exists(usage_cache_path(*dir, vendor));
  if (vendor == Vendor::Claude) sync_claude_key_while_locked(*dir, key);
  return vendor;
}

void classify_legacy_key(std::string_view base_url) {
  auto dir = data_dir();
  if (!dir) return;
  // Taken before the key is read: a sign-out from here on, in any process, voids the move.
  auto began = sign_out_mark_now();
  if (!began) return log_line(fmt::format(LOG_NOT_MOVED, began.error()));
  auto key = read_legacy_key_file(*dir);
  // A failed read and an absent key both end here, without a log line.
  if (!key || !*key) return;
  auto kind = probe_key_vendor(base_url, **key);
  if (!kind) {
    // Only the gateway's own refusal drops the key; one that could not be sent was never judged.
    if (kind.error().refused_before_sending) {
      log_line(std::string(LOG_UNSENDABLE));
    } else if (kind.error().kind == GatewayError::InvalidApiKey) {
      if (auto removed = remove_file_if_exists(*dir / LEGACY_SECRET_FILE); !removed)
        log_line(fmt::format(LOG_DROP_FAILED, removed.error().display()));
    } else {
      // The key file stays, so a later call can probe the key again.
      log_line(fmt::format(LOG_UNAVAILABLE, gateway_error_code(kind.error())));
    }
    return;
  }
  // With no vendor to file it under, the key stays in the legacy file, and nothing is logged.
  if (*kind == KeyVendor::Unrecognized) return;
  const Vendor vendor = *kind == KeyVendor::Claude ? Vendor::Claude : Vendor::Codex;
  // Under STATE_LOCK, as sign-out and every key save are: the move comes wholly before or
  // after them in any process, and never writes over a key saved meanwhile.
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return log_line(fmt::format(LOG_NOT_MOVED, held.error().display()));
  auto mark = read_sign_out_mark(*dir);
  if (!mark) return log_line(fmt::format(LOG_NOT_MOVED, mark.error().display()));
  if (*mark != *began) return log_line(std::string(LOG_SIGNED_OUT));
  if (auto moved = migrate_legacy_secret(*dir, vendor); !moved)
    log_line(fmt::format(LOG_FILE_FAILED, moved.error().display()));
}

// Runs the check to its end on the calling thread, including a request that may take up to 10 s.
// Without a data folder `cached` stays empty, and effective_config has to supply the base URL
// without it.
void legacy_key_boot_task() {
  std::optional<CachedClientConfig> cached;
  if (auto dir = data_dir()) cached = read_client_config_cache(*dir);
  classify_legacy_key(effective_config(cached).base_url);
}

Json save_key_result_to_json(Vendor vendor) {
  Json j = Json::object();
  j["vendor"] = std::string(vendor_name(vendor));
  return j;
}

}  // namespace orvane
