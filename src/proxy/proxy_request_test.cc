#include "proxy/proxy_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

#include "core/ascii.h"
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

// A forwarder run beside the proxy (a debugging proxy, a port forward): each request goes on to
// `next` with its headers (Host set to the next hop's address, as such a relay sends it) and its
// body, and the answer comes back. `rewrite_via` changes the Via values on the way, as a relay
// that adds its own entry may. Past a few requests it stops forwarding, so that a loop shows
// as a count and not as a storm.
class Relay {
 public:
  using ViaRewrite = std::function<test::HeaderList(const test::HeaderList& via)>;
  explicit Relay(std::function<uint16_t()> next, ViaRewrite rewrite_via = {})
      : next_(std::move(next)), rewrite_via_(std::move(rewrite_via)), server_([this](const HttpMessage& r, MockConnection& c) {
          if (++requests_ > 4) {
            c.respond(500, {}, "the relay went round");
            return;
          }
          const uint16_t to = next_();
          std::string head = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(to) + "\r\n";
          test::HeaderList via;
          for (const auto& [name, value] : r.headers) {
            const std::string lower = ascii_lowered(name);
            if (lower == "via") via.push_back({name, value});
            if (lower == "host" || lower == "via" || lower == "connection") continue;
            head += name + ": " + value + "\r\n";
          }
          if (rewrite_via_) via = rewrite_via_(via);
          for (const auto& [name, value] : via) head += name + ": " + value + "\r\n";
          RawHttpClient out(to);
          if (!out.send(head + "\r\n" + r.body)) return c.cut();
          auto answer = out.read(20s);
          if (!answer || !answer->complete) return c.cut();
          test::HeaderList headers;
          for (const auto& h : answer->message.headers) {
            const std::string lower = ascii_lowered(h.first);
            if (lower != "content-length" && lower != "transfer-encoding" && lower != "connection") headers.push_back(h);
          }
          c.respond(answer->message.status, headers, answer->message.body);
        }) {}
  std::string base_url() const { return server_.base_url(); }
  uint16_t port() const { return server_.port(); }
  int requests() const { return requests_; }
  std::vector<HttpMessage> seen() const { return server_.requests(); }

 private:
  std::function<uint16_t()> next_;
  ViaRewrite rewrite_via_;
  std::atomic<int> requests_{0};
  MockHttpServer server_;
};

// Every request the proxy forwards names it in a Via header; one that comes back to it, however
// it was led there (the base URL is a relay to the proxy, a chain of relays, a redirect to such
// a relay; a relay that adds its own entry, merges the entries into one line or changes their
// case), is answered 508 and not signed or forwarded again. The client hears the 508 through the
// relay.
TEST(ProxyLoops, RequestThatComesBackIsNotForwardedAgain) {
  std::atomic<uint16_t> proxy_port{0};
  auto to_proxy = [&] { return proxy_port.load(); };
  Relay plain(to_proxy);
  Relay merging(to_proxy, [](const test::HeaderList& via) {
    std::string all;
    for (const auto& v : via) all += v.second + ", ";
    for (char& c : all) c = char(std::toupper(static_cast<unsigned char>(c)));
    return test::HeaderList{{"VIA", all + "1.1 relay.example (a comment, with a comma)"}};
  });
  Relay adding_before(to_proxy, [](const test::HeaderList& via) {
    test::HeaderList out = {{"Via", "1.0 first-hop, HTTP/1.1 second-hop"}};
    out.insert(out.end(), via.begin(), via.end());
    out.push_back({"via", "1.1 relay.example"});
    return out;
  });
  Relay inner(to_proxy);
  Relay outer([&] { return inner.port(); });
  MockHttpServer redirector([&](const HttpMessage& r, MockConnection& c) {
    c.respond(307, {{"Location", plain.base_url() + r.target}}, "moved");
  });

  struct Case {
    const char* name;
    std::string base_url;
    std::vector<const Relay*> relays;  // each sees the request once
  } cases[] = {
      {"a relay to the proxy", plain.base_url(), {&plain}},
      {"a relay that merges the entries into one line, upper case", merging.base_url(), {&merging}},
      {"a relay that adds entries before and after", adding_before.base_url(), {&adding_before}},
      {"a chain of two relays", outer.base_url() + "/", {&outer, &inner}},
      {"a redirect to a relay", redirector.base_url(), {&plain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> before;
    for (const Relay* r : c.relays) before.push_back(r->requests());
    std::atomic<int> key_reads{0};
    ProxyOptions options;
    options.port = 0;
    options.connect_timeout = 5s;
    options.proxies = http::ProxySettings{};
    options.key_provider = [&key_reads] {
      ++key_reads;
      return std::optional<std::string>("sk-stored-codex-key");
    };
    auto port = start_proxy_in(*new RunningProxy, c.base_url, options);
    ASSERT_TRUE(port.ok()) << port.error().display();
    proxy_port = *port;

    RawHttpClient client(*port);
    ASSERT_TRUE(client.send(request_head("POST", "/v1/responses", *port) + "Content-Length: 2\r\n\r\n{}"));
    auto answer = client.read(30s);
    ASSERT_TRUE(answer && answer->complete);
    EXPECT_EQ(answer->message.status, 508);
    EXPECT_EQ(answer->message.body, PREFIX + std::string(MSG_LOOP_DETECTED));
    for (size_t i = 0; i < c.relays.size(); ++i)
      EXPECT_EQ(c.relays[i]->requests() - before[i], 1) << "relay " << i << " saw the request again";
    // Once before the body, once as the head went out; the request that came back is never signed.
    EXPECT_EQ(key_reads.load(), 2) << "the request that came back was signed again";
    // What reached the first relay names the proxy once, after the client's own entries.
    const HttpMessage seen = c.relays.front()->seen().back();
    EXPECT_EQ(seen.values("via"), std::vector<std::string>{via_entry()});
  }
}

// Which Via values name this process: every Via line counts, each comma-separated member of it,
// the intermediary's name compared without case; a name in a comment, or one that only starts
// or ends like ours, does not.
TEST(ProxyLoops, ViaNamesThisProcess) {
  const std::string own = via_token();
  std::string upper = own;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<RequestHeader> headers;
    bool ours;
  } cases[] = {
      {"our entry", {{"via", "1.1 " + own}}, true},
      {"protocol with its name", {{"via", "HTTP/1.1 " + own}}, true},
      {"after others in one line", {{"via", "1.0 fred, 1.1 p.example (x, y)," + std::string("\t1.1\t") + own}}, true},
      {"before others", {{"via", "1.1 " + own + " (comment), 1.1 other"}}, true},
      {"in the second of several lines", {{"via", "1.1 a"}, {"via", "1.1 " + own}}, true},
      {"upper case", {{"via", "1.1 " + upper}}, true},
      {"with a comment straight after", {{"via", "1.1 " + own + "(relayed)"}}, true},
      {"none", {{"x-via", "1.1 " + own}}, false},
      {"another proxy", {{"via", "1.1 proxy.example"}}, false},
      {"another process of ours", {{"via", "1.1 velmora-0123456789abcdef01234567"}}, false},
      {"only in a comment", {{"via", "1.1 relay (" + own + ", seen)"}}, false},
      {"longer name", {{"via", "1.1 " + own + "x"}}, false},
      {"shorter name", {{"via", "1.1 " + own.substr(0, own.size() - 1)}}, false},
      {"as the protocol", {{"via", own}}, false},
      {"our token in the hop header", {{std::string(HOP_TOKEN_HEADER), own}}, true},
      {"after another process's in the hop header", {{std::string(HOP_TOKEN_HEADER), "velmora-0123, " + upper}}, true},
      {"another process's in the hop header", {{std::string(HOP_TOKEN_HEADER), "velmora-0123456789abcdef01234567"}}, false},
      {"a longer token in the hop header", {{std::string(HOP_TOKEN_HEADER), own + "x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(came_through_this_process(c.headers), c.ours) << c.name;
  EXPECT_EQ(via_entry(), "1.1 " + own);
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
