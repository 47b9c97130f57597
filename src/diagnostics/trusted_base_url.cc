#include "diagnostics/trusted_base_url.h"

namespace orvane {

// STAND-IN until the gateway client's `is_trusted_base_url` and `DEFAULT_GATEWAY_BASE_URL`
// land: nothing is trusted and there is no built-in address, so the dump warns on every
// URL. Replace both bodies with calls of the real ones.
bool dump_is_trusted_base_url(std::string_view) { return false; }
std::string_view dump_default_gateway_base_url() { return "https://gateway.invalid"; }

}  // namespace orvane
