/*
 * Sends one keyed GET and sorts its outcome into a response or a single GatewayError. gateway_get
 * refuses an unsendable key, streams the answer into `out` through two callbacks, then judges the
 * status before the transport result. A 2xx answer is returned even when its body failed, so
 * callers must look at `body_error` before using `body`. gateway_error_code turns an error into
 * its text code.
 */
#include "usage/gateway_client.h"

#include <chrono>

#include "core/log_line.h"

namespace orvane {
namespace {

// More than any usage or model list the gateway sends; a longer answer is not read on.
constexpr size_t MAX_BODY = 16 * 1024 * 1024;

GatewayError error(GatewayError::Kind kind, uint16_t status = 0, std::string text = {}) {
  return GatewayError{kind, status, std::move(text)};
}

}  // namespace

std::string gateway_error_code(const GatewayError& e) {
  switch (e.kind) {
    case GatewayError::InvalidApiKey: return "invalid_api_key";
    case GatewayError::RateLimited: return "rate_limited";
    case GatewayError::ServerError: return "server_error:" + std::to_string(e.status);
    case GatewayError::EndpointMissing: return "endpoint_missing";
    case GatewayError::HttpStatus: return "http_status:" + std::to_string(e.status);
    case GatewayError::Timeout: return "timeout";
    case GatewayError::NetworkUnreachable: return "network_unreachable";
    case GatewayError::BadResponse: return "bad_response:" + e.text;
  }
  // Reached only by a kind outside the enum, since each enumerator returns above.
  return "network_unreachable";
}

bool key_is_sendable(std::string_view key) {
  // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative signed chars they would fall
  // below 0x20 and be refused.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

Result<GatewayResponse, GatewayError> gateway_get(std::string_view url, std::string_view key) {
  if (!key_is_sendable(key)) {
    GatewayError refused(GatewayError::InvalidApiKey);
    refused.refused_before_sending = true;
    return refused;
  }
  auto client = http::Client::create();
  if (!client) return error(GatewayError::BadResponse, 0, "client build: " + client.error().message);

  http::Request request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.push_back({"Authorization", "Bearer " + std::string(key), true});
  request.total_timeout = std::chrono::seconds(GATEWAY_TIMEOUT_SECS);
  request.same_origin_redirects_only = true;
  request.head_only_unless_success = true;
  request.max_body = MAX_BODY;

  GatewayResponse out;
  bool head = false;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& r) {
    head = true;
    out.status = uint16_t(r.status);
    out.headers = r.headers;
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  auto sent = (*client)->stream(request, handler);
  // Without a head there is no status to judge. A failure after the head goes on to the checks
  // below, so a 503 whose body times out is still ServerError with 503.
  if (!sent && !head) {
    log_line(std::string(TRANSPORT_ERROR_LINE) + sent.error().message);
    return error(sent.error().kind == http::ErrorKind::Timeout ? GatewayError::Timeout
                                                               : GatewayError::NetworkUnreachable);
  }

  const uint16_t s = out.status;
  if (s == 401) return error(GatewayError::InvalidApiKey);
  if (s == 404) return error(GatewayError::EndpointMissing);
  if (s == 429) return error(GatewayError::RateLimited);
  if (s >= 500 && s <= 599) return error(GatewayError::ServerError, s);
  if (s < 200 || s > 299) return error(GatewayError::HttpStatus, s);

  // Only a 2xx status gets here. On a failure `body` may hold just the pieces that came before it.
  if (!sent) out.body_error = std::move(sent).error();
  return out;
}

}  // namespace orvane
