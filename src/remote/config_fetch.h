#pragma once
// Fetching the client configuration: one endpoint with a conditional request, the fallbacks one
// after another, and the hedge of a primary with its fallbacks, all driven on the calling
// thread so that a losing request is cancelled at once.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "http/client.h"
#include "remote/client_config.h"

namespace orvane {

struct NotModified {};
// A Fresh record to be written, or NotModified (304).
using ConfigFetch = std::variant<CachedClientConfig, NotModified>;

// The failure of a fetch is the text of an AppError Remote ("client-config GET {}: {}", ...).
[[nodiscard]] Result<ConfigFetch> fetch_client_config(const std::shared_ptr<http::Client>& client, const std::string& url,
                                                      const std::optional<CachedClientConfig>& cached,
                                                      const std::optional<std::string>& key);
[[nodiscard]] Result<ConfigFetch> fetch_fallback_configs(const std::shared_ptr<http::Client>& client,
                                                         const std::vector<std::string>& urls,
                                                         const std::optional<CachedClientConfig>& cached,
                                                         const std::optional<std::string>& key);
// The primary alone for `delay` (REMOTE_HEDGE_DELAY_MS), then the fallbacks beside it (at once
// when the primary fails first); the first success wins, else the failure of the side that
// ended last.
[[nodiscard]] Result<ConfigFetch> hedged_fetch(
    const std::shared_ptr<http::Client>& client, const std::string& primary, const std::vector<std::string>& fallbacks,
    const std::optional<CachedClientConfig>& cached, const std::optional<std::string>& key,
    std::chrono::milliseconds delay = std::chrono::milliseconds(REMOTE_HEDGE_DELAY_MS));

}  // namespace orvane
