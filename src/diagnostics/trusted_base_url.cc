#include "diagnostics/trusted_base_url.h"

#include "core/build_config.h"

namespace orvane {

// STAND-IN until the gateway client's `is_trusted_base_url` lands: nothing is trusted, so
// the dump warns on every URL. Replace the body with a call of the real rule.
bool dump_is_trusted_base_url(std::string_view) { return false; }

std::string_view dump_default_gateway_base_url() { return DEFAULT_GATEWAY_BASE_URL; }

}  // namespace orvane
