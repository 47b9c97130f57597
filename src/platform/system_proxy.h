#pragma once
// The desktop's own proxy settings, used only for what the proxy variables leave unset.
#include <optional>
#include <string>

namespace orvane::platform {

// Proxies named by the desktop, as "host:port" (no scheme); empty fields are unset.
struct SystemProxy {
  std::string http;
  std::string https;
  // Comma-separated hosts that go direct, in the syntax of NO_PROXY.
  std::string bypass;
};

// The manual proxy configuration of the GNOME desktop (org.gnome.system.proxy), or nullopt
// when the schema is not installed or the mode is not "manual".
std::optional<SystemProxy> system_proxy();

}  // namespace orvane::platform
