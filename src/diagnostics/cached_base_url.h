#pragma once
// The base URL of a cached client configuration, as the dump reports it.
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The `base_url` of the `config` of a client-config.cache.json text (the built-in default
// when the config leaves it out), or nullopt when the text is not a valid record.
std::optional<std::string> cached_config_base_url(std::string_view bytes, std::string_view default_base_url);

}  // namespace orvane
