// Start-up benchmark: starts the built application on a private X server and session
// bus, and reports the time from process start to the page's first load, and the
// resident (RSS) and proportional (PSS) memory of all its processes (the application
// and the web engine's helper processes).
//
// Then it starts it again through WebKitWebDriver (the application's --automation) and
// reports the time from process start to the loaded screen, the moment the page marks
// with the performance mark "orvane:screen-loaded" (the first screen past the loading
// view), and the memory of the three processes once that screen has settled.
//
//   startup_bench [RUNS]     (default 5)
#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs two measurements in turn under one display and one bus that main starts and stops. The
// first pass launches the binary directly and watches its output for a line; the second lets a
// WebDriver server launch it and asks the page for a timestamp. Both then walk /proc to sum memory
// over the process tree, before the processes are stopped. Children are started in process groups
// of their own, so that stopping one can reach its helpers. A failed run keeps a time of -1, which
// main leaves out of the statistics.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay equal to FIRST_LOAD_LINE in src/app/app.h, since run_once searches the output for this
// exact text.
constexpr const char* FIRST_LOAD_LINE = "startup: first page load finished";

// Returns the child's pid, or -1 if it could not be started. A negative out_fd leaves stdout and
// stderr as inherited. The duplicates made on 1, 2 and 3 survive exec even when the source
// descriptor is close-on-exec.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int fd3 = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid; end_group relies on this when it
  // signals -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Asks the whole group to end, waits up to 250 x 20 ms = 5 s for the leader, then kills what is
// left. The leader must be a direct child, as waitpid reaps nothing else. A pid of -1 from a
// failed spawn is ignored; negated, it would address process 1.
void end_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::vector<std::string> current_env() {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  return env;
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t root) {
  // Maps parent to child. One scan of /proc fills it, so the tree is a snapshot and later children
  // are missed.
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      // atoi gives 0 for names such as "self" or "..", so entries that are not processes drop out
      // here.
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string s((std::istreambuf_iterator<char>(in)), {});
      // The name in parentheses may itself hold spaces or ')', so parsing starts after the last
      // one. In "12 (a) b) S 1" that leaves "S 1": state S, parent 1.
      auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  // Breadth-first walk over a vector that grows as it is read, hence the index: push_back may
  // invalidate iterators.
  for (size_t i = 0; i < out.size(); ++i) {
    auto [b, e] = children.equal_range(out[i]);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  }
  return out;
}

// Sizes in kB as the kernel reports them. Summed over processes, RSS counts a shared page once per
// process, while PSS splits it among its users, so the PSS total is the fairer one.
struct Memory {
  long rss_kb = 0, pss_kb = 0;
};

// A process that has gone, or whose file cannot be read, yields zeros and adds nothing to the
// total.
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "Rss:") m.rss_kb = value;
    if (key == "Pss:") m.pss_kb = value;
  }
  return m;
}

// The kernel keeps at most 15 characters of this name, so longer helper names appear cut in the
// report.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

struct Run {
  double first_load_ms = -1;
  Memory total;
  std::vector<std::pair<std::string, Memory>> processes;
};

Run run_once(const std::string& binary, const std::vector<std::string>& env) {
  Run r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  auto start = Clock::now();
  pid_t app = spawn({binary}, env, p[1]);
  // The parent must drop its write end, or read would never see end of file after the application
  // exits.
  close(p[1]);
  std::string out;
  auto deadline = start + std::chrono::seconds(60);
  // Searches all the output so far, because the line may be split between two reads. The 200 ms
  // poll lets the deadline be checked even when nothing is written.
  while (Clock::now() < deadline && out.find(FIRST_LOAD_LINE) == std::string::npos) {
    pollfd pfd{p[0], POLLIN, 0};
    if (poll(&pfd, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  if (out.find(FIRST_LOAD_LINE) != std::string::npos)
    r.first_load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  else
    fprintf(stderr, "the page did not load; the application wrote:\n%s\n", out.c_str());
  // Let the first screen settle before measuring memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (pid_t pid : process_tree(app)) {
    Memory m = memory_of(pid);
    r.total.rss_kb += m.rss_kb;
    r.total.pss_kb += m.pss_kb;
    r.processes.emplace_back(comm_of(pid), m);
  }
  // The read end is closed only after the application has been stopped, so its late writes do not
  // hit a broken pipe.
  end_group(app);
  close(p[0]);
  return r;
}

// --- the loaded screen, through WebKitWebDriver ---

constexpr const char* SCREEN_MARK = "orvane:screen-loaded";

// libcurl aborts the transfer if the returned count differs from what it passed in.
size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// Gives an empty object when the transfer fails and a discarded value when the reply is not JSON;
// contains() is false for both, which the callers use as their test.
nlohmann::json driver_request(int port, const std::string& method, const std::string& path,
                              const nlohmann::json* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path, out, payload;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from diverting these loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    payload = body->dump();
    // libcurl keeps the pointer without copying, so payload has to outlive the perform call. This
    // option implies POST, but the custom request above still sets the method word.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return nlohmann::json::object();
  return nlohmann::json::parse(out, nullptr, false);
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed so that the driver can bind the number; 0 means failure.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// When a process started, in milliseconds since the epoch (to the kernel's clock tick).
double process_start_epoch_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(s.substr(close_paren + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;  // fields 3..21
  unsigned long long start_ticks = 0;
  rest >> start_ticks;                          // field 22
  std::ifstream st("/proc/stat");
  std::string line;
  long long btime = 0;
  while (std::getline(st, line))
    if (line.rfind("btime ", 0) == 0) btime = atoll(line.c_str() + 6);
  // Boot time in seconds plus ticks since boot. With btime 1700000000, 12345 ticks and 100 ticks
  // per second: 1700000123.45 s, or 1700000123450 ms. The epoch base matches the page's
  // performance.timeOrigin.
  return (double(btime) + double(start_ticks) / double(sysconf(_SC_CLK_TCK))) * 1000.0;
}

struct ScreenRun {
  double loaded_ms = -1;
  Memory total;
  std::vector<std::pair<std::string, Memory>> processes;
};

ScreenRun screen_run_once(const std::string& binary, const std::vector<std::string>& env) {
  ScreenRun r;
  int port = free_port();
  int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t driver = spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, quiet);
  close(quiet);
  // Until the server listens, requests fail and return an empty object without "value". Retries
  // pause 50 ms, up to 300 times, about 15 s.
  for (int i = 0; i < 300 && !driver_request(port, "GET", "/status").contains("value"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  nlohmann::json session = driver_request(port, "POST", "/session", &caps);
  // A reply without a session id falls through both defaults to an empty string.
  std::string id = session.value("value", nlohmann::json::object()).value("sessionId", "");
  if (id.empty()) {
    fprintf(stderr, "startup_bench: no WebDriver session: %s\n", session.dump().c_str());
    end_group(driver);
    return r;
  }
  // The driver launches the application, so its pid has to be found among the driver's descendants
  // by name.
  pid_t app = -1;
  for (pid_t p : process_tree(driver))
    if (comm_of(p) == "orvane") app = p;
  // The last argument of an async script is its completion callback. The result is the mark's own
  // recorded time, so neither the 20 ms polling nor a late start of the script adds to the figure.
  nlohmann::json script = {
      {"script",
       std::string("const done = arguments[arguments.length - 1];"
                   "const look = () => { const m = performance.getEntriesByName('") +
           SCREEN_MARK +
           "');"
           "  m.length ? done(performance.timeOrigin + m[0].startTime) : setTimeout(look, 20); };"
           "look();"},
      {"args", nlohmann::json::array()}};
  nlohmann::json mark = driver_request(port, "POST", "/session/" + id + "/execute/async", &script);
  double start_ms = app > 0 ? process_start_epoch_ms(app) : -1;
  // An error reply carries an object in "value", hence the number test. A start of 1700000000500
  // and a mark at 1700000001750 give 1250 ms.
  if (mark.contains("value") && mark["value"].is_number() && start_ms > 0)
    r.loaded_ms = mark["value"].get<double>() - start_ms;
  else
    fprintf(stderr, "startup_bench: the screen did not load: %s\n", mark.dump().c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (app > 0)
    for (pid_t pid : process_tree(app)) {
      Memory m = memory_of(pid);
      r.total.rss_kb += m.rss_kb;
      r.total.pss_kb += m.pss_kb;
      r.processes.emplace_back(comm_of(pid), m);
    }
  // The session is closed while the driver still runs to handle it. The signal to app afterwards
  // covers an application outside the driver's group that is still alive.
  driver_request(port, "DELETE", "/session/" + id);
  end_group(driver);
  if (app > 0) kill(app, SIGTERM);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric arguments become one run.
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  std::string binary = ORVANE_BINARY;
  fs::path dir = fs::temp_directory_path() / ("orvane-startup-bench-" + std::to_string(getpid()));
  for (const char* d : {"home", "data", "tools", "config", "cache", "share", "run"}) fs::create_directories(dir / d);
  // The runtime directory is expected to be accessible to its owner alone.
  chmod((dir / "run").c_str(), 0700);

  int xp[2];
  if (pipe2(xp, O_CLOEXEC) != 0) return 1;
  // Xvfb picks a free display number itself and writes it, ended by a newline, to descriptor 3.
  pid_t xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, current_env(),
                     -1, xp[1]);
  // With this end closed, an Xvfb that exits early produces end of file, and the read loop below
  // stops with an empty display.
  close(xp[1]);
  std::string display;
  char c;
  while (read(xp[0], &c, 1) == 1 && c != '\n') display += c;
  close(xp[0]);
  if (display.empty()) {
    fprintf(stderr, "startup_bench: Xvfb did not start\n");
    return 1;
  }
  std::string bus = "unix:path=" + (dir / "run" / "bus").string();
  int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // --nofork keeps the daemon under the pid returned here, which end_group needs.
  pid_t dbus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, current_env(), quiet);
  close(quiet);
  for (int i = 0; i < 250 && !fs::exists(dir / "run" / "bus"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Built from scratch, with just PATH taken over, so the caller's desktop settings do not affect
  // results. ORVANE_STARTUP_REPORT makes the application print the line run_once waits for. The
  // directories are shared by all runs, so later runs see what earlier ones left.
  std::vector<std::string> env = {
      std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "DISPLAY=:" + display,
      "GDK_BACKEND=x11",
      "DBUS_SESSION_BUS_ADDRESS=" + bus,
      "HOME=" + (dir / "home").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_DATA_HOME=" + (dir / "share").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "ORVANE_DATA_DIR=" + (dir / "data").string(),
      "ORVANE_TEST_HOME=" + (dir / "tools").string(),
      "ORVANE_STARTUP_REPORT=1",
      "NO_AT_BRIDGE=1",
      "GTK_A11Y=none",
      "LANG=C.UTF-8",
  };

  std::vector<Run> results;
  for (int i = 0; i < runs; ++i) results.push_back(run_once(binary, env));
  std::vector<ScreenRun> screens;
  for (int i = 0; i < runs; ++i) screens.push_back(screen_run_once(binary, env));
  end_group(dbus);
  end_group(xvfb);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing before the results are printed.
  fs::remove_all(dir, ec);

  std::vector<double> times;
  for (const auto& r : results)
    if (r.first_load_ms >= 0) times.push_back(r.first_load_ms);
  if (times.empty()) {
    fprintf(stderr, "startup_bench: no run reached the first page load\n");
    return 1;
  }
  // Sorting makes the ends the minimum and maximum. For an even count the median is the upper
  // middle value: of 100, 110, 120, 130 it is 120.
  std::sort(times.begin(), times.end());
  printf("startup_bench: %zu of %d runs reached the first page load\n", times.size(), runs);
  printf("  process start to first page load: median %.0f ms, min %.0f ms, max %.0f ms\n", times[times.size() / 2],
         times.front(), times.back());
  // Memory comes from the final run even if that run never reached its load line.
  const Run& last = results.back();
  printf("  memory after the first page load (last run), %zu processes: RSS %.1f MiB, PSS %.1f MiB\n",
         last.processes.size(), last.total.rss_kb / 1024.0, last.total.pss_kb / 1024.0);
  for (const auto& [name, m] : last.processes)
    printf("    %-22s RSS %7.1f MiB  PSS %7.1f MiB\n", name.c_str(), m.rss_kb / 1024.0, m.pss_kb / 1024.0);

  std::vector<double> loaded;
  for (const auto& r : screens)
    if (r.loaded_ms >= 0) loaded.push_back(r.loaded_ms);
  // Exits with 1 as well, though the first-load figures have already been printed.
  if (loaded.empty()) {
    fprintf(stderr, "startup_bench: no run reached the loaded screen\n");
    return 1;
  }
  std::sort(loaded.begin(), loaded.end());
  printf("  through WebDriver, %zu of %d runs reached the loaded screen\n", loaded.size(), runs);
  printf("  process start to loaded screen: median %.0f ms, min %.0f ms, max %.0f ms\n", loaded[loaded.size() / 2],
         loaded.front(), loaded.back());
  const ScreenRun& ls = screens.back();
  printf("  memory at the loaded screen (last run), %zu processes: RSS %.1f MiB, PSS %.1f MiB\n",
         ls.processes.size(), ls.total.rss_kb / 1024.0, ls.total.pss_kb / 1024.0);
  for (const auto& [name, m] : ls.processes)
    printf("    %-22s RSS %7.1f MiB  PSS %7.1f MiB\n", name.c_str(), m.rss_kb / 1024.0, m.pss_kb / 1024.0);
  return 0;
}
