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

// Every outcome of the gateway as test_connection answers it, and what it logs.
TEST(TestConnection, OutcomeTable) {
  test::StandIn gateway;
  const std::string base = gateway.base_url();
  KeyedHome home("sk-test");
  const Json usage_envelope = {{"code", true}, {"message", ""}, {"data", kUsage}};
  struct Case {
    const char* name;
    Json rule;  // for /api/usage/token/ (empty: none)
    std::string base_url;
    Json expected;  // the TestConnectionResult
    std::string log;  // the start of the standard-error text ("" for none)
  } cases[] = {
      {"usage", {{"status", 200}, {"json", usage_envelope}}, base,
       {{"ok", true}, {"status", 200}, {"error", nullptr}, {"usage", {{"token_name", "team key"}, {"total_used_usd", 0.5}, {"total_granted_usd", 2.0}, {"unlimited_quota", false}, {"expires_at", 1700000000}, {"plans", Json::array()}}}}, ""},
      {"401", {{"status", 401}}, base, {{"ok", false}, {"status", 401}, {"error", "invalid_api_key"}, {"usage", nullptr}}, ""},
      {"404", {{"status", 404}}, base, {{"ok", true}, {"status", nullptr}, {"error", nullptr}, {"usage", nullptr}},
       "usage::probe: endpoint unavailable (suppressed in UI): endpoint_missing\n"},
      {"403", {{"status", 403}}, base, {{"ok", true}, {"status", nullptr}, {"error", nullptr}, {"usage", nullptr}},
       "usage::probe: endpoint unavailable (suppressed in UI): http_status:403\n"},
      {"429", {{"status", 429}}, base, {{"ok", false}, {"status", nullptr}, {"error", "rate_limited"}, {"usage", nullptr}}, ""},
      {"503", {{"status", 503}}, base, {{"ok", false}, {"status", nullptr}, {"error", "server_error:503"}, {"usage", nullptr}}, ""},
      {"empty object", {{"status", 200}, {"body", "{}"}}, base,
       {{"ok", false}, {"status", nullptr}, {"error", "bad_response:gateway code=false: "}, {"usage", nullptr}}, ""},
      {"code without data", {{"status", 200}, {"body", R"({"code": true})"}}, base,
       {{"ok", false}, {"status", nullptr}, {"error", "bad_response:missing data field"}, {"usage", nullptr}}, ""},
      {"trailing slashes", {{"status", 200}, {"json", usage_envelope}}, base + "//", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.reset();
    Json rule = c.rule;
    rule["path"] = "/api/usage/token/";
    gateway.add_rule(rule);
    CaptureStderr();
    auto r = test_connection(c.base_url);
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    if (!c.expected.is_null()) EXPECT_EQ(test_connection_result_to_json(*r), c.expected);
    EXPECT_EQ(err, c.log);
    auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/usage/token/");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  }
}

// The outcomes that are failures to talk at all.
TEST(TestConnection, TransportOutcomes) {
  test::StandIn gateway;
  KeyedHome home("sk-test");
  gateway.add_rule({{"path", "/api/usage/token/"}, {"key", "sk-test"}, {"status", 200}, {"body", "not json"}});
  gateway.add_rule({{"path", "/late/api/usage/token/"}, {"status", 200}, {"body", "{}"}, {"body_delay", 11}});
  struct Case {
    const char* name;
    std::string base_url;
    std::string error_start;
    bool transport_line;
  } cases[] = {
      {"not JSON", gateway.base_url(), "bad_response:decode: ", false},
      {"body after 11 s", gateway.base_url() + "/late", "timeout", false},
      {"refused", "https://api.gateway.localhost:" + std::to_string(test::free_port()), "network_unreachable", true},
      {"not a URL", "ht tp://nowhere", "network_unreachable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    auto r = test_connection(c.base_url);
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_FALSE(r->status);
    EXPECT_FALSE(r->usage);
    ASSERT_TRUE(r->error);
    EXPECT_TRUE(r->error->starts_with(c.error_start)) << *r->error;
    if (c.transport_line) {
      EXPECT_TRUE(err.starts_with("usage: transport error: ")) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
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

}  // namespace
}  // namespace orvane
