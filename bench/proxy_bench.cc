// The loopback proxy against a direct connection and against nginx (one worker, the reference
// configuration beside this file) as a reverse proxy, all to the same loopback upstream: requests
// per second, latency, CPU time per request and new upstream connections at concurrency 1 to
// 1000, the same with a new connection for every request (what each accepted connection costs,
// its owner's look-up included), a 1 MiB request body, the delay added to each streamed event, and the proxy's memory
// after a burst of streams and of connections. The proxy runs in a child process, as the
// application runs it (its key read from a key file), so that its CPU time and memory are its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/peer_owner.h"
#include "proxy/proxy_server.h"
#include "tests/support/mock_http_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvane::test::Clock;
using orvane::test::RawHttpClient;
using orvane::test::WireReader;

constexpr auto RUN_TIME = 2s;
constexpr int CONCURRENCY[] = {1, 16, 64, 256, 1000};
constexpr int NEW_CONNECTION_CONCURRENCY[] = {1, 16};
constexpr int ROUNDS = 3;
constexpr int STREAM_EVENTS = 40;
constexpr auto STREAM_GAP = 10ms;
constexpr int MEMORY_STREAMS = 64;
constexpr size_t BODY_SIZE = 1 << 20;
constexpr size_t FAST_PIECE = 64 * 1024;
constexpr auto SIDE_RUN_TIME = 3s;
constexpr int FLOOD_PROCESSES = 2;
constexpr int FLOOD_CONNECTIONS = 32;  // each process's, each a new connection per request
constexpr uid_t FLOOD_UID = 65534;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ---- upstream: a small thread-per-connection server -------------------------------------------

class Upstream {
 public:
  Upstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([c] { serve(c); }).detach();
    }
  }

  static void serve(int c) {
    WireReader r(c);
    for (;;) {
      orvane::test::HttpMessage m;
      if (!r.head(m, true, 60s)) break;
      if (auto cl = m.header("content-length")) {
        if (!r.exact(std::strtoull(cl->c_str(), nullptr, 10), 60s)) break;
      }
      if (m.target.starts_with("/fast")) {
        // As fast as the reader takes it, until the reader goes.
        if (!orvane::test::send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n"))
          break;
        static const std::string PIECE = [] {
          std::string body(FAST_PIECE, 'f');
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", body.size());
          return size + body + "\r\n";
        }();
        while (orvane::test::send_all(c, PIECE)) {
        }
        break;
      }
      if (m.target.starts_with("/stream")) {
        int events = std::atoi(m.target.c_str() + m.target.find("n=") + 2);
        if (!orvane::test::send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
          break;
        bool ok = true;
        for (int i = 0; i < events && ok; ++i) {
          if (i > 0) std::this_thread::sleep_for(STREAM_GAP);
          std::string event = "data: " + std::to_string(now_ns()) + "\n\n";
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", event.size());
          ok = orvane::test::send_all(c, size + event + "\r\n");
        }
        if (!ok || !orvane::test::send_all(c, "0\r\n\r\n")) break;
      } else {
        static const std::string SMALL =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"object\":\"list\",\"data\":[]}";
        if (!orvane::test::send_all(c, SMALL)) break;
      }
    }
    ::close(c);
  }

  int fd_;
  uint16_t port_;
  std::atomic<size_t> accepted_{0};
};

// ---- the proxy, alone in a child process -------------------------------------------------------

struct ProxyChild {
  pid_t pid = 0;
  int to_child = -1;    // the upstream's base URL goes down here
  int from_child = -1;  // the proxy's port comes back here
};

// Forked before any thread exists; the child starts the proxy once it is told the upstream.
ProxyChild fork_proxy() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // As the application's main() sets them.
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::close(down[1]);
    ::close(up[0]);
    char url[256] = {0};
    ssize_t n = ::read(down[0], url, sizeof url - 1);
    if (n <= 0) ::_exit(1);
    orvane::proxy::raise_open_files_limit();  // as run() does
    // The key from a key file, as the application reads it.
    auto dir = std::filesystem::temp_directory_path() / ("orvane-bench-data-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "secret-codex") << "sk-bench-key\n";
    ::setenv("ORVANE_DATA_DIR", dir.c_str(), 1);
    orvane::proxy::ProxyOptions options;
    options.port = 0;
    options.proxies = orvane::http::ProxySettings{};
    static orvane::proxy::RunningProxy slot;
    auto port = orvane::proxy::start_proxy_in(slot, std::string(url, size_t(n)), options);
    uint16_t p = port.ok() ? *port : 0;
    if (::write(up[1], &p, sizeof p) != sizeof p) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(down[0]);
  ::close(up[1]);
  return ProxyChild{pid, down[1], up[0]};
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// User and system time of a process and its children that still run, in seconds; with
// `kernel_only`, the system time alone.
double cpu_seconds(pid_t pid, bool kernel_only = false) {
  double total = 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end != std::string::npos) {
    std::istringstream rest(stat.substr(end + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    total += double(kernel_only ? stime : utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (children >> child) total += cpu_seconds(child, kernel_only);
  return total;
}

// Times the threads of a process and of its children gave up a CPU, waiting or pre-empted: how
// often a request wakes a thread, which its CPU time alone does not tell apart from slower calls.
double context_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::atof(line.c_str() + line.find(':') + 1);
  }
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (children >> child) total += context_switches(child);
  return total;
}

// The machine's TCP sockets in TIME_WAIT (state 06 in the kernel's tables).
size_t time_wait_sockets() {
  size_t n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (fields >> slot >> local >> remote >> state && state == "06") ++n;
    }
  }
  return n;
}

// ---- nginx as the reference reverse proxy ------------------------------------------------------

struct Nginx {
  pid_t pid = 0;
  uint16_t port = 0;
  std::filesystem::path dir;
};

Nginx start_nginx(uint16_t upstream_port) {
  Nginx n;
  n.port = orvane::test::free_port();
  n.dir = std::filesystem::temp_directory_path() / ("orvane-bench-nginx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(n.dir / "logs");
  std::string d = n.dir.string();
  std::ifstream in(NGINX_CONF_TEMPLATE);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fill = [&](const std::string& name, const std::string& value) {
    for (size_t pos; (pos = text.find(name)) != std::string::npos;) text.replace(pos, name.size(), value);
  };
  fill("@DIR@", d);
  fill("@PORT@", std::to_string(n.port));
  fill("@UPSTREAM@", std::to_string(upstream_port));
  std::ofstream conf(n.dir / "nginx.conf");
  conf << text;
  conf.close();
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", (n.dir / "nginx.conf").string(), "-e",
                                   d + "/logs/error.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&n.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) n.pid = 0;
  for (int i = 0; i < 100 && n.pid; ++i) {
    RawHttpClient probe(n.port);
    if (probe.connected()) break;
    std::this_thread::sleep_for(50ms);
  }
  return n;
}

void stop_nginx(Nginx& n) {
  if (n.pid) {
    ::kill(n.pid, SIGQUIT);
    ::waitpid(n.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(n.dir, ec);
}

// ---- load ---------------------------------------------------------------------------------------

struct Target {
  const char* name;
  uint16_t port;
  pid_t pid;  // whose CPU time counts; 0 for none
};

std::string request(const Target& t, const std::string& method, const std::string& path, size_t body = 0,
                    bool close = false) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
                  "\r\nAuthorization: Bearer placeholder\r\n";
  if (close) r += "Connection: close\r\n";
  if (body) r += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body) + "\r\n";
  return r + "\r\n";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct LoadResult {
  double rps = 0, p50_us = 0, p99_us = 0;
  size_t errors = 0;
  size_t requests = 0;
  double cpu_us_per_request = 0;
  double kernel_share = 0;           // of that CPU time
  double switches_per_request = 0;   // context switches of the target's threads
  double new_upstream_per_1000 = 0;
};

// `concurrency` keep-alive connections sending `req` in a loop for `duration` (or `count` each);
// with `new_connections`, each client opens a new connection for every request instead.
// Connections are made and warmed, then all of them run for a moment at full load before the
// clock starts (so that the proxy's pools reach this concurrency); requests, CPU time and new
// upstream connections count from then on.
LoadResult load(const Target& t, int concurrency, const std::string& req, const std::string& body,
                std::chrono::milliseconds duration, size_t count = SIZE_MAX, const Upstream* upstream = nullptr,
                bool new_connections = false) {
  std::mutex m;
  std::vector<double> latencies;
  std::atomic<size_t> errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> measuring{false};
  Clock::time_point deadline;
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      auto client = std::make_unique<RawHttpClient>(t.port);
      bool warm = client->send(req) && (body.empty() || client->send(body));
      auto first = warm ? client->read(10s) : std::nullopt;
      if (!first || !first->complete) client = std::make_unique<RawHttpClient>(t.port);
      ++ready;
      while (!go) std::this_thread::sleep_for(1ms);
      // `count` bounds the measured requests: a fast target could otherwise spend them all in
      // the warm-up and show none.
      for (size_t i = 0; i < count && Clock::now() < deadline;) {
        auto t0 = Clock::now();
        const bool counted = measuring;
        if (counted) ++i;
        if (new_connections) client = std::make_unique<RawHttpClient>(t.port);
        bool ok = client->send(req) && (body.empty() || client->send(body));
        auto a = ok ? client->read(10s) : std::nullopt;
        if (!a || !a->complete || a->message.status != 200) {
          ++errors;
          client = std::make_unique<RawHttpClient>(t.port);
          continue;
        }
        if (counted) mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  while (ready < concurrency) std::this_thread::sleep_for(1ms);
  constexpr auto FULL_LOAD_WARM_UP = 300ms;
  deadline = Clock::now() + FULL_LOAD_WARM_UP + duration;
  go = true;
  std::this_thread::sleep_for(FULL_LOAD_WARM_UP);
  const double cpu_before = t.pid ? cpu_seconds(t.pid) : 0;
  const double kernel_before = t.pid ? cpu_seconds(t.pid, true) : 0;
  const double switches_before = t.pid ? context_switches(t.pid) : 0;
  const size_t accepted_before = upstream ? upstream->accepted() : 0;
  auto start = Clock::now();
  measuring = true;
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  LoadResult r;
  r.requests = latencies.size();
  r.rps = double(r.requests) / secs;
  r.p50_us = percentile(latencies, 0.50);
  r.p99_us = percentile(latencies, 0.99);
  r.errors = errors.load();
  if (r.requests) {
    if (t.pid) {
      const double cpu = cpu_seconds(t.pid) - cpu_before;
      r.cpu_us_per_request = cpu * 1e6 / double(r.requests);
      r.kernel_share = cpu > 0 ? (cpu_seconds(t.pid, true) - kernel_before) / cpu : 0;
      r.switches_per_request = (context_switches(t.pid) - switches_before) / double(r.requests);
    }
    if (upstream) r.new_upstream_per_1000 = double(upstream->accepted() - accepted_before) * 1000.0 / double(r.requests);
  }
  return r;
}

struct StreamResult {
  double p50_us = 0, p99_us = 0;
  size_t events = 0, chunks = 0, streams_ok = 0;
};

// Each event carries the upstream's send time; its delay is arrival minus that.
StreamResult streams(const Target& t, int concurrency, int rounds) {
  std::mutex m;
  StreamResult out;
  std::vector<double> delays;
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        RawHttpClient c(t.port);
        if (!c.send(request(t, "GET", "/stream?n=" + std::to_string(STREAM_EVENTS)))) continue;
        auto a = c.read(30s);
        if (!a || !a->complete) continue;
        std::lock_guard lock(m);
        ++out.streams_ok;
        out.chunks += a->chunks.size();
        for (const auto& [at, data] : a->chunks) {
          size_t pos = 0;
          while ((pos = data.find("data: ", pos)) != std::string::npos) {
            int64_t sent = std::atoll(data.c_str() + pos + 6);
            int64_t arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
            delays.push_back(double(arrived - sent) / 1000.0);
            ++out.events;
            pos += 6;
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  out.p50_us = percentile(delays, 0.50);
  out.p99_us = percentile(delays, 0.99);
  return out;
}

// CPU time of the calling thread, in microseconds: the look-up's own cost, whatever else runs.
double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

size_t lines_in(const char* path) {
  std::ifstream f(path);
  return size_t(std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
}

// What finding the owner of an accepted connection costs, the look-up made once per connection:
// through the kernel's socket diagnostics, and through the /proc tables (whose cost grows with
// the sockets the machine holds, TIME_WAIT ones included).
void owner_lookup_cost() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  RawHttpClient client(ntohs(a.sin_port));
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::printf("  owner look-up, CPU of the calling thread (%zu lines in /proc/net/tcp and tcp6):\n",
              lines_in("/proc/net/tcp") + lines_in("/proc/net/tcp6"));
  struct Source {
    const char* name;
    orvane::proxy::PeerOwnerSources sources;
    int calls;
  } sources[] = {{"socket diagnostics", {true, ""}, 20000}, {"/proc tables", {false, "/proc/net"}, 500}};
  for (const auto& s : sources) {
    int found = 0;
    const double t0 = thread_cpu_us();
    for (int i = 0; i < s.calls; ++i) found += orvane::proxy::peer_owner(accepted, s.sources).ok() ? 1 : 0;
    const double us = (thread_cpu_us() - t0) / s.calls;
    std::printf("    %-20s %8.1f us per look-up (%d of %d found)\n", s.name, us, found, s.calls);
  }
  ::close(accepted);
  ::close(listener);
}

// ---- wrk with the proxy and nginx each on two CPUs ---------------------------------------------

constexpr int PINNED_CONNECTIONS[] = {64, 256};
constexpr int PINNED_ROUNDS = 3;
constexpr const char* PINNED_DURATION = "5s";

// Every thread of `pid` and of its children (nginx's worker) on `cpus`; threads made later
// inherit it from the thread that makes them.
void pin(pid_t pid, const cpu_set_t& cpus) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof cpus, &cpus);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (children >> child) pin(child, cpus);
}

cpu_set_t cpus_from(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  return set;
}

// A wrk latency ("812.00us", "3.50ms", "1.20s") in microseconds.
double wrk_us(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v;
  if (text.ends_with("ms")) return v * 1e3;
  if (text.ends_with("s")) return v * 1e6;
  return v;
}

struct WrkResult {
  double rps = 0, p50_us = 0, p99_us = 0, cpu_us_per_request = 0;
  long errors = 0;
  bool ran = false;
};

// One wrk run against `t` (wrk itself on the CPUs from 2 on, kept away from the target's).
WrkResult run_wrk(const Target& t, int connections) {
  const unsigned cores = std::thread::hardware_concurrency();
  const std::string cpus = cores > 2 ? "2-" + std::to_string(cores - 1) : "0-" + std::to_string(cores - 1);
  const std::string command = "taskset -c " + cpus + " wrk -t2 -c" + std::to_string(connections) + " -d" +
                              PINNED_DURATION + " --latency http://127.0.0.1:" + std::to_string(t.port) +
                              "/v1/models 2>&1";
  const double cpu_before = cpu_seconds(t.pid);
  WrkResult r;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return r;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  r.ran = ::pclose(out) == 0;
  const double cpu = cpu_seconds(t.pid) - cpu_before;
  std::istringstream lines(text);
  long requests = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") r.p50_us = wrk_us(second);
    if (first == "99%") r.p99_us = wrk_us(second);
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str());
    if (second == "requests") requests = std::atol(first.c_str());
    if (first == "Non-2xx" || first == "Socket") r.errors += 1;
  }
  if (requests > 0) r.cpu_us_per_request = cpu * 1e6 / double(requests);
  if (r.rps == 0) std::fprintf(stderr, "wrk gave no figures:\n%s\n", text.c_str());
  return r;
}

// Kept-alive GETs from wrk at 64 and 256 connections with the target confined to CPUs 0 and 1,
// where a request waits for its turn on the target's threads: median of the rounds, the
// targets taken in turn.
void pinned_runs(const Target& proxy, const Target& nginx) {
  if (::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("\nwrk is not installed: no runs on two CPUs\n");
    return;
  }
  std::printf("\nwrk, kept alive, %s a run, target on CPUs 0-1, wrk on the others; median of %d runs\n",
              PINNED_DURATION, PINNED_ROUNDS);
  std::printf("  %-14s %5s %10s %10s %10s %12s %7s\n", "target", "conn", "req/s", "p50 us", "p99 us", "CPU us/req",
              "errors");
  const unsigned cores = std::thread::hardware_concurrency();
  const cpu_set_t two = cpus_from(0, 1), all = cpus_from(0, int(cores) - 1);
  std::vector<Target> targets = {proxy};
  if (nginx.pid) targets.push_back(nginx);
  std::vector<std::pair<int, std::pair<WrkResult, WrkResult>>> ratios;
  for (int conn : PINNED_CONNECTIONS) {
    std::vector<std::vector<WrkResult>> runs(targets.size());
    for (int round = 0; round < PINNED_ROUNDS; ++round)
      for (size_t i = 0; i < targets.size(); ++i) {
        pin(targets[i].pid, two);
        runs[i].push_back(run_wrk(targets[i], conn));
        pin(targets[i].pid, all);
      }
    WrkResult medians[2];
    for (size_t i = 0; i < targets.size(); ++i) {
      auto median = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs[i]) v.push_back(field(r));
        return percentile(v, 0.5);
      };
      WrkResult& m = medians[i];
      m.rps = median([](const WrkResult& r) { return r.rps; });
      m.p50_us = median([](const WrkResult& r) { return r.p50_us; });
      m.p99_us = median([](const WrkResult& r) { return r.p99_us; });
      m.cpu_us_per_request = median([](const WrkResult& r) { return r.cpu_us_per_request; });
      for (const auto& r : runs[i]) m.errors += r.errors;
      std::printf("  %-14s %5d %10.0f %10.1f %10.1f %12.1f %7ld\n", targets[i].name, conn, m.rps, m.p50_us, m.p99_us,
                  m.cpu_us_per_request, m.errors);
    }
    ratios.push_back({conn, {medians[0], medians[1]}});
  }
  if (!nginx.pid) return;
  std::printf("\n  proxy / nginx   %5s %10s %12s %9s %9s\n", "conn", "req/s", "CPU us/req", "p50", "p99");
  for (const auto& [conn, m] : ratios)
    std::printf("                  %5d %10.2f %12.2f %9.2f %9.2f\n", conn, m.first.rps / m.second.rps,
                m.first.cpu_us_per_request / m.second.cpu_us_per_request, m.first.p50_us / m.second.p50_us,
                m.first.p99_us / m.second.p99_us);
}

// A 1 MiB request body through each target in turn.
void body_runs(const std::vector<Target>& targets) {
  std::printf("\n1 MiB POST body, keep-alive, concurrency 1, 200 requests\n");
  std::printf("  %-14s %12s %10s %10s %7s\n", "target", "req/s", "p50 us", "p99 us", "errors");
  const std::string body(BODY_SIZE, 'b');
  for (const auto& t : targets) {
    auto r = load(t, 1, request(t, "POST", "/v1/upload", body.size()), body, 60s, 200);
    std::printf("  %-14s %12.0f %10.1f %10.1f %7zu\n", t.name, r.rps, r.p50_us, r.p99_us, r.errors);
  }
}

// ---- the owner beside a fast stream, and beside another user's flood --------------------------

struct SideResult {
  double p50_us = 0, p99_us = 0;
  size_t requests = 0, errors = 0;
  double side_rate = 0;  // MB/s of the streams, or the flood's answers per second
};

// Small GETs one after another (each on a new connection with `new_connections`) for `duration`,
// from a thread on `cpu` (-1: anywhere).
SideResult owner_requests(const Target& t, bool new_connections, std::chrono::milliseconds duration, int cpu) {
  SideResult r;
  std::thread th([&] {
    if (cpu >= 0) {
      cpu_set_t one = cpus_from(cpu, cpu);
      ::sched_setaffinity(0, sizeof one, &one);
    }
    const std::string req = request(t, "GET", "/v1/models", 0, new_connections);
    std::vector<double> lat;
    auto client = std::make_unique<RawHttpClient>(t.port);
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
      const auto t0 = Clock::now();
      if (new_connections) client = std::make_unique<RawHttpClient>(t.port);
      auto a = client->send(req) ? client->read(30s) : std::nullopt;
      if (!a || !a->complete || a->message.status != 200) {
        ++r.errors;
        client = std::make_unique<RawHttpClient>(t.port);
        continue;
      }
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.requests = lat.size();
    r.p50_us = percentile(lat, 0.5);
    r.p99_us = percentile(lat, 0.99);
  });
  th.join();
  return r;
}

// Two streams read as fast as they come while the owner's small requests go on a kept-alive
// connection; the target on CPUs 0-1 (the proxy: two workers), the readers and the owner elsewhere.
SideResult beside_fast_streams(const Target& t) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> bytes{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      cpu_set_t rest = cpus_from(4, int(std::thread::hardware_concurrency()) - 1);
      ::sched_setaffinity(0, sizeof rest, &rest);
      RawHttpClient c(t.port);
      if (!c.send(request(t, "GET", "/fast"))) return;
      char buf[256 * 1024];
      while (!stop) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes += size_t(n);
      }
    });
  std::this_thread::sleep_for(300ms);  // both streams under way
  const size_t before = bytes.load();
  const auto t0 = Clock::now();
  SideResult r = owner_requests(t, false, SIDE_RUN_TIME, 3);
  r.side_rate = double(bytes.load() - before) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& th : readers) th.join();
  return r;
}

// Processes of another user, each with FLOOD_CONNECTIONS clients opening a new connection for
// every request and reading its answer, until `stop_fd` is readable; each writes how many
// answers it got to `count_fd` at the end.
struct Flood {
  std::vector<pid_t> pids;
  std::vector<int> counts;
  int stop_write = -1;
};

Flood start_flood(uint16_t port) {
  Flood f;
  int stop[2];
  if (::pipe(stop) != 0) return f;
  f.stop_write = stop[1];
  for (int p = 0; p < FLOOD_PROCESSES; ++p) {
    int count[2];
    if (::pipe(count) != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop[1]);
      ::close(count[0]);
      cpu_set_t two = cpus_from(2, 2);
      ::sched_setaffinity(0, sizeof two, &two);
      if (::setresgid(FLOOD_UID, FLOOD_UID, FLOOD_UID) != 0 || ::setresuid(FLOOD_UID, FLOOD_UID, FLOOD_UID) != 0)
        ::_exit(3);
      std::atomic<bool> done{false};
      std::atomic<size_t> answers{0};
      const std::string req = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
      std::vector<std::thread> clients;
      for (int c = 0; c < FLOOD_CONNECTIONS; ++c)
        clients.emplace_back([&] {
          char buf[4096];
          while (!done) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
              bool any = false;
              for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) any = true;
              if (any) ++answers;
            }
            ::close(fd);
          }
        });
      char b;
      [[maybe_unused]] auto n = ::read(stop[0], &b, 1);
      done = true;
      for (auto& th : clients) th.join();
      const size_t got = answers.load();
      [[maybe_unused]] auto w = ::write(count[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(count[1]);
    f.pids.push_back(pid);
    f.counts.push_back(count[0]);
  }
  ::close(stop[0]);
  return f;
}

size_t stop_flood(Flood& f) {
  ::close(f.stop_write);
  size_t total = 0;
  for (size_t i = 0; i < f.pids.size(); ++i) {
    size_t got = 0;
    if (::read(f.counts[i], &got, sizeof got) == sizeof got) total += got;
    ::close(f.counts[i]);
    ::waitpid(f.pids[i], nullptr, 0);
  }
  return total;
}

SideResult beside_flood(const Target& t) {
  Flood f = start_flood(t.port);
  std::this_thread::sleep_for(300ms);  // the flood under way
  const auto t0 = Clock::now();
  SideResult r = owner_requests(t, true, SIDE_RUN_TIME, 3);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.side_rate = double(stop_flood(f)) / (secs + 0.3);
  return r;
}

// The owner's small requests beside two fast streams and beside another user's flood, the
// proxy and nginx each confined to CPUs 0-1 in turn; median of the rounds.
void side_runs(const Target& proxy, const Target& nginx) {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores < 5) {
    std::printf("\nfewer than 5 CPUs: no runs beside streams and floods\n");
    return;
  }
  const cpu_set_t two = cpus_from(0, 1), all = cpus_from(0, int(cores) - 1);
  std::vector<Target> targets = {proxy};
  if (nginx.pid) targets.push_back(nginx);
  struct Kind {
    const char* name;
    const char* side_unit;
    SideResult (*run)(const Target&);
    bool needs_root;
  } kinds[] = {
      {"beside two fast streams (owner kept alive)", "MB/s streamed", beside_fast_streams, false},
      {"beside another user's flood (owner: a new connection each)", "flood answers/s", beside_flood, true},
  };
  for (const auto& k : kinds) {
    if (k.needs_root && ::geteuid() != 0) {
      std::printf("\nnot root: no run %s\n", k.name);
      continue;
    }
    std::printf("\nowner's small GETs %s, target on CPUs 0-1, median of %d runs of %lld s\n", k.name, ROUNDS,
                (long long)std::chrono::seconds(SIDE_RUN_TIME).count());
    std::printf("  %-14s %10s %10s %10s %7s %16s\n", "target", "requests", "p50 us", "p99 us", "errors", k.side_unit);
    std::vector<SideResult> medians;
    for (const auto& t : targets) {
      std::vector<SideResult> runs;
      for (int round = 0; round < ROUNDS; ++round) {
        pin(t.pid, two);
        runs.push_back(k.run(t));
        pin(t.pid, all);
      }
      auto median = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(field(r));
        return percentile(v, 0.5);
      };
      SideResult m;
      m.requests = size_t(median([](const SideResult& r) { return double(r.requests); }));
      m.p50_us = median([](const SideResult& r) { return r.p50_us; });
      m.p99_us = median([](const SideResult& r) { return r.p99_us; });
      m.side_rate = median([](const SideResult& r) { return r.side_rate; });
      for (const auto& r : runs) m.errors += r.errors;
      std::printf("  %-14s %10zu %10.1f %10.1f %7zu %16.0f\n", t.name, m.requests, m.p50_us, m.p99_us, m.errors,
                  m.side_rate);
      medians.push_back(m);
    }
    if (medians.size() == 2)
      std::printf("  proxy / nginx: p50 %.2f, p99 %.2f\n", medians[0].p50_us / medians[1].p50_us,
                  medians[0].p99_us / medians[1].p99_us);
  }
}

}  // namespace

// Arguments: concurrency levels to run in place of the usual ones; with any given, only the
// small-request runs are made (for profiling one level). "new" first: the runs with a new
// connection for every request instead, at the levels that follow (else the usual ones).
// "lookup": only the cost of finding a connection's owner. "pinned": only the wrk runs with the
// targets on two CPUs. "body": only the 1 MiB request body. "side": only the owner's requests
// beside fast streams and beside another user's flood.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "lookup") {  // only the owner look-up's cost
    owner_lookup_cost();
    return 0;
  }
  std::vector<int> levels(std::begin(CONCURRENCY), std::end(CONCURRENCY));
  const bool only_new_connections = argc > 1 && std::string(argv[1]) == "new";
  if (only_new_connections) levels.assign(std::begin(NEW_CONNECTION_CONCURRENCY), std::end(NEW_CONNECTION_CONCURRENCY));
  if (argc > (only_new_connections ? 2 : 1)) {
    levels.clear();
    for (int i = only_new_connections ? 2 : 1; i < argc; ++i) levels.push_back(std::atoi(argv[i]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  orvane::proxy::raise_open_files_limit();  // a thousand client connections
  ProxyChild proxy = fork_proxy();

  Upstream upstream;
  std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  if (::write(proxy.to_child, base.data(), base.size()) != ssize_t(base.size())) return 1;
  uint16_t proxy_port = 0;
  if (::read(proxy.from_child, &proxy_port, sizeof proxy_port) != sizeof proxy_port || proxy_port == 0) {
    std::fprintf(stderr, "the proxy did not start\n");
    return 1;
  }
  Nginx nginx = start_nginx(upstream.port());
  if (!nginx.pid) std::fprintf(stderr, "nginx did not start; its rows are missing\n");

  std::vector<Target> targets = {{"direct", upstream.port(), 0}, {"orvane proxy", proxy_port, proxy.pid}};
  if (nginx.pid) targets.insert(targets.begin() + 1, Target{"nginx", nginx.port, nginx.pid});

  std::printf("proxy benchmark (%u cores), upstream on 127.0.0.1:%u\n\n", std::thread::hardware_concurrency(),
              upstream.port());
  struct Row {
    double rps = 0, p99 = 0, cpu = 0, fresh = 0;
  };
  // One concurrency level: a warm-up, then ROUNDS runs of each target in turn; prints the
  // medians of each target and gives the proxy's and nginx's.
  auto run_level = [&](int conc, bool new_connections) {
    auto req = [&](const Target& t) { return request(t, "GET", "/v1/models", 0, new_connections); };
    std::vector<std::vector<LoadResult>> runs(targets.size());
    // Each new connection the targets close first leaves a socket in TIME_WAIT for a minute: the
    // runs just before leave the machine's tables fuller than a run after others does.
    if (new_connections) std::printf("  (%zu sockets in TIME_WAIT at the start)\n", time_wait_sockets());
    for (size_t i = 0; i < targets.size(); ++i)
      load(targets[i], conc, req(targets[i]), "", 300ms, SIZE_MAX, nullptr, new_connections);  // warm-up
    for (int round = 0; round < ROUNDS; ++round)
      for (size_t i = 0; i < targets.size(); ++i)
        runs[i].push_back(load(targets[i], conc, req(targets[i]), "", RUN_TIME, SIZE_MAX, &upstream, new_connections));
    Row px, ng;
    for (size_t i = 0; i < targets.size(); ++i) {
      auto median = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs[i]) v.push_back(field(r));
        return percentile(v, 0.5);
      };
      Row row;
      row.rps = median([](const LoadResult& r) { return r.rps; });
      double p50 = median([](const LoadResult& r) { return r.p50_us; });
      row.p99 = median([](const LoadResult& r) { return r.p99_us; });
      row.cpu = median([](const LoadResult& r) { return r.cpu_us_per_request; });
      row.fresh = median([](const LoadResult& r) { return r.new_upstream_per_1000; });
      const double kernel = median([](const LoadResult& r) { return r.kernel_share; });
      const double switches = median([](const LoadResult& r) { return r.switches_per_request; });
      size_t errors = 0;
      for (const auto& r : runs[i]) errors += r.errors;
      std::printf("  %-14s %5d %10.0f %9.1f %9.1f %12.1f %14.2f %7zu %9.0f %8.2f\n", targets[i].name, conc, row.rps, p50,
                  row.p99, row.cpu, row.fresh, errors, kernel * 100, switches);
      if (std::string(targets[i].name) == "nginx") ng = row;
      if (std::string(targets[i].name) == "orvane proxy") px = row;
    }
    return std::pair<Row, Row>{px, ng};
  };
  auto print_ratios = [&](const std::vector<std::pair<int, std::pair<Row, Row>>>& ratios) {
    if (!nginx.pid) return;
    std::printf("\n  proxy / nginx   %5s %10s %12s %9s %18s\n", "conc", "req/s", "CPU us/req", "p99", "new up/1000 (px, ng)");
    for (const auto& [conc, rows] : ratios) {
      const Row& px = rows.first;
      const Row& ng = rows.second;
      std::printf("                  %5d %10.2f %12.2f %9.2f %10.2f %7.2f\n", conc, px.rps / ng.rps, px.cpu / ng.cpu,
                  px.p99 / ng.p99, px.fresh, ng.fresh);
    }
  };
  const long rss_at_start = rss_kib(proxy.pid);
  auto new_connection_runs = [&](const std::vector<int>& at) {
    std::printf("small GET, a new connection for every request (Connection: close); median of %d runs of %lld s\n",
                ROUNDS, (long long)std::chrono::seconds(RUN_TIME).count());
    std::printf("  %-14s %5s %10s %9s %9s %12s %14s %7s %9s %8s\n", "target", "conc", "req/s", "p50 us", "p99 us",
                "CPU us/req", "new up/1000", "errors", "kernel %", "sw/req");
    std::vector<std::pair<int, std::pair<Row, Row>>> ratios;
    for (int conc : at) ratios.push_back({conc, run_level(conc, true)});
    print_ratios(ratios);
    owner_lookup_cost();
  };
  Target nginx_target{"nginx", nginx.port, nginx.pid};
  Target proxy_target{"orvane proxy", proxy_port, proxy.pid};
  if (argc > 1 && std::string(argv[1]) == "pinned") {
    pinned_runs(proxy_target, nginx_target);
    stop_nginx(nginx);
    ::kill(proxy.pid, SIGTERM);
    ::waitpid(proxy.pid, nullptr, 0);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "side") {
    side_runs(proxy_target, nginx_target);
    stop_nginx(nginx);
    ::kill(proxy.pid, SIGTERM);
    ::waitpid(proxy.pid, nullptr, 0);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "body") {
    body_runs(targets);
    stop_nginx(nginx);
    ::kill(proxy.pid, SIGTERM);
    ::waitpid(proxy.pid, nullptr, 0);
    return 0;
  }
  if (only_new_connections) {
    new_connection_runs(levels);
    stop_nginx(nginx);
    ::kill(proxy.pid, SIGTERM);
    ::waitpid(proxy.pid, nullptr, 0);
    return 0;
  }
  std::vector<std::pair<int, std::pair<Row, Row>>> ratios;  // concurrency, (proxy, nginx)
  std::printf("small GET, keep-alive; median of %d runs of %lld s, targets taken in turn; CPU is the proxy's "
              "process (nginx: master and worker)\n",
              ROUNDS, (long long)std::chrono::seconds(RUN_TIME).count());
  std::printf("  %-14s %5s %10s %9s %9s %12s %14s %7s %9s %8s\n", "target", "conc", "req/s", "p50 us", "p99 us",
              "CPU us/req", "new up/1000", "errors", "kernel %", "sw/req");
  for (int conc : levels) ratios.push_back({conc, run_level(conc, false)});
  print_ratios(ratios);
  std::this_thread::sleep_for(1s);
  const long after_connections = rss_kib(proxy.pid);
  if (argc > 1) {
    std::printf("\nproxy VmRSS: at start %ld KiB; 1 s after the runs %ld KiB\n", rss_at_start, after_connections);
    stop_nginx(nginx);
    ::kill(proxy.pid, SIGTERM);
    ::waitpid(proxy.pid, nullptr, 0);
    return 0;
  }

  std::printf("\n");
  new_connection_runs(std::vector<int>(std::begin(NEW_CONNECTION_CONCURRENCY), std::end(NEW_CONNECTION_CONCURRENCY)));

  body_runs(targets);

  std::printf("\nstreamed events (%d per stream, %lld ms apart): delay from upstream send to client arrival\n",
              STREAM_EVENTS, (long long)STREAM_GAP.count());
  std::printf("  %-14s %5s %10s %10s %8s %8s\n", "target", "conc", "p50 us", "p99 us", "events", "chunks");
  double direct_p50 = 0, direct_p99 = 0;
  for (int conc : {1, 16}) {
    for (const auto& t : targets) {
      auto s = streams(t, conc, conc == 1 ? 15 : 3);
      std::printf("  %-14s %5d %10.1f %10.1f %8zu %8zu\n", t.name, conc, s.p50_us, s.p99_us, s.events, s.chunks);
      if (conc == 1 && std::string(t.name) == "direct") direct_p50 = s.p50_us, direct_p99 = s.p99_us;
      if (conc == 1 && std::string(t.name) == "orvane proxy")
        std::printf("  added by the proxy at concurrency 1: p50 %.1f us, p99 %.1f us; batching: %s\n",
                    s.p50_us - direct_p50, s.p99_us - direct_p99, s.chunks == s.events ? "none" : "YES");
    }
  }

  std::printf("\nproxy memory (VmRSS of the proxy process), %d concurrent streams of %d events\n", MEMORY_STREAMS,
              STREAM_EVENTS);
  const Target& px = targets.back();
  long idle = rss_kib(proxy.pid);
  std::printf("  at start %ld KiB; 1 s after the runs of up to %d connections %ld KiB\n", rss_at_start,
              levels.back(), after_connections);
  std::atomic<bool> running{true};
  long peak = idle;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, rss_kib(proxy.pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto s = streams(px, MEMORY_STREAMS, 1);
  running = false;
  sampler.join();
  std::this_thread::sleep_for(1s);
  long after = rss_kib(proxy.pid);
  auto again = streams(px, MEMORY_STREAMS, 1);
  std::this_thread::sleep_for(1s);
  long after_second = rss_kib(proxy.pid);
  std::printf("  idle %ld KiB, peak %ld KiB, 1 s after the streams %ld KiB, after a second round %ld KiB "
              "(streams completed %zu + %zu of %d)\n",
              idle, peak, after, after_second, s.streams_ok, again.streams_ok, 2 * MEMORY_STREAMS);

  pinned_runs(proxy_target, nginx_target);
  side_runs(proxy_target, nginx_target);

  stop_nginx(nginx);
  ::kill(proxy.pid, SIGTERM);
  ::waitpid(proxy.pid, nullptr, 0);
  return 0;
}
