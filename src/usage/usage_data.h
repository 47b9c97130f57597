#pragma once
// The gateway's usage record of one key (read strictly, written back into the usage cache) and
// the summary the usage panel shows: dollars are quota units / 500000, times are Unix seconds
// shown only when greater than 0.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "core/result.h"

namespace orvane {

inline constexpr double QUOTA_UNITS_PER_USD = 500000.0;

struct ModelCreditInfo {
  int64_t limit = 0, used = 0, remaining = 0;
  std::string reset_period;
  int64_t reset_at = 0, expires_at = 0;
};

struct DailyCapInfo {
  int64_t quota = 0, used = 0, reset_at = 0;
};

// One plan bought with the key.
struct SubscriptionInfo {
  int64_t plan_id = 0;
  std::string plan_name;
  int64_t amount_total = 0, amount_used = 0, next_reset_time = 0, end_time = 0;
  std::string status;
  std::optional<DailyCapInfo> daily_cap;
  std::map<std::string, ModelCreditInfo> model_credits;  // later duplicates replace earlier ones
};

// The usage answer for one key.
struct TokenUsageData {
  std::string name;
  int64_t total_granted = 0, total_used = 0, total_available = 0;
  bool unlimited_quota = false;
  int64_t expires_at = 0;
  std::vector<SubscriptionInfo> subscriptions;
  std::optional<SubscriptionInfo> subscription;
};

// Members given twice, as JSON pointers (from parse_json_strict_noting_duplicates).
using DuplicateMembers = std::vector<std::string>;

// Reads the record at `pointer` of the document; the error is the reader's message
// ("missing field `{}`", "duplicate field `{}`", "invalid type: ..., expected struct ...").
[[nodiscard]] Result<TokenUsageData, std::string> read_token_usage(const Json& value, const DuplicateMembers& dups,
                                                                   std::string_view pointer);
// Every key of each record in its table order; absent records as null.
Json token_usage_to_json(const TokenUsageData& data);

struct CreditView {
  std::string model_key;
  int64_t total_calls = 0, used_calls = 0, remaining_calls = 0;
  std::optional<int64_t> next_reset_at, expires_at;
};

struct PlanView {
  int64_t plan_id = 0;
  std::string plan_name;
  double period_used_usd = 0, period_total_usd = 0;
  std::optional<int64_t> next_reset_at, end_at;
  std::optional<double> today_used_usd, today_total_usd;
  std::optional<int64_t> today_reset_at;
  std::vector<CreditView> credits;
};

struct UsageView {
  std::string token_name;
  double total_used_usd = 0, total_granted_usd = 0;
  bool unlimited_quota = false;
  std::optional<int64_t> expires_at;
  std::vector<PlanView> plans;
};

// One key's summary; plans in the gateway's order.
UsageView usage_view(const TokenUsageData& data);
// One plan row, its credits sorted by model key (bytewise).
PlanView plan_view(const SubscriptionInfo& plan);
// The views of several keys as one; its plans sorted by end time (a plan without one last).
std::optional<UsageView> merge_usage_views(std::vector<UsageView> views);

// For the page: every key present, absent values as null.
Json usage_view_to_json(const UsageView& view);

}  // namespace orvane
