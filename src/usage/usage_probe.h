#pragma once
// The usage of one key, asked of the gateway, and the connection test built on it.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_file.h"
#include "core/result.h"
#include "usage/gateway_client.h"
#include "usage/usage_data.h"

namespace orvane {

inline constexpr std::string_view USAGE_PATH = "/api/usage/token/";
inline constexpr std::string_view ENDPOINT_UNAVAILABLE_LINE = "usage::probe: endpoint unavailable (suppressed in UI): ";
inline constexpr std::string_view NO_API_KEY_SET = "no api key set";

namespace usage {
// GET {base_url less trailing "/"}/api/usage/token/ with the key; the envelope {code, message,
// data} unwrapped: code false is "gateway code=false: {message}", no data "missing data field".
[[nodiscard]] Result<TokenUsageData, GatewayError> probe(std::string_view base_url, std::string_view key);
}  // namespace usage

struct TestConnectionResult {
  bool ok = false;
  std::optional<uint16_t> status;
  std::optional<std::string> error;
  std::optional<UsageView> usage;
};
Json test_connection_result_to_json(const TestConnectionResult& r);

// Whether the stored key (the Codex one, else the Claude one) works, with its usage. Rejected
// only with "no api key set" or a key store failure's text.
[[nodiscard]] Result<TestConnectionResult, std::string> test_connection(std::string_view base_url);

}  // namespace orvane
