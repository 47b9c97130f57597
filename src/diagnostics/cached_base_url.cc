#include "diagnostics/cached_base_url.h"

#include "core/build_config.h"
#include "core/strict_json.h"

#if __has_include("remote/client_config.h")
#include "remote/client_config.h"
#define ORVANE_DUMP_HAS_CLIENT_CONFIG 1
#else
#include "core/time_stamp.h"
#endif

namespace orvane {

std::string_view dump_default_gateway_base_url() { return DEFAULT_GATEWAY_BASE_URL; }

#ifdef ORVANE_DUMP_HAS_CLIENT_CONFIG

std::optional<std::string> cached_config_base_url(std::string_view bytes) {
  auto root = parse_json_strict(bytes);
  if (!root) return std::nullopt;
  auto record = read_cached_client_config(*root);
  if (!record) return std::nullopt;
  return std::move(record->config.base_url);
}

bool dump_is_trusted_base_url(std::string_view url) { return is_trusted_base_url(url); }

#else
// STAND-IN while the gateway client (src/remote/client_config.h) is not in this tree: the
// record's required members and the type of `base_url` only, and nothing trusted, so the
// dump warns on every URL. Both go once the gateway client is merged (the branch above is
// then the one compiled); delete this one then.

std::optional<std::string> cached_config_base_url(std::string_view bytes) {
  auto root = parse_json_strict(bytes);
  if (!root || !root->is_object()) return std::nullopt;
  auto config = root->find("config");
  auto fetched_at = root->find("fetched_at");
  auto source_url = root->find("source_url");
  if (config == root->end() || !config->is_object()) return std::nullopt;
  if (fetched_at == root->end() || !fetched_at->is_string() || !parse_rfc3339(fetched_at->get<std::string>()))
    return std::nullopt;
  if (source_url == root->end() || !source_url->is_string()) return std::nullopt;
  auto base_url = config->find("base_url");
  if (base_url == config->end()) return std::string(DEFAULT_GATEWAY_BASE_URL);
  if (!base_url->is_string()) return std::nullopt;
  return base_url->get<std::string>();
}

bool dump_is_trusted_base_url(std::string_view) { return false; }

#endif

}  // namespace orvane
