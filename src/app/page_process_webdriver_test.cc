// The real window outlives its page process: killed, the page comes back in a new one and
// the tray's toggles act again; a page process that keeps dying leaves plain words in the
// window and a tray that still answers and switches.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "core/state_file.h"
#include "shell/page_view.h"
#include "tests/support/proxy_port_lock.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* CODEX_SWITCH = "[data-tool=\"codex\"] [role=\"switch\"]";

struct ProcInfo {
  pid_t pid, ppid;
  std::string comm;
};

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string text = read_text(std::string("/proc/") + e->d_name + "/stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' || state == 'X') continue;
    out.push_back({static_cast<pid_t>(std::stol(e->d_name)), static_cast<pid_t>(ppid),
                   text.substr(open + 1, close - open - 1)});
  }
  ::closedir(proc);
  return out;
}

// The page processes (WebKit's web processes) under `root`, at any depth.
std::set<pid_t> page_processes(pid_t root) {
  auto all = processes();
  std::set<pid_t> under{root}, found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (under.count(p.ppid) && under.insert(p.pid).second) grew = true;
  }
  for (const auto& p : all)
    if (under.count(p.pid) && p.comm.starts_with("WebKitWebProces")) found.insert(p.pid);
  return found;
}

std::string env_of(pid_t pid, const std::string& name) {
  std::string env = read_text("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(name + "=")) return std::string(entry.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

// The application the driver started: its child of that name.
pid_t app_of(pid_t driver) {
  for (const auto& p : processes())
    if (p.ppid == driver && p.comm == "orvane") return p.pid;
  return -1;
}

// The Codex switch once it shows `checked` and is not busy; else what the page shows.
std::string codex_is(WebDriver& driver, const std::string& checked) {
  const std::string sw = std::string("document.querySelector('") + CODEX_SWITCH + "')";
  Json r = driver.execute_async(wait_script(
      sw + " && " + sw + ".getAttribute('aria-checked') === '" + checked + "' && !" + sw + ".disabled",
      "'" + checked + "'"));
  return r == checked ? checked : r.dump();
}

struct DrivenWindow {
  Desktop d;
  fs::path log = d.folder() / "webdriver.log";
  WebDriver driver{d, log};
  RunningApp app;

  DrivenWindow() {
    fs::create_directories(d.folder() / "data");
    fs::create_directories(d.folder() / "tools");
    std::ofstream(d.folder() / "data" / "secret-codex") << "sk-test-codex-key-7Qz1\n";
  }
  bool start() {
    if (!driver.start_session(ORVANE_BINARY, {"--automation"})) return false;
    if (!d.wait_until([&] { return !d.registered_items().empty(); })) return false;
    app.tray = d.registered_items().back();
    std::optional<XWindow> w;
    if (!d.wait_until([&] { return (w = d.find_window("Orvane", "orvane")).has_value(); })) return false;
    app.window = *w;
    return true;
  }
  AppState state() {
    auto s = load_state(d.folder() / "data" / "state.json");
    return s.ok() ? *s : AppState{};
  }
  std::string codex_is(const std::string& checked) { return test::codex_is(driver, checked); }
  // Kills every page process now running; the ones killed.
  std::set<pid_t> kill_page_processes() {
    std::set<pid_t> pids;
    d.wait_until([&] { return !(pids = page_processes(driver.pid())).empty(); });
    for (pid_t p : pids) ::kill(p, SIGKILL);
    return pids;
  }
  bool log_has(const std::string& line) { return read_text(log).find(line) != std::string::npos; }
};

TEST(PageProcess, AKilledPageProcessIsReplacedAndTheTraySwitchesAgain) {
  hold_proxy_port_lock();
  DrivenWindow t;
  ASSERT_TRUE(t.start()) << read_text(t.log);
  ASSERT_EQ(t.codex_is("false"), "false");
  const pid_t app = app_of(t.driver.pid());
  ASSERT_GT(app, 0);
  const std::string inspector = env_of(app, "WEBKIT_INSPECTOR_SERVER");
  ASSERT_FALSE(inspector.empty());

  std::set<pid_t> killed = t.kill_page_processes();
  ASSERT_FALSE(killed.empty()) << "no page process found";
  const std::string ended = fmt::format(fmt::runtime(PAGE_PROCESS_ENDED_LINE), "crashed", 1, PAGE_PROCESS_RELOADS);
  const std::string loaded = fmt::format(fmt::runtime(PAGE_RELOADED_LINE), 1, PAGE_PROCESS_RELOADS);
  ASSERT_TRUE(t.d.wait_until([&] { return t.log_has(ended) && t.log_has(loaded); }, 60)) << read_text(t.log);

  // The driver's session went with the page process; a new one reaches the new page.
  WebDriver again(t.d, t.d.folder() / "webdriver-again.log", inspector);
  ASSERT_TRUE(t.d.wait_until([&] { return !again.attach_session().is_null(); }, 60))
      << read_text(t.d.folder() / "webdriver-again.log");
  ASSERT_EQ(codex_is(again, "false"), "false");

  // The tray's toggle reaches the new page: state.json changes, and the page shows it.
  t.d.click_menu_entry(t.app.tray, menu_id(t.d, t.app, "Toggle Codex"));
  EXPECT_TRUE(t.d.wait_until([&] { return t.state().codex.active; })) << read_text(t.log);
  EXPECT_EQ(codex_is(again, "true"), "true");
  t.d.click_menu_entry(t.app.tray, menu_id(t.d, t.app, "Toggle Codex"));
  EXPECT_TRUE(t.d.wait_until([&] { return !t.state().codex.active; })) << read_text(t.log);
  EXPECT_EQ(app_of(t.driver.pid()), app) << "the same application process throughout";
}

TEST(PageProcess, APageProcessThatKeepsEndingLeavesPlainWordsAndATrayThatAnswers) {
  hold_proxy_port_lock();
  DrivenWindow t;
  ASSERT_TRUE(t.start()) << read_text(t.log);
  ASSERT_EQ(t.codex_is("false"), "false");
  // The page in Chinese on an English desktop: the window's own words follow the page.
  ASSERT_TRUE(t.driver.click(".lang-toggle"));
  ASSERT_EQ(t.driver.execute_async(wait_script("document.documentElement.lang === 'zh-CN'", "'zh'")), "zh");

  std::set<pid_t> killed;
  for (int n = 1; n <= PAGE_PROCESS_RELOADS + 1; ++n) {
    SCOPED_TRACE(n);
    // Each time the one that took the last one's place.
    std::set<pid_t> now;
    ASSERT_TRUE(t.d.wait_until([&] {
      now = page_processes(t.driver.pid());
      for (pid_t p : killed) now.erase(p);
      return !now.empty();
    }));
    for (pid_t p : now) ::kill(p, SIGKILL);
    killed.insert(now.begin(), now.end());
    const std::string line =
        n <= PAGE_PROCESS_RELOADS ? fmt::format(fmt::runtime(PAGE_PROCESS_ENDED_LINE), "crashed", n, PAGE_PROCESS_RELOADS)
                                  : fmt::format(fmt::runtime(PAGE_PROCESS_GAVE_UP_LINE), "crashed", n, "zh");
    ASSERT_TRUE(t.d.wait_until([&] { return t.log_has(line); }, 60)) << read_text(t.log);
    // The next one is killed only once it runs the page (one killed as it starts takes
    // WebKit's own side down).
    if (n <= PAGE_PROCESS_RELOADS)
      ASSERT_TRUE(t.d.wait_until(
          [&] { return t.log_has(fmt::format(fmt::runtime(PAGE_RELOADED_LINE), n, PAGE_PROCESS_RELOADS)); }, 60))
          << read_text(t.log);
  }
  EXPECT_TRUE(t.d.window_viewable(t.app.window));

  // The tray still answers, and its toggle still switches: with no page to take it, from
  // what state.json says at the click.
  EXPECT_FALSE(t.d.tray_menu(t.app.tray).empty());
  const fs::path config = t.d.folder() / "tools" / "config.toml";
  t.d.click_menu_entry(t.app.tray, menu_id(t.d, t.app, "Toggle Codex"));
  // The switch records its state before it writes the file: wait for both.
  EXPECT_TRUE(t.d.wait_until([&] {
    return t.state().codex.active && read_text(config).find("http://127.0.0.1:18737/v1") != std::string::npos;
  })) << read_text(t.log) << read_text(config);
  t.d.click_menu_entry(t.app.tray, menu_id(t.d, t.app, "Toggle Codex"));
  EXPECT_TRUE(t.d.wait_until([&] {
    return !t.state().codex.active && read_text(config).find("127.0.0.1:18737") == std::string::npos;
  })) << read_text(t.log) << read_text(config);

  // Quit still ends the application.
  t.d.click_menu_entry(t.app.tray, menu_id(t.d, t.app, "Quit"));
  EXPECT_TRUE(t.d.wait_until([&] { return t.d.find_window("Orvane", "orvane") == std::nullopt; })) << read_text(t.log);
}


// Alive and not a zombie: for processes that are not this one's children too.
bool running(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The pid a tray item's service name carries ("org.kde.StatusNotifierItem-<pid>-<n>").
pid_t pid_of_item(const std::string& item) {
  size_t dash = item.find('-');
  return dash == std::string::npos ? -1 : pid_t(std::atoi(item.c_str() + dash + 1));
}

// A page process under `app` that is not in `old`, as soon as one runs; then, `delay` later,
// every such process is killed. A tight look, so that "0 ms" is as early as one is seen.
bool kill_new_page_process(pid_t app, const std::set<pid_t>& old, std::chrono::milliseconds delay) {
  std::set<pid_t> now;
  for (int i = 0; i < 600000 && now.empty(); ++i) {
    now = page_processes(app);
    for (pid_t p : old) now.erase(p);
    if (now.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (now.empty()) return false;
  std::this_thread::sleep_for(delay);
  for (pid_t p : now) ::kill(p, SIGKILL);
  return true;
}

struct KillRow {
  const char* when;  // "start": the first page process; "reload": the one that replaces a killed one
  int delay_ms;
};

void PrintTo(const KillRow& row, std::ostream* os) { *os << row.when << " + " << row.delay_ms << " ms"; }

class PageProcessKilledWhileStarting : public ::testing::TestWithParam<KillRow> {};

// Whenever the page process dies, the application lives on with its tray: the same process
// loads its page again, or (WebKit ending the process) a new one takes its place after the
// exit step. Either way the switched-on tool stays on, its proxy answers, and the end by
// SIGTERM still switches it off.
TEST_P(PageProcessKilledWhileStarting, TheApplicationLivesOnWithItsTray) {
  const KillRow row = GetParam();
  const bool reload = std::string_view(row.when) == "reload";
  hold_proxy_port_lock();
  Desktop d;
  fs::create_directories(d.folder() / "tools");
  std::ofstream(d.folder() / "data" / "secret-codex") << "sk-test-codex-key-7Qz1\n";
  auto state = [&] {
    auto s = load_state(d.folder() / "data" / "state.json");
    return s.ok() ? *s : AppState{};
  };
  const fs::path config = d.folder() / "tools" / "config.toml";
  const fs::path log = d.folder() / "app.log";

  pid_t app = -1;
  // Driven, for the reload rows: the tray's toggle is pressed once the page shows its switch.
  std::optional<WebDriver> driver;
  if (reload) {
    driver.emplace(d, log, "", std::map<std::string, std::string>{{"ORVANE_STARTUP_REPORT", "1"}});
    ASSERT_TRUE(driver->start_session(ORVANE_BINARY, {"--automation"})) << read_text(log);
    ASSERT_TRUE(d.wait_until([&] { return !d.registered_items().empty(); })) << read_text(log);
    RunningApp first;
    first.tray = d.registered_items().back();
    app = app_of(driver->pid());
    ASSERT_GT(app, 0);
    ASSERT_EQ(codex_is(*driver, "false"), "false");
    d.click_menu_entry(first.tray, menu_id(d, first, "Toggle Codex"));
    ASSERT_TRUE(d.wait_until([&] {
      return state().codex.active && read_text(config).find("127.0.0.1:18737") != std::string::npos;
    })) << read_text(log);
    std::set<pid_t> killed = page_processes(app);
    ASSERT_FALSE(killed.empty());
    for (pid_t p : killed) ::kill(p, SIGKILL);
    ASSERT_TRUE(kill_new_page_process(app, killed, std::chrono::milliseconds(row.delay_ms))) << read_text(log);
  } else {
    app = d.spawn({ORVANE_BINARY}, {{"ORVANE_STARTUP_REPORT", "1"}}, log);
    ASSERT_GT(app, 0);
    ASSERT_TRUE(kill_new_page_process(app, {}, std::chrono::milliseconds(row.delay_ms))) << read_text(log);
  }

  // The page again, in this process or in the one that took its place, and a tray that is
  // that process's own.
  pid_t living = -1;
  const std::string reloaded = fmt::format(fmt::runtime(PAGE_RELOADED_LINE), reload ? 2 : 1, PAGE_PROCESS_RELOADS);
  ASSERT_TRUE(d.wait_until(
      [&] {
        std::string text = read_text(log);
        size_t ended = text.find(FATAL_MESSAGE_RESTART_LINE);
        // ended, with nothing to take its place
        if (!running(app) && ended == std::string::npos) return true;
        for (const auto& item : d.registered_items()) {
          pid_t p = pid_of_item(item);
          if (!running(p)) continue;
          bool loaded = p == app ? text.find(reloaded) != std::string::npos
                                 : ended != std::string::npos && text.find(FIRST_LOAD_LINE, ended) != std::string::npos;
          if (loaded) living = p;
        }
        return living > 0;
      },
      120))
      << read_text(log);
  ASSERT_GT(living, 0) << "the application ended\n" << read_text(log);
  const bool restarted = living != app;
  std::printf("page process killed at %s + %d ms: %s\n", row.when, row.delay_ms,
              restarted ? "WebKit ended the process; exit step, new process with its tray" : "same process, page loaded again");
  if (restarted) EXPECT_FALSE(running(app));
  std::string tray;
  for (const auto& item : d.registered_items())
    if (pid_of_item(item) == living) tray = item;
  EXPECT_FALSE(d.tray_menu(tray).empty());
  if (reload) {
    // Resumed by the new process, or never switched off in the same one.
    EXPECT_TRUE(d.wait_until([&] {
      return state().codex.active && read_text(config).find("127.0.0.1:18737") != std::string::npos;
    })) << read_text(log);
    EXPECT_NE(models_through_proxy(), 0) << read_text(log);
  }

  ::kill(living, SIGTERM);
  EXPECT_TRUE(d.wait_until([&] { return !running(living); }, 60)) << read_text(log);
  EXPECT_EQ(read_text(config).find("127.0.0.1:18737"), std::string::npos) << read_text(config);
}

// A page process that dies at every start: the process that took the first one's place
// does not start another, but runs the exit step and ends with a line.
TEST(PageProcess, AProcessStartedAfterAFatalEndDoesNotStartAnotherWhenItsPageNeverLoaded) {
  hold_proxy_port_lock();
  Desktop d;
  const fs::path log = d.folder() / "app.log";
  const pid_t first = d.spawn({ORVANE_BINARY}, {{"ORVANE_STARTUP_REPORT", "1"}}, log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(kill_new_page_process(first, {}, std::chrono::milliseconds(0))) << read_text(log);
  pid_t second = -1;
  ASSERT_TRUE(d.wait_until([&] {
    for (const auto& item : d.registered_items())
      if (pid_t p = pid_of_item(item); p != first && running(p)) second = p;
    return second > 0;
  }, 120)) << read_text(log);
  ASSERT_NE(read_text(log).find(FATAL_MESSAGE_RESTART_LINE), std::string::npos) << read_text(log);
  ASSERT_TRUE(kill_new_page_process(second, {}, std::chrono::milliseconds(0))) << read_text(log);
  EXPECT_TRUE(d.wait_until([&] { return !running(second); }, 120)) << read_text(log);
  EXPECT_NE(read_text(log).find(FATAL_MESSAGE_LINE), std::string::npos) << read_text(log);
  // Nothing took its place.
  for (const auto& item : d.registered_items()) {
    pid_t p = pid_of_item(item);
    EXPECT_TRUE(p == first || p == second || !running(p)) << item;
  }
  for (const auto& p : processes())
    if (p.comm == "orvane") EXPECT_NE(env_of(p.pid, "ORVANE_DATA_DIR"), (d.folder() / "data").string()) << p.pid;
}

std::vector<KillRow> kill_rows() {
  std::vector<KillRow> rows;
  for (const char* when : {"start", "reload"})
    for (int ms : {0, 1, 5, 20, 50, 100, 150, 200, 250}) rows.push_back({when, ms});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(KillTimes, PageProcessKilledWhileStarting, ::testing::ValuesIn(kill_rows()),
                         [](const auto& info) { return std::string(info.param.when) + "_" + std::to_string(info.param.delay_ms) + "ms"; });

}  // namespace
}  // namespace orvane::test
