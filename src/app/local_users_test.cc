// What other users of the machine could reach of a running application: a remote inspector
// on a loopback port.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "proxy/health.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* INSPECTOR_SERVER_ENVS[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ")" ends it.
    std::string stat = read_text(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// The environment a process was started with.
std::map<std::string, std::string> start_env(pid_t pid) {
  std::map<std::string, std::string> env;
  std::string all = read_text("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    if (size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

TEST(LocalUsers, AStartWithoutAutomationOpensNoInspectorAndHandsNoInspectorAddressOn) {
  Desktop d;
  std::map<std::string, std::string> env;
  std::vector<uint16_t> ports;
  for (const char* name : INSPECTOR_SERVER_ENVS) {
    ports.push_back(free_port());
    env[name] = "127.0.0.1:" + std::to_string(ports.back());
  }
  RunningApp app = start_app(d, env);
  ASSERT_TRUE(app.window) << read_text(app.log);

  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    auto listener = port_listener(port);
    EXPECT_TRUE(!listener || listener->pid != app.pid) << "the application listens on the inspector's port";
  }
  // WebKit's own processes, started with the web view, got the environment the application
  // had by then, as every later child does.
  std::vector<pid_t> children = children_of(app.pid);
  ASSERT_FALSE(children.empty());
  for (pid_t child : children) {
    auto child_env = start_env(child);
    ASSERT_FALSE(child_env.empty()) << "cannot read the environment of " << child;
    for (const char* name : INSPECTOR_SERVER_ENVS) EXPECT_EQ(child_env.count(name), 0u) << name << " in " << child;
  }
}

}  // namespace
}  // namespace orvane::test
