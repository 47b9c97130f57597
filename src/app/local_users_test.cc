// What other users of the machine could reach of a running application: a remote inspector
// on a loopback port, the web view's store in the data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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

// The "Umask:" line of a process's status ("0022").
std::string umask_of(const std::string& pid) {
  std::istringstream status(read_text("/proc/" + pid + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  return "";
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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

TEST(LocalUsers, TheWebViewsStoreIsTheOwnersAloneAndTheApplicationKeepsTheUsersUmask) {
  Desktop d;
  const fs::path store = d.folder() / "data" / "webview";
  // What an older build left: its store made with the usual modes, and a link out of it that
  // must be left alone.
  fs::create_directories(store / "localstorage");
  const fs::path old_file = store / "localstorage" / "old.localstorage";
  std::ofstream(old_file) << "kept";
  const fs::path outside = d.folder() / "outside.txt";
  std::ofstream(outside) << "not the store's";
  fs::create_symlink(outside, store / "localstorage" / "link");
  for (const fs::path& p : {d.folder() / "data", store, store / "localstorage"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(old_file, fs::perms(0644));
  fs::permissions(outside, fs::perms(0644));

  RunningApp app = start_app(d);
  ASSERT_TRUE(app.window) << read_text(app.log);
  // The page reads its stored choices at once: WebKit's own database of them, and the rest of
  // its store, are made by its processes.
  auto webkit_database = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store / "localstorage", ec))
      if (e.path().extension() == ".localstorage" && e.path() != old_file) return true;
    return false;
  };
  ASSERT_TRUE(d.wait_until(webkit_database)) << read_text(app.log);

  size_t files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    SCOPED_TRACE(p.string());
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      EXPECT_EQ(mode_of(p), 0700u);
    } else {
      EXPECT_EQ(mode_of(p), 0600u);
      ++files;
    }
  }
  EXPECT_GT(files, 1u);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(read_text(old_file), "kept");
  EXPECT_TRUE(fs::is_symlink(store / "localstorage" / "link"));
  EXPECT_EQ(mode_of(outside), 0644u);
  // The application itself makes the tools' files with the user's own umask.
  EXPECT_EQ(umask_of(std::to_string(app.pid)), umask_of("self"));
}

// A link at the store's name, to a folder outside the data folder: the web view keeps nothing
// rather than write its store there or change that folder's mode.
TEST(LocalUsers, AWebViewStoreThatIsALinkIsNotWrittenThrough) {
  Desktop d;
  const fs::path data = d.folder() / "data";
  const fs::path outside = d.folder() / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(outside);
  fs::permissions(outside, fs::perms(0755));
  fs::create_symlink(outside, data / "webview");

  RunningApp app = start_app(d);
  ASSERT_TRUE(app.window) << read_text(app.log);
  EXPECT_TRUE(fs::is_symlink(data / "webview"));
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace orvane::test
