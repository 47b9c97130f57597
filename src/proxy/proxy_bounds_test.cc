// What a request may cost the proxy and when its key goes out: a loop that hides our Via entry,
// the bound on requests under way, and a key withdrawn while a request is on its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ascii.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "proxy/io_tasks.h"
#include "proxy/proxy_server.h"
#include "tests/support/mock_http_server.h"

extern char** environ;

namespace orvane::proxy {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpMessage;
using test::MockConnection;
using test::MockHttpServer;
using test::RawHttpClient;

const std::string PREFIX = "velmora-switch proxy: ";
constexpr const char* KEY = "sk-stored-codex-key";

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The key the proxy reads; outlives the test, as the proxy does.
struct KeyBox {
  std::mutex mutex;
  std::optional<std::string> key = KEY;
  int reads = 0;
  void set(std::optional<std::string> k) {
    std::lock_guard lock(mutex);
    key = std::move(k);
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
};

struct Started {
  uint16_t port = 0;
  std::shared_ptr<KeyBox> key = std::make_shared<KeyBox>();
};

Started start_proxy_for(const std::string& base_url, http::ProxySettings proxies = {},
                        size_t max_in_flight = MAX_REQUESTS_IN_FLIGHT,
                        std::chrono::milliseconds head_timeout = CLIENT_HEAD_TIMEOUT) {
  Started s;
  ProxyOptions options;
  options.port = 0;
  options.connect_timeout = 30s;
  options.proxies = std::move(proxies);
  options.max_in_flight = max_in_flight;
  options.head_timeout = head_timeout;
  auto key = s.key;
  options.key_provider = [key]() -> std::optional<std::string> {
    std::lock_guard lock(key->mutex);
    ++key->reads;
    return key->key;
  };
  auto port = start_proxy_in(*new RunningProxy, base_url, options);
  EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().display());
  s.port = port.ok() ? *port : 0;
  return s;
}

std::string head_to(uint16_t port, const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// A loopback server whose accept queue is full until open(): a connect to it waits (the kernel
// drops the SYN and the client sends it again a second later). Once open, each connection's
// head is kept and answered 200.
class SlowDoor {
 public:
  SlowDoor() {
    fd_ = test::listen_on_loopback(0, &port_);
    ::listen(fd_, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SlowDoor() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    ::close(fd_);
    ::close(filler_);
  }
  void open() {
    thread_ = std::thread([this] {
      for (bool first = true;; first = false) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (first) {  // the filler
          ::close(c);
          continue;
        }
        test::WireReader reader(c);
        HttpMessage m;
        if (reader.head(m, true, 5s)) {
          std::lock_guard lock(mutex_);
          heads_.push_back(m);
        }
        test::send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::close(c);
      }
    });
  }
  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpMessage> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<HttpMessage> heads_;
};

// A gate a handler waits at until the test lets it through.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void wait() {
    std::unique_lock lock(mutex);
    reached = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return reached; });
  }
  void let_through() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// The key goes out only while it is there: it is taken as each head goes to the gateway (after
// the body, after the connect, for each redirect hop), so a sign-out while a request is on its
// way gets the request answered as any after a sign-out is, and nothing signed reaches the
// gateway after it. Without the sign-out the same requests go out signed. On the proxy's own
// client and through the general one (an outbound proxy set).
TEST(ProxySigning, KeyIsTakenAsEachHeadGoesOut) {
  enum class Shape { SlowBody, ExpectContinue, SlowConnect, DelayedRedirect };
  const struct {
    const char* name;
    Shape shape;
  } shapes[] = {
      {"a slow body", Shape::SlowBody},
      {"Expect: 100-continue", Shape::ExpectContinue},
      {"a slow connect", Shape::SlowConnect},
      {"a delayed same-origin redirect", Shape::DelayedRedirect},
  };
  for (const bool library : {false, true}) {
    for (const auto& shape : shapes) {
      for (const bool sign_out : {true, false}) {
        SCOPED_TRACE(std::string(library ? "outbound proxy, " : "direct, ") + shape.name +
                     (sign_out ? ", signed out on the way" : ", signed in throughout"));
        Gate gate;
        MockHttpServer gateway([&](const HttpMessage& r, MockConnection& c) {
          if (r.target.ends_with("/first")) {
            gate.wait();
            c.respond(307, {{"Location", "/second"}}, "moved");
          } else {
            c.respond(200, {}, "ok");
          }
        });
        SlowDoor door;
        const bool slow = shape.shape == Shape::SlowConnect;
        // Through an outbound proxy the gateway (or the door) is that proxy, and the base names
        // a host that is never looked up.
        const std::string upstream = slow ? door.base_url() : gateway.base_url();
        http::ProxySettings proxies;
        if (library) proxies.http = upstream;
        Started p = start_proxy_for(library ? "http://gateway.test" : upstream, proxies);
        ASSERT_NE(p.port, 0);
        RawHttpClient client(p.port);
        const std::string target = shape.shape == Shape::DelayedRedirect ? "/v1/first" : "/v1/responses";
        std::string head = head_to(p.port, "POST", target) + "Content-Length: 4\r\n";
        if (shape.shape == Shape::ExpectContinue) head += "Expect: 100-continue\r\n";
        head += "\r\n";
        switch (shape.shape) {
          case Shape::SlowBody:
            ASSERT_TRUE(client.send(head + "{}"));
            ASSERT_TRUE(wait_until([&] { return p.key->read_count() >= 1; }));
            if (sign_out) p.key->set(std::nullopt);
            ASSERT_TRUE(client.send("{}"));
            break;
          case Shape::ExpectContinue: {
            ASSERT_TRUE(client.send(head));
            auto interim = client.read_head(30s);
            ASSERT_TRUE(interim);
            ASSERT_EQ(interim->status, 100);
            if (sign_out) p.key->set(std::nullopt);
            ASSERT_TRUE(client.send("{}{}"));
            break;
          }
          case Shape::SlowConnect:
            ASSERT_TRUE(client.send(head + "{}{}"));
            ASSERT_TRUE(wait_until([&] { return p.key->read_count() >= 1; }));
            if (sign_out) p.key->set(std::nullopt);
            door.open();
            break;
          case Shape::DelayedRedirect:
            ASSERT_TRUE(client.send(head + "{}{}"));
            ASSERT_TRUE(gate.wait_reached());
            if (sign_out) p.key->set(std::nullopt);
            gate.let_through();
            break;
        }
        auto answer = client.read(60s);
        ASSERT_TRUE(answer && answer->complete);
        std::vector<HttpMessage> seen = slow ? door.heads() : gateway.requests();
        if (sign_out) {
          EXPECT_EQ(answer->message.status, 401);
          EXPECT_EQ(answer->message.body, PREFIX + std::string(MSG_NO_KEY));
          // Only the first hop of the redirect went out, while the key was there.
          EXPECT_EQ(seen.size(), shape.shape == Shape::DelayedRedirect ? 1u : 0u);
          for (const auto& m : seen) EXPECT_FALSE(m.target.ends_with("/second")) << m.target;
        } else {
          EXPECT_EQ(answer->message.status, 200);
          EXPECT_EQ(answer->message.body, "ok");
          ASSERT_FALSE(seen.empty());
          EXPECT_EQ(seen.back().values("authorization"), std::vector<std::string>{std::string("Bearer ") + KEY});
          EXPECT_EQ(seen.size(), shape.shape == Shape::DelayedRedirect ? 2u : 1u);
        }
      }
    }
  }
}

// ---- loops that our Via entry cannot show --------------------------------------------------

size_t count_in(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
size_t threads_now() { return count_in("/proc/self/task"); }
size_t fds_now() { return count_in("/proc/self/fd"); }
size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// A relay in front of the proxy (a debugging proxy, a company relay): each request goes on to
// `next` with its headers as `rewrite` leaves them (Host set to the next hop's), and the answer
// comes back. It takes absolute-form targets too, as an outbound proxy does, and a hang-up of
// its client ends the request it sent on. Past CAP requests it stops forwarding, so that a loop
// shows as a count and not as a storm; with `hold_past`, past that many it holds each request,
// unanswered, until its client hangs up.
class Relay {
 public:
  static constexpr int CAP = 200;
  using Rewrite = std::function<HeaderList(HeaderList)>;
  Relay(std::function<uint16_t()> next, Rewrite rewrite, int hold_past = CAP)
      : next_(std::move(next)), rewrite_(std::move(rewrite)), server_([this, hold_past](const HttpMessage& r, MockConnection& c) {
          ++live_;
          struct Ended {
            std::atomic<int>& live;
            ~Ended() { --live; }
          } ended{live_};
          if (r.header("authorization")) ++signed_;
          const int seen = ++requests_;
          if (seen > hold_past && hold_past < CAP) {
            c.wait_peer_close(120s);
            return;
          }
          if (seen > CAP) {
            c.respond(500, {}, "the relay went round");
            return;
          }
          const uint16_t to = next_();
          std::string target = r.target;
          if (!target.starts_with("/")) target = target.substr(target.find('/', target.find("://") + 3));
          HeaderList kept;
          for (const auto& [name, value] : r.headers) {
            const std::string lower = ascii_lowered(name);
            if (lower != "host" && lower != "connection" && lower != "content-length") kept.push_back({name, value});
          }
          std::string head = r.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(to) + "\r\n";
          for (const auto& [name, value] : rewrite_(kept)) head += name + ": " + value + "\r\n";
          head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
          RawHttpClient out(to);
          if (!out.send(head + "\r\n" + r.body)) return c.cut();
          pollfd wait[2] = {{out.fd(), POLLIN, 0}, {c.fd(), POLLRDHUP, 0}};
          if (::poll(wait, 2, 60'000) > 0 && (wait[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return c.cut();
          auto answer = out.read(60s);
          if (!answer || !answer->complete) return c.cut();
          HeaderList headers;
          for (const auto& h : answer->message.headers) {
            const std::string lower = ascii_lowered(h.first);
            if (lower != "content-length" && lower != "transfer-encoding" && lower != "connection") headers.push_back(h);
          }
          c.respond(answer->message.status, headers, answer->message.body);
        }) {}
  std::string base_url() const { return server_.base_url(); }
  int signed_requests() const { return signed_; }
  int live() const { return live_; }  // requests it has not finished with
  void count_anew() { requests_ = 0; }  // for the next loop, CAP and `hold_past` from the start

 private:
  std::function<uint16_t()> next_;
  Rewrite rewrite_;
  std::atomic<int> requests_{0};
  std::atomic<int> signed_{0};
  std::atomic<int> live_{0};
  MockHttpServer server_;
};

HeaderList without(HeaderList h, std::initializer_list<const char*> names) {
  std::erase_if(h, [&](const auto& f) {
    for (const char* n : names)
      if (ascii_iequals(f.first, n)) return true;
    return false;
  });
  return h;
}

HeaderList via_replaced(HeaderList h, const std::string& value) {
  h = without(std::move(h), {"via"});
  h.push_back({"Via", value});
  return h;
}

// nginx as a relay that sets its own Via, on `port`, forwarding to `upstream`.
struct Nginx {
  pid_t pid = 0;
  std::filesystem::path dir;
  ~Nginx() {
    if (pid) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool start(uint16_t port, uint16_t upstream) {
    dir = std::filesystem::temp_directory_path() / ("orvane-loop-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "logs");
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes 1;\n" << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\npid " << d
         << "/nginx.pid;\nerror_log " << d << "/logs/error.log warn;\nevents { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
         << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path "
         << d << "/scgi;\n  server {\n    listen 127.0.0.1:" << port
         << ";\n    location / {\n      proxy_pass http://127.0.0.1:" << upstream
         << ";\n      proxy_http_version 1.1;\n      proxy_set_header Host 127.0.0.1:" << upstream
         << ";\n      proxy_set_header Via \"1.1 relay\";\n      proxy_read_timeout 60s;\n    }\n  }\n}\n";
    conf.close();
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-e",
                                     d + "/logs/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
    return pid && wait_until([&] { return RawHttpClient(port).connected(); }, 30s);
  }
};

// A request that comes back through a relay which drops or rewrites our Via entry (RFC 9110
// lets a relay merge the entries under a pseudonym or replace the received-by) is still seen
// as ours, by the token the proxy also carries in a header of its own: one signed request, the
// client answered, and nothing left behind (threads, descriptors, memory). A relay that drops
// every header it does not know still ends at the bound on requests under way, each hop
// answered 503 back down the chain, a bound past the threads for blocking calls included. Each
// relay is crossed with the general client's path: the relay is then the outbound proxy, which
// sends the request back to the proxy. The client gives up after 3 s as `curl -m 3` would; a
// loop that only the bound ends answers it within the bound's hops.
TEST(ProxyLoops, RelayThatHidesOurViaEntryStillEnds) {
  std::atomic<uint16_t> proxy_port{0};
  auto to_proxy = [&] { return proxy_port.load(); };
  const size_t bound = 8;
  const size_t past_threads = BLOCKING_THREADS + 16;
  static_assert(BLOCKING_THREADS + 16 < Relay::CAP);
  Relay strips(to_proxy, [](HeaderList h) { return without(std::move(h), {"via"}); });
  Relay pseudonym(to_proxy, [](HeaderList h) { return via_replaced(std::move(h), "1.1 relays.example"); });
  Relay renames(to_proxy, [](HeaderList h) {
    HeaderList out;
    for (auto& [name, value] : h) out.push_back({name, ascii_iequals(name, "via") ? "1.1 hidden-host" : value});
    return out;
  });
  auto known_only = [](HeaderList h) {
    std::erase_if(h, [](const auto& f) {
      const std::string n = ascii_lowered(f.first);
      return n != "content-type" && n != "accept" && n != "user-agent" && n != "authorization";
    });
    return h;
  };
  Relay strips_unknown(to_proxy, known_only);
  // A loop that the bound does not end before the client gives up: every hop ends once it has.
  Relay strips_and_holds(to_proxy, known_only, int(past_threads));
  // The hop to the relay is another origin, so it goes unsigned: the signed requests are the
  // ones the redirector gets.
  std::atomic<int> redirector_signed{0};
  MockHttpServer redirector([&](const HttpMessage& r, MockConnection& c) {
    if (r.header("authorization")) ++redirector_signed;
    c.respond(307, {{"Location", strips.base_url() + r.target}}, "moved");
  });
  const uint16_t nginx_port = test::free_port();
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port);

  auto at = [](const Relay& r) { return std::function<int()>([&r] { return r.signed_requests(); }); };
  struct Case {
    std::string name;
    std::string base_url;
    std::string outbound;            // the outbound proxy, if any
    std::function<int()> signed_now;  // the signed requests seen so far; empty: nginx, counted at the key
    size_t max_in_flight;
    int most_signed;
    bool answered = false;  // the client hears the end within its time
    const Relay* drained = nullptr;  // a relay whose every request ends once the client has gone
  };
  std::vector<Case> cases = {
      {"strips Via", strips.base_url(), "", at(strips), MAX_REQUESTS_IN_FLIGHT, 1},
      {"merges into a pseudonym", pseudonym.base_url(), "", at(pseudonym), MAX_REQUESTS_IN_FLIGHT, 1},
      {"replaces the received-by", renames.base_url(), "", at(renames), MAX_REQUESTS_IN_FLIGHT, 1},
      {"nginx with its own Via", nginx_url, "", {}, MAX_REQUESTS_IN_FLIGHT, 1},
      {"through a redirect", redirector.base_url(), "", [&] { return redirector_signed.load(); },
       MAX_REQUESTS_IN_FLIGHT, 1},
      {"strips every header it does not know", strips_unknown.base_url(), "", at(strips_unknown), bound,
       int(bound), true},
      {"strips every header it does not know, bound past the blocking threads", strips_unknown.base_url(), "",
       at(strips_unknown), past_threads, int(past_threads), true},
      {"strips every header it does not know, holds the hops past the blocking threads", strips_and_holds.base_url(),
       "", at(strips_and_holds), MAX_REQUESTS_IN_FLIGHT, int(past_threads) + 1, false, &strips_and_holds},
  };
  // The same relays as the outbound proxy.
  for (size_t i = 0, n = cases.size(); i < n; ++i) {
    Case c = cases[i];
    if (c.name == "through a redirect") continue;  // a redirect to a relay is a hop to another origin
    c.name += ", as the outbound proxy";
    c.outbound = c.base_url;
    c.base_url = "http://gateway.test";
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Relay* r : {&strips, &pseudonym, &renames, &strips_unknown, &strips_and_holds}) r->count_anew();
    http::ProxySettings proxies;
    proxies.http = c.outbound;
    Started p = start_proxy_for(c.base_url, proxies, c.max_in_flight);
    ASSERT_NE(p.port, 0);
    proxy_port = p.port;
    Nginx nginx;
    if (!c.signed_now) ASSERT_TRUE(nginx.start(nginx_port, p.port)) << "nginx did not start";
    // Once for the check before the body, once as the head goes out: two reads per signature.
    const int signed_before = c.signed_now ? c.signed_now() : 0;
    const int reads_before = p.key->read_count();
    const size_t threads = threads_now(), fds = fds_now(), rss = rss_bytes();
    {
      RawHttpClient client(p.port);
      ASSERT_TRUE(client.send(head_to(p.port, "POST", "/v1/responses") + "Content-Length: 2\r\n\r\n{}"));
      // A loop that holds is given up once it has gone round as far as it goes.
      if (c.drained)
        EXPECT_TRUE(wait_until([&] { return c.signed_now() - signed_before >= c.most_signed; }))
            << "the loop stopped at " << c.signed_now() - signed_before << " hops";
      auto answer = c.drained ? std::nullopt : client.read(c.answered ? 30s : 3s);
      if (answer) {
        EXPECT_TRUE(answer->message.status == 508 || answer->message.status == 503) << answer->message.status;
      }
      if (c.answered) EXPECT_TRUE(answer && answer->complete) << "the loop was not ended";
    }
    if (c.drained) EXPECT_TRUE(wait_until([&] { return c.drained->live() == 0; })) << c.drained->live() << " hops left";
    const int signed_count =
        c.signed_now ? c.signed_now() - signed_before : (p.key->read_count() - reads_before) / 2;
    EXPECT_LE(signed_count, c.most_signed);
    EXPECT_GE(signed_count, 1);
    // Nothing stays behind once the exchange is over: a few threads of the proxy's own
    // (its workers, made on first use) and the idle kept-alive connections of the hops, with
    // the relay's thread for each.
    const size_t hops = c.drained ? size_t(c.most_signed) : c.max_in_flight < MAX_REQUESTS_IN_FLIGHT ? c.max_in_flight : bound;
    EXPECT_TRUE(wait_until([&] { return fds_now() <= fds + 4 * hops && threads_now() <= threads + 16 + hops; }))
        << "threads " << threads << " -> " << threads_now() << ", descriptors " << fds << " -> " << fds_now();
    EXPECT_LT(rss_bytes(), rss + (64u << 20)) << "memory " << rss << " -> " << rss_bytes();
  }
  // The general client's transfers wait as tasks, on no thread of their own.
  EXPECT_EQ(blocking_threads_made(), 0u);
}

// Past the bound on forwarded requests under way, a request is answered 503 at once, without a
// key read or a byte to the gateway; those under way go on, and once they end a request is
// served again.
TEST(ProxyBounds, RequestsPastTheBoundAreAnswered503AtOnce) {
  constexpr size_t BOUND = 4;
  Gate gate;
  MockHttpServer gateway([&](const HttpMessage& r, MockConnection& c) {
    if (r.target == "/v1/hold") gate.wait();
    c.respond(200, {}, "ok");
  });
  Started p = start_proxy_for(gateway.base_url(), {}, BOUND);
  std::vector<std::unique_ptr<RawHttpClient>> held;
  for (size_t i = 0; i < BOUND; ++i) {
    held.push_back(std::make_unique<RawHttpClient>(p.port));
    ASSERT_TRUE(held.back()->send(head_to(p.port, "GET", "/v1/hold") + "\r\n"));
  }
  ASSERT_TRUE(wait_until([&] { return gateway.requests().size() == BOUND; }));
  const int reads = p.key->read_count();
  RawHttpClient extra(p.port);
  ASSERT_TRUE(extra.send(head_to(p.port, "GET", "/v1/more") + "\r\n"));
  auto refused = extra.read(30s);
  ASSERT_TRUE(refused && refused->complete);
  EXPECT_EQ(refused->message.status, 503);
  EXPECT_EQ(refused->message.body, PREFIX + std::string(MSG_BUSY));
  EXPECT_EQ(p.key->read_count(), reads);
  EXPECT_EQ(gateway.requests().size(), BOUND);
  gate.let_through();
  for (auto& h : held) {
    auto a = h->read(30s);
    ASSERT_TRUE(a && a->complete);
    EXPECT_EQ(a->message.status, 200);
  }
  // The same connection is served once the others are done.
  ASSERT_TRUE(extra.send(head_to(p.port, "GET", "/v1/more") + "\r\n"));
  auto served = extra.read(30s);
  ASSERT_TRUE(served && served->complete);
  EXPECT_EQ(served->message.status, 200);
}

// A request holds its place among those under way only while its body keeps coming: a body that
// stops for as long as a head may take, whatever its framing, ends the request with a 408 and
// frees its place for the next request; one that keeps coming is forwarded whole, however long
// it takes in all.
TEST(ProxyBounds, ARequestHoldsItsPlaceOnlyWhileItsBodyKeepsComing) {
  constexpr auto HEAD_TIME = 1500ms;
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) { c.respond(200, {}, std::to_string(r.body.size())); });
  Started p = start_proxy_for(gateway.base_url(), {}, 1, HEAD_TIME);
  const std::string post = head_to(p.port, "POST", "/v1/upload");
  struct Case {
    const char* name;
    std::string sent;        // all at once
    bool go_ahead = false;   // the client waits for "100 Continue" first
    int pieces = 0;          // then this many bytes, one at a time, HEAD_TIME / 30 apart
    unsigned status;
  };
  const Case cases[] = {
      {"a length, one byte of a hundred", post + "Content-Length: 100\r\n\r\nx", false, 0, 408},
      {"chunked, within a chunk", post + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", false, 0, 408},
      {"chunked, between chunks", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, 0, 408},
      {"after the go-ahead", post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n", true, 0, 408},
      {"a length, coming for longer than the bound", post + "Content-Length: 60\r\n\r\n", false, 60, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int reads = p.key->read_count();
    RawHttpClient slow(p.port);
    ASSERT_TRUE(slow.send(c.sent));
    if (c.go_ahead) {
      auto go = slow.read_head(30s);
      ASSERT_TRUE(go);
      EXPECT_EQ(go->status, 100);
    }
    ASSERT_TRUE(wait_until([&] { return p.key->read_count() > reads; }));  // it holds the place
    if (c.pieces == 0) {
      RawHttpClient other(p.port);
      ASSERT_TRUE(other.send(head_to(p.port, "GET", "/v1/models") + "\r\n"));
      auto busy = other.read(30s);
      ASSERT_TRUE(busy && busy->complete);
      EXPECT_EQ(busy->message.status, 503);
    }
    for (int i = 0; i < c.pieces; ++i) {
      std::this_thread::sleep_for(HEAD_TIME / 30);
      ASSERT_TRUE(slow.send("y"));
    }
    auto answer = slow.read(30s);
    ASSERT_TRUE(answer && answer->complete) << "no answer";
    EXPECT_EQ(answer->message.status, c.status);
    if (c.status == 408) {
      EXPECT_EQ(answer->message.body, PREFIX + std::string(MSG_READING_BODY) + "Connection timed out");
      EXPECT_TRUE(slow.closed_by_peer(30s));
    } else {
      EXPECT_EQ(answer->message.body, std::to_string(c.pieces));
    }
    // The place is free again: for the next request on the connection, or once it has closed.
    RawHttpClient next(p.port);
    RawHttpClient& then = c.status == 408 ? next : slow;
    ASSERT_TRUE(then.send(head_to(p.port, "GET", "/v1/models") + "\r\n"));
    auto served = then.read(30s);
    ASSERT_TRUE(served && served->complete);
    EXPECT_EQ(served->message.status, 200);
  }
}

// Requests through the general client (an outbound proxy set) are bounded as direct ones are,
// whatever the threads for blocking calls: more streams at once than those threads all reach the
// gateway and a small request beside them is answered; one past the bound is answered 503 at
// once; a request whose client has gone, and a stream whose client hangs up, free their places;
// and every stream's client that hangs up ends its gateway exchange.
TEST(ProxyBounds, OutboundPathIsBoundedAsTheDirectOne) {
  constexpr size_t STREAMS = BLOCKING_THREADS + 8;
  constexpr size_t BOUND = STREAMS + 2;
  for (const bool outbound : {false, true}) {
    SCOPED_TRACE(outbound ? "through an outbound proxy" : "direct");
    auto closes = std::make_shared<std::atomic<size_t>>(0);
    MockHttpServer gateway([closes](const HttpMessage& r, MockConnection& c) {
      if (!r.target.ends_with("/v1/stream")) {
        c.respond(200, {}, "small");
        return;
      }
      c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
      c.chunk("data: first\n\n");
      if (c.wait_peer_close(300s)) ++*closes;
    });
    http::ProxySettings proxies;
    if (outbound) proxies.http = gateway.base_url();
    Started p = start_proxy_for(outbound ? "http://gateway.test" : gateway.base_url(), proxies, BOUND);
    ASSERT_NE(p.port, 0);
    auto streams_seen = [&] {
      size_t n = 0;
      for (const auto& r : gateway.requests()) n += r.target.ends_with("/v1/stream");
      return n;
    };
    std::vector<std::unique_ptr<RawHttpClient>> streams;
    auto open_stream = [&] {
      streams.push_back(std::make_unique<RawHttpClient>(p.port));
      return streams.back()->send(head_to(p.port, "POST", "/v1/stream") + "Content-Length: 2\r\n\r\n{}");
    };
    // A stream held once its head came; the place of a request answered just before may not be
    // given back yet, so one refused is tried again.
    auto hold_stream = [&] {
      return wait_until([&] {
        if (!open_stream()) return false;
        auto head = streams.back()->read_head(30s);
        if (head && head->status == 200) return true;
        streams.pop_back();
        return false;
      });
    };
    auto small = [&](std::chrono::milliseconds limit = 60s) {
      RawHttpClient c(p.port);
      if (!c.send(head_to(p.port, "GET", "/v1/small") + "\r\n")) return 0;
      auto a = c.read(limit);
      return a && a->complete ? a->message.status : 0;
    };
    for (size_t i = 0; i < STREAMS; ++i) ASSERT_TRUE(open_stream());
    EXPECT_TRUE(wait_until([&] { return streams_seen() == STREAMS; })) << streams_seen() << " streams reached the gateway";
    EXPECT_EQ(small(), 200) << "a small request beside the streams";
    for (size_t i = 0; i < STREAMS; ++i) {
      auto head = streams[i]->read_head(30s);
      EXPECT_TRUE(head && head->status == 200) << "stream " << i;
    }

    // A request whose client went at once: its place is not held for it.
    {
      RawHttpClient gone(p.port);
      ASSERT_TRUE(gone.send(head_to(p.port, "POST", "/v1/stream") + "Content-Length: 2\r\n\r\n{}"));
    }
    ASSERT_TRUE(hold_stream());
    EXPECT_TRUE(wait_until([&] { return small(5s) == 200; })) << "the gone client's place stayed taken";
    // The bound is full: one more is refused at once, without a key read.
    ASSERT_TRUE(hold_stream());
    const int reads = p.key->read_count();
    EXPECT_EQ(small(), 503);
    EXPECT_EQ(p.key->read_count(), reads);

    // A stream's client that hangs up ends its exchange and frees its place.
    const size_t closed_before = closes->load();
    streams.front()->close();
    EXPECT_TRUE(wait_until([&] { return closes->load() > closed_before; })) << "the gateway's connection stayed open";
    EXPECT_TRUE(wait_until([&] { return small(5s) == 200; })) << "the hung-up stream's place stayed taken";

    // Once the streams' clients go, every gateway exchange ends.
    const size_t open_now = streams_seen() - closes->load();
    streams.clear();
    EXPECT_TRUE(wait_until([&] { return closes->load() >= closed_before + open_now; }))
        << closes->load() << " of " << closed_before + open_now << " gateway exchanges ended";
  }
}

// Blocking calls run on a fixed set of threads, never on the calling task's worker: with more
// calls at once than threads, the rest wait their turn (no thread is made for them), and tasks
// that make no such call go on meanwhile.
TEST(BlockingCalls, RunOnAFixedPoolAndQueuePastIt) {
  constexpr size_t CALLS = BLOCKING_THREADS * 3;
  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0, most = 0, finished = 0, ended = 0, on_worker = 0;
  bool release = false;
  const size_t threads_before = threads_now();
  for (size_t i = 0; i < CALLS; ++i) {
    ASSERT_TRUE(spawn_task([&] {
      const pid_t worker = pid_t(::gettid());
      const bool ran = run_blocking([&] {
        std::unique_lock lock(mutex);
        if (pid_t(::gettid()) == worker) ++on_worker;
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait_for(lock, 120s, [&] { return release; });
        --running;
      });
      std::lock_guard lock(mutex);
      if (ran) ++finished;
      ++ended;
      changed.notify_all();
    }));
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return running >= BLOCKING_THREADS; }));
  }
  // A task with no blocking call is served while every thread for them is taken.
  std::atomic<bool> served{false};
  EXPECT_TRUE(spawn_task([&] { served = true; }));
  EXPECT_TRUE(wait_until([&] { return served.load(); }, 60s));
  EXPECT_LE(threads_now(), threads_before + BLOCKING_THREADS + 16);
  EXPECT_EQ(blocking_threads_made(), BLOCKING_THREADS);
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(running, BLOCKING_THREADS);
    release = true;
    changed.notify_all();
    // The calls hold this test's locals: all of them end before it returns.
    changed.wait(lock, [&] { return ended == CALLS; });
    EXPECT_EQ(finished, CALLS);
    EXPECT_EQ(most, BLOCKING_THREADS);
    EXPECT_EQ(on_worker, 0u);
  }
}

// A client that hangs up ends the gateway exchange through the general client too (an outbound
// proxy set): the gateway sees its connection closed, while silent before its head and while
// streaming.
TEST(ProxyHangUp, EndsTheExchangeThroughTheGeneralClient) {
  for (const bool head_first : {false, true}) {
    SCOPED_TRACE(head_first ? "silent after the first event" : "silent before the head");
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto closed_at = std::make_shared<std::atomic<test::Clock::rep>>(0);
    MockHttpServer gateway([=](const HttpMessage&, MockConnection& conn) {
      if (head_first) {
        conn.start_chunked(200, {{"Content-Type", "text/event-stream"}});
        conn.chunk("data: first\n\n");
      }
      if (conn.wait_peer_close(120s)) {
        *closed_at = test::Clock::now().time_since_epoch().count();
        *closed = true;
      }
    });
    http::ProxySettings proxies;
    proxies.http = gateway.base_url();
    Started p = start_proxy_for("http://gateway.test", proxies);
    RawHttpClient client(p.port);
    ASSERT_TRUE(client.send(head_to(p.port, "POST", "/v1/responses") + "Content-Length: 2\r\n\r\n{}"));
    if (head_first) {
      auto head = client.read_head(30s);
      ASSERT_TRUE(head);
      ASSERT_EQ(head->status, 200);
    } else {
      ASSERT_TRUE(wait_until([&] { return !gateway.requests().empty(); }));
    }
    const auto hung_up = test::Clock::now();
    client.close();
    EXPECT_TRUE(wait_until([&] { return closed->load(); }, 60s)) << "the gateway's connection stayed open";
    // Shown, not judged: how soon the gateway saw it on this machine.
    std::printf("  the gateway saw the close %.1f ms after the hang-up\n",
                std::chrono::duration<double, std::milli>(test::Clock::time_point(test::Clock::duration(closed_at->load())) - hung_up).count());
  }
}

// Run by its ctest entry with a Secret Service that holds the bus name and never answers. A key
// file protected under the service's master key makes the key read wait for it; meanwhile the
// proxy's other connections go on: every open stream relays its next event and a request that
// needs no key is answered, all while the request waiting for the key is still unanswered. That
// one is answered as without a key once the read gives up.
TEST(ProxySilentSecretService, OtherConnectionsGoOnWhileTheKeyReadWaits) {
  const char* mode = std::getenv("ORVANE_SECRET_SERVICE_TEST");
  if (!mode || std::string(mode) != "silent") GTEST_SKIP() << "needs the silent Secret Service of its script";
  auto dir = data_dir();
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir);
  const auto key_file = secret_path(*dir, Vendor::Codex);
  std::ofstream(key_file) << KEY;

  constexpr int STREAMS = 40;  // more than the workers, so that some share the waiting one's
  std::mutex mutex;
  std::condition_variable ticked;
  int tick = 0;
  bool stop = false;
  MockHttpServer gateway([&](const HttpMessage& r, MockConnection& c) {
    if (!r.target.starts_with("/v1/stream")) {
      c.respond(200, {}, "ok");
      return;
    }
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (int sent = 0;;) {
      if (!c.chunk("data: " + std::to_string(sent) + "\n\n")) return;
      std::unique_lock lock(mutex);
      if (!ticked.wait_for(lock, 120s, [&] { return tick > sent || stop; }) || stop) return;
      sent = tick;
    }
  });
  ProxyOptions options;
  options.port = 0;
  options.proxies = http::ProxySettings{};
  auto port = start_proxy_in(*new RunningProxy, gateway.base_url(), options);
  ASSERT_TRUE(port.ok());
  std::vector<std::unique_ptr<RawHttpClient>> streams;
  for (int i = 0; i < STREAMS; ++i) {
    streams.push_back(std::make_unique<RawHttpClient>(*port));
    ASSERT_TRUE(streams.back()->send(head_to(*port, "GET", "/v1/stream") + "\r\n"));
    auto head = streams.back()->read_head(30s);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
  }
  // The key file now needs the service's master key, which it never gives.
  std::string envelope("\x89ORVKEY\n\x01", 9);
  envelope += std::string(8 + 24 + 16 + 8, 'A');
  std::filesystem::remove(key_file);
  std::ofstream(key_file) << envelope;

  RawHttpClient waiting(*port);
  ASSERT_TRUE(waiting.send(head_to(*port, "POST", "/v1/responses") + "Content-Length: 2\r\n\r\n{}"));
  // The read has reached the bus: the library's thread for it is there.
  ASSERT_TRUE(wait_until([] {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::ifstream(t.path() / "comm") >> name;
      if (name == "gdbus") return true;
    }
    return false;
  }));
  {
    std::lock_guard lock(mutex);
    tick = 1;
    ticked.notify_all();
  }
  // Each stream's next event comes through (the chunk after the first).
  for (auto& s : streams) {
    std::string got;
    char buf[4096];
    while (got.find("data: 1") == std::string::npos) {
      pollfd p{s->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1);
      const ssize_t n = ::recv(s->fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
  }
  RawHttpClient foreign(*port);
  ASSERT_TRUE(foreign.send("GET /v1/x HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  auto refused = foreign.read(60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message.status, 403);
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the request waiting for the key was answered before the others went on";
  auto answer = waiting.read(60s);
  ASSERT_TRUE(answer && answer->complete);
  EXPECT_EQ(answer->message.status, 401);
  EXPECT_EQ(answer->message.body, PREFIX + std::string(MSG_NO_KEY));
  {
    std::lock_guard lock(mutex);
    stop = true;
    ticked.notify_all();
  }
  streams.clear();
}

}  // namespace
}  // namespace orvane::proxy
