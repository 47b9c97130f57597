/*
 * Answers base URL questions, reading the cached client configuration anew whenever a data folder
 * is given, and leaves the rules themselves to the remote configuration code.
 */
#include "tools/client_config_use.h"

#include "remote/client_config.h"

namespace orvane {

std::optional<std::string> cached_config_base_url(const std::filesystem::path& data_dir) {
  auto record = read_client_config_cache(data_dir);
  if (!record) return std::nullopt;
  return record->config.base_url;
}

bool base_url_is_trusted(std::string_view url) { return is_trusted_base_url(url); }

std::string effective_base_url(const std::filesystem::path& data_dir) {
  return effective_config(read_client_config_cache(data_dir)).base_url;
}

}  // namespace orvane
