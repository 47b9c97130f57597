#pragma once
// Where the dump meets the gateway client: the cached client configuration's base URL, the
// trust rule and the built-in gateway address.
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The `base_url` of the `config` of a client-config.cache.json text (the built-in default
// when the config leaves it out), as the client uses it when it is trusted, or nullopt when
// the text is not a valid record.
std::optional<std::string> cached_config_base_url(std::string_view bytes);

bool dump_is_trusted_base_url(std::string_view url);
std::string_view dump_default_gateway_base_url();

}  // namespace orvane
