#include "usage/usage_cache.h"

#include <fmt/format.h>

#include <chrono>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/state_lock.h"
#include "core/test_hold.h"
#include "core/strict_json.h"
#include "usage/gateway_client.h"
#include "core/sign_out_mark.h"
#include "usage/usage_probe.h"

namespace orvane {
namespace {

constexpr std::string_view kCachedUsageType = "struct CachedUsage";
constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

// A cache that cannot be read or decoded is not served; the next successful fetch replaces it.
std::optional<CachedUsage> read_cache_file(const std::filesystem::path& path) {
  auto text = read_file_optional(path);
  if (!text) {
    log_line("get_usage: cache ignored: " + text.error().display());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  auto cached = read_cached_usage(**text);
  if (!cached) {
    log_line("get_usage: cache ignored: " + AppError::json(path, cached.error()).display());
    return std::nullopt;
  }
  return std::move(*cached);
}

// Age in whole seconds, truncated toward zero.
int64_t age_seconds(UtcTime fetched_at) {
  return std::chrono::duration_cast<std::chrono::seconds>(utc_now() - fetched_at).count();
}

}  // namespace

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir, Vendor v) {
  return data_dir / fmt::format("usage.cache.{}.json", vendor_name(v));
}

Result<CachedUsage, std::string> read_cached_usage(std::string_view text) {
  DuplicateMembers dups;
  auto doc = parse_json_strict_noting_duplicates(text, dups);
  if (!doc) return fail(std::move(doc).error());
  static const JsonRecordShape shape{kCachedUsageType, {"data", "fetched_at"}, {0, 1}};
  for (std::string_view f : shape.fields)
    for (const auto& d : dups)
      if (d == json_pointer_child("", f)) return fail("duplicate field `" + std::string(f) + "`");
  CachedUsage c;
  auto r = read_json_record(*doc, shape, [&](size_t i, const Json& x) -> Status<std::string> {
    if (i == 0) {
      auto data = read_token_usage(x, dups, "/data");
      if (!data) return fail(std::move(data).error());
      c.data = std::move(*data);
    } else {
      if (!x.is_string()) return fail(invalid_type_text(x, kTimeExpected));
      auto t = parse_rfc3339(x.get<std::string>());
      if (!t) return fail(invalid_value_text(x, kTimeExpected));
      c.fetched_at = *t;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return c;
}

Json cached_usage_to_json(const CachedUsage& c) {
  return Json{{"data", token_usage_to_json(c.data)}, {"fetched_at", format_rfc3339(c.fetched_at)}};
}

Json usage_result_to_json(const UsageResult& r) {
  return Json{{"summary", r.summary ? usage_view_to_json(*r.summary) : Json(nullptr)},
              {"live", r.live},
              {"error", r.error ? Json(*r.error) : Json(nullptr)}};
}

Result<UsageResult, std::string> get_usage(std::string_view base_url, bool force_refresh,
                                           const LegacyKeyClassifier& classify_legacy_key) {
  if (classify_legacy_key) classify_legacy_key(base_url);
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  // Taken before the keys are read: a fetch that ends after a sign-out caches nothing.
  auto began = sign_out_mark_now();
  if (!began) return fail(std::move(began).error());

  UsageResult result;
  std::vector<std::string> seen;
  std::vector<UsageView> views;
  for (Vendor vendor : {Vendor::Codex, Vendor::Claude}) {
    auto vendor_dir = data_dir();
    if (!vendor_dir) return fail(vendor_dir.error().display());
    auto key = load_key(*vendor_dir, vendor);
    if (!key) return fail(key.error().display());
    if (!*key) continue;
    if (std::find(seen.begin(), seen.end(), **key) != seen.end()) continue;

    const auto path = usage_cache_path(*dir, vendor);
    const std::optional<CachedUsage> cache = read_cache_file(path);
    std::optional<UsageView> view;
    std::optional<std::string> error;
    bool live = false;
    if (cache && !force_refresh && age_seconds(cache->fetched_at) >= 0 &&
        age_seconds(cache->fetched_at) <= USAGE_CACHE_MAX_AGE_SECS) {
      view = usage_view(cache->data);
    } else if (auto fetched = usage::probe(base_url, **key)) {
      CachedUsage fresh{std::move(*fetched), utc_now()};
      // Under STATE_LOCK, as sign-out and key saves are, in any process: after a sign-out
      // nothing is cached, and a key saved meanwhile (sign-in, a pasted key) must not get this
      // key's usage as its cache.
      StateLockGuard lock;
      auto mark = lock.held() ? read_sign_out_mark(*dir) : Result<std::string>(lock.held().error());
      auto now_key = load_key(*vendor_dir, vendor);
      test_hold("usage_cache");
      if (!mark) {
        log_line("get_usage: cache not written: " + mark.error().display());
      } else if (*mark == *began && now_key && *now_key == *key) {
        if (auto w = write_own_json_file(path, cached_usage_to_json(fresh)); !w)
          log_line("get_usage: cache write failed: " + w.error().display());
      }
      view = usage_view(fresh.data);
      live = true;
    } else {
      error = gateway_error_code(fetched.error());
      log_line(fmt::format("get_usage: fetch failed ({}); serving stale cache", *error));
      if (cache) view = usage_view(cache->data);
    }
    seen.push_back(**key);
    result.live = result.live || live;
    if (!result.error && error) result.error = error;
    if (view) views.push_back(std::move(*view));
  }
  result.summary = merge_usage_views(std::move(views));
  return result;
}

}  // namespace orvane
