#include "tools/client_config_use.h"

#include <cctype>

#include "core/build_config.h"
#include "core/json_file.h"
#include "core/text.h"

namespace orvane {

namespace {
constexpr std::string_view CLIENT_CONFIG_CACHE = "client-config.cache.json";
}

// STAND-IN until the gateway client's remote configuration (src/remote/client_config.h) is
// merged in. Then the three bodies become:
//   effective_base_url:     return effective_config(read_client_config_cache(data_dir)).base_url;
//   cached_config_base_url: auto r = read_client_config_cache(data_dir);
//                           return r ? std::optional(r->config.base_url) : std::nullopt;
//   base_url_is_trusted:    return is_trusted_base_url(url);
// and this file's library links orvane_remote.
std::optional<std::string> cached_config_base_url(const std::filesystem::path& data_dir) {
  auto record = read_json_file(data_dir / CLIENT_CONFIG_CACHE);
  if (!record || !record->has_value() || !(*record)->is_object()) return std::nullopt;
  auto config = (*record)->find("config");
  if (config == (*record)->end() || !config->is_object()) return std::nullopt;
  auto url = config->find("base_url");
  if (url == config->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

bool base_url_is_trusted(std::string_view url) {
  url = trim_unicode(url);
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  std::string host(rest.substr(0, rest.find_first_of("/?:#")));
  if (host.empty() || host.find_first_of("@\\") != std::string::npos) return false;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view domain : TRUSTED_DOMAINS)
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.'))
      return true;
  return false;
}

std::string effective_base_url(const std::filesystem::path& data_dir) {
  auto cached = cached_config_base_url(data_dir);
  if (cached && base_url_is_trusted(*cached)) return *cached;
  return std::string(DEFAULT_GATEWAY_BASE_URL);
}

}  // namespace orvane
