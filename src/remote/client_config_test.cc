/*
 * Checks how a client configuration is judged and chosen: which base URLs pass the trust rule, how
 * a document decodes, and when a cached record gives way to the built-in default. The first three
 * tests work on values in memory. The other two go through the process environment with ScopedEnv,
 * and the last also reads a cache file from a temporary data folder.
 */
#include "remote/client_config.h"

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(TrustedBaseUrl, Table) {
  using namespace std::string_literals;
  struct Case {
    // A std::string and not a const char*, so that the rows with the s suffix keep the bytes after
    // their NUL; a plain C string would end there and test a different URL.
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://gateway.localhost", true},
      {"https://api.gateway.localhost:8443/v1", true},
      {"  https://api.gateway.localhost  ", true},
      {"https://API.Gateway.Localhost/", true},
      {"https://portal.localhost?x", true},
      {"https://eu.portal.localhost#f", true},
      {"http://api.gateway.localhost", false},
      {"HTTPS://api.gateway.localhost", false},
      {"https://evilgateway.localhost", false},
      {"https://gateway.localhost.other.localhost", false},
      {"https://", false},
      {"https://:443", false},
      // Another host hiding behind userinfo or a backslash.
      {"https://api.gateway.localhost:x@other.localhost/", false},
      {"https://api.gateway.localhost@other.localhost", false},
      {"https://other.localhost\\.gateway.localhost/", false},
      {"https://other.localhost\\@api.gateway.localhost/", false},
      // "@" after the path starts is only part of the path.
      {"https://api.gateway.localhost/a@b", true},
      {"https://api.gateway.localhost:8443/a%2fb c", true},
      // Before the path only a host name and a port: a reader may end or split the host at
      // anything else.
      {"https://other.localhost\0.gateway.localhost"s, false},
      {"https://api.gateway.localhost\0"s, false},
      {"https://other.localhost\t.gateway.localhost", false},
      {"https://other.localhost\n.gateway.localhost", false},
      {"https://other.localhost .gateway.localhost", false},
      {"https://other.localhost%2f.gateway.localhost", false},
      {"https://other.localhost%00.gateway.localhost", false},
      {"https://other_host.gateway.localhost", false},
      {"https://\xC3\xA9.gateway.localhost", false},
      {"https://api.gateway.localhost:84\x7f43", false},
      {"https://api.gateway.localhost:8443%2f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_base_url(c.url), c.trusted) << testing::PrintToString(c.url);
}

TEST(ClientConfig, DecodesWithDefaultsAndRefusesWrongKinds) {
  auto empty = read_client_config(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_EQ(empty->base_url, DEFAULT_GATEWAY_BASE_URL);
  CachedClientConfig record{*empty, std::nullopt, UtcTime{}, "https://x/clients/orvane.json"};
  // The whole object is compared: defaults are written out, while the unset notice must not appear
  // as a key.
  EXPECT_EQ(cached_client_config_to_json(record).at("config"),
            (Json{{"schema_version", 1}, {"base_url", std::string(DEFAULT_GATEWAY_BASE_URL)}}));

  // 4294967296 is 2^32, one more than a 32-bit unsigned number holds; it has to be refused, not
  // wrapped to 0. A null base_url is refused too, although a missing one gets the default.
  for (const char* bad : {R"({"schema_version": -1})", R"({"schema_version": 4294967296})", R"({"base_url": null})",
                          R"({"base_url": 5})", R"({"fallback_base_urls": [1]})", R"({"notice": 3})", R"("text")"}) {
    EXPECT_FALSE(read_client_config(Json::parse(bad)).ok()) << bad;
  }
  // For these optional fields null is accepted like a missing key, and an unknown key such as
  // extra does not fail the decoding.
  auto nulls = read_client_config(Json::parse(R"({"notice": null, "min_client_version": null, "extra": {}})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->notice);
}

// A cached base URL is used only when it passes the trust rule; the notice goes with it.
TEST(EffectiveConfig, CacheOnlyWhenTrusted) {
  CachedClientConfig record;
  record.config.base_url = "https://api.gateway.localhost:9";
  record.config.notice = "maintenance";
  record.fetched_at = UtcTime{std::chrono::seconds(1700000000)};
  EXPECT_EQ(effective_config_to_json(effective_config(record)),
            (Json{{"base_url", "https://api.gateway.localhost:9"}, {"source", "cache"}, {"notice", "maintenance"},
                  {"fetched_at", "2023-11-14T22:13:20Z"}}));
  for (const char* untrusted : {"http://api.gateway.localhost", "https://api.gateway.localhost:x@other.localhost/",
                                "https://other.localhost\\.gateway.localhost/", "https://elsewhere.localhost"}) {
    // Only the URL changes; notice and fetched_at are still set in the record, so the nulls
    // expected below show that they are dropped together with it.
    record.config.base_url = untrusted;
    EXPECT_EQ(effective_config_to_json(effective_config(record)),
              (Json{{"base_url", std::string(DEFAULT_GATEWAY_BASE_URL)}, {"source", "baked"}, {"notice", nullptr},
                    {"fetched_at", nullptr}}))
        << untrusted;
  }
}

TEST(RemoteConfigEndpoints, OverrideTrimmedOrTheBuiltInPair) {
  {
    test::ScopedEnv none("ORVANE_REMOTE_URL", std::nullopt);
    EXPECT_EQ(remote_config_endpoints(),
              (std::vector<std::string>{std::string(DEFAULT_GATEWAY_BASE_URL) + "/clients/orvane.json",
                                        std::string(DEFAULT_PORTAL_BASE_URL) + "/clients/orvane.json"}));
  }
  {
    // White space alone trims to nothing and counts as no override, hence the built-in pair.
    test::ScopedEnv blank("ORVANE_REMOTE_URL", "  \t ");
    EXPECT_EQ(remote_config_endpoints().size(), 2u);
  }
  test::ScopedEnv set("ORVANE_REMOTE_URL", "  https://x.localhost/c.json \n");
  EXPECT_EQ(remote_config_endpoints(), std::vector<std::string>{"https://x.localhost/c.json"});
}

// A cache file that cannot be used is no record: get_effective_config answers the built-in
// default with one line on standard error instead of failing for ever.
TEST(GetEffectiveConfig, UnusableCacheIsNoRecord) {
  test::TempDir dir;
  test::ScopedEnv data("ORVANE_DATA_DIR", dir.path().string());
  // The second text is well-formed JSON but has no fetched_at, and the third is no object; both
  // get the same message as the text that does not parse.
  for (const char* text : {"{not json", R"({"config": {}, "source_url": "x"})", "[]"}) {
    test::write_file(dir / "client-config.cache.json", text);
    CaptureStderr();
    auto r = get_effective_config();
    // Taken before the ASSERT, which may leave the test, so that the capture is ended in either
    // case.
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->source, ConfigSource::Baked) << text;
    EXPECT_TRUE(err.starts_with("client-config cache ignored: invalid JSON in ")) << err;
    EXPECT_EQ(test::read_file(dir / "client-config.cache.json"), text);  // nothing is written
  }
}

}  // namespace
}  // namespace orvane
