#pragma once
// Everything the diagnostic dump reads of the machine, as one record: the clock, the
// process environment, the folders it resolves and the root under which /etc lies.
// live_world() is the real machine; a test builds a fixed one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time_stamp.h"
#include "platform/read_budget.h"

namespace orvane {

// What one dump may read in all, and for how long: past either, a file is left out and the
// report says so where the file would have been.
struct DumpBudget : ReadBudget {
  DumpBudget() : ReadBudget{16ull << 20, std::chrono::milliseconds(10'000)} {}
};

struct DumpWorld {
  std::string app_version;  // the answer of the command app_version
  std::function<UtcTime()> now;
  // A process environment variable; nullopt when unset or not valid UTF-8.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The user's profile folder.
  std::function<std::optional<std::filesystem::path>()> home;
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<Result<std::filesystem::path>()> claude_home;
  std::function<Result<std::filesystem::path>()> codex_home;
  // find_tool_executable: PATH, then npm's global bin folder.
  std::function<std::optional<std::filesystem::path>(std::string_view)> find_executable;
  // The trust rule of the gateway client and the built-in gateway address.
  std::function<bool(std::string_view)> is_trusted_base_url;
  std::string default_gateway_base_url;
  // "/" on the machine: the hosts file and the system environment files lie under it.
  std::filesystem::path system_root = "/";
  DumpBudget budget;
};

DumpWorld live_world(std::string_view app_version);

}  // namespace orvane
