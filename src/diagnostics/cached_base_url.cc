#include "diagnostics/cached_base_url.h"

#include "core/build_config.h"
#include "core/strict_json.h"
#include "remote/client_config.h"

namespace orvane {

std::string_view dump_default_gateway_base_url() { return DEFAULT_GATEWAY_BASE_URL; }

std::optional<std::string> cached_config_base_url(std::string_view bytes) {
  auto root = parse_json_strict(bytes);
  if (!root) return std::nullopt;
  auto record = read_cached_client_config(*root);
  if (!record) return std::nullopt;
  // As the client uses it; an untrusted one is shown as written, with its warning.
  if (auto used = trusted_base_url(record->config.base_url)) return used;
  return std::move(record->config.base_url);
}

bool dump_is_trusted_base_url(std::string_view url) { return is_trusted_base_url(url); }

}  // namespace orvane
