#include "proxy/upstream_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "http/ca_bundle.h"
#include "proxy/io_tasks.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/private_etc.h"

namespace orvane::proxy {
namespace {

using namespace std::chrono_literals;
using test::HttpMessage;
using test::MockConnection;
using test::MockHttpServer;

std::shared_ptr<const UpstreamClient> make_client() {
  auto general = http::Client::create({}, http::ProxySettings{});
  EXPECT_TRUE(general.ok());
  auto client = UpstreamClient::create(5s, std::move(*general), http::ProxySettings{});
  EXPECT_TRUE(client.ok());
  return std::move(*client);
}

struct Outcome {
  std::optional<http::Error> error;
  int status = 0;
  std::string body;
};

Outcome send(const UpstreamClient& client, UpstreamClient::Lease& lease, const std::string& base,
             const std::string& path, const std::string& method = "GET", const std::string& body = "") {
  http::Request request;
  request.method = method;
  request.body = body;
  request.headers.push_back({"authorization", "Bearer sk-test", true});
  Outcome out;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) {
    out.status = head.status;
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    out.body += piece;
    return true;
  };
  if (auto sent = client.stream(base, path, request, handler, lease); !sent) out.error = sent.error();
  return out;
}

// A loopback server that answers request "/N" with script N, byte pieces sent a moment apart
// (so that they arrive as separate reads), then closes the connection when the script says so.
class ScriptedServer {
 public:
  struct Script {
    std::vector<std::string> pieces;
    bool close_after = false;
  };
  explicit ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const { return connections_; }

 private:
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, size_t(n));
      }
      std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      size_t slash = line.find('/');
      size_t index = size_t(std::atoi(line.c_str() + slash + 1));
      const Script& s = scripts_.at(index);
      for (const auto& piece : s.pieces) {
        test::send_all(c, piece);
        std::this_thread::sleep_for(3ms);
      }
      if (s.close_after) {
        ::close(c);
        return;
      }
    }
  }

  std::vector<Script> scripts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// Heads and bodies split at awkward places are read whole, and the connection serves the next
// request: the answer ended exactly where its framing said.
TEST(UpstreamClient, ReadsAnswersSplitAtAwkwardPlaces) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {"length, head end split", {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 10\r\n\r", "\n01234", "56789"}, "0123456789"},
      {"length, bare LF lines", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}, "ok"},
      {"chunked, size, extension, CR and LF apart",
       {chunked_head + "1", "0;ext=\"a\"\r", "\n0123456789abcdef", "\r", "\n3\r\nxyz\r\n0", "\r\n", "\r\n"},
       "0123456789abcdefxyz"},
      {"chunked, trailers split", {chunked_head + "A\r\n", "0123456789", "\r\n0\r\nX-Trail", "er: t\r", "\n\r", "\n"},
       "0123456789"},
      {"chunked, all in one piece", {chunked_head + "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"}, "abc"},
      {"chunked wins over a length", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n0\r\n\r\n"},
       "abc"},
      {"interim answer first", {"HTTP/1.1 100 Continue\r\n\r", "\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "ok"},
      {"empty body of a 204", {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"}, ""},
  };
  std::vector<ScriptedServer::Script> scripts;
  for (const auto& c : cases) scripts.push_back({c.pieces});
  ScriptedServer server(scripts);
  auto client = make_client();
  UpstreamClient::Lease lease(client);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto got = send(*client, lease, server.base_url(), "/" + std::to_string(i));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, cases[i].body);
  }
  EXPECT_EQ(server.connections(), 1u);
}

// An answer that is not HTTP/1.1 or breaks its own framing fails the request with the general
// failure, and its connection is never used again.
TEST(UpstreamClient, GarbageAnswersFailAndDropTheConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string answer;
    bool head_received;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false},
      {"status not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nok", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false},
      {"head without end", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(400 * 1024, 'b'), false},
      {"cut in the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", false},
      {"interim answers without end", [] {
         std::string many;
         for (int i = 0; i < 40; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
         return many;
       }(), false},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", true},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
  };
  std::vector<ScriptedServer::Script> scripts = {{{ok}}};
  for (const auto& c : cases) scripts.push_back({{c.answer}, true});
  ScriptedServer server(scripts);
  auto client = make_client();
  UpstreamClient::Lease lease(client);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const size_t before = server.connections();
    auto got = send(*client, lease, server.base_url(), "/" + std::to_string(i + 1));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, http::ErrorKind::Other);
    EXPECT_EQ(got.error->head_received, cases[i].head_received) << got.error->message;
    EXPECT_FALSE(got.error->message.empty());
    auto next = send(*client, lease, server.base_url(), "/0");
    ASSERT_FALSE(next.error) << next.error->message;
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(server.connections(), before + (i == 0 ? 2 : 1)) << "a broken connection was used again";
  }
}

// A kept-alive connection the gateway closed is never written to; one dropped just as the request
// went out is retried once when the request may be repeated, and never for a fresh connection
// or a request that may have taken effect.
TEST(UpstreamClient, RetriesOnceOnAReusedConnection) {
  auto drops = std::make_shared<std::atomic<int>>(0);
  MockHttpServer gateway([drops](const HttpMessage& r, MockConnection& c) {
    if (r.target == "/closes-after") {
      c.respond(200, {}, "answered, then closed");
      c.cut();
    } else if (r.target == "/drop-once" && (*drops)++ == 0) {
      c.cut();
    } else if (r.target == "/drop" || r.target == "/drop-fresh") {
      c.cut();
    } else {
      c.respond(200, {}, "fine");
    }
  });
  auto seen = [&](const std::string& target, const std::string& method) {
    size_t n = 0;
    for (const auto& r : gateway.requests()) n += r.target == target && r.method == method;
    return n;
  };
  auto client = make_client();
  const std::string base = gateway.base_url();
  struct Case {
    const char* name;
    const char* first;  // on the same lease before; nullptr: a fresh connection
    const char* method;
    const char* target;
    bool succeeds;
    size_t gateway_saw;
  } cases[] = {
      {"closed between requests, POST", "/closes-after", "POST", "/after-close", true, 1},
      {"dropped on reuse, GET", "/warm", "GET", "/drop-once", true, 2},
      {"dropped on reuse, POST", "/warm", "POST", "/drop", false, 1},
      {"dropped on a fresh connection, GET", nullptr, "GET", "/drop-fresh", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->trim_idle(0);
    UpstreamClient::Lease lease(client);
    if (c.first) {
      ASSERT_FALSE(send(*client, lease, base, c.first).error);
      std::this_thread::sleep_for(50ms);  // the gateway's close has arrived
    }
    auto got = send(*client, lease, base, c.target, c.method, "{}");
    EXPECT_EQ(!got.error, c.succeeds) << (got.error ? got.error->message : got.body);
    if (got.error) {
      EXPECT_EQ(got.error->kind, http::ErrorKind::Other);
      EXPECT_FALSE(got.error->head_received);
    }
    EXPECT_EQ(seen(c.target, c.method), c.gateway_saw);
  }
}

// Ten redirects in a row are followed; an eleventh fails the request.
TEST(UpstreamClient, FollowsAtMostTenRedirects) {
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) {
    // "/{kind}/{n}": "loop" redirects for ever, "ten" lands after ten hops.
    size_t slash = r.target.rfind('/');
    int n = std::atoi(r.target.c_str() + slash + 1);
    std::string kind = r.target.substr(1, slash - 1);
    if (kind == "ten" && n == 10) {
      c.respond(200, {}, "landed");
    } else {
      c.respond(302, {{"Location", "/" + kind + "/" + std::to_string(n + 1)}}, "moved");
    }
  });
  auto client = make_client();
  UpstreamClient::Lease lease(client);
  auto ten = send(*client, lease, gateway.base_url(), "/ten/0");
  ASSERT_FALSE(ten.error) << ten.error->message;
  EXPECT_EQ(ten.body, "landed");
  auto loop = send(*client, lease, gateway.base_url(), "/loop/0");
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(loop.error->message, "Maximum (10) redirects followed");
  EXPECT_EQ(gateway.requests().size(), 22u);
  EXPECT_EQ(gateway.connections(), 1u);
}

#ifdef ORVANE_TEST_CA_DIR
// A TLS server on a loopback address with the test CA's server certificate (issued for
// localhost and 127.0.0.1), answering every request with the count of its connections; or,
// given an early answer, sending that once it has a request's head and closing without
// reading the rest.
class TlsServer {
 public:
  explicit TlsServer(const char* address, std::string early_answer = {}) : early_answer_(std::move(early_answer)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const std::string dir = ORVANE_TEST_CA_DIR;
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/server.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int n = ++connections_;
        std::thread([this, c, n] { serve(c, n); }).detach();
      }
    });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int handshakes() const { return handshakes_; }

 private:
  void serve(int c, int n) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string in;
      char buf[4096];
      for (;;) {
        int got = SSL_read(ssl, buf, sizeof buf);
        if (got <= 0) break;
        in.append(buf, size_t(got));
        size_t end;
        if (!early_answer_.empty() && in.find("\r\n\r\n") != std::string::npos) {
          SSL_write(ssl, early_answer_.data(), int(early_answer_.size()));
          // A close with unread data resets the connection and drops what was not yet sent:
          // the answer must have arrived first.
          test::wait_until_acknowledged(c);
          break;
        }
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          std::string body = "connection " + std::to_string(n);
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          SSL_write(ssl, answer.data(), int(answer.size()));
        }
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  std::string early_answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Runs `f` on this thread, or as the proxy runs a connection: as a task, its waits parked on a
// worker's set; returns once it has ended.
template <class F>
void run_as(bool task, F&& f) {
  if (!task) {
    f();
    return;
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  ASSERT_TRUE(spawn_task([&] {
    f();
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ended.wait_for(lock, 120s, [&] { return done; }));
}

// TLS with the built-in roots (the test CA among them in this build): the certificate's names and
// addresses are checked (a name written with its final dot is the same name), and a kept-alive
// TLS connection serves request after request; from a thread and from a task alike.
TEST(UpstreamClient, TlsChecksTheCertificateAndKeepsTheConnection) {
  TlsServer right("127.0.0.1");
  auto client = make_client();
  for (bool task : {false, true})
  for (std::string host : {"127.0.0.1", "localhost", "localhost."}) {
    SCOPED_TRACE(host + (task ? " (task)" : " (thread)"));
    client->trim_idle(0);
    UpstreamClient::Lease lease(client);
    const std::string base = "https://" + host + ":" + std::to_string(right.port());
    const int before = right.connections();
    for (int i = 0; i < 3; ++i) {
      Outcome got;
      run_as(task, [&] { got = send(*client, lease, base, "/v1/models"); });
      ASSERT_FALSE(got.error) << got.error->message;
      EXPECT_EQ(got.body, "connection " + std::to_string(before + 1));
    }
  }

  // 127.0.0.2 is loopback too, but the certificate does not name it.
  TlsServer wrong("127.0.0.2");
  UpstreamClient::Lease lease(client);
  auto refused = send(*client, lease, "https://127.0.0.2:" + std::to_string(wrong.port()), "/v1/models");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, http::ErrorKind::Connect);
  EXPECT_NE(refused.error->message.find("certificate"), std::string::npos) << refused.error->message;
  EXPECT_EQ(wrong.handshakes(), 0);
}

// An outbound proxy that tunnels: each CONNECT is answered 200 and its bytes passed both ways
// until either side closes.
class TunnelProxy {
 public:
  TunnelProxy() {
    fd_ = test::listen_on_loopback(0, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++tunnels_;
        std::thread([c] { tunnel(c); }).detach();
      }
    });
  }
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }

 private:
  static void tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf, size_t(n));
    }
    const size_t colon = head.find(':', head.find(' '));
    const uint16_t to = uint16_t(std::atoi(head.c_str() + colon + 1));
    Dialled out(to);
    if (out.fd < 0 || !test::send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n")) return (void)::close(c);
    pollfd p[2] = {{c, POLLIN, 0}, {out.fd, POLLIN, 0}};
    while (::poll(p, 2, 60'000) > 0) {
      const int from = (p[0].revents ? c : out.fd), into = from == c ? out.fd : c;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !test::send_all(into, std::string_view(buf, size_t(n)))) break;
    }
    ::close(c);
  }
  // A plain connected socket to 127.0.0.1:`port`.
  struct Dialled {
    int fd = -1;
    explicit Dialled(uint16_t port) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ~Dialled() {
      if (fd >= 0) ::close(fd);
    }
  };

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

// TLS through an outbound proxy's tunnel, as the general client takes it: from a thread and from
// a task (whose transfer waits as the task), the certificate checked and one kept-alive tunnel
// and TLS connection for a run of requests.
TEST(UpstreamClient, TlsThroughAnOutboundTunnelFromAThreadAndATask) {
  TlsServer gateway("127.0.0.1");
  TunnelProxy proxy;
  http::ProxySettings proxies;
  proxies.https = proxy.url();
  auto general = http::Client::create({}, proxies);
  ASSERT_TRUE(general.ok());
  auto client = UpstreamClient::create(5s, std::move(*general), proxies);
  ASSERT_TRUE(client.ok());
  const std::string base = "https://localhost:" + std::to_string(gateway.port());
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "task" : "thread");
    UpstreamClient::Lease lease(*client);
    const int tunnels = proxy.tunnels(), handshakes = gateway.handshakes();
    for (int i = 0; i < 3; ++i) {
      Outcome got;
      run_as(task, [&] { got = send(**client, lease, base, "/v1/models"); });
      ASSERT_FALSE(got.error) << got.error->message;
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "connection " + std::to_string(gateway.connections()));
    }
    EXPECT_EQ(proxy.tunnels(), tunnels + 1);
    EXPECT_EQ(gateway.handshakes(), handshakes + 1);
  }
}

// CPU time of the workers, each read through a task that runs on it: as many tasks at once as
// it takes to have every worker hold one.
struct WorkerClocks {
  std::vector<clockid_t> clocks;
  WorkerClocks() {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<pthread_t> seen;
    size_t started = 0;
    bool release = false;
    constexpr size_t TASKS = 64;
    for (size_t i = 0; i < TASKS; ++i)
      EXPECT_TRUE(spawn_task([&] {
        std::unique_lock lock(mutex);
        seen.insert(::pthread_self());
        ++started;
        changed.notify_all();
        while (!release) {
          lock.unlock();
          io_wait(nullptr, 0, 1);  // parked, so that the others start on the least loaded
          lock.lock();
        }
        ++started;
        changed.notify_all();
      }));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return started == TASKS; }));
    release = true;
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return started == 2 * TASKS; }));
    for (pthread_t t : seen) {
      clockid_t c;
      if (::pthread_getcpuclockid(t, &c) == 0) clocks.push_back(c);
    }
  }
  double ms() const {
    double total = 0;
    for (clockid_t c : clocks) {
      timespec t{};
      ::clock_gettime(c, &t);
      total += double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    return total;
  }
};

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A client's first TLS connection parses the built-in roots, tens of milliseconds of CPU: made
// from a task, that parse runs off the task's worker, which serves its other tasks meanwhile.
// Judged by the workers' CPU time for the first connection against a later one, not by a clock
// on the wall.
TEST(UpstreamClient, TheFirstTlsConnectionParsesTheRootsOffItsWorker) {
  TlsServer server("127.0.0.1");
  const WorkerClocks workers;
  ASSERT_FALSE(workers.clocks.empty());
  // What the parse costs, done here the same way.
  const double parse_started = thread_cpu_ms();
  {
    const std::string_view pem = http::mozilla_root_bundle();
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(infos, nullptr);
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (X509* x = sk_X509_INFO_value(infos, i)->x509) X509_STORE_add_cert(store, x);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    X509_STORE_free(store);
  }
  const double parse_ms = thread_cpu_ms() - parse_started;

  auto client = make_client();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  double spent[2];  // the workers' CPU for the first connection, then for a new one
  for (double& ms : spent) {
    client->trim_idle(0);
    UpstreamClient::Lease lease(client);
    const double before = workers.ms();
    Outcome got;
    run_as(true, [&] { got = send(*client, lease, base, "/v1/models"); });
    ms = workers.ms() - before;
    ASSERT_FALSE(got.error) << got.error->message;
  }
  EXPECT_LT(spent[0] - spent[1], parse_ms / 2)
      << "the workers spent " << spent[0] << " ms on the first connection, " << spent[1]
      << " ms on the next; the parse takes " << parse_ms << " ms";
}

// Over TLS too, an answer the gateway sent before it stopped taking a large body (then reset
// the connection) is the result, not the failed send.
TEST(UpstreamClient, TlsReadsAnAnswerThatCameBeforeTheBodyWasTaken) {
  TlsServer early("127.0.0.1", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large");
  auto client = make_client();
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "task" : "thread");
    UpstreamClient::Lease lease(client);
    Outcome got;
    run_as(task, [&] {
      got = send(*client, lease, "https://127.0.0.1:" + std::to_string(early.port()), "/v1/files", "POST",
                 std::string(32 << 20, 'x'));
    });
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.status, 413);
    EXPECT_EQ(got.body, "too large");
  }
}
#endif

}  // namespace
}  // namespace orvane::proxy
