/*
 * Reads the gateway's usage JSON into typed records, writes those records back as JSON, and
 * derives the dollar summary from them. Reading goes top down: read_token_usage handles the outer
 * record and calls the plan reader, which calls the cap and credit readers, each given the list of
 * repeated members and the JSON pointer of its own value. A reader's error comes back up as text,
 * with no partly filled record. The view functions work on records already read: usage_view builds
 * the plan rows of one key, and merge_usage_views joins the views of several.
 */
#include "usage/usage_data.h"

#include <algorithm>
#include <limits>

#include "core/strict_json.h"

namespace orvane {
namespace {

using Fault = std::string;

// These texts are the expected part of a type error: a null in the plan list is reported with
// `struct SubscriptionInfo`. The tests search for them word for word.
constexpr std::string_view kTokenUsageType = "struct TokenUsageData";
constexpr std::string_view kSubscriptionType = "struct SubscriptionInfo";
constexpr std::string_view kCreditType = "struct ModelCreditInfo";
constexpr std::string_view kDailyCapType = "struct DailyCapInfo";

Result<int64_t, Fault> read_i64(const Json& v) {
  // The unsigned test must come first, because is_number_integer is true for unsigned values too
  // and get<int64_t> would wrap a large one. 9223372036854775807 is accepted; 9223372036854775808
  // is refused.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(u);
    return fail(invalid_value_text(v, "i64"));
  }
  // Negative numbers arrive here. A number written with a fraction or an exponent is held as
  // floating point, so 1e3 falls through to the type error although its value is whole.
  if (v.is_number_integer()) return v.get<int64_t>();
  return fail(invalid_type_text(v, "i64"));
}

Result<std::string, Fault> read_string(const Json& v) {
  // Null is refused like any other kind, so a member that may be left out, such as `plan_name`,
  // may still not be null.
  if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

Result<bool, Fault> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

// The record reader with the duplicate rule: a listed member given twice in the object at
// `pointer` refuses the record.
Status<Fault> read_record(const Json& v, const DuplicateMembers& dups, std::string_view pointer,
                          const JsonRecordShape& shape, const std::function<Status<Fault>(size_t, const Json&)>& set) {
  // Runs before the record is read, so a repeated member is reported even when others are missing.
  // Pointers are compared whole: at "/data" the field `total_used` matches only
  // "/data/total_used", and a repeat inside an unlisted member goes unnoticed. A value that is no
  // object skips the check and gets its type error from read_json_record.
  if (v.is_object())
    for (const auto& d : dups)
      for (std::string_view f : shape.fields)
        if (d == json_pointer_child(pointer, f)) return fail("duplicate field `" + std::string(f) + "`");
  return read_json_record(v, shape, set);
}

Result<ModelCreditInfo, Fault> read_credit(const Json& v, const DuplicateMembers& dups, const std::string& at) {
  // The last list holds the positions of the required names: limit, used and remaining. The other
  // three keep their defaults when absent. The same positions are the case numbers below, so
  // moving a name means changing both its case and this list.
  static const JsonRecordShape shape{kCreditType, {"limit", "used", "remaining", "reset_period", "reset_at", "expires_at"},
                                     {0, 1, 2}};
  ModelCreditInfo c;
  auto r = read_record(v, dups, at, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(c.limit, read_i64(x)); break;
      case 1: READ_INTO(c.used, read_i64(x)); break;
      case 2: READ_INTO(c.remaining, read_i64(x)); break;
      case 3: READ_INTO(c.reset_period, read_string(x)); break;
      case 4: READ_INTO(c.reset_at, read_i64(x)); break;
      case 5: READ_INTO(c.expires_at, read_i64(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return c;
}

Result<DailyCapInfo, Fault> read_daily_cap(const Json& v, const DuplicateMembers& dups, const std::string& at) {
  // All three members are required, so a cap is either complete or not there at all.
  static const JsonRecordShape shape{kDailyCapType, {"quota", "used", "reset_at"}, {0, 1, 2}};
  DailyCapInfo d;
  auto r = read_record(v, dups, at, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(d.quota, read_i64(x)); break;
      case 1: READ_INTO(d.used, read_i64(x)); break;
      case 2: READ_INTO(d.reset_at, read_i64(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return d;
}

Result<SubscriptionInfo, Fault> read_subscription(const Json& v, const DuplicateMembers& dups, const std::string& at) {
  // Positions 1, 7 and 8 are not required: a plan without `plan_name` gets an empty name, one
  // without `daily_cap` has no cap, and one without `model_credits` has an empty map.
  static const JsonRecordShape shape{kSubscriptionType,
                                     {"plan_id", "plan_name", "amount_total", "amount_used", "next_reset_time",
                                      "end_time", "status", "daily_cap", "model_credits"},
                                     {0, 2, 3, 4, 5, 6}};
  SubscriptionInfo s;
  auto r = read_record(v, dups, at, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(s.plan_id, read_i64(x)); break;
      case 1: READ_INTO(s.plan_name, read_string(x)); break;
      case 2: READ_INTO(s.amount_total, read_i64(x)); break;
      case 3: READ_INTO(s.amount_used, read_i64(x)); break;
      case 4: READ_INTO(s.next_reset_time, read_i64(x)); break;
      case 5: READ_INTO(s.end_time, read_i64(x)); break;
      case 6: READ_INTO(s.status, read_string(x)); break;
      case 7:
        // Null means the same as leaving the member out: the plan has no cap.
        if (x.is_null()) {
          s.daily_cap.reset();
        } else {
          // The pointer grows by the member's name at each level; without that, a repeat inside
          // the cap would not match the noted pointer.
          READ_INTO(s.daily_cap, read_daily_cap(x, dups, json_pointer_child(at, "daily_cap")));
        }
        break;
      case 8: {
        // Unlike the cap, null is an error here; a plan without credits leaves the member out or
        // gives an empty object.
        if (!x.is_object()) return fail(invalid_type_text(x, "a map"));
        s.model_credits.clear();
        const std::string credits_at = json_pointer_child(at, "model_credits");
        // The keys here are model names, not listed fields, so the duplicate rule does not refuse
        // a model given twice. The members inside each credit are still checked.
        for (auto it = x.begin(); it != x.end(); ++it)
          READ_INTO(s.model_credits[it.key()], read_credit(it.value(), dups, json_pointer_child(credits_at, it.key())));
        break;
      }
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return s;
}

Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
// Zero and negative times both count as no time: 1 stays 1, while 0 and -3 give nothing.
std::optional<int64_t> positive(int64_t v) { return v > 0 ? std::optional<int64_t>(v) : std::nullopt; }
// The constant is a double, so fractions survive: 250000 units give 0.5. Negative amounts are not
// clamped: -500000 gives -1.0.
double usd(int64_t quota) { return double(quota) / QUOTA_UNITS_PER_USD; }

// Uses the member names that read_subscription expects and writes raw units, not dollars, so the
// result can be read back. A new record field has to be added in both places.
Json subscription_to_json(const SubscriptionInfo& s) {
  Json credits = Json::object();
  for (const auto& [k, c] : s.model_credits)
    credits[k] = Json{{"limit", c.limit},           {"used", c.used},         {"remaining", c.remaining},
                      {"reset_period", c.reset_period}, {"reset_at", c.reset_at}, {"expires_at", c.expires_at}};
  Json cap = s.daily_cap ? Json{{"quota", s.daily_cap->quota}, {"used", s.daily_cap->used}, {"reset_at", s.daily_cap->reset_at}}
                         : Json(nullptr);
  return Json{{"plan_id", s.plan_id},         {"plan_name", s.plan_name},   {"amount_total", s.amount_total},
              {"amount_used", s.amount_used}, {"next_reset_time", s.next_reset_time}, {"end_time", s.end_time},
              {"status", s.status},           {"daily_cap", cap},           {"model_credits", credits}};
}

}  // namespace

// `pointer` must be the place of `v` in the document that `dups` was noted for: "" when the record
// is the whole document, "/data" inside the gateway's envelope. With a wrong pointer no noted
// repeat would match and duplicates would pass.
Result<TokenUsageData, std::string> read_token_usage(const Json& v, const DuplicateMembers& dups, std::string_view pointer) {
  // The first six members are required; `subscriptions` and `subscription` may each be missing,
  // and both may be present.
  static const JsonRecordShape shape{kTokenUsageType,
                                     {"name", "total_granted", "total_used", "total_available", "unlimited_quota",
                                      "expires_at", "subscriptions", "subscription"},
                                     {0, 1, 2, 3, 4, 5}};
  const std::string at(pointer);
  TokenUsageData d;
  auto r = read_record(v, dups, at, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(d.name, read_string(x)); break;
      case 1: READ_INTO(d.total_granted, read_i64(x)); break;
      case 2: READ_INTO(d.total_used, read_i64(x)); break;
      case 3: READ_INTO(d.total_available, read_i64(x)); break;
      case 4: READ_INTO(d.unlimited_quota, read_bool(x)); break;
      case 5: READ_INTO(d.expires_at, read_i64(x)); break;
      case 6: {
        // Null is refused for the list, while null for the single `subscription` below means there
        // is none.
        if (!x.is_array()) return fail(invalid_type_text(x, "a sequence"));
        d.subscriptions.clear();
        const std::string list_at = json_pointer_child(at, "subscriptions");
        // The position in the list, counted from 0, is a step of the pointer: the second plan
        // under "/data" is read at "/data/subscriptions/1". A repeated member is thus matched to
        // its own plan.
        for (size_t n = 0; n < x.size(); ++n) {
          SubscriptionInfo s;
          READ_INTO(s, read_subscription(x[n], dups, json_pointer_child(list_at, std::to_string(n))));
          d.subscriptions.push_back(std::move(s));
        }
        break;
      }
      case 7:
        if (x.is_null()) {
          d.subscription.reset();
        } else {
          READ_INTO(d.subscription, read_subscription(x, dups, json_pointer_child(at, "subscription")));
        }
        break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return d;
}

// An empty list is written as [] and a missing single plan as null. The reader accepts both, so
// writing, reading and writing again gives equal JSON.
Json token_usage_to_json(const TokenUsageData& d) {
  Json subs = Json::array();
  for (const auto& s : d.subscriptions) subs.push_back(subscription_to_json(s));
  return Json{{"name", d.name},
              {"total_granted", d.total_granted},
              {"total_used", d.total_used},
              {"total_available", d.total_available},
              {"unlimited_quota", d.unlimited_quota},
              {"expires_at", d.expires_at},
              {"subscriptions", subs},
              {"subscription", d.subscription ? subscription_to_json(*d.subscription) : Json(nullptr)}};
}

// Amounts become dollars, but the credit counts are copied unchanged. The plan's status and a
// credit's reset period are not carried into the view.
PlanView plan_view(const SubscriptionInfo& s) {
  PlanView p;
  p.plan_id = s.plan_id;
  p.plan_name = s.plan_name;
  p.period_used_usd = usd(s.amount_used);
  p.period_total_usd = usd(s.amount_total);
  p.next_reset_at = positive(s.next_reset_time);
  p.end_at = positive(s.end_time);
  // The today fields are set only when there is a cap, so a cap of 0 shows 0.0 dollars and a plan
  // without one shows nothing.
  if (s.daily_cap) {
    p.today_used_usd = usd(s.daily_cap->used);
    p.today_total_usd = usd(s.daily_cap->quota);
    p.today_reset_at = positive(s.daily_cap->reset_at);
  }
  // std::map orders its keys bytewise already (std::string compares as unsigned bytes).
  for (const auto& [key, c] : s.model_credits)
    p.credits.push_back({key, c.limit, c.used, c.remaining, positive(c.reset_at), positive(c.expires_at)});
  return p;
}

UsageView usage_view(const TokenUsageData& d) {
  UsageView v;
  // A list with at least one plan wins and the single plan is then ignored; the two are not
  // joined. An empty list counts as no list and falls back to the single plan.
  if (!d.subscriptions.empty()) {
    for (const auto& s : d.subscriptions) v.plans.push_back(plan_view(s));
  } else if (d.subscription) {
    v.plans.push_back(plan_view(*d.subscription));
  }
  v.token_name = d.name;
  v.unlimited_quota = d.unlimited_quota;
  v.total_used_usd = usd(d.total_used);
  v.total_granted_usd = usd(d.total_granted);
  v.expires_at = positive(d.expires_at);
  return v;
}

std::optional<UsageView> merge_usage_views(std::vector<UsageView> views) {
  if (views.empty()) return std::nullopt;
  // The first view is the starting point, so the result keeps its token name; the names of the
  // others are dropped. It has been moved from, which is why the loop starts at 1.
  UsageView out = std::move(views.front());
  for (size_t i = 1; i < views.size(); ++i) {
    UsageView& v = views[i];
    out.total_used_usd += v.total_used_usd;
    out.total_granted_usd += v.total_granted_usd;
    // One unlimited key makes the whole summary unlimited.
    out.unlimited_quota = out.unlimited_quota || v.unlimited_quota;
    // The merged expiry is the latest one, but only if every view has one: 200 and 100 give 200.
    // Once a view lacks it the result is cleared, and it stays cleared because later rounds find
    // it empty.
    if (out.expires_at && v.expires_at) {
      out.expires_at = std::max(*out.expires_at, *v.expires_at);
    } else {
      out.expires_at.reset();
    }
    for (auto& p : v.plans) out.plans.push_back(std::move(p));
  }
  // Stable, so plans with the same end time keep the order of their views. It stands outside the
  // loop, so a single view is sorted as well.
  std::stable_sort(out.plans.begin(), out.plans.end(), [](const PlanView& a, const PlanView& b) {
    // Testing `a` first makes two plans without an end compare as equal, as a sort order requires.
    // The last line is reached only when both have an end time to read.
    if (!a.end_at) return false;
    if (!b.end_at) return true;
    return *a.end_at < *b.end_at;
  });
  return out;
}

// Amounts are already in dollars here, and nothing is rounded or formatted.
Json usage_view_to_json(const UsageView& v) {
  Json plans = Json::array();
  for (const auto& p : v.plans) {
    Json credits = Json::array();
    for (const auto& c : p.credits)
      credits.push_back(Json{{"model_key", c.model_key},
                             {"total_calls", c.total_calls},
                             {"used_calls", c.used_calls},
                             {"remaining_calls", c.remaining_calls},
                             {"next_reset_at", opt(c.next_reset_at)},
                             {"expires_at", opt(c.expires_at)}});
    plans.push_back(Json{{"plan_id", p.plan_id},
                         {"plan_name", p.plan_name},
                         {"period_used_usd", p.period_used_usd},
                         {"period_total_usd", p.period_total_usd},
                         {"next_reset_at", opt(p.next_reset_at)},
                         {"end_at", opt(p.end_at)},
                         {"today_used_usd", opt(p.today_used_usd)},
                         {"today_total_usd", opt(p.today_total_usd)},
                         {"today_reset_at", opt(p.today_reset_at)},
                         {"credits", credits}});
  }
  return Json{{"token_name", v.token_name},
              {"total_used_usd", v.total_used_usd},
              {"total_granted_usd", v.total_granted_usd},
              {"unlimited_quota", v.unlimited_quota},
              {"expires_at", opt(v.expires_at)},
              {"plans", plans}};
}

}  // namespace orvane
