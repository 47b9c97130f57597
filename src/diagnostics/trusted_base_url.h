#pragma once
// The one place where the dump meets the gateway client's trust rule and built-in address.
#include <string_view>

namespace orvane {

bool dump_is_trusted_base_url(std::string_view url);
std::string_view dump_default_gateway_base_url();

}  // namespace orvane
