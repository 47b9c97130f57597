/*
 * Asks the gateway for one key's usage and turns the outcome into the answer of the connection
 * test. probe checks the request, the body, the JSON and the envelope in that order, so its error
 * tells the first stage that failed. test_connection loads the key, calls probe and decides which
 * of its errors still count as a working gateway. Without a key it returns before anything is
 * sent.
 */
#include "usage/usage_probe.h"

#include "core/key_store.h"
#include "core/log_line.h"
#include "core/strict_json.h"

namespace orvane {
namespace usage {

Result<TokenUsageData, GatewayError> probe(std::string_view base_url, std::string_view key) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto response = gateway_get(std::string(base_url) + std::string(USAGE_PATH), key);
  if (!response) return std::move(response).error();
  // The request was answered but its body could not be read. A timeout keeps its own kind; other
  // body errors are reported as a bad response.
  if (response->body_error) {
    if (response->body_error->kind == http::ErrorKind::Timeout) return GatewayError{GatewayError::Timeout};
    return GatewayError{GatewayError::BadResponse, 0, "decode: " + response->body_error->message};
  }
  DuplicateMembers dups;
  auto doc = parse_json_strict_noting_duplicates(response->body, dups);
  if (!doc) return GatewayError{GatewayError::BadResponse, 0, "decode: " + doc.error()};
  if (!doc->is_object()) return GatewayError{GatewayError::BadResponse, 0, "decode: " + invalid_type_text(*doc, "struct UsageApiResponse")};
  // Starts as false, so an envelope without `code` counts as refused: `{}` ends as "gateway
  // code=false: " with an empty message.
  bool code = false;
  std::string message;
  std::optional<TokenUsageData> data;
  // The kinds of all three members are checked before `code` is judged, so malformed data is
  // reported as a decode error even when `code` is false. Other members are ignored, and a null
  // `data` is treated as missing.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const Json& v = it.value();
    if (it.key() == "code") {
      if (!v.is_boolean()) return GatewayError{GatewayError::BadResponse, 0, "decode: " + invalid_type_text(v, "a boolean")};
      code = v.get<bool>();
    } else if (it.key() == "message") {
      if (!v.is_string()) return GatewayError{GatewayError::BadResponse, 0, "decode: " + invalid_type_text(v, "a string")};
      message = v.get<std::string>();
    } else if (it.key() == "data" && !v.is_null()) {
      // The duplicates were noted for the whole envelope, so the record's pointer has to start at
      // "/data".
      auto d = read_token_usage(v, dups, "/data");
      if (!d) return GatewayError{GatewayError::BadResponse, 0, "decode: " + d.error()};
      data = std::move(*d);
    }
  }
  // Judged before the missing data, so that a refusal without data still passes on the gateway's
  // message.
  if (!code) return GatewayError{GatewayError::BadResponse, 0, "gateway code=false: " + message};
  if (!data) return GatewayError{GatewayError::BadResponse, 0, "missing data field"};
  return std::move(*data);
}

}  // namespace usage

Json test_connection_result_to_json(const TestConnectionResult& r) {
  return Json{{"ok", r.ok},
              {"status", r.status ? Json(*r.status) : Json(nullptr)},
              {"error", r.error ? Json(*r.error) : Json(nullptr)},
              {"usage", r.usage ? usage_view_to_json(*r.usage) : Json(nullptr)}};
}

Result<TestConnectionResult, std::string> test_connection(std::string_view base_url) {
  auto key = load_any_key();
  // Two separate outcomes: the first test catches a key store that failed, the second a store that
  // answered but holds no key.
  if (!key) return fail(key.error().display());
  if (!*key) return fail(std::string(NO_API_KEY_SET));
  auto data = usage::probe(base_url, **key);
  TestConnectionResult r;
  if (data) {
    r.ok = true;
    r.status = 200;
    r.usage = usage_view(*data);
    return r;
  }
  const GatewayError& e = data.error();
  switch (e.kind) {
    case GatewayError::InvalidApiKey:
      // A key refused before sending got no status from anyone.
      if (!e.refused_before_sending) r.status = 401;
      r.error = gateway_error_code(e);
      break;
    case GatewayError::EndpointMissing:
    case GatewayError::HttpStatus:
      // A gateway without the usage endpoint still works.
      log_line(std::string(ENDPOINT_UNAVAILABLE_LINE) + gateway_error_code(e));
      // Only `ok` is set. A 403, for example, gives no status, error or usage, and its code
      // appears in the log line alone.
      r.ok = true;
      break;
    default:
      // `ok` stays false and the status stays empty; the code is in the text, such as
      // "server_error:503" or "timeout".
      r.error = gateway_error_code(e);
  }
  return r;
}

}  // namespace orvane
