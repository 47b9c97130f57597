// Two copies of the real application on one data folder: what the second copy does (switch
// on, switch off, rename, sign out, save a key after the first was refused one, crash) the
// first window shows, and everything it words from that state follows: the leftover-key
// banner, the health banner, the error bar, the header name. Its tray decides on the state on
// disk at the moment it is pressed.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_fixture.h"
#include "core/build_config.h"
#include "core/state_file.h"
#include "tests/support/fixed_port_lock.h"
#include "tests/support/proxy_port_lock.h"
#include "tests/support/stand_in.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* CODEX_SWITCH = "[data-tool=\"codex\"] [role=\"switch\"]";
constexpr const char* GOOD_KEY = "sk-test-codex-key-7Qz1";
constexpr const char* REFUSED_KEY = "sk-test-refused-key-0000";
// The page's English texts the table looks for.
constexpr const char* PORT_TAKEN = "Another program took our port — quit it, then toggle Codex off and on";
constexpr const char* PROXY_DOWN = "Local connection not running";
constexpr const char* KEY_REFUSED = "API key is invalid or has been reset. Paste it again.";

// What a window shows of what another copy can change.
constexpr const char* SHOWN_SCRIPT = R"(const done = arguments[arguments.length - 1];
const sw = document.querySelector('[data-tool="codex"] [role="switch"]');
const all = (css) => Array.from(document.querySelectorAll(css), (e) => e.textContent);
const bar = document.querySelector('[role="alert"] span');
done({
  codex: sw ? (sw.disabled ? 'busy' : sw.getAttribute('aria-checked')) : null,
  codes: all('.env-conflict-list code'),
  sources: all('.env-conflict-source'),
  error: bar ? bar.textContent : null,
  name: (document.querySelector('header .account-name') || {}).textContent || null,
  signIn: !!document.querySelector('section.sign-in'),
  restart: all('section.warning').length,
});)";

bool contains(const Json& list, const std::string& s) {
  for (const auto& e : list)
    if (e.is_string() && e.get<std::string>().find(s) != std::string::npos) return true;
  return false;
}

// A process that runs (not ended, nor a zombie left for its parent to reap).
bool running(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Who has the proxy's port, as ss sees it.
std::string port_sockets() {
  std::string out;
  if (FILE* p = ::popen("ss -tanpe 'sport = :18737' 2>&1; ls -l /proc/[0-9]*/fd 2>/dev/null | grep -c socket", "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The application process the driver started (its child).
pid_t app_child(pid_t driver) {
  pid_t found = -1;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == driver &&
          stat.find("(orvane)") != std::string::npos)
        found = pid;
    }
    ::closedir(d);
  }
  return found;
}

struct Window {
  std::unique_ptr<WebDriver> driver;
  fs::path log;

  bool start(Desktop& d, const std::string& name) {
    log = d.folder() / (name + "-webdriver.log");
    driver = std::make_unique<WebDriver>(d, log);
    return driver->start_session(ORVANE_BINARY, {"--automation"});
  }
  Json shown() { return driver->execute_async(SHOWN_SCRIPT); }
  Json run(const std::string& body) {
    return driver->execute_async("const done = arguments[arguments.length - 1];" + body);
  }
  // Types into a field as a user does: React sees the input event.
  bool type(const std::string& css, const std::string& text) {
    return run("const i = document.querySelector('" + css +
               "'); if (!i) return done(false);"
               "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '" + text +
               "'); i.dispatchEvent(new Event('input', {bubbles: true})); done(true);") == true;
  }
  // Waits for what `holds` says of the shown state; the last one seen when it never holds.
  bool until(Desktop& d, const std::function<bool(const Json&)>& holds, Json& last) {
    return d.wait_until([&] {
      last = shown();
      return holds(last);
    });
  }
};

TEST(FollowsOtherCopy, TheWindowShowsWhatTheOtherCopyDidAndWhatFollowsFromIt) {
  if (!TEST_BUILD) GTEST_SKIP() << "needs the test build: its built-in gateway is the stand-in's";
  hold_proxy_port_lock();
  FixedPortLock gateway_lock{port_of(DEFAULT_GATEWAY_BASE_URL)};
  StandIn gateway({{"gateway", true, port_of(DEFAULT_GATEWAY_BASE_URL)}});
  ASSERT_EQ(gateway.base_url("gateway"), DEFAULT_GATEWAY_BASE_URL);
  gateway.add_keys({{GOOD_KEY, {{"vendor", "codex"}}}, {REFUSED_KEY, {{"vendor", "invalid"}}}});

  Desktop d;
  fs::create_directories(d.folder() / "data");
  fs::create_directories(d.folder() / "tools");
  std::ofstream(d.folder() / "data" / "secret-codex") << GOOD_KEY << "\n";
  // Left by an older build: the gateway key in Codex's own auth.json while Codex is off.
  std::ofstream(d.folder() / "tools" / "auth.json") << "{\"OPENAI_API_KEY\": \"" << GOOD_KEY << "\"}\n";
  auto state = [&] {
    auto s = load_state(d.folder() / "data" / "state.json");
    return s.ok() ? *s : AppState{};
  };

  Window a, b;
  ASSERT_TRUE(a.start(d, "a")) << read_text(a.log);
  ASSERT_TRUE(d.wait_until([&] { return d.registered_items().size() == 1; }));
  RunningApp a_tray;
  a_tray.tray = d.registered_items().back();
  ASSERT_TRUE(b.start(d, "b")) << read_text(b.log);
  Json seen;
  ASSERT_TRUE(a.until(d, [](const Json& s) { return s["codex"] == "false" && contains(s["codes"], "OPENAI_API_KEY"); }, seen))
      << seen.dump();
  ASSERT_TRUE(b.until(d, [](const Json& s) { return s["codex"] == "false"; }, seen)) << seen.dump();
  const pid_t b_app = app_child(b.driver->pid());
  ASSERT_GT(b_app, 0);

  struct Row {
    const char* what;
    std::function<bool()> other;  // what the other copy does
    std::function<bool(const Json&)> then;  // what this window then shows
  };
  const Row rows[] = {
      {"switches Codex on: on, the leftover-key banner gone, the port named as another program's",
       [&] { return b.driver->click(CODEX_SWITCH); },
       [](const Json& s) { return s["codex"] == "true" && !contains(s["codes"], "OPENAI_API_KEY") && contains(s["codes"], PORT_TAKEN); }},
      {"switches Codex off: off, the leftover key shown again, no port banner",
       [&] { return b.until(d, [](const Json& s) { return s["codex"] == "true"; }, seen) && b.driver->click(CODEX_SWITCH); },
       [](const Json& s) { return s["codex"] == "false" && contains(s["codes"], "OPENAI_API_KEY") && !contains(s["codes"], PORT_TAKEN); }},
      {"renames the user: the header shows the name",
       [&] { return b.run("window.__ORVANE__.invoke('set_display_name', {name: 'Ada Lovelace'}).then(() => done(true), () => done(false))") == true; },
       [](const Json& s) { return s["name"] == "Ada Lovelace"; }},
      {"signs out: the sign-in card, no switch",
       [&] {
         return b.until(d, [](const Json& s) { return s["codex"] == "false"; }, seen) &&
                b.run("window.__ORVANE__.invoke('sign_out').then(() => done(true), () => done(false))") == true;
       },
       [](const Json& s) { return s["signIn"] == true && s["codex"].is_null(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.other()) << read_text(b.log);
    EXPECT_TRUE(a.until(d, row.then, seen)) << seen.dump();
  }

  // This window is refused a key; the other copy then saves a good one: the refusal goes.
  ASSERT_TRUE(a.type(".paste-form input", REFUSED_KEY));
  ASSERT_TRUE(a.driver->click(".paste-form button.primary"));
  ASSERT_TRUE(a.until(d, [](const Json& s) { return s["error"] == KEY_REFUSED; }, seen)) << seen.dump();
  ASSERT_TRUE(b.until(d, [](const Json& s) { return s["signIn"] == true; }, seen)) << seen.dump();
  ASSERT_TRUE(b.type(".paste-form input", GOOD_KEY));
  ASSERT_TRUE(b.driver->click(".paste-form button.primary"));
  EXPECT_TRUE(a.until(d, [](const Json& s) { return s["error"].is_null() && s["signIn"] == false && s["codex"] == "false"; }, seen))
      << seen.dump();

  // The other copy switches Codex on, and this window's tray is pressed before its watch may
  // have read it: the tray switches Codex off, as the disk says it is on.
  ASSERT_TRUE(b.until(d, [](const Json& s) { return s["codex"] == "false"; }, seen)) << seen.dump();
  ASSERT_TRUE(b.driver->click(CODEX_SWITCH));
  ASSERT_TRUE(d.wait_until([&] { return state().codex.active; }));
  d.click_menu_entry(a_tray.tray, menu_id(d, a_tray, "Toggle Codex"));
  ASSERT_TRUE(d.wait_until([&] { return !state().codex.active; })) << read_text(a.log);
  EXPECT_TRUE(a.until(d, [](const Json& s) { return s["codex"] == "false"; }, seen)) << seen.dump();

  // The other copy switches Codex on and crashes: nothing holds the port any more. The window
  // says so when it gets the focus back.
  ASSERT_TRUE(b.until(d, [](const Json& s) { return s["codex"] == "false"; }, seen)) << seen.dump();
  ASSERT_TRUE(b.driver->click(CODEX_SWITCH));
  ASSERT_TRUE(a.until(d, [](const Json& s) { return s["codex"] == "true" && contains(s["codes"], PORT_TAKEN); }, seen))
      << seen.dump();
  const std::string b_pid = "pid " + std::to_string(b_app);
  EXPECT_TRUE(contains(seen["sources"], b_pid)) << seen.dump();
  ASSERT_EQ(::kill(b_app, SIGKILL), 0);
  ASSERT_TRUE(d.wait_until([&] { return !running(b_app); }));
  // The port may still take a connection for a moment while the killed process is torn down:
  // the window is given the focus back until its check finds the port free.
  EXPECT_TRUE(d.wait_until([&] {
    if (a.run("window.dispatchEvent(new Event('focus')); done(true)") != true) return false;
    seen = a.shown();
    return contains(seen["codes"], PROXY_DOWN) && !contains(seen["sources"], b_pid);
  })) << seen.dump() << "\nthe port's sockets:\n" << port_sockets();
}

}  // namespace
}  // namespace orvane::test
