#pragma once
// Usage per vendor key, served from a short-lived cache file per vendor, fetched otherwise,
// merged into one summary.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_file.h"
#include "core/key_store.h"
#include "core/result.h"
#include "core/time_stamp.h"
#include "usage/usage_data.h"

namespace orvane {

inline constexpr int64_t USAGE_CACHE_MAX_AGE_SECS = 119;

// data_dir / "usage.cache.{vendor}.json".
std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir, Vendor v);

struct CachedUsage {
  TokenUsageData data;
  UtcTime fetched_at{};
};
// The record of a cache file's text; the error is the reader's message.
[[nodiscard]] Result<CachedUsage, std::string> read_cached_usage(std::string_view text);
Json cached_usage_to_json(const CachedUsage& c);

struct UsageResult {
  std::optional<UsageView> summary;
  bool live = false;
  std::optional<std::string> error;  // the code of the first vendor (Codex, then Claude) whose fetch failed
};
Json usage_result_to_json(const UsageResult& r);

// Files the legacy key under its vendor before the usage is gathered (run inline, waited for).
using LegacyKeyClassifier = std::function<void(std::string_view base_url)>;

// The usage of every distinct stored key, Codex first. A vendor whose fetch fails (a rejected
// key included) gives its code in `error` and its stale cache, if any, as its view; the other
// vendor is still gathered. Rejected only with an AppError's text (data folder, key files).
[[nodiscard]] Result<UsageResult, std::string> get_usage(std::string_view base_url, bool force_refresh,
                                                         const LegacyKeyClassifier& classify_legacy_key = {});

}  // namespace orvane
