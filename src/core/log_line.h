#pragma once
// The backend's log: plain lines on standard error, no levels, no file.
#include <string_view>

namespace orvane {

// Writes the line and a line feed in one write, so lines of several threads never interleave.
void log_line(std::string_view line);

}  // namespace orvane
