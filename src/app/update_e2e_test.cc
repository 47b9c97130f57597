// The self-update end to end: the test build, copied into a folder of its own and driven
// through WebKitWebDriver, is offered a signed 2.0.3 (the same program built to report that
// version) by the stand-in portal over TLS; through the footer's pill and its confirm it
// installs it and restarts into it, while a tampered package first leaves 2.0.2 in place and
// running and the pill back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

// Outside the test build there is no update key to sign with; the test then skips.
#ifndef MINISIGN_TOOL
#define MINISIGN_TOOL ""
#endif
#ifndef ORVANE_TEST_UPDATE_KEY_DIR
#define ORVANE_TEST_UPDATE_KEY_DIR ""
#define ORVANE_NEXT_VERSION_BINARY ""
#endif

#include "app/app_fixture.h"
#include "core/build_config.h"
#include "proxy/health.h"
#include "shell/update_fixture.h"
#include "tests/support/fixed_port_lock.h"
#include "tests/support/stand_in.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RUNNING_VERSION = "2.0.2";
constexpr std::string_view NEXT_VERSION = "2.0.3";

std::string call_script(const std::string& cmd, const Json& args = Json::object()) {
  return "const done = arguments[arguments.length - 1];"
         "window.__ORVANE__.invoke(" + Json(cmd).dump() + ", " + args.dump() + ")"
         ".then(v => done(['ok', v]), e => done(['err', e]));";
}

// A value of a process's environment.
std::string env_of(pid_t pid, const std::string& name) {
  std::string env = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::string key = name + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    std::string_view entry(env.data() + at, (end == std::string::npos ? env.size() : end) - at);
    if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
    at = end == std::string::npos ? env.size() : end + 1;
  }
  return {};
}

// Processes whose executable is `exe` as it is now on disk (a replaced file shows as deleted).
std::vector<pid_t> processes_running(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// Ends a process this test did not start as a child (the restarted application) when the
// test ends, however it ends.
struct EndsWithTest {
  pid_t pid = -1;
  ~EndsWithTest() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

Json answer_of(WebDriver& driver, const std::string& cmd, const Json& args = Json::object()) {
  return driver.execute_async(call_script(cmd, args));
}

TEST(SelfUpdate, InstallsASigned203AndRestartsIntoItWhileATamperedPackageChangesNothing) {
  if (!TEST_BUILD) GTEST_SKIP() << "needs the test build: its portal address, test CA and update key";
  FixedPortLock lock(port_of(DEFAULT_PORTAL_BASE_URL));
  StandIn stand_in({{"portal", true, port_of(DEFAULT_PORTAL_BASE_URL)}});
  ASSERT_EQ(stand_in.base_url("portal"), DEFAULT_PORTAL_BASE_URL);
  UpdateFixture packages;
  KeyPair release_key{fs::path(ORVANE_TEST_UPDATE_KEY_DIR) / "update.pub",
                      fs::path(ORVANE_TEST_UPDATE_KEY_DIR) / "update.key"};

  Desktop desktop;
  EndsWithTest restarted_app;
  // The application runs from a folder of its own, which the update may replace it in.
  fs::path installed = desktop.folder() / "opt" / "orvane";
  fs::create_directories(installed.parent_path());
  fs::copy_file(ORVANE_BINARY, installed);
  fs::permissions(installed, fs::perms(0755));
  const std::string running_bytes = read_text(installed);

  // 2.0.3: this build reporting the next version, stripped to keep the package small.
  fs::path next = packages.dir() / "next" / "orvane";
  fs::create_directories(next.parent_path());
  ASSERT_EQ(run_program({"/usr/bin/strip", "-o", next.string(), ORVANE_NEXT_VERSION_BINARY}), 0);
  const std::string next_bytes = read_text(next);
  const std::string package = packages.make_package({{"orvane", next_bytes}});
  write_file(packages.dir() / "orvane-2.0.3.tar.gz", package);
  const std::string signature = base64(packages.sign(release_key, packages.dir() / "orvane-2.0.3.tar.gz",
                                                     "orvane " + std::string(NEXT_VERSION) + " linux-x86_64"));
  std::string tampered = package;
  tampered[tampered.size() / 3] ^= 0x01;
  auto offer = [&](const std::string& path) {
    stand_in.add_rule({{"path", "/updates/latest.json"},
                       {"json",
                        {{"version", NEXT_VERSION},
                         {"notes", "the next build"},
                         {"pub_date", "2026-12-16T10:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", stand_in.base_url("portal") + path}, {"signature", signature}}}}}}}});
  };

  // The page checks at its start: the tampered package is on offer first, and each package
  // takes a moment so that "Updating…" can be seen.
  offer("/updates/tampered.tar.gz");
  stand_in.add_rule({{"path", "/updates/tampered.tar.gz"}, {"body_base64", base64(tampered)}, {"delay", 1.5}});
  stand_in.add_rule({{"path", "/updates/orvane-2.0.3.tar.gz"}, {"body_base64", base64(package)}, {"delay", 1.5}});

  // The portal override moves sign-in only: the update still comes from the built-in portal.
  WebDriver driver(desktop, desktop.folder() / "webdriver.log", {},
                   {{"ORVANE_PORTAL_BASE", "https://elsewhere.localhost:9"}});
  ASSERT_TRUE(driver.start_session(installed.string(), {"--automation"}))
      << read_text(desktop.folder() / "webdriver.log");
  ASSERT_EQ(answer_of(driver, "app_version"), Json::array({"ok", RUNNING_VERSION}));
  Json found = answer_of(driver, "plugin:updater|check");
  // WebDriver's serialisation does not keep key order: compared unordered.
  ASSERT_EQ(nlohmann::json::parse(found.dump()),
            nlohmann::json::parse(Json::array({"ok",
                                               {{"version", NEXT_VERSION},
                                                {"current_version", RUNNING_VERSION},
                                                {"notes", "the next build"},
                                                {"pub_date", "2026-12-16T10:00:00Z"}}})
                                      .dump()));
  // The separate steps stay refused.
  EXPECT_EQ(answer_of(driver, "plugin:updater|install"),
            Json::array({"err", "Command plugin:updater|install not allowed by ACL"}));

  // The footer's version place: the pill, or the confirm button with its text and state.
  auto footer_version = [&] {
    return driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const e = document.querySelector('.update-pill, .update-confirm, .version');"
        "done(e ? [e.className, e.textContent, !!e.disabled] : null);");
  };
  auto shows = [&](const Json& want, double seconds = 20) {
    Json seen;
    bool ok = desktop.wait_until([&] { return (seen = footer_version()) == want; }, seconds);
    EXPECT_TRUE(ok) << "footer shows " << seen.dump() << ", not " << want.dump();
    return ok;
  };
  const Json pill = Json::array({"update-pill", "\u2191 v2.0.3", false});
  const Json confirm = Json::array({"update-confirm", "Install & Restart", false});
  const Json updating = Json::array({"update-confirm", "Updating\u2026", true});

  // The tampered package: the pill, its confirm, "Updating…", then refused: nothing written,
  // the running version stays and the pill comes back.
  ASSERT_TRUE(shows(pill));
  ASSERT_TRUE(driver.click(".update-pill"));
  ASSERT_TRUE(shows(confirm, 2));
  // A press inside the confirm's grace is ignored: the page test shows that on the page's own
  // clock, since here the driver's round trips may outlast the grace on a loaded machine. Past
  // the grace, nothing has been fetched before the press.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(footer_version(), confirm);
  EXPECT_TRUE(stand_in.requests_to("/updates/tampered.tar.gz").empty());
  ASSERT_TRUE(driver.click(".update-confirm"));
  EXPECT_TRUE(shows(updating, 5));
  EXPECT_TRUE(shows(pill));
  EXPECT_EQ(stand_in.requests_to("/updates/tampered.tar.gz").size(), 1u);
  EXPECT_TRUE(read_text(installed) == running_bytes) << "the executable changed";
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(answer_of(driver, "app_version"), Json::array({"ok", RUNNING_VERSION}));

  // The signed package, offered to a new page: installed in place, and the page restarts
  // the application into it.
  offer("/updates/orvane-2.0.3.tar.gz");
  driver.execute_async("const done = arguments[arguments.length - 1]; window.__old = 1; location.reload(); done(null);");
  ASSERT_TRUE(desktop.wait_until([&] { return driver.execute_async("arguments[0](window.__old === undefined)") == true; }, 20));
  ASSERT_TRUE(shows(pill));
  ASSERT_TRUE(driver.click(".update-pill"));
  ASSERT_TRUE(shows(confirm, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::vector<pid_t> old = processes_running(installed);
  ASSERT_EQ(old.size(), 1u) << "the 2.0.2 process runs the installed file";
  ASSERT_TRUE(driver.click(".update-confirm"));
  EXPECT_TRUE(shows(updating, 5));
  // The file is replaced under the running 2.0.2 (its executable then shows as deleted), and
  // a new process runs it.
  pid_t restarted = -1;
  ASSERT_TRUE(desktop.wait_until([&] {
    for (pid_t p : processes_running(installed))
      if (p != old.front()) restarted = restarted_app.pid = p;
    return restarted > 0;
  }, 30)) << "no process runs the installed 2.0.3";
  EXPECT_TRUE(read_text(installed) == next_bytes) << "the executable was not replaced";
  EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));
  EXPECT_EQ(stand_in.requests_to("/updates/orvane-2.0.3.tar.gz").size(), 1u);

  // The new process carries the inspector address its parent had from the driver.
  std::string inspector;
  ASSERT_TRUE(desktop.wait_until([&] { return !(inspector = env_of(restarted, "WEBKIT_INSPECTOR_SERVER")).empty(); }, 10));
  EXPECT_EQ(env_of(restarted, "ORVANE_PORTAL_BASE"), "https://elsewhere.localhost:9");
  WebDriver attached(desktop, desktop.folder() / "webdriver-restarted.log", inspector);
  Json caps;
  // A whole new process with its web view must come up first: slow on a loaded machine. It
  // cannot be reached at all when the old one still held the inspector's port as it started
  // (seen only under heavy load): the failure then shows both processes' output.
  ASSERT_TRUE(desktop.wait_until([&] { return !(caps = attached.attach_session()).is_null(); }, 60))
      << read_text(desktop.folder() / "webdriver-restarted.log") << "\n--- both processes' output:\n"
      << read_text(desktop.folder() / "webdriver.log") << "\n--- listening on " << inspector << ":\n"
      << port_listener_name(port_of(inspector)).value_or("nobody that this user can see");
  EXPECT_EQ(caps.value("browserVersion", ""), NEXT_VERSION);
  Json version;
  ASSERT_TRUE(desktop.wait_until([&] {
    version = answer_of(attached, "app_version");
    return version.is_array();
  }, 30));
  EXPECT_EQ(version, Json::array({"ok", NEXT_VERSION}));
  attached.end_session();
}

}  // namespace
}  // namespace orvane::test
