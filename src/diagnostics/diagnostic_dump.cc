#include "diagnostics/diagnostic_dump.h"

#include "diagnostics/sections.h"

namespace orvane {

std::string diagnostic_dump(const DumpWorld& world) {
  Report out;
  write_dump_header(out, world);
  write_app_state_section(out, world);
  write_env_sections(out, world);
  write_tool_file_sections(out, world);
  write_scan_sections(out, world);
  write_footprint_sections(out, world);
  return out.take();
}

std::string diagnostic_dump() { return diagnostic_dump(live_world()); }

}  // namespace orvane
