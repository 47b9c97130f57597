#pragma once
// Keyed GET requests on the gateway's API (usage, the key check) and their one error type.
// Each request has a client of its own with a 10 s total time-out; the key travels only in the
// Authorization header, marked sensitive, and never follows a redirect to another origin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/client.h"

namespace orvane {

inline constexpr int GATEWAY_TIMEOUT_SECS = 10;
inline constexpr std::string_view TRANSPORT_ERROR_LINE = "usage: transport error: ";

// The failure of one gateway request, in the order of the code table.
struct GatewayError {
  enum Kind {
    InvalidApiKey,       // 401, or a key that cannot be sent at all (`refused_before_sending`)
    RateLimited,         // 429
    ServerError,         // 500 to 599, with `status`
    EndpointMissing,     // 404
    HttpStatus,          // any other status outside 200 to 299, with `status`
    Timeout,             // the request or its body ran into a time-out
    NetworkUnreachable,  // any other failure to get an answer
    BadResponse,         // the client cannot be built, or the answer is unusable, with `text`
  };
  GatewayError(Kind k = NetworkUnreachable, uint16_t s = 0, std::string t = {}) : kind(k), status(s), text(std::move(t)) {}

  Kind kind;
  uint16_t status;
  std::string text;
  // InvalidApiKey given here, with no request sent: the gateway has not judged the key.
  bool refused_before_sending = false;

  bool operator==(const GatewayError&) const = default;
};

// "invalid_api_key", "rate_limited", "server_error:{status}", "endpoint_missing",
// "http_status:{status}", "timeout", "network_unreachable", "bad_response:{text}".
std::string gateway_error_code(const GatewayError& e);

// A successful (2xx) answer. The body is read whole under the same time-out; `body_error` holds
// the failure when the head arrived but the body did not.
struct GatewayResponse {
  uint16_t status = 0;
  http::Headers headers;
  std::string body;
  std::optional<http::Error> body_error;
};

// A key can be sent when it holds no control character (a header could not carry it).
bool key_is_sendable(std::string_view key);

// GET `url` with "Authorization: Bearer {key}". Every transport failure writes the line
// "usage: transport error: {client's text}" to standard error; a URL that does not start with
// http:// or https:// is such a failure (NetworkUnreachable), so a key never leaves by a guessed
// scheme. A key with a control character is refused as InvalidApiKey before anything is sent
// (`refused_before_sending`).
[[nodiscard]] Result<GatewayResponse, GatewayError> gateway_get(std::string_view url, std::string_view key);

}  // namespace orvane
