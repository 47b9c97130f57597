#include "proxy/proxy_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "proxy/proxy_server.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/private_etc.h"

namespace orvane::proxy {
namespace {

using namespace std::chrono_literals;
using test::HttpMessage;
using test::MockConnection;
using test::MockHttpServer;
using test::RawHttpClient;

const std::string PREFIX = "velmora-switch proxy: ";

// A proxy on a free port forwarding to `base_url`; like every proxy it runs until the process
// ends, so its slot is never freed.
uint16_t start_test_proxy(const std::string& base_url) {
  ProxyOptions options;
  options.port = 0;
  options.connect_timeout = 5s;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>("sk-stored-codex-key"); };
  auto port = start_proxy_in(*new RunningProxy, base_url, options);
  EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().display());
  return port.ok() ? *port : 0;
}

std::string request_head(const std::string& method, const std::string& target, uint16_t port) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// A gateway that redirects into the proxy gets no second signed request from it: whichever way
// the location names the proxy, and whether the proxy's own client or the general one follows
// the hop, it is not followed and the client gets the proxy's 502. Were it followed, "/loop"
// would come back to the gateway, which stops redirecting after a few so that the fault shows
// as a count and not as a storm.
TEST(ProxyRedirects, IntoTheProxyItselfAreNotFollowed) {
  std::atomic<uint16_t> gateway_port{0};
  std::atomic<int> loops{0};
  // "/{form}/{port}": a redirect of that form into the proxy on that port.
  MockHttpServer gateway([&](const HttpMessage& r, MockConnection& c) {
    const std::string p = r.target.substr(r.target.rfind('/') + 1);
    if (r.target.starts_with("/loop/")) {
      if (++loops < 4) {
        c.respond(307, {{"Location", "http://127.0.0.1:" + p + "/loop/" + p}}, "again");
      } else {
        c.respond(200, {}, "looped");
      }
      return;
    }
    const std::string form = r.target.substr(0, r.target.rfind('/'));
    if (form.ends_with("/absolute")) {
      c.respond(307, {{"Location", "http://127.0.0.1:" + p + "/loop/" + p}}, "moved");
    } else if (form.ends_with("/localhost")) {
      c.respond(302, {{"Location", "http://LocalHost:" + p + "/loop/" + p}}, "moved");
    } else if (form.ends_with("/scheme-relative")) {
      c.respond(308, {{"Location", "//127.0.0.1:" + p + "/loop/" + p}}, "moved");
    } else if (form.ends_with("/short-address")) {
      c.respond(301, {{"Location", "HTTP://127.1:" + p + "/loop/" + p}}, "moved");
    } else {
      c.respond(404, {}, "unexpected");
    }
  });
  gateway_port = gateway.port();
  // The first hop leads to a URL with user info, which only the general client takes: the
  // second hop, into the proxy, is then that client's to judge.
  MockHttpServer front([&](const HttpMessage& r, MockConnection& c) {
    c.respond(307, {{"Location", "http://u@127.0.0.1:" + std::to_string(gateway_port.load()) + r.target}}, "");
  });
  const uint16_t port = start_test_proxy(gateway.base_url());
  const uint16_t via_general = start_test_proxy(front.base_url());
  ASSERT_NE(port, 0);
  ASSERT_NE(via_general, 0);

  const std::string refused = PREFIX + "upstream request failed. (detail: the gateway redirected to this proxy's own address)";
  for (uint16_t entry : {port, via_general}) {
    for (const char* form : {"absolute", "localhost", "scheme-relative", "short-address"}) {
      SCOPED_TRACE(std::string(form) + (entry == port ? "" : ", through the general client"));
      loops = 0;
      RawHttpClient client(entry);
      ASSERT_TRUE(client.send(request_head("POST", std::string("/v1/") + form + "/" + std::to_string(entry), entry) +
                              "Content-Length: 2\r\n\r\n{}"));
      auto answer = client.read(20s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->message.status, 502);
      EXPECT_EQ(answer->message.body, refused);
      EXPECT_EQ(loops.load(), 0) << "the proxy forwarded its own request";
    }
  }
  // The hop from the front to the gateway was followed: each request reached the gateway once.
  EXPECT_EQ(gateway.requests().size(), 8u);
}

// The general client judges the hop it really takes: Location headers that a reader of the
// first one alone takes for the gateway's own URL still lead into the proxy, and are refused.
TEST(ProxyRedirects, IntoTheProxyHoweverTheLocationIsSpelt) {
  std::atomic<uint16_t> gateway_port{0};
  std::atomic<int> loops{0};
  MockHttpServer gateway([&](const HttpMessage& r, MockConnection& c) {
    const std::string p = r.target.substr(r.target.rfind('/') + 1);
    const std::string into = "http://127.0.0.1:" + p + "/loop/" + p;
    if (r.target.starts_with("/loop/")) {
      c.respond(++loops < 4 ? 307 : 200, {{"Location", into}}, "looped");
    } else if (r.target.starts_with("/v1/empty/")) {
      c.send_raw("HTTP/1.1 307 X\r\nLocation:\r\nLocation: " + into + "\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target.starts_with("/v1/blank/")) {
      c.send_raw("HTTP/1.1 302 X\r\nLocation:  \t \r\nlocation: " + into + "\r\nContent-Length: 0\r\n\r\n");
    } else if (r.target.starts_with("/v1/folded/")) {
      c.send_raw("HTTP/1.1 308 X\r\nLocation:\r\n\t/v1/ok\r\nLOCATION: " + into + "\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.respond(404, {}, "unexpected");
    }
  });
  gateway_port = gateway.port();
  MockHttpServer front([&](const HttpMessage& r, MockConnection& c) {
    c.respond(307, {{"Location", "http://u@127.0.0.1:" + std::to_string(gateway_port.load()) + r.target}}, "");
  });
  const uint16_t entry = start_test_proxy(front.base_url());
  ASSERT_NE(entry, 0);
  const std::string refused = PREFIX + "upstream request failed. (detail: the gateway redirected to this proxy's own address)";
  for (const char* form : {"empty", "blank", "folded"}) {
    SCOPED_TRACE(form);
    loops = 0;
    RawHttpClient client(entry);
    ASSERT_TRUE(client.send(request_head("POST", std::string("/v1/") + form + "/" + std::to_string(entry), entry) +
                            "Content-Length: 2\r\n\r\n{}"));
    auto answer = client.read(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.status, 502);
    EXPECT_EQ(answer->message.body, refused);
    EXPECT_EQ(loops.load(), 0) << "the proxy forwarded its own request";
  }
}

// A gateway that speaks once it has the request head, then closes without reading the body
// (as one does with a 413 for an upload it will not take).
class EarlyAnswerGateway {
 public:
  explicit EarlyAnswerGateway(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, size_t(n));
        }
        ++heads_;
        test::send_all(c, answer_);
        // A close with unread data resets the connection and drops what was not yet sent: the
        // answer must have arrived first.
        test::wait_until_acknowledged(c);
        ::close(c);
      }
    });
  }
  ~EarlyAnswerGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int heads() const { return heads_; }

 private:
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> heads_{0};
  std::thread thread_;
};

// The gateway refuses a large upload before reading it: the client hears the gateway's answer
// (a complete head, and what came of its body), not a failed send; with no complete head the
// send's failure stands.
TEST(ProxyEarlyAnswer, RelaysWhatTheGatewayAnsweredBeforeTheBodyWasSent) {
  // Far more than the socket buffers take, so that the send fails.
  const std::string body(32 << 20, 'x');
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    bool complete;
  } cases[] = {
      {"complete answer",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\nX-Limit: 1 MiB\r\n\r\ntoo large",
       413, "too large", true},
      {"answer framed by the close", "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\nno room", 413, "no room",
       true},
      {"body cut short", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 100\r\n\r\ntoo", 413, "too", false},
      {"head cut short", "HTTP/1.1 413 Payload Too", 502, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarlyAnswerGateway gateway(c.answer);
    const uint16_t port = start_test_proxy(gateway.base_url());
    ASSERT_NE(port, 0);
    RawHttpClient client(port);
    ASSERT_TRUE(client.send(request_head("POST", "/v1/files", port) + "Content-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    auto answer = client.read(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.status, c.status) << answer->message.body;
    EXPECT_EQ(gateway.heads(), 1);
    if (c.status == 502) {
      EXPECT_TRUE(answer->message.body.starts_with(PREFIX + "upstream request failed. (detail: sending to the gateway failed: "))
          << answer->message.body;
      continue;
    }
    EXPECT_EQ(answer->message.body, c.body);
    EXPECT_EQ(answer->complete, c.complete);
    EXPECT_EQ(answer->message.header("X-Limit").value_or(""), c.name == std::string("complete answer") ? "1 MiB" : "");
  }
}

}  // namespace
}  // namespace orvane::proxy
