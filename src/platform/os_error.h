#pragma once
#include <string>

namespace orvane {

// The system's text for an errno value, as "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace orvane
