#include "usage/gateway_client.h"

#include <gtest/gtest.h>

#include "tests/support/stand_in.h"

namespace orvane {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(GatewayErrorCode, EachKindHasItsCode) {
  struct Case {
    GatewayError error;
    const char* code;
  } cases[] = {
      {{GatewayError::InvalidApiKey}, "invalid_api_key"},
      {{GatewayError::RateLimited}, "rate_limited"},
      {{GatewayError::ServerError, 502}, "server_error:502"},
      {{GatewayError::EndpointMissing}, "endpoint_missing"},
      {{GatewayError::HttpStatus, 403}, "http_status:403"},
      {{GatewayError::Timeout}, "timeout"},
      {{GatewayError::NetworkUnreachable}, "network_unreachable"},
      {{GatewayError::BadResponse, 0, "missing data field"}, "bad_response:missing data field"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_error_code(c.error), c.code);
}

// The request itself: one GET with the key in the Authorization header and nothing else of ours.
TEST(GatewayGet, SendsTheKeyAsBearerOnly) {
  test::StandIn gateway;
  gateway.add_rule({{"path", "/x"}, {"status", 200}, {"body", "hello"}});
  auto r = gateway_get(gateway.base_url() + "/x?y=1", "sk-abc");
  ASSERT_TRUE(r.ok()) << gateway_error_code(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->body_error);
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/x?y=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-abc");
  EXPECT_EQ(seen[0].header("content-length"), std::nullopt);
  EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt);
}

// What is refused before anything is sent: a key a header cannot carry, and a URL without an
// http:// or https:// scheme (which the client would otherwise guess at).
TEST(GatewayGet, RefusesBeforeSending) {
  test::StandIn gateway;
  const std::string host_and_port = gateway.base_url().substr(std::string("https://").size());
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    GatewayError::Kind kind;
    bool transport_line;
  } cases[] = {
      {"key with a line feed", gateway.base_url() + "/v1/models", "sk-a\nX-Evil: 1", GatewayError::InvalidApiKey, false},
      {"key with a DEL", gateway.base_url() + "/v1/models", "sk-a\x7f", GatewayError::InvalidApiKey, false},
      {"key with a tab", gateway.base_url() + "/v1/models", "sk-a\tb", GatewayError::InvalidApiKey, false},
      {"no scheme", host_and_port + "/v1/models", "sk-a", GatewayError::NetworkUnreachable, true},
      {"other scheme", "ftp://" + host_and_port + "/v1/models", "sk-a", GatewayError::NetworkUnreachable, true},
      {"not a URL", "::", "sk-a", GatewayError::NetworkUnreachable, true},
      // The library would take the URL up to the NUL alone.
      {"URL with a NUL", gateway.base_url() + std::string(1, '\0') + ".x/v1/models", "sk-a",
       GatewayError::NetworkUnreachable, true},
      {"URL with a DEL", gateway.base_url() + "/v1/\x7fmodels", "sk-a", GatewayError::NetworkUnreachable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    auto r = gateway_get(c.url, c.key);
    std::string err = GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.transport_line) {
      EXPECT_TRUE(err.starts_with(std::string(TRANSPORT_ERROR_LINE))) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_TRUE(gateway.requests().empty());
}

// A redirect on the gateway's own origin is followed with the key; one to another host or port
// is the answer (reported by its status) and the other host never sees a request.
TEST(GatewayGet, KeyNeverFollowsARedirectToAnotherOrigin) {
  test::StandIn gateway({{"gateway", true}, {"other", true}});
  gateway.add_rule({{"path", "/here"}, {"status", 302}, {"headers", {{"Location", "/there"}}}});
  gateway.add_rule({{"path", "/there"}, {"status", 200}, {"body", "{}"}});
  gateway.add_rule({{"path", "/away"}, {"status", 307}, {"headers", {{"Location", gateway.base_url("other") + "/there"}}}});
  gateway.add_rule({{"path", "/moved"}, {"status", 301}, {"headers", {{"Location", gateway.base_url("other") + "/there"}}}});

  auto same = gateway_get(gateway.base_url() + "/here", "sk-key");
  ASSERT_TRUE(same.ok()) << gateway_error_code(same.error());
  EXPECT_EQ(same->body, "{}");
  for (const char* path : {"/away", "/moved"}) {
    auto away = gateway_get(gateway.base_url() + path, "sk-key");
    ASSERT_FALSE(away.ok()) << path;
    EXPECT_EQ(away.error().kind, GatewayError::HttpStatus) << path;
  }
  auto seen = gateway.requests();
  EXPECT_EQ(seen.size(), 4u);  // /here, /there, /away, /moved
  for (const auto& r : seen) {
    EXPECT_EQ(r.listener, "gateway") << r.path;
    EXPECT_EQ(r.header("authorization"), "Bearer sk-key") << r.path;
  }
}

// An error status is reported by its status even when its body never comes.
TEST(GatewayGet, ErrorStatusWithABodyThatNeverComes) {
  test::StandIn gateway;
  gateway.add_rule({{"path", "/slow"}, {"status", 503}, {"body", "late"}, {"body_delay", 30}});
  auto start = std::chrono::steady_clock::now();
  auto r = gateway_get(gateway.base_url() + "/slow", "sk-key");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(gateway_error_code(r.error()), "server_error:503");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace orvane
