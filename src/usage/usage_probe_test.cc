#include "usage/usage_probe.h"

#include <gtest/gtest.h>

#include "tests/support/mock_http_server.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const Json kUsage = {{"name", "team key"},   {"total_granted", 1000000}, {"total_used", 250000},
                     {"total_available", 1}, {"unlimited_quota", false}, {"expires_at", 1700000000}};

// A data folder holding a Codex key as a plain-text key file.
struct KeyedHome {
  test::TempDir dir;
  test::ScopedEnv data{"ORVANE_DATA_DIR", dir.path().string()};
  explicit KeyedHome(const std::string& key) {
    if (!key.empty()) test::write_file(dir / "secret-codex", key + "\n");
  }
};

Json failed(const char* error) { return {{"ok", false}, {"status", nullptr}, {"error", error}, {"usage", nullptr}}; }

// Every outcome of the gateway as test_connection answers it, and what it logs.
TEST(TestConnection, OutcomeTable) {
  test::StandIn gateway;
  const std::string base = gateway.base_url();
  const test::ClosedPort closed;
  const std::string refused = "https://api.gateway.localhost:" + std::to_string(closed.port());
  KeyedHome home("sk-test");
  const Json usage_envelope = {{"code", true}, {"message", ""}, {"data", kUsage}};
  const Json working_without_usage = {{"ok", true}, {"status", nullptr}, {"error", nullptr}, {"usage", nullptr}};
  struct Case {
    const char* name;
    Json rule;  // the answer of /api/usage/token/ (null: the request does not reach the stand-in)
    std::string base_url;
    Json expected;  // the TestConnectionResult; its "error" may end in the client's own text
    std::string log;  // the standard-error text, or its start when it ends in the client's text
  } cases[] = {
      {"usage", {{"status", 200}, {"json", usage_envelope}}, base,
       {{"ok", true}, {"status", 200}, {"error", nullptr}, {"usage", {{"token_name", "team key"}, {"total_used_usd", 0.5}, {"total_granted_usd", 2.0}, {"unlimited_quota", false}, {"expires_at", 1700000000}, {"plans", Json::array()}}}}, ""},
      {"trailing slashes", {{"status", 200}, {"json", usage_envelope}}, base + "//", nullptr, ""},
      {"401", {{"status", 401}}, base, {{"ok", false}, {"status", 401}, {"error", "invalid_api_key"}, {"usage", nullptr}}, ""},
      {"404", {{"status", 404}}, base, working_without_usage, "usage::probe: endpoint unavailable (suppressed in UI): endpoint_missing\n"},
      {"403", {{"status", 403}}, base, working_without_usage, "usage::probe: endpoint unavailable (suppressed in UI): http_status:403\n"},
      {"429", {{"status", 429}}, base, failed("rate_limited"), ""},
      {"503", {{"status", 503}}, base, failed("server_error:503"), ""},
      {"empty object", {{"status", 200}, {"body", "{}"}}, base, failed("bad_response:gateway code=false: "), ""},
      {"code without data", {{"status", 200}, {"body", R"({"code": true})"}}, base, failed("bad_response:missing data field"), ""},
      {"not JSON", {{"status", 200}, {"body", "not json"}}, base, failed("bad_response:decode: "), ""},
      {"body after 11 s", {{"status", 200}, {"json", usage_envelope}, {"body_delay", 11}}, base, failed("timeout"), ""},
      {"refused", nullptr, refused, failed("network_unreachable"), "usage: transport error: "},
      {"not a URL", nullptr, "ht tp://nowhere", failed("network_unreachable"), "usage: transport error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.reset();
    if (!c.rule.is_null()) {
      Json rule = c.rule;
      rule["path"] = "/api/usage/token/";
      gateway.add_rule(rule);
    }
    CaptureStderr();
    auto r = test_connection(c.base_url);
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    Json got = test_connection_result_to_json(*r);
    if (!c.expected.is_null()) {
      Json expected = c.expected;
      // "decode: " is followed by the client's own text.
      if (expected["error"].is_string() && got["error"].is_string() && expected["error"].get<std::string>().ends_with("decode: ") &&
          got["error"].get<std::string>().starts_with(expected["error"].get<std::string>()))
        expected["error"] = got["error"];
      EXPECT_EQ(got, expected);
    }
    if (c.log.ends_with("\n") || c.log.empty()) {
      EXPECT_EQ(err, c.log);
    } else {
      EXPECT_TRUE(err.starts_with(c.log)) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), c.rule.is_null() ? 0u : 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].path, "/api/usage/token/");
      EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
    }
  }
}

// A stored key that no header can carry is refused here: no request, and no status, since
// the gateway never judged it.
TEST(TestConnection, AKeyThatCannotBeSentHasNoStatus) {
  test::StandIn gateway;
  for (const char* key : {"sk-a\x07" "b", "sk-a\rX-Injected: 1"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    KeyedHome home(key);
    CaptureStderr();
    auto r = test_connection(gateway.base_url());
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test_connection_result_to_json(*r), failed("invalid_api_key"));
  }
  EXPECT_TRUE(gateway.requests().empty());
}

TEST(TestConnection, WithoutAKeyNothingIsSent) {
  test::StandIn gateway;
  KeyedHome home("");
  auto r = test_connection(gateway.base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no api key set");
  EXPECT_TRUE(gateway.requests().empty());
}

// Only slashes are trimmed: a base URL already ending in the usage path gets it a second time.
TEST(UsageProbe, AppendsThePathAfterTrimmingSlashesOnly) {
  test::StandIn gateway;
  gateway.add_rule({{"status", 404}});
  for (std::string base : {gateway.base_url() + "/", gateway.base_url() + "/api/usage/token/"})
    (void)usage::probe(base, "sk");
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/usage/token/");
  EXPECT_EQ(seen[1].path, "/api/usage/token/api/usage/token/");
}

// An answer that does not end is read up to 16 MiB and then given up as unreadable.
TEST(UsageProbe, AnEndlessAnswerIsNotReadOn) {
  test::MockHttpServer gateway(test::MockHttpServer::endless(R"({"code": true, "data": {)"));
  auto r = usage::probe(gateway.base_url(), "sk");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(gateway_error_code(r.error()), "bad_response:decode: the answer is longer than 16 MiB");
}

}  // namespace
}  // namespace orvane
