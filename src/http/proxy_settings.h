#pragma once
// Which proxy an outbound request goes through: the eight proxy variables, completed from the
// desktop's settings only where they leave something unset.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.h"

namespace orvane::http {

struct ProxySettings {
  std::string http;      // proxy for http:// URLs; empty: direct
  std::string https;     // proxy for https:// URLs; empty: direct
  std::string no_proxy;  // hosts that always go direct, NO_PROXY syntax

  // The proxy for a URL by its scheme; empty for direct.
  std::string proxy_for(std::string_view url) const;
};

// Returns a variable's value, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY (lower
// case first; an empty value counts as unset), each gap filled from `desktop`.
ProxySettings proxy_settings_from(const EnvLookup& env, const std::optional<platform::SystemProxy>& desktop);

// From the process environment and the desktop's settings, read now.
ProxySettings current_proxy_settings();

}  // namespace orvane::http
