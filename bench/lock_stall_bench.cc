// Lock-stall benchmark: the real application on a private desktop while another process holds
// the data folder's locks (.state.lock and .preferences.lock), as a second copy stopped inside
// a locked step would. For each cell (every lock-taking command from the window, the tray's two
// toggles, a start, each way of ending) it measures the main loop's longest stall, as the
// longest round trip of a D-Bus call to the tray (GetLayout) asked again and again meanwhile,
// and the time from SIGTERM (or the cell's own way of ending) to the end of the process.
// The main loop's lock waits and the exit step's are bounded at 1.5 s.
//
// Goals: no stall over 2 s, no end later than 3 s after the signal.
//
//   lock_stall_bench [FIGURES.md]   (default: bench/lock_figures.md in the source tree)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/app_fixture.h"
#include "tests/support/flock_wait.h"
#include "tests/support/proxy_port_lock.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The tray asked again and again from a thread of its own; the longest round trip.
class TrayProbe {
 public:
  TrayProbe(Desktop& d, std::string service) : d_(d), service_(std::move(service)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto t = Clock::now();
        (void)d_.tray_menu(service_);
        worst_ = std::max(worst_.load(), ms_since(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  double finish() {
    stop_ = true;
    thread_.join();
    return worst_;
  }

 private:
  Desktop& d_;
  std::string service_;
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_{0};
  std::thread thread_;
};

// The application WebKitWebDriver started: its child named orvane.
pid_t child_app(pid_t driver) {
  pid_t found = -1;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == driver && stat.substr(open + 1, close - open - 1) == "orvane") found = pid;
    }
    ::closedir(dir);
  }
  return found;
}

// Whether a process that is not our child still runs: ended, or a zombie its parent (the
// driver) has not reaped yet, is not.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// How long a process takes to end once `end` was done; -1 when it does not within two minutes.
double time_to_end(pid_t pid, const std::function<void()>& end, bool own_child) {
  auto t = Clock::now();
  end();
  for (;;) {
    if (own_child) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) return ms_since(t);
    } else if (!running(pid)) {
      return ms_since(t);
    }
    if (ms_since(t) > 120000) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Cell {
  std::string row;
  std::string what;  // what the cell did, its answer
  double stall_ms = -1;
  double end_ms = -1;
  std::string end_by = "SIGTERM";
};

struct World {
  Desktop d;
  fs::path data = d.folder() / "data";
  fs::path tools = d.folder() / "tools";

  World() {
    hold_proxy_port_lock();  // the switch-ons start the proxy on its fixed port
    write_file(tools / "config.toml", "model = \"gpt-5\"\n");
    write_file(tools / ".claude" / "settings.json", "{\"env\": {\"FOO\": \"1\"}}\n");
    write_file(data / "secret-codex", "sk-codex-bench-key-0001");
    write_file(data / "secret-claude", "sk-ant-bench-key-0002");
    for (const char* cmd : {"deduzi_codex_on", "deduzi_claude_on"}) {
      pid_t pid = d.spawn({ORVANE_INVOKE, cmd, "{\"baseUrl\": \"http://127.0.0.1:9\"}"}, {}, d.folder() / "invoke.log");
      wait_exit(pid, 60);
    }
  }
  std::vector<fs::path> locks() const { return {data / ".state.lock", data / ".preferences.lock"}; }
};

std::string invoke_script(const std::string& cmd, const Json& args) {
  return "const done = arguments[arguments.length - 1];"
         "window.__ORVANE__.invoke(" + Json(cmd).dump() + ", " + args.dump() + ")"
         ".then(v => done(JSON.stringify(v).includes('data_folder_busy') ? 'resolved, data_folder_busy in it' : 'ok'),"
         "      e => done('rejected, ' + String(e).split(':')[0]));";
}

Cell window_command(World& w, const std::string& cmd, const Json& args) {
  Cell cell{cmd + " (window)", "", -1, -1};
  FlockHolder holder(w.locks());
  WebDriver driver(w.d, w.d.folder() / "webdriver.log");
  if (!driver.start_session(ORVANE_BINARY, {"--automation"})) return cell;
  size_t before = w.d.registered_items().size();
  w.d.wait_until([&] { return w.d.registered_items().size() > before; }, 120);
  if (w.d.registered_items().size() == before) return cell;
  pid_t app = child_app(driver.pid());
  TrayProbe probe(w.d, w.d.registered_items().back());
  Json answer = driver.execute_async(invoke_script(cmd, args));
  cell.stall_ms = probe.finish();
  cell.what = answer.is_string() ? answer.get<std::string>() : answer.dump();
  if (app > 0) cell.end_ms = time_to_end(app, [&] { ::kill(app, SIGTERM); }, false);
  driver.end_session();
  return cell;
}

RunningApp plain_start(World& w, double* to_tray) {
  RunningApp app;
  app.log = w.d.folder() / "app.log";
  const size_t before = w.d.registered_items().size();
  auto t = Clock::now();
  app.pid = w.d.spawn({ORVANE_BINARY}, {}, app.log);
  w.d.wait_until([&] { return w.d.registered_items().size() > before; }, 120);
  if (to_tray) *to_tray = ms_since(t);
  if (w.d.registered_items().size() > before) app.tray = w.d.registered_items().back();
  return app;
}

Cell tray_toggle(World& w, const std::string& label) {
  Cell cell{"tray: " + label, "", -1, -1};
  FlockHolder holder(w.locks());
  RunningApp app = plain_start(w, nullptr);
  if (app.tray.empty()) return cell;
  // Past the start's own wait for the lock, so that only the toggle is measured.
  w.d.wait_until([&] { return read_text(app.log).find("the window opens now") != std::string::npos; });
  TrayProbe probe(w.d, app.tray);
  w.d.click_menu_entry(app.tray, menu_id(w.d, app, label));
  // The toggle's work, whichever way it goes (the page's switch or the tray's own), is done in
  // the main loop within this span.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  cell.stall_ms = probe.finish();
  cell.what = "answered";
  cell.end_ms = time_to_end(app.pid, [&] { ::kill(app.pid, SIGTERM); }, true);
  return cell;
}

Cell start(World& w) {
  Cell cell{"a start", "", -1, -1};
  FlockHolder holder(w.locks());
  double to_tray = -1;
  RunningApp app = plain_start(w, &to_tray);
  if (app.tray.empty()) return cell;
  TrayProbe probe(w.d, app.tray);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  cell.stall_ms = probe.finish();
  char text[96];
  std::snprintf(text, sizeof text, "tray shown %.0f ms after the process start", to_tray);
  cell.what = text;
  cell.end_ms = time_to_end(app.pid, [&] { ::kill(app.pid, SIGTERM); }, true);
  return cell;
}

Cell ending(World& w, const std::string& name, int signal) {
  Cell cell{"end by " + name, "", -1, -1};
  cell.end_by = name;
  FlockHolder holder(w.locks());
  RunningApp app = plain_start(w, nullptr);
  if (app.tray.empty()) return cell;
  w.d.wait_until([&] { return read_text(app.log).find("the window opens now") != std::string::npos; });
  TrayProbe probe(w.d, app.tray);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cell.stall_ms = probe.finish();
  const int quit = signal == 0 ? menu_id(w.d, app, "Quit") : 0;
  cell.end_ms = time_to_end(
      app.pid, [&] { signal == 0 ? w.d.click_menu_entry(app.tray, quit) : (void)::kill(app.pid, signal); }, true);
  cell.what = read_text(app.log).find("suspend on exit: skipped") != std::string::npos ? "ended with the line"
                                                                                       : "ended without the line";
  return cell;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

std::string figure(double ms) {
  if (ms < 0) return "—";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", ms);
  return text;
}

}  // namespace
}  // namespace orvane::test

int main(int argc, char** argv) {
  using namespace orvane::test;
  using orvane::Json;
  const std::string out = argc > 1 ? argv[1] : ORVANE_LOCK_FIGURES;
  std::vector<Cell> cells;
  World w;
  const Json url = {{"baseUrl", "http://127.0.0.1:9"}};
  const std::vector<std::pair<std::string, Json>> commands = {
      {"deduzi_codex_on", url},
      {"deduzi_codex_off", Json::object()},
      {"deduzi_claude_on", url},
      {"deduzi_claude_off", Json::object()},
      {"dismiss_drift_notice", Json::object()},
      {"fix_stale_codex_auth", Json::object()},
      {"sign_out", Json::object()},
      {"set_display_name", {{"name", "Ada"}}},
      {"health_repair", {{"kinds", Json::array({"proxy_down"})}}},
  };
  for (const auto& [cmd, args] : commands) {
    cells.push_back(window_command(w, cmd, args));
    std::fprintf(stderr, "%s: stall %s ms, end %s ms\n", cells.back().row.c_str(), figure(cells.back().stall_ms).c_str(),
                 figure(cells.back().end_ms).c_str());
  }
  for (const char* label : {"Toggle Codex", "Toggle Claude Code"}) cells.push_back(tray_toggle(w, label));
  cells.push_back(start(w));
  for (auto [name, signal] : std::vector<std::pair<std::string, int>>{
           {"Quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGHUP", SIGHUP}})
    cells.push_back(ending(w, name, signal));

  std::ofstream md(out);
  md << "# Lock stalls: another process holds the data folder's locks\n\n"
     << "Produced by `lock_stall_bench` (bench/lock_stall_bench.cc) on the real window under Xvfb. Each row\n"
     << "starts the application while another process holds `.state.lock` and `.preferences.lock`, does its\n"
     << "action, and measures the main loop's longest stall (the longest round trip of a D-Bus GetLayout\n"
     << "call to the tray, asked every 5 ms meanwhile) and the time from the end (SIGTERM unless the row\n"
     << "says otherwise) to the end of the process. Bound of every lock wait on the main loop, and of the\n"
     << "exit step's: 1500 ms. Goals: no stall over 2000 ms (the wait and the command's own work), no end\n"
     << "later than 3000 ms after the signal. Before these mends every cell but the start stalled until the\n"
     << "holder let go (41 s and 60 s in the two runs reported), and a start never showed its tray.\n\n"
     << "Load average while it ran: " << load_average() << " (8 cores).\n\n"
     << "| cell | answer | longest stall (ms) | end by | time to end (ms) |\n|---|---|---|---|---|\n";
  for (const Cell& c : cells)
    md << "| " << c.row << " | " << c.what << " | " << figure(c.stall_ms) << " | " << c.end_by << " | "
       << figure(c.end_ms) << " |\n";
  std::fprintf(stderr, "figures written to %s\n", out.c_str());
  return 0;
}
