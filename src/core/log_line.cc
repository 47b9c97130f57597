#include "core/log_line.h"

#include <cstdio>
#include <string>

namespace orvane {

void log_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane
