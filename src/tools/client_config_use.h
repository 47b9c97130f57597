#pragma once
// The one place where the switches and the health check meet the remote client
// configuration (client-config.cache.json, the trust rule and the built-in default).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The base URL of the effective configuration: the cached one when it passes the trust
// rule, else the built-in default.
std::string effective_base_url(const std::filesystem::path& data_dir);
// The cached record's base URL as stored; nothing without a readable record.
std::optional<std::string> cached_config_base_url(const std::filesystem::path& data_dir);
bool base_url_is_trusted(std::string_view url);

}  // namespace orvane
