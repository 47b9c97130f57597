#include "diagnostics/cached_base_url.h"

#include "core/strict_json.h"
#include "core/time_stamp.h"

namespace orvane {

// STAND-IN until the gateway client's reader of client-config.cache.json lands: the
// record's required members and the type of `base_url` only.
std::optional<std::string> cached_config_base_url(std::string_view bytes, std::string_view default_base_url) {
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
  if (base_url == config->end()) return std::string(default_base_url);
  if (!base_url->is_string()) return std::nullopt;
  return base_url->get<std::string>();
}

}  // namespace orvane
