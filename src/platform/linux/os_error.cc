/*
 * Renders an error number as the system's text plus the number.
 */
#include "platform/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace orvane {

std::string os_error_text(int err) {
  char buf[256];
  // The result may point to a static string instead of buf, so only text is read.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace orvane
