/*
 * Fills each field of the dump's world with the real thing, so the sections read this machine
 * through the same callbacks a test replaces. Nothing is looked up here except the default gateway
 * address; the rest runs when a section asks, and the budget keeps its defaults.
 */
#include "diagnostics/dump_world.h"

#include <cstdlib>

#include "core/data_dir.h"
#include "core/text.h"
#include "diagnostics/trusted_base_url.h"
#include "platform/folders.h"
#include "tools/tool_paths.h"

namespace orvane {

DumpWorld live_world(std::string_view app_version) {
  DumpWorld w;
  w.app_version = std::string(app_version);
  w.now = utc_now;
  w.env = [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a NUL, which getenv relies on, so the name is copied into a string
    // first.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  w.home = platform::profile_folder;
  w.data_dir = data_dir;
  w.claude_home = ClaudePaths::resolve;
  w.codex_home = CodexPaths::resolve;
  w.find_executable = find_tool_executable;
  w.is_trusted_base_url = dump_is_trusted_base_url;
  w.default_gateway_base_url = std::string(dump_default_gateway_base_url());
  w.system_root = "/";
  return w;
}

}  // namespace orvane
