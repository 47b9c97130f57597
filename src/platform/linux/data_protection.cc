#include "platform/data_protection.h"

namespace orvane::platform {

bool is_protected_blob(std::string_view) { return false; }
Result<std::string, std::string> protect_data(std::string_view plain) { return std::string(plain); }
Result<std::string, std::string> unprotect_data(std::string_view blob) { return std::string(blob); }

}  // namespace orvane::platform
