#pragma once
// A fixed world for the dump's tests: a home, a data folder and a system root ("/etc")
// in a temporary folder, an environment of our own and a stopped clock.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "diagnostics/diagnostic_dump.h"
#include "platform/executable_lookup.h"
#include "tests/support/temp_dir.h"

namespace orvane::test {

// 2026-03-04T05:06:07.250Z
inline UtcTime fixed_time() {
  using namespace std::chrono;
  return UtcTime(sys_days(year(2026) / 3 / 4).time_since_epoch() + hours(5) + minutes(6) + seconds(7) +
                 milliseconds(250));
}

inline constexpr std::string_view kTestGatewayBaseUrl = "https://api.gw.orvane.test";

class DumpWorldDir {
 public:
  TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path data = root / "data";
  std::filesystem::path sys = root / "sys";
  std::map<std::string, std::string, std::less<>> env;
  bool no_home = false;     // no profile folder, and so no tool homes
  bool no_data_dir = false;
  std::optional<std::filesystem::path> claude_home_override;

  DumpWorldDir() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(sys / "etc");
  }

  void write(const std::filesystem::path& path, const std::string& bytes) { write_file(path, bytes); }

  DumpWorld world() const {
    DumpWorld w;
    w.app_version = "2.0.2";
    w.now = [] { return fixed_time(); };
    w.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    w.home = [this]() -> std::optional<std::filesystem::path> {
      if (no_home) return std::nullopt;
      return home;
    };
    w.data_dir = [this]() -> Result<std::filesystem::path> {
      if (no_data_dir) return AppError::no_home();
      return data;
    };
    w.claude_home = [this]() -> Result<std::filesystem::path> {
      if (claude_home_override) return *claude_home_override;
      if (no_home) return AppError::no_home();
      return home / ".claude";
    };
    w.codex_home = [this]() -> Result<std::filesystem::path> {
      if (no_home) return AppError::no_home();
      return home / ".codex";
    };
    w.find_executable = [this](std::string_view name) -> std::optional<std::filesystem::path> {
      auto it = env.find(std::string_view("PATH"));
      if (it == env.end()) return std::nullopt;
      return platform::find_executable(name, it->second, "/");
    };
    // The trust rule's shape for a test domain: https and the domain or a subdomain of it.
    w.is_trusted_base_url = [](std::string_view url) {
      constexpr std::string_view scheme = "https://";
      if (!url.starts_with(scheme)) return false;
      std::string_view host = url.substr(scheme.size());
      host = host.substr(0, host.find_first_of("/?:#"));
      return host == "gw.orvane.test" || host.ends_with(".gw.orvane.test");
    };
    w.default_gateway_base_url = std::string(kTestGatewayBaseUrl);
    w.system_root = sys;
    w.budget.clock = [] { return std::chrono::steady_clock::time_point(); };  // stopped
    return w;
  }

  std::string dump() const { return diagnostic_dump(world()); }
};

// The lines of the section with this title (without the title and the closing empty
// line); empty when the dump has no such section.
inline std::vector<std::string> section_lines(const std::string& dump, std::string_view title) {
  std::string head = "=== " + std::string(title) + " ===\n";
  size_t at = dump.find(head);
  std::vector<std::string> lines;
  if (at == std::string::npos) return lines;
  size_t pos = at + head.size();
  while (pos < dump.size()) {
    size_t lf = dump.find('\n', pos);
    if (lf == std::string::npos || lf == pos) break;
    lines.push_back(dump.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// The section titles in order.
inline std::vector<std::string> section_titles(const std::string& dump) {
  std::vector<std::string> titles;
  size_t pos = 0;
  while ((pos = dump.find("=== ", pos)) != std::string::npos) {
    if (pos == 0 || dump[pos - 1] == '\n') {
      size_t end = dump.find(" ===\n", pos);
      titles.push_back(dump.substr(pos + 4, end - pos - 4));
    }
    pos += 4;
  }
  return titles;
}

}  // namespace orvane::test
