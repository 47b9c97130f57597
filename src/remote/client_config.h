#pragma once
// The remote client configuration: which gateway base URL the application uses. Fetched from
// the built-in endpoints (or ORVANE_REMOTE_URL) with a hedge and a conditional request, kept in
// client-config.cache.json, and used only when its base URL passes the trust rule.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_dir.h"
#include "core/json_file.h"
#include "core/result.h"
#include "core/time_stamp.h"

namespace orvane {

inline constexpr std::string_view CLIENT_CONFIG_PATH = "/clients/orvane.json";
inline constexpr std::string_view REMOTE_URL_VARIABLE = "ORVANE_REMOTE_URL";
inline constexpr int REMOTE_HEDGE_DELAY_MS = 400;
inline constexpr int REMOTE_CONFIG_TIMEOUT_SECS = 5;
// The document is a few hundred bytes; a longer answer is not read on.
inline constexpr size_t REMOTE_CONFIG_MAX_BODY = 1024 * 1024;

// The document the endpoints serve; missing members take their defaults.
struct ClientConfig {
  uint32_t schema_version = 1;
  std::string base_url;  // DEFAULT_GATEWAY_BASE_URL when missing
  std::vector<std::string> fallback_base_urls;
  std::optional<std::string> min_client_version;
  std::optional<std::string> notice;
};

// The content of client-config.cache.json and the value of a successful fetch.
struct CachedClientConfig {
  ClientConfig config;
  std::optional<std::string> etag;
  UtcTime fetched_at{};
  std::string source_url;
};

enum class ConfigSource { Remote, Cache, Baked };

struct EffectiveConfig {
  std::string base_url;
  ConfigSource source = ConfigSource::Baked;
  std::optional<std::string> notice;
  std::optional<UtcTime> fetched_at;
};

// Decodes a served document (the error is the reader's message).
[[nodiscard]] Result<ClientConfig, std::string> read_client_config(const Json& value);
[[nodiscard]] Result<CachedClientConfig, std::string> read_cached_client_config(const Json& value);
Json cached_client_config_to_json(const CachedClientConfig& record);
Json effective_config_to_json(const EffectiveConfig& config);

// The endpoints in the order they are tried: ORVANE_REMOTE_URL alone when set and not blank,
// else the gateway-hosted one and the portal-hosted one.
std::vector<std::string> remote_config_endpoints();
// https:// (lower case) and a host that is, or lies under, one of TRUSTED_DOMAINS; a port is
// ignored. Before its path a trusted URL holds only a host name (letters, digits, "-", ".")
// and a port: with anything else there ("@", "\\", a control character, a space, "%") the
// client or another reader of the URL could take a different host from it.
bool is_trusted_base_url(std::string_view url);
// The text a trusted URL is used as: the text the rule judged, without the white space at
// either end that it trims; none when the URL is not trusted.
std::optional<std::string> trusted_base_url(std::string_view url);
EffectiveConfig effective_config(const std::optional<CachedClientConfig>& record);

// The cached record of the data folder; a missing file is none. A file that cannot be read or
// is not a valid record also counts as none (one line on standard error), so that the next
// successful fetch can replace it.
std::optional<CachedClientConfig> read_client_config_cache(const std::filesystem::path& data_dir);

// The commands.
[[nodiscard]] Result<EffectiveConfig, std::string> get_effective_config();
[[nodiscard]] Result<EffectiveConfig, std::string> refresh_remote_config();

}  // namespace orvane
