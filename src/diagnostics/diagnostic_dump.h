#pragma once
// The diagnostic dump: one plain-text report, for support, of everything that decides
// where the two tools send their requests, with no secret in it. It only reads: no lock,
// no file written, and no failure of its own (each problem is a line of the report).
#include <string>

#include "diagnostics/dump_world.h"

namespace orvane {

// The report of a world (live_world() for this machine).
std::string diagnostic_dump(const DumpWorld& world);

}  // namespace orvane
