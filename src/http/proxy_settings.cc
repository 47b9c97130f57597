/*
 * Merges proxy settings from an environment lookup and optional desktop values, then picks one by
 * a URL's scheme. The lookup is passed in, so the merge itself reads no process state. The
 * no_proxy list is only carried along; proxy_for does not consult it.
 */
#include "http/proxy_settings.h"

#include <cstdlib>

namespace orvane::http {
namespace {

std::string first_set(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return {};
}

// `scheme` must be lower case, since only the URL's letters are folded. The "://" check keeps
// "http" from matching an https URL.
bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

}  // namespace

std::string ProxySettings::proxy_for(std::string_view url) const {
  if (has_scheme(url, "https")) return https;
  if (has_scheme(url, "http")) return http;
  return {};
}

ProxySettings proxy_settings_from(const EnvLookup& env, const std::optional<platform::SystemProxy>& desktop) {
  std::string all = first_set(env, "all_proxy", "ALL_PROXY");
  ProxySettings out;
  out.http = first_set(env, "http_proxy", "HTTP_PROXY");
  if (out.http.empty()) out.http = all;
  out.https = first_set(env, "https_proxy", "HTTPS_PROXY");
  if (out.https.empty()) out.https = all;
  out.no_proxy = first_set(env, "no_proxy", "NO_PROXY");
  // all_proxy has been applied by now: with all_proxy=all:9 the desktop's http and https go
  // unused, yet its bypass can still fill no_proxy.
  if (desktop) {
    if (out.http.empty()) out.http = desktop->http;
    if (out.https.empty()) out.https = desktop->https;
    if (out.no_proxy.empty()) out.no_proxy = desktop->bypass;
  }
  return out;
}

ProxySettings current_proxy_settings() {
  EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return proxy_settings_from(env, platform::system_proxy());
}

}  // namespace orvane::http
