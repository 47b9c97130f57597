// The real application across quits, session ends, kills and the next start: both tools are
// switched on (by orvane-invoke, a process of its own), then the built application is run on
// a private desktop, and the tools' files and state.json are checked after each step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "core/state_file.h"
#include "tests/support/flock_wait.h"
#include "tests/support/proxy_port_lock.h"
#include "tools/lifecycle.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string USER_CONFIG = "# mine\nmodel = \"gpt-5\"\napproval_policy = \"never\"\n";
const std::string USER_AUTH = "{\"OPENAI_API_KEY\": \"\", \"last_refresh\": \"2025-06-01T10:00:00Z\"}\n";
const std::string USER_SETTINGS = "{\"env\": {\"FOO\": \"1\", \"ANTHROPIC_MODEL\": \"opus\"}, \"model\": \"opus\"}\n";

// A gateway stand-in on a loopback port: every request gets the same small answer.
class FixedGateway {
 public:
  FixedGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedGateway() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\nfrom the gateway";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request through the proxy's fixed port: the whole answer as received, or nothing.
std::optional<std::string> through_proxy() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(18737);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:18737\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  ::close(fd);
  if (answer.empty()) return std::nullopt;
  return answer;
}

bool reached_the_gateway(const std::optional<std::string>& answer) {
  return answer && answer->rfind("HTTP/1.1 200", 0) == 0 && answer->find("from the gateway") != std::string::npos;
}

// One user's machine on a private desktop, with a gateway stand-in that the proxy forwards to.
struct Machine {
  Desktop d;
  FixedGateway gateway;
  fs::path codex = d.folder() / "tools";
  fs::path claude = codex / ".claude";
  fs::path data = d.folder() / "data";

  Machine() {
    hold_proxy_port_lock();
    write_file(codex / "config.toml", USER_CONFIG);
    write_file(codex / "auth.json", USER_AUTH);
    write_file(claude / "settings.json", USER_SETTINGS);
    write_file(data / "secret-codex", "sk-codex-desktop-key-0001");
    write_file(data / "secret-claude", "sk-ant-desktop-key-0002");
  }

  // Both switches on, as the page's switch-ons do it, in a process that then ends.
  void switch_both_on() {
    const std::string args = "{\"baseUrl\": \"" + gateway.base_url() + "\"}";
    for (const char* cmd : {"deduzi_codex_on", "deduzi_claude_on"}) {
      pid_t pid = d.spawn({ORVANE_INVOKE, cmd, args}, {}, d.folder() / "invoke.log");
      ASSERT_EQ(wait_exit(pid, 30), std::optional<int>(0)) << read_text(d.folder() / "invoke.log");
    }
  }

  AppState state() const {
    auto s = load_state(data / "state.json");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
    return s.ok() ? *s : AppState{};
  }

  void expect_users_files() const {
    EXPECT_EQ(read_file(codex / "config.toml"), USER_CONFIG);
    EXPECT_EQ(Json::parse(read_file(codex / "auth.json")), Json::parse(USER_AUTH));
    EXPECT_EQ(Json::parse(read_file(claude / "settings.json")), Json::parse(USER_SETTINGS));
  }
};

// "Quit" from the tray, then a session's end by SIGTERM and a terminal's by SIGHUP, SIGINT
// (Ctrl-C) and SIGQUIT (Ctrl-\): each time
// the tools' files are the user's again and both tools are remembered; each next start
// switches both on again.
TEST(AppLifecycle, QuitAndSessionEndRestoreTheFilesAndTheNextStartResumes) {
  Machine m;
  m.switch_both_on();
  RunningApp app = start_app(m.d);
  EXPECT_TRUE(reached_the_gateway(through_proxy())) << "the start-up reconcile restarts the proxy";

  m.d.click_menu_entry(app.tray, menu_id(m.d, app, "Quit"));
  ASSERT_EQ(wait_exit(app.pid, 30), std::optional<int>(0)) << read_text(app.log);
  m.expect_users_files();
  AppState quit = m.state();
  EXPECT_FALSE(quit.codex.active);
  EXPECT_FALSE(quit.claude.active);
  EXPECT_EQ(quit.resume_on_launch, (std::vector<std::string>{"codex", "claude"}));

  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    RunningApp next = start_app(m.d);
    AppState resumed = m.state();
    EXPECT_TRUE(resumed.codex.active);
    EXPECT_TRUE(resumed.claude.active);
    EXPECT_TRUE(resumed.resume_on_launch.empty());
    EXPECT_EQ(resumed.codex.base_url, resumed.claude.base_url);
    EXPECT_NE(resumed.codex.base_url, std::optional<std::string>(m.gateway.base_url()))
        << "resume uses the effective configuration's base URL, not the one switched off";
    auto answer = through_proxy();
    ASSERT_TRUE(answer) << "the proxy answers on 18737";
    EXPECT_EQ(answer->rfind("HTTP/1.1 ", 0), 0u) << *answer;

    ::kill(next.pid, signal);
    ASSERT_EQ(wait_exit(next.pid, 30), std::optional<int>(0)) << read_text(next.log);
    m.expect_users_files();
    EXPECT_EQ(m.state().resume_on_launch, (std::vector<std::string>{"codex", "claude"}));
  }
}

// Log-out may end the X server or the session bus before any signal comes: the application
// notices the lost display, or the bus connection's end, and runs the same exit step as "Quit"
// before it ends.
TEST(AppLifecycle, TheEndOfTheDisplayOrTheBusRestoresTheFilesAndRemembersTheTools) {
  struct Way {
    const char* name;
    void (Desktop::*end)();
  };
  for (const Way& way : {Way{"the X display", &Desktop::end_display}, Way{"the session bus", &Desktop::end_bus}}) {
    SCOPED_TRACE(way.name);
    Machine m;
    m.switch_both_on();
    RunningApp app = start_app(m.d);
    ASSERT_TRUE(m.state().codex.active);
    (m.d.*way.end)();
    ASSERT_TRUE(wait_exit(app.pid, 60).has_value()) << read_text(app.log);
    m.expect_users_files();
    AppState s = m.state();
    EXPECT_FALSE(s.codex.active);
    EXPECT_FALSE(s.claude.active);
    EXPECT_EQ(s.resume_on_launch, (std::vector<std::string>{"codex", "claude"})) << read_text(app.log);
  }
}

// On Wayland a log-out ends the compositor under the window: GDK reports the broken connection
// and ends the process itself, and the exit step runs before that, as for a lost X display.
TEST(AppLifecycle, TheEndOfAWaylandCompositorRestoresTheFilesAndRemembersTheTools) {
  Machine m;
  m.switch_both_on();
  const fs::path runtime = m.d.folder() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::map<std::string, std::string> wayland = {{"XDG_RUNTIME_DIR", runtime.string()}};
  pid_t weston = m.d.spawn({"weston", "--backend=headless-backend.so", "--socket=wayland-orvane", "--idle-time=0"},
                           wayland, m.d.folder() / "weston.log");
  ASSERT_GT(weston, 0);
  ASSERT_TRUE(m.d.wait_until([&] { return fs::exists(runtime / "wayland-orvane.lock") && fs::exists(runtime / "wayland-orvane"); }))
      << read_text(m.d.folder() / "weston.log");
  const fs::path log = m.d.folder() / "app.log";
  pid_t app = m.d.spawn({ORVANE_BINARY},
                        {{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", "wayland-orvane"},
                         {"GDK_BACKEND", "wayland"}, {"ORVANE_STARTUP_REPORT", "1"}},
                        log);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(m.d.wait_until([&] { return read_text(log).find("startup: first page load finished") != std::string::npos; }))
      << read_text(log);
  ASSERT_TRUE(m.d.wait_until([&] { return !m.d.registered_items().empty(); })) << read_text(log);
  ASSERT_TRUE(m.state().codex.active);
  ASSERT_TRUE(m.state().claude.active);

  ::kill(weston, SIGKILL);
  ASSERT_TRUE(wait_exit(app, 60).has_value()) << read_text(log);
  EXPECT_NE(read_text(log).find("the connection to the display was lost"), std::string::npos) << read_text(log);
  m.expect_users_files();
  AppState s = m.state();
  EXPECT_FALSE(s.codex.active);
  EXPECT_FALSE(s.claude.active);
  EXPECT_EQ(s.resume_on_launch, (std::vector<std::string>{"codex", "claude"})) << read_text(log);
}

// SIGKILL skips the exit step: the next start finds the switches still in force and gets the
// proxy back; after a kill followed by the user's own revert it records the drift, once.
TEST(AppLifecycle, AKilledApplicationIsRepairedAtTheNextStart) {
  Machine m;
  m.switch_both_on();
  RunningApp app = start_app(m.d);
  ::kill(app.pid, SIGKILL);
  wait_exit(app.pid, 30);
  AppState killed = m.state();
  EXPECT_TRUE(killed.codex.active);
  EXPECT_TRUE(killed.claude.active);
  EXPECT_NE(read_file(m.codex / "config.toml"), USER_CONFIG) << "nothing restored them";

  RunningApp again = start_app(m.d);
  EXPECT_TRUE(reached_the_gateway(through_proxy()));
  EXPECT_EQ(m.state(), killed) << "nothing to repair: state.json not rewritten";
  ::kill(again.pid, SIGKILL);
  wait_exit(again.pid, 30);

  write_file(m.codex / "config.toml", USER_CONFIG);  // the user puts the file back by hand
  for (int start = 0; start < 2; ++start) {
    RunningApp next = start_app(m.d);
    AppState s = m.state();
    EXPECT_FALSE(s.codex.active);
    EXPECT_TRUE(s.claude.active);
    EXPECT_EQ(s.drift_recovered_tools, std::vector<std::string>{"codex"});
    m.d.click_menu_entry(next.tray, menu_id(m.d, next, "Quit"));
    ASSERT_EQ(wait_exit(next.pid, 30), std::optional<int>(0)) << read_text(next.log);
    m.expect_users_files();
    if (start == 0) {
      // Only Claude Code was on; the next start resumes it, and the drift stays listed once.
      EXPECT_EQ(m.state().resume_on_launch, std::vector<std::string>{"claude"});
    }
  }
}

// A restart (the page's, after an update) switches the tools off in the old process and on
// again in the new one, whose proxy gets the port although the old process is still ending.
TEST(AppLifecycle, ARestartKeepsBothToolsOn) {
  Machine m;
  m.switch_both_on();
  WebDriver driver(m.d, m.d.folder() / "webdriver.log");
  ASSERT_TRUE(driver.start_session(ORVANE_BINARY, {"--automation"})) << read_text(m.d.folder() / "webdriver.log");
  ASSERT_TRUE(m.d.wait_until([&] { return !m.d.registered_items().empty(); }));
  driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVANE__.invoke('plugin:process|restart').then(done, done);");
  ASSERT_TRUE(m.d.wait_until([&] { return m.d.registered_items().size() >= 2; }, 30));
  ASSERT_TRUE(m.d.wait_until([&] { return m.d.find_window("Orvane", "orvane").has_value(); }, 30));
  AppState s = m.state();
  EXPECT_TRUE(s.codex.active) << read_text(m.d.folder() / "webdriver.log");
  EXPECT_TRUE(s.claude.active);
  EXPECT_TRUE(s.resume_on_launch.empty());
  auto answer = through_proxy();
  ASSERT_TRUE(answer) << "the new process's proxy answers on 18737";
  RunningApp next;
  next.tray = m.d.registered_items().back();
  m.d.click_menu_entry(next.tray, menu_id(m.d, next, "Quit"));
  // The exit step lists the tools before it takes them off: its end is both.
  EXPECT_TRUE(m.d.wait_until([&] {
    const AppState s = m.state();
    return s.resume_on_launch.size() == 2 && !s.codex.active && !s.claude.active;
  }, 30));
  m.expect_users_files();
}

// The lines of a start and an exit step that another process's lock held up.
constexpr const char* STEPS_LATER = "start: another copy of the application holds the data folder's lock";
constexpr const char* EXIT_SKIPPED = "suspend on exit: skipped, the state lock is not held: data_folder_busy: ";

bool logged(const RunningApp& app, const std::string& line) { return read_text(app.log).find(line) != std::string::npos; }

// Another process holding the data folder's lock (a second copy stopped inside a locked step,
// or `flock data/.state.lock sleep 60`): a start still shows the window and the tray and says
// why its steps wait; the tray answers, its toggles change nothing; every way of ending ends
// the application with the line that says why, the tools left on with their originals; the
// next start, once the holder has let go, repairs them as after a kill.
TEST(AppLifecycle, ALockHeldByAnotherProcessHoldsUpNeitherTheWindowNorItsEnd) {
  Machine m;
  m.switch_both_on();
  const AppState on = m.state();
  const std::string config = read_file(m.codex / "config.toml");
  const std::string settings = read_file(m.claude / "settings.json");
  struct End {
    const char* name;
    int signal;  // 0: the tray's "Quit"
  };
  for (End end : {End{"Quit", 0}, End{"SIGTERM", SIGTERM}, End{"SIGINT", SIGINT}, End{"SIGQUIT", SIGQUIT},
                  End{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(end.name);
    FlockHolder holder({m.data / ".state.lock"});
    ASSERT_TRUE(holder.held());
    RunningApp app = start_app(m.d);
    ASSERT_FALSE(app.tray.empty()) << read_text(app.log);
    EXPECT_TRUE(m.d.wait_until([&] { return logged(app, STEPS_LATER); })) << read_text(app.log);
    for (const char* toggle : {"Toggle Codex", "Toggle Claude Code"}) m.d.click_menu_entry(app.tray, menu_id(m.d, app, toggle));
    EXPECT_EQ(m.d.tray_menu(app.tray).size(), 4u) << "the tray answers after its toggles";
    if (end.signal == 0)
      m.d.click_menu_entry(app.tray, menu_id(m.d, app, "Quit"));
    else
      ::kill(app.pid, end.signal);
    ASSERT_EQ(wait_exit(app.pid, 120), std::optional<int>(0)) << read_text(app.log);
    EXPECT_TRUE(logged(app, EXIT_SKIPPED)) << read_text(app.log);
    EXPECT_EQ(m.state(), on) << "the tools stay on with their originals";
    EXPECT_EQ(read_file(m.codex / "config.toml"), config);
    EXPECT_EQ(read_file(m.claude / "settings.json"), settings);
  }
  RunningApp next = start_app(m.d);
  EXPECT_FALSE(logged(next, STEPS_LATER)) << read_text(next.log);
  EXPECT_TRUE(reached_the_gateway(through_proxy())) << "the proxy is back, as after a kill";
  EXPECT_EQ(m.state(), on) << "nothing to repair in state.json";
  m.d.click_menu_entry(next.tray, menu_id(m.d, next, "Quit"));
  ASSERT_EQ(wait_exit(next.pid, 120), std::optional<int>(0)) << read_text(next.log);
  m.expect_users_files();
  EXPECT_EQ(m.state().resume_on_launch, (std::vector<std::string>{"codex", "claude"}));
}

#ifdef ORVANE_USER_WRITE_CHILD
// A rewrite of a user's file cut short by a kill is put back by the next start only under the
// state lock: while another process holds it (it may be putting back or rewriting the same
// file) the start leaves the file alone, and puts it back once the holder has let go.
TEST(AppLifecycle, TheStartPutsBackACutShortRewriteOnlyUnderTheStateLock) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  Machine m;
  // Two names: the file is rewritten in place, its original kept in the data folder meanwhile.
  const fs::path file = m.d.folder() / "home" / "linked.conf";
  std::string original;
  for (int i = 0; i < 64; ++i) original += "line " + std::to_string(i) + " of the user's own file\n";
  write_file(file, original);
  fs::create_hard_link(file, m.d.folder() / "home" / "linked.conf.other");
  write_file(m.d.folder() / "new", "short\n");
  pid_t writer = m.d.spawn({strace, "-qq", "-o", (m.d.folder() / "strace.log").string(), "-e", "trace=ftruncate", "-e",
                            "inject=ftruncate:signal=KILL:when=1", ORVANE_USER_WRITE_CHILD, "write", file.string(),
                            (m.d.folder() / "new").string()},
                           {}, m.d.folder() / "writer.log");
  ASSERT_GT(writer, 0);
  wait_exit(writer, 120);
  const std::string torn = read_file(file);
  ASSERT_NE(torn, original) << "the kill left the file whole: nothing to put back";

  FlockHolder holder({m.data / ".state.lock"});
  ASSERT_TRUE(holder.held());
  RunningApp app = start_app(m.d);
  ASSERT_TRUE(m.d.wait_until([&] { return logged(app, STEPS_LATER); })) << read_text(app.log);
  EXPECT_EQ(read_file(file), torn) << "put back while another process held the state lock";
  holder.release();
  EXPECT_TRUE(m.d.wait_until([&] { return read_file(file) == original; })) << read_text(app.log);
  EXPECT_TRUE(m.d.wait_until([&] { return logged(app, "put back the original of "); }))
      << read_text(app.log);
  m.d.click_menu_entry(app.tray, menu_id(m.d, app, "Quit"));
  ASSERT_EQ(wait_exit(app.pid, 120), std::optional<int>(0)) << read_text(app.log);
}
#endif

}  // namespace
}  // namespace orvane::test
