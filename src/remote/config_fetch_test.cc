#include "remote/config_fetch.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/build_config.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/redirect_forms.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::shared_ptr<http::Client> client() {
  auto c = http::Client::create({}, http::ProxySettings{});
  EXPECT_TRUE(c.ok());
  return *c;
}

std::string doc_url(const test::StandIn& s, const char* listener) { return s.base_url(listener) + "/clients/orvane.json"; }

// The gateway-hosted document names the gateway, the portal-hosted one says where it came from.
// Plain HTTP here: the timing is the hedge's, not that of TLS handshakes on a busy machine.
struct Hedge : testing::Test {
  test::StandIn stand_in{{{"gateway", false}, {"portal", false}}};
  void SetUp() override {
    stand_in.set_client_config("gateway", {{"base_url", "https://primary.gateway.localhost"}});
    stand_in.set_client_config("portal", {{"base_url", "https://fallback.gateway.localhost"}});
  }
  Result<ConfigFetch> fetch(std::chrono::milliseconds delay = std::chrono::milliseconds(REMOTE_HEDGE_DELAY_MS)) {
    return hedged_fetch(client(), doc_url(stand_in, "gateway"), {doc_url(stand_in, "portal")}, std::nullopt, std::nullopt,
                        delay);
  }
  static std::string base_of(const Result<ConfigFetch>& r) {
    return std::get<CachedClientConfig>(*r).config.base_url;
  }
};

TEST_F(Hedge, SlowPrimaryGetsTheFallbackAfterTheDelay) {
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"on", "gateway"}, {"delay", 3.0}, {"body", "{}"}});
  auto r = fetch();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(base_of(r), "https://fallback.gateway.localhost");
  EXPECT_EQ(std::get<CachedClientConfig>(*r).source_url, doc_url(stand_in, "portal"));
  auto seen = stand_in.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].listener, "gateway");
  EXPECT_EQ(seen[1].listener, "portal");
  // Not before the delay; that it did not wait for the primary's answer, the fallback's document
  // winning shows (a bound from above would only measure the machine's load).
  EXPECT_GT(seen[1].connected - seen[0].connected, 0.35);
}

TEST_F(Hedge, FastPrimaryAlone) {
  auto r = fetch();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(base_of(r), "https://primary.gateway.localhost");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(stand_in.requests().size(), 1u);
}

// With a delay far past any load, a handover before half of it can only be the handover at once.
TEST_F(Hedge, FailingPrimaryHandsOverAtOnce) {
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"on", "gateway"}, {"status", 503}});
  auto r = fetch(60s);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(base_of(r), "https://fallback.gateway.localhost");
  auto seen = stand_in.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[1].time - seen[0].time, 30.0);
}

TEST_F(Hedge, BothFailingGiveTheFailureOfTheSideThatEndedLast) {
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"on", "gateway"}, {"status", 503}, {"delay", 2.0}});
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"on", "portal"}, {"status", 500}});
  auto r = fetch(0ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "remote fetch error: client-config GET " + doc_url(stand_in, "gateway") + " returned 503 Service Unavailable");
}

TEST_F(Hedge, PrimaryNotModifiedWhileTheFallbackRuns) {
  CachedClientConfig cached;
  cached.source_url = doc_url(stand_in, "gateway");
  cached.etag = "\"v1\"";
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"on", "gateway"}, {"delay", 0.7}, {"etag", "\"v1\""}, {"body", "{}"}});
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"on", "portal"}, {"delay", 4.0}, {"body", "{}"}});
  auto r = hedged_fetch(client(), doc_url(stand_in, "gateway"), {doc_url(stand_in, "portal")}, cached, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(std::holds_alternative<NotModified>(*r));
  auto seen = stand_in.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("if-none-match"), "\"v1\"");
  EXPECT_EQ(seen[1].header("if-none-match"), std::nullopt);  // the etag belongs to the primary only
}

// A failing status is written with its standard reason phrase, whatever phrase the server sent.
TEST(FetchClientConfig, AFailingStatusIsNamedByItsStandardPhrase) {
  test::StandIn stand_in{{{"plain", false}}};
  const std::string url = doc_url(stand_in, "plain");
  const std::pair<int, const char*> cases[] = {
      {400, "Bad Request"},
      {407, "Proxy Authentication Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {422, "Unprocessable Entity"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      {599, "<unknown status code>"},
  };
  for (auto [status, phrase] : cases) {
    stand_in.reset();
    stand_in.add_rule({{"path", "/clients/orvane.json"}, {"status", status}, {"reason", "Whatever"}});
    auto r = fetch_client_config(client(), url, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error().display(),
              "remote fetch error: client-config GET " + url + " returned " + std::to_string(status) + " " + phrase);
  }
}

// The document is read up to REMOTE_CONFIG_MAX_BODY; past it the fetch fails as unreadable.
TEST(FetchClientConfig, AnAnswerPastTheLimitIsNotReadOn) {
  const std::string doc = R"({"base_url": "https://eu.gateway.localhost"})";
  const std::string padded = doc + std::string(REMOTE_CONFIG_MAX_BODY - doc.size(), ' ');
  const std::string too_long = "remote fetch error: client-config JSON decode: the answer is longer than 1 MiB";
  struct Case {
    const char* name;
    test::MockHandler answer;
    std::string result;  // the base URL, or the failure
  } cases[] = {
      {"up to the limit", test::MockHttpServer::fixed(200, {}, padded), "https://eu.gateway.localhost"},
      {"one byte past it", test::MockHttpServer::fixed(200, {}, padded + " "), too_long},
      {"never ending", test::MockHttpServer::endless(doc), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MockHttpServer server(c.answer);
    auto r = fetch_client_config(client(), server.base_url() + "/clients/orvane.json", std::nullopt, std::nullopt);
    EXPECT_EQ(r.ok() ? std::get<CachedClientConfig>(*r).config.base_url : r.error().display(), c.result);
  }
}

// The whole command with ORVANE_REMOTE_URL as its one endpoint, in a data folder of its own.
struct Refresh : testing::Test {
  test::StandIn stand_in{{{"gateway", true}, {"other", true}, {"plain", false}}};
  test::TempDir dir;
  test::ScopedEnv data{"ORVANE_DATA_DIR", dir.path().string()};
  std::optional<test::ScopedEnv> remote;
  void point_at(const std::string& url) {
    remote.reset();
    remote.emplace("ORVANE_REMOTE_URL", url);
  }
  std::filesystem::path cache() const { return dir / "client-config.cache.json"; }
};

TEST_F(Refresh, FreshThenNotModifiedLeavesTheCacheAsItIs) {
  point_at(doc_url(stand_in, "gateway"));
  stand_in.set_client_config("gateway", {{"base_url", "https://eu.gateway.localhost"}, {"notice", "hello"}}, "\"e1\"");
  auto fresh = refresh_remote_config();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->source, ConfigSource::Remote);
  EXPECT_EQ(fresh->base_url, "https://eu.gateway.localhost");
  EXPECT_EQ(fresh->notice, "hello");
  const std::string written = test::read_file(cache());
  auto record = read_cached_client_config(Json::parse(written));
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->etag, "\"e1\"");
  EXPECT_EQ(record->source_url, doc_url(stand_in, "gateway"));
  EXPECT_EQ(record->fetched_at, fresh->fetched_at);

  auto again = refresh_remote_config();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(stand_in.requests().back().status, 304);
  EXPECT_EQ(stand_in.requests().back().header("if-none-match"), "\"e1\"");
  EXPECT_EQ(again->source, ConfigSource::Cache);
  EXPECT_EQ(again->fetched_at, record->fetched_at);
  EXPECT_EQ(test::read_file(cache()), written);  // byte for byte

  auto cached = get_effective_config();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(effective_config_to_json(*cached), effective_config_to_json(*again));
}

// The key goes only to an endpoint that passes the trust rule, never to another host.
TEST_F(Refresh, AuthorizationOnlyTowardsATrustedEndpoint) {
  test::write_file(dir / "secret-codex", "sk-config-key\n");
  struct Case {
    const char* name;
    std::string url;
    const char* listener;
    bool keyed;
  } cases[] = {
      {"trusted", doc_url(stand_in, "gateway"), "gateway", true},
      {"plain loopback", doc_url(stand_in, "plain"), "plain", false},
      {"other host behind userinfo",
       "https://api.gateway.localhost:" + std::to_string(stand_in.port("gateway")) + "@api.other.localhost:" +
           std::to_string(stand_in.port("other")) + "/clients/orvane.json",
       "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in.reset();
    point_at(c.url);
    CaptureStderr();
    (void)refresh_remote_config();
    GetCapturedStderr();
    auto seen = stand_in.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].listener, c.listener);
    std::string auth = seen[0].header("authorization").value_or("");
    EXPECT_EQ(auth.find("sk-config-key") != std::string::npos, c.keyed) << auth;
  }
  std::filesystem::remove(dir / "secret-codex");
  stand_in.reset();
  point_at(doc_url(stand_in, "gateway"));
  (void)refresh_remote_config();
  EXPECT_EQ(stand_in.requests().at(0).header("authorization"), std::nullopt);
}

// The document comes from the endpoint's own origin only: a redirect that would lead off it,
// however its Location headers are spelt, is no document, and the other place is never asked.
TEST_F(Refresh, NoRedirectLeadsOffTheEndpointsOrigin) {
  test::write_file(dir / "secret-codex", "sk-config-key\n");
  point_at(doc_url(stand_in, "gateway"));
  const std::string elsewhere = "https://elsewhere.gateway.localhost";
  for (const auto& form : test::off_origin_redirects(stand_in, "gateway", "/clients/orvane.json")) {
    SCOPED_TRACE(form.name);
    stand_in.reset();
    for (const char* l : {"other", "plain"}) stand_in.set_client_config(l, {{"base_url", elsewhere}});
    stand_in.add_rule(test::redirect_rule(form, "gateway", "/clients/orvane.json"));
    CaptureStderr();
    auto r = refresh_remote_config();
    GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->base_url, elsewhere);
    for (const auto& seen : test::strays(stand_in, "gateway")) ADD_FAILURE() << "sent to " << seen.listener << seen.path;
  }
}

// An untrusted document is cached but never used; a failed fetch keeps the cache and logs once.
TEST_F(Refresh, UntrustedDocumentAndFailedFetch) {
  point_at(doc_url(stand_in, "gateway"));
  stand_in.set_client_config("gateway", {{"base_url", "http://api.gateway.localhost"}});
  auto r = refresh_remote_config();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->source, ConfigSource::Baked);
  EXPECT_EQ(r->base_url, DEFAULT_GATEWAY_BASE_URL);
  EXPECT_TRUE(std::filesystem::exists(cache()));

  stand_in.set_client_config("gateway", {{"base_url", "https://api.gateway.localhost:1"}});
  ASSERT_TRUE(refresh_remote_config().ok());
  const std::string good = test::read_file(cache());
  stand_in.add_rule({{"path", "/clients/orvane.json"}, {"status", 502}});
  CaptureStderr();
  auto failed = refresh_remote_config();
  std::string err = GetCapturedStderr();
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->source, ConfigSource::Cache);
  EXPECT_EQ(err, "refresh_remote_config: fetch failed: remote fetch error: client-config GET " +
                     doc_url(stand_in, "gateway") + " returned 502 Bad Gateway\n");
  EXPECT_EQ(test::read_file(cache()), good);
}

// White space at either end of a served base URL is judged away by the trust rule, so it is
// not used either: the fresh answer and the cached one name the gateway itself, and reach it.
TEST_F(Refresh, ABaseUrlIsUsedAsTheTrustRuleJudgedIt) {
  point_at(doc_url(stand_in, "gateway"));
  const std::string base = stand_in.base_url("gateway");
  const std::pair<const char*, const char*> spaces[] = {
      {"TAB", "\t"}, {"VT", "\v"}, {"NBSP", "\u00a0"}, {"U+3000", "\u3000"}, {"U+2028", "\u2028"}};
  for (const auto& [name, space] : spaces) {
    for (bool at_start : {true, false}) {
      SCOPED_TRACE(std::string(name) + (at_start ? " before" : " after"));
      stand_in.set_client_config("gateway", {{"base_url", at_start ? space + base : base + space}});
      auto fresh = refresh_remote_config();
      ASSERT_TRUE(fresh.ok()) << fresh.error();
      EXPECT_EQ(fresh->source, ConfigSource::Remote);
      EXPECT_EQ(fresh->base_url, base);
      auto cached = get_effective_config();
      ASSERT_TRUE(cached.ok()) << cached.error();
      EXPECT_EQ(cached->source, ConfigSource::Cache);
      EXPECT_EQ(cached->base_url, base);
      auto used = fetch_client_config(client(), cached->base_url + "/clients/orvane.json", std::nullopt, std::nullopt);
      EXPECT_TRUE(used.ok()) << used.error().display();
    }
  }
}

// A cache file that is not a record does not block the next fetch, which replaces it.
TEST_F(Refresh, UnusableCacheIsReplaced) {
  point_at(doc_url(stand_in, "gateway"));
  test::write_file(cache(), "{broken");
  CaptureStderr();
  auto r = refresh_remote_config();
  GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->source, ConfigSource::Remote);
  EXPECT_TRUE(read_cached_client_config(Json::parse(test::read_file(cache()))).ok());
}

}  // namespace
}  // namespace orvane
