#include "usage/usage_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/stand_in.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// `end_time` doubles as the plan id, so a plan in a merged answer can be traced to its key.
Json usage_of(const std::string& name, int64_t used, int64_t end_time) {
  return {{"name", name},
          {"total_granted", 1000000},
          {"total_used", used},
          {"total_available", 0},
          {"unlimited_quota", false},
          {"expires_at", 0},
          {"subscriptions",
           {{{"plan_id", end_time}, {"amount_total", 0}, {"amount_used", 0}, {"next_reset_time", 0},
             {"end_time", end_time}, {"status", "active"}}}}};
}

// A data folder with both vendors' keys as plain-text key files, and the stand-in knowing them.
struct Usage : testing::Test {
  test::StandIn gateway;
  // Declared before `data`, whose initializer reads its path.
  test::TempDir dir;
  test::ScopedEnv data{"ORVANE_DATA_DIR", dir.path().string()};
  void SetUp() override {
    set_key(Vendor::Codex, "sk-codex");
    set_key(Vendor::Claude, "sk-claude");
    // No key file holds sk-other at first; it is the key saved in mid-fetch by the last test.
    gateway.add_keys({{"sk-codex", {{"vendor", "codex"}, {"usage", usage_of("codex key", 500000, 30)}}},
                      {"sk-claude", {{"vendor", "claude"}, {"usage", usage_of("claude key", 250000, 20)}}},
                      {"sk-other", {{"vendor", "codex"}, {"usage", usage_of("other key", 0, 1)}}}});
  }
  // Writes the file directly, so a cache already there stays. The newline is not part of the key
  // the gateway is sent.
  void set_key(Vendor v, const std::string& key) { test::write_file(secret_path(dir.path(), v), key + "\n"); }
  size_t usage_requests() const { return gateway.requests_to("/api/usage/token/").size(); }
  Result<UsageResult, std::string> get(bool force = false) { return get_usage(gateway.base_url(), force); }
  std::filesystem::path cache(Vendor v) const { return usage_cache_path(dir.path(), v); }
};

TEST_F(Usage, CachedWithinItsAgeAndFetchedAgainWhenForced) {
  auto first = get();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->live);
  EXPECT_FALSE(first->error);
  ASSERT_TRUE(first->summary);
  EXPECT_EQ(first->summary->token_name, "codex key");
  // Summed over both keys: (500000 + 250000) / 500000 units per dollar.
  EXPECT_EQ(first->summary->total_used_usd, 1.5);
  ASSERT_EQ(first->summary->plans.size(), 2u);
  EXPECT_EQ(first->summary->plans[0].end_at, 20);  // sorted by end time across both keys
  EXPECT_EQ(usage_requests(), 2u);

  auto second = get();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->live);
  EXPECT_EQ(usage_result_to_json(*second).at("summary"), usage_result_to_json(*first).at("summary"));
  EXPECT_EQ(usage_requests(), 2u);

  // Both caches are still fresh here, so only the force flag explains the two further requests.
  ASSERT_TRUE(get(true).ok());
  EXPECT_EQ(usage_requests(), 4u);
}

TEST_F(Usage, AgeRule) {
  ASSERT_TRUE(get().ok());
  // Changes nothing but the timestamp, so a refetch can only be due to age. A negative age puts it
  // in the future.
  auto rewrite_age = [&](std::chrono::seconds age) {
    for (Vendor v : {Vendor::Codex, Vendor::Claude}) {
      auto c = read_cached_usage(test::read_file(cache(v)));
      ASSERT_TRUE(c.ok());
      c->fetched_at = utc_now() - age;
      test::write_file(cache(v), cached_usage_to_json(*c).dump());
    }
  };
  rewrite_age(30s);
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(usage_requests(), 2u);
  // A future timestamp must not count as fresh, or a clock set back would keep the cache in use
  // until time caught up.
  rewrite_age(-60s);  // a minute ahead of the clock
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(usage_requests(), 4u);
  rewrite_age(121s);
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(usage_requests(), 6u);
}

// One vendor failing, a revoked key included, leaves the other's usage in the answer; a vendor
// with a cache gets its stale view.
TEST_F(Usage, FailuresServeTheStaleCacheAndTheOtherVendor) {
  // Fills both caches, which the forced call below falls back on.
  ASSERT_TRUE(get().ok());
  gateway.add_rule({{"path", "/api/usage/token/"}, {"key", "sk-codex"}, {"status", 503}});
  gateway.add_rule({{"path", "/api/usage/token/"}, {"key", "sk-claude"}, {"status", 401}});
  CaptureStderr();
  auto r = get(true);
  std::string err = GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->live);
  // Both vendors failed, but the result has room for one error: Codex's, the first in the log.
  EXPECT_EQ(r->error, "server_error:503");
  EXPECT_EQ(err,
            "get_usage: fetch failed (server_error:503); serving stale cache\n"
            "get_usage: fetch failed (invalid_api_key); serving stale cache\n");
  ASSERT_TRUE(r->summary);
  EXPECT_EQ(r->summary->plans.size(), 2u);

  // No cache for Codex any more: its view is gone, Claude's fresh one stays.
  std::filesystem::remove(cache(Vendor::Codex));
  gateway.reset();
  gateway.add_keys({{"sk-claude", {{"vendor", "claude"}, {"usage", usage_of("claude key", 0, 5)}}}});
  gateway.add_rule({{"path", "/api/usage/token/"}, {"key", "sk-codex"}, {"status", 401}});
  CaptureStderr();
  auto revoked = get(true);
  GetCapturedStderr();
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_EQ(revoked->error, "invalid_api_key");
  // One fresh answer makes the result live, even with the other vendor's error beside it.
  EXPECT_TRUE(revoked->live);
  ASSERT_TRUE(revoked->summary);
  EXPECT_EQ(revoked->summary->token_name, "claude key");
}

TEST_F(Usage, OneKeyForBothVendorsIsAskedOnce) {
  set_key(Vendor::Claude, "sk-codex");
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(usage_requests(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cache(Vendor::Claude)));

  // Codex's cache file outlives its key here, yet the answer must be empty: without a key no cache
  // is shown.
  std::filesystem::remove(secret_path(dir.path(), Vendor::Codex));
  std::filesystem::remove(secret_path(dir.path(), Vendor::Claude));
  auto none = get();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(usage_result_to_json(*none), (Json{{"summary", nullptr}, {"live", false}, {"error", nullptr}}));
  EXPECT_EQ(usage_requests(), 1u);
}

TEST_F(Usage, UnreadableCacheIsFetchedAndReplaced) {
  // One shared key means one fetch and one cache file to damage.
  set_key(Vendor::Claude, "sk-codex");
  // Broken syntax, a record without its fields, and a time that does not parse.
  for (const char* text : {"{not json", R"({"data": {}, "fetched_at": "2020-01-01T00:00:00Z"})",
                           R"({"fetched_at": "yesterday", "data": null})"}) {
    SCOPED_TRACE(text);
    test::write_file(cache(Vendor::Codex), text);
    CaptureStderr();
    auto r = get();
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->live);
    EXPECT_TRUE(err.starts_with("get_usage: cache ignored: invalid JSON in ")) << err;
    EXPECT_TRUE(read_cached_usage(test::read_file(cache(Vendor::Codex))).ok());
  }
}

// A key saved while its usage was being fetched does not get the old key's usage as its cache.
TEST_F(Usage, KeyChangedDuringTheFetchSkipsTheCacheWrite) {
  set_key(Vendor::Claude, "sk-codex");
  // The answer takes 1 s and the new key is saved after 0.3 s, so the change lands while the
  // request is pending.
  gateway.add_rule({{"path", "/api/usage/token/"}, {"key", "sk-codex"}, {"delay", 1.0},
                    {"json", {{"code", true}, {"data", usage_of("codex key", 0, 1)}}}});
  std::thread saver([&] {
    std::this_thread::sleep_for(300ms);
    set_key(Vendor::Codex, "sk-other");
  });
  auto r = get();
  // Joined before the assertion, which may return early: destroying a joinable thread ends the
  // process.
  saver.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // The caller still gets the old key's usage; only the cache write is skipped.
  EXPECT_TRUE(r->live);
  EXPECT_FALSE(std::filesystem::exists(cache(Vendor::Codex)));
}

}  // namespace
}  // namespace orvane
