/*
 * Checks the strict reader, the written form and the views, feeding mostly JSON text through the
 * same parse and read steps. The helpers supply the required members, so each case spells out just
 * what it changes: usage() builds the outer record, plan() one subscription, and read() turns text
 * into a record or an error. The merge test skips JSON and builds its views directly.
 */
#include "usage/usage_data.h"

#include <gtest/gtest.h>

#include "core/strict_json.h"

namespace orvane {
namespace {

// The empty pointer says the record is the whole document, so a repeat at the top is noted as
// "/total_used". Parse errors and reader errors come back the same way.
Result<TokenUsageData, std::string> read(std::string_view text) {
  DuplicateMembers dups;
  auto doc = parse_json_strict_noting_duplicates(text, dups);
  if (!doc) return fail(doc.error());
  return read_token_usage(*doc, dups, "");
}

// The six required members without braces, so that more can follow. In dollars these totals are
// 2.0 granted and 0.5 used.
constexpr const char* kHead =
    R"("name": "k", "total_granted": 1000000, "total_used": 250000, "total_available": 750000,
       "unlimited_quota": false, "expires_at": 0)";

// `rest` is appended as raw text, so naming a member of kHead again gives a true duplicate.
std::string usage(const std::string& rest) { return std::string("{") + kHead + (rest.empty() ? "" : ", " + rest) + "}"; }

// A plan's text: the required members, `fields` replacing or adding members (JSON object text).
std::string plan(const std::string& fields) {
  // The plan passes through a Json object, which holds each key once: a member written twice in
  // `fields` comes out once. That is why the case with `plan_id` twice is written as raw text.
  // `fields` must be valid member text, since the parse result is used directly.
  Json p = Json::parse(R"({"plan_id": 1, "amount_total": 0, "amount_used": 0, "next_reset_time": 0, "end_time": 0, "status": "active"})");
  if (!fields.empty()) {
    auto extra = parse_json_strict("{" + fields + "}");
    for (auto it = extra->begin(); it != extra->end(); ++it) p[it.key()] = it.value();
  }
  return p.dump();
}

// Each row holds one text that must be refused and a part of its message. `{"name": "k"}` lacks
// five members and is expected to name the first in table order, `total_granted`. The plan with
// `plan_id` twice lacks others too, so that row also holds the duplicate check ahead of the
// missing-field check.
TEST(UsageRecord, StrictReadingRefusesEachWrongKind) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the reader's message
  } cases[] = {
      {"missing required", R"({"name": "k"})", "missing field `total_granted`"},
      {"duplicate at the top", usage(R"("total_used": 1)"), "duplicate field `total_used`"},
      {"duplicate in a plan", usage("\"subscriptions\": [{\"plan_id\": 1, \"plan_id\": 2}]"), "duplicate field `plan_id`"},
      {"fraction", usage(R"("x": 0, "subscription": )" + plan(R"("amount_used": 1.5)")), "floating point"},
      {"exponent", R"({"name": "k", "total_granted": 1e3, "total_used": 0, "total_available": 0, "unlimited_quota": false, "expires_at": 0})",
       "expected i64"},
      {"above i64", R"({"name": "k", "total_granted": 9223372036854775808, "total_used": 0, "total_available": 0, "unlimited_quota": false, "expires_at": 0})",
       "expected i64"},
      {"integer as text", R"({"name": "k", "total_granted": "5", "total_used": 0, "total_available": 0, "unlimited_quota": false, "expires_at": 0})",
       "expected i64"},
      {"boolean as number", R"({"name": "k", "total_granted": 5, "total_used": 0, "total_available": 0, "unlimited_quota": 0, "expires_at": 0})",
       "expected a boolean"},
      {"subscriptions null", usage(R"("subscriptions": null)"), "expected a sequence"},
      {"null plan in the list", usage(R"("subscriptions": [null])"), "struct SubscriptionInfo"},
      {"plan without status", usage("\"subscription\": " + std::string(R"({"plan_id": 1, "amount_total": 0, "amount_used": 0, "next_reset_time": 0, "end_time": 0})")),
       "missing field `status`"},
      {"plan_name null", usage("\"subscription\": " + plan(R"("plan_name": null)")), "expected a string"},
      {"model_credits null", usage("\"subscription\": " + plan(R"("model_credits": null)")), "expected a map"},
      {"credit without remaining", usage("\"subscription\": " + plan(R"("model_credits": {"m": {"limit": 1, "used": 0}})")),
       "missing field `remaining`"},
      {"daily cap without quota", usage("\"subscription\": " + plan(R"("daily_cap": {"used": 0, "reset_at": 0})")),
       "missing field `quota`"},
      {"not an object", "[]", "struct TokenUsageData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    // ASSERT leaves the whole test, so after a text that is wrongly accepted the remaining rows do
    // not run; a wrong message lets them go on.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(UsageRecord, DefaultsUnknownKeysAndTheWrittenFormReadBack) {
  // `name` is repeated inside `extra`, whose pointer is not "/name", so the repeat is no error
  // although the outer record lists a member called `name`.
  auto r = read(usage("\"extra\": {\"name\": 1, \"name\": 2}, \"subscription\": " +
                      plan(R"("model_credits": {"m": {"limit": 5, "used": 1, "remaining": 9}, "m": {"limit": 6, "used": 2, "remaining": 3}})")));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->subscription);
  EXPECT_EQ(r->subscription->plan_name, "");
  EXPECT_TRUE(r->subscriptions.empty());
  ASSERT_EQ(r->subscription->model_credits.size(), 1u);
  const ModelCreditInfo& m = r->subscription->model_credits.at("m");
  EXPECT_EQ(m.limit, 6);  // the later one
  EXPECT_EQ(m.reset_at, 0);
  EXPECT_EQ(m.reset_period, "");

  // Compares the JSON of both rounds, which covers every member the writer emits without listing
  // them.
  Json written = token_usage_to_json(*r);
  auto again = read(written.dump());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(token_usage_to_json(*again), written);
  // The absent forms are fixed here: a list stays a list even when empty, and a missing cap is
  // null.
  EXPECT_TRUE(written.at("subscriptions").is_array());
  EXPECT_TRUE(written.at("subscription").at("daily_cap").is_null());
}

TEST(UsageView, AmountsTimesAndPlanChoice) {
  // One plan collects the edge values: a negative amount, a reset time of 1, a negative end time
  // and a cap made of zeros. The single plan 99 is there to be ignored.
  auto r = read(usage("\"subscriptions\": [" +
                      plan(R"("plan_id": 7, "amount_used": -500000, "next_reset_time": 1, "end_time": -3, "daily_cap": {"quota": 0, "used": 0, "reset_at": 0}, "model_credits": {"b": {"limit": 1, "used": 0, "remaining": 0}, "a": {"limit": 1, "used": 0, "remaining": 0}, "ab": {"limit": 1, "used": 0, "remaining": 0, "reset_at": 5}, "B": {"limit": 1, "used": 0, "remaining": 7}})") +
                      "], \"subscription\": " + plan(R"("plan_id": 99)")));
  ASSERT_TRUE(r.ok()) << r.error();
  UsageView v = usage_view(*r);
  EXPECT_EQ(v.total_used_usd, 0.5);
  EXPECT_EQ(v.total_granted_usd, 2.0);
  EXPECT_FALSE(v.expires_at);
  ASSERT_EQ(v.plans.size(), 1u);  // subscriptions win over subscription
  const PlanView& p = v.plans[0];
  EXPECT_EQ(p.plan_id, 7);
  EXPECT_EQ(p.period_used_usd, -1.0);
  EXPECT_EQ(p.next_reset_at, 1);
  EXPECT_FALSE(p.end_at);
  // A cap of zeros is still a cap, so both amounts are present as 0.0, while its reset time of 0
  // is dropped.
  EXPECT_EQ(p.today_used_usd, 0.0);
  EXPECT_EQ(p.today_total_usd, 0.0);
  EXPECT_FALSE(p.today_reset_at);
  std::vector<std::string> keys;
  for (const auto& c : p.credits) keys.push_back(c.model_key);
  // Byte order puts capitals before small letters and a prefix before the longer key. The indexes
  // below depend on it: 0 is "B" with 7 calls left, and 2 is "ab" with its reset time.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(p.credits[0].remaining_calls, 7);
  EXPECT_EQ(p.credits[2].next_reset_at, 5);

  Json page = usage_view_to_json(v);
  EXPECT_TRUE(page.at("expires_at").is_null());
  EXPECT_TRUE(page.at("plans")[0].at("end_at").is_null());
  // Zero must reach the page as a number, since null would mean there is no cap.
  EXPECT_EQ(page.at("plans")[0].at("today_used_usd"), 0.0);

  // The other two branches of the plan choice: an empty list gives way to the single plan, and a
  // null single plan without a list leaves no rows.
  auto single = read(usage("\"subscriptions\": [], \"subscription\": " + plan(R"("plan_id": 99)")));
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(usage_view(*single).plans.size(), 1u);
  EXPECT_EQ(usage_view(*single).plans[0].plan_id, 99);
  auto none = read(usage(R"("subscription": null)"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(usage_view(*none).plans.empty());
}

PlanView plan_ending(int64_t id, std::optional<int64_t> end) {
  PlanView p;
  p.plan_id = id;
  p.end_at = end;
  return p;
}

TEST(UsageView, MergeSumsAndSortsPlansByEndTime) {
  // The values follow the member order of UsageView: name, used, granted, unlimited, expiry,
  // plans. Reordering that struct changes what these lines mean.
  UsageView codex{"codex key", 1.5, 10.0, false, 200, {plan_ending(1, std::nullopt), plan_ending(2, 50)}};
  UsageView claude{"claude key", 0.25, 5.0, true, 100, {plan_ending(3, 50), plan_ending(4, 10)}};
  // The braces copy both views, so they can be changed and merged again below.
  auto merged = merge_usage_views({codex, claude});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->token_name, "codex key");
  EXPECT_EQ(merged->total_used_usd, 1.75);
  EXPECT_EQ(merged->total_granted_usd, 15.0);
  EXPECT_TRUE(merged->unlimited_quota);
  EXPECT_EQ(merged->expires_at, 200);
  std::vector<int64_t> order;
  for (const auto& p : merged->plans) order.push_back(p.plan_id);
  // Plan 4 ends at 10 and comes first. Plans 2 and 3 both end at 50 and keep the order of their
  // views. Plan 1 has no end and goes last, though it was given first.
  EXPECT_EQ(order, (std::vector<int64_t>{4, 2, 3, 1}));

  // One key without an expiry is enough to leave the merged view without one.
  claude.expires_at.reset();
  EXPECT_FALSE(merge_usage_views({codex, claude})->expires_at);
  EXPECT_FALSE(merge_usage_views({}));
  // A single view is sorted too.
  auto one = merge_usage_views({codex});
  // Plan 2 with its end at 50 moves ahead of plan 1, which has none.
  EXPECT_EQ(one->plans[0].plan_id, 2);
}

}  // namespace
}  // namespace orvane
