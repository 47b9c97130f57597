#include "diagnostics/diagnostic_dump.h"

#include <exception>

#include <fmt/format.h>

#include "diagnostics/sections.h"

namespace orvane {

namespace {

constexpr std::string_view kGroupFailed = "(section failed: {})";

using Writer = void (*)(Report&, const DumpWorld&);
constexpr Writer kWriters[] = {write_dump_header,        write_app_state_section, write_env_sections,
                               write_tool_file_sections, write_scan_sections,     write_footprint_sections};

}  // namespace

std::string diagnostic_dump(const DumpWorld& world) {
  DumpReads reads(world.budget);
  std::vector<std::string> held;
  try {
    held = held_secrets(world);
  } catch (...) {
    // The sections report the key files' trouble; credential shapes are still masked.
  }
  Report out(std::move(held));
  for (Writer write : kWriters) {
    // Each section catches its own failures; this catches what a group does between them
    // (resolving the Codex home that decides its sections, reading the clock).
    try {
      write(out, world);
    } catch (const std::exception& e) {
      out.line(fmt::format(fmt::runtime(kGroupFailed), e.what()));
      out.empty_line();
    } catch (...) {
      out.line(fmt::format(fmt::runtime(kGroupFailed), "unknown error"));
      out.empty_line();
    }
  }
  return out.take();
}

}  // namespace orvane
