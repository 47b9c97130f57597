#include "proxy/proxy_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/data_dir.h"
#include "core/log_line.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

namespace orvane::proxy {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::HttpMessage;
using test::MockConnection;
using test::MockHttpServer;
using test::RawHttpClient;

constexpr const char* STORED_KEY = "sk-stored-codex-key";

// The key the proxy under test reads; outlives the test, as the proxy does.
struct KeyBox {
  std::mutex mutex;
  std::optional<std::string> key = STORED_KEY;
  int reads = 0;  // calls of the key provider
};

class ProxyTest : public ::testing::Test {
 protected:
  // Proxies run until the process ends, so their slot and key are never freed.
  RunningProxy* slot_ = new RunningProxy;
  std::shared_ptr<KeyBox> key_ = std::make_shared<KeyBox>();
  uint16_t port_ = 0;

  uint16_t start(const std::string& base_url, std::chrono::milliseconds connect_timeout = 5s,
                 const PeerOwnerSources& peer_owner = {}) {
    ProxyOptions options;
    options.port = 0;
    options.connect_timeout = connect_timeout;
    options.peer_owner = peer_owner;
    options.proxies = http::ProxySettings{};
    auto key = key_;
    options.key_provider = [key]() -> std::optional<std::string> {
      std::lock_guard lock(key->mutex);
      ++key->reads;
      return key->key;
    };
    auto port = start_proxy_in(*slot_, base_url, options);
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().display());
    port_ = port.ok() ? *port : 0;
    return port_;
  }

  void set_key(std::optional<std::string> key) {
    std::lock_guard lock(key_->mutex);
    key_->key = std::move(key);
  }

  int key_reads() {
    std::lock_guard lock(key_->mutex);
    return key_->reads;
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // Sends one request on a fresh connection and reads the answer.
  std::optional<RawHttpClient::Answer> exchange(const std::string& raw, std::chrono::milliseconds timeout = 10s) {
    RawHttpClient client(port_);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(raw));
    return client.read(timeout);
  }
};

std::string binary_body(size_t n) {
  std::string out(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : out) c = char(rng());
  return out;
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(UpstreamUrl, JoinsBaseAndTarget) {
  struct Case {
    const char* base;
    const char* target;
    const char* url;
  } cases[] = {
      {"https://gw.example/v1///", "/responses?stream=true&x=%2F", "https://gw.example/v1/responses?stream=true&x=%2F"},
      {"https://gw.example", "/a/./b/../c", "https://gw.example/a/./b/../c"},
      {"https://gw.example/base", "//other.example/x", "https://gw.example/base//other.example/x"},
      // An absolute-form target never chooses the host the key goes to.
      {"https://gw.example", "http://evil.example/steal?k=1", "https://gw.example/steal?k=1"},
      {"https://gw.example", "http://evil.example?k=1", "https://gw.example/?k=1"},
      {"https://gw.example", "http://evil.example", "https://gw.example/"},
      {"https://gw.example", "evil.example:443", "https://gw.example/"},
      {"https://gw.example", "*", "https://gw.example/"},
      {"https://gw.example", "", "https://gw.example/"},
      {"", "/v1/models", "/v1/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstream_url(c.base, c.target), c.url) << c.base << " + " << c.target;
}

TEST(RequestChecks, WebSocketUpgradeAndLocalHost) {
  struct Case {
    std::vector<RequestHeader> headers;
    bool websocket;
  } cases[] = {
      {{{"upgrade", "WebSocket"}}, true},
      {{{"upgrade", "h2c, x-WEBSOCKET-v2"}}, true},
      {{{"upgrade", "websocket\x7f"}}, false},
      {{{"upgrade", "web\xc3\xa9socket websocket"}}, false},
      {{{"upgrade", "h2c"}, {"upgrade", "websocket"}}, false},  // only the first counts
      {{{"connection", "upgrade"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_websocket_upgrade(c.headers), c.websocket) << c.headers[0].value;

  EXPECT_TRUE(is_local_host_header("127.0.0.1:18737", 18737));
  EXPECT_TRUE(is_local_host_header("LocalHost:18737", 18737));
  EXPECT_FALSE(is_local_host_header("127.0.0.1:18738", 18737));
  EXPECT_FALSE(is_local_host_header("127.0.0.1", 18737));
  EXPECT_FALSE(is_local_host_header("evil.example:18737", 18737));
  EXPECT_FALSE(is_local_host_header("x127.0.0.1:18737", 18737));
}

// The forwarded request: path and query as sent, one Authorization with the stored key, none of
// the skipped headers, repeated headers in order, the body intact, whatever the client's framing.
TEST_F(ProxyTest, ForwardsRequestFaithfully) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {{"Content-Type", "text/plain"}}, "ok"));
  start(gateway.base_url() + "/base///");
  const std::string body = binary_body(2 << 20);

  struct Case {
    const char* name;
    std::string framing;  // body framing headers
    std::string payload;
  } cases[] = {
      {"content-length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked(body, 100000)},
      {"expect-continue", "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n", body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/./responses/../x%2Fy?q=1&b=%20 HTTP/1.1\r\n" + host() +
                            "Authorization: Bearer placeholder\r\n"
                            "Accept-Encoding: gzip, br\r\n"
                            "X-Custom: one\r\n"
                            "Connection: keep-alive, X-Custom\r\n"
                            "X-Custom: two\r\n"
                            "Keep-Alive: timeout=5\r\n"
                            "TE: trailers\r\n"
                            "Proxy-Authorization: Basic eDp5\r\n"
                            "Content-Type: application/octet-stream\r\n" +
                            c.framing + "\r\n"));
    if (std::string_view(c.name) == "expect-continue") {
      auto interim = client.read(5s);
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->message.status, 100);
    }
    ASSERT_TRUE(client.send(c.payload));
    auto answer = client.read();
    ASSERT_TRUE(answer && answer->complete);
    EXPECT_EQ(answer->message.status, 200);
    EXPECT_EQ(answer->message.body, "ok");

    auto seen = gateway.requests();
    ASSERT_FALSE(seen.empty());
    const HttpMessage& up = seen.back();
    EXPECT_EQ(up.method, "POST");
    EXPECT_EQ(up.target, "/base/v1/./responses/../x%2Fy?q=1&b=%20");
    EXPECT_EQ(up.values("authorization"), std::vector<std::string>{std::string("Bearer ") + STORED_KEY});
    EXPECT_EQ(up.values("x-custom"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(up.values("host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(gateway.port())});
    for (const char* skipped : {"accept-encoding", "connection", "keep-alive", "te", "proxy-authorization",
                                "transfer-encoding", "expect"})
      EXPECT_EQ(up.count(skipped), 0u) << skipped;
    EXPECT_EQ(up.header("content-type"), "application/octet-stream");
    EXPECT_EQ(up.header("accept"), "*/*");
    EXPECT_EQ(up.header("content-length"), std::to_string(body.size()));
    EXPECT_TRUE(up.body == body) << "body of " << up.body.size() << " bytes differs";
  }
}

// The gateway's own error answer comes back unchanged, less the hop-by-hop headers.
TEST_F(ProxyTest, RelaysGatewayAnswerLessHopByHopHeaders) {
  const std::string json = R"({"error":{"code":"rate_limited"}})";
  MockHttpServer gateway(MockHttpServer::fixed(429,
                                               {{"Content-Type", "application/json"},
                                                {"Set-Cookie", "a=1"},
                                                {"Keep-Alive", "timeout=1"},
                                                {"Connection", "keep-alive"},
                                                {"Set-Cookie", "b=2"},
                                                {"Date", "Tue, 01 Dec 2026 10:00:00 GMT"},
                                                {"Retry-After", "7"}},
                                               json));
  start(gateway.base_url());
  auto answer = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "Accept: application/json\r\n\r\n");
  ASSERT_TRUE(answer && answer->complete);
  const HttpMessage& m = answer->message;
  EXPECT_EQ(m.status, 429);
  EXPECT_EQ(m.body, json);
  test::HeaderList end_to_end;
  for (const auto& h : m.headers)
    if (h.first != "Transfer-Encoding") end_to_end.push_back(h);
  EXPECT_EQ(end_to_end, (test::HeaderList{{"Content-Type", "application/json"},
                                          {"Set-Cookie", "a=1"},
                                          {"Set-Cookie", "b=2"},
                                          {"Date", "Tue, 01 Dec 2026 10:00:00 GMT"},
                                          {"Retry-After", "7"}}));
  EXPECT_EQ(gateway.requests().at(0).header("accept"), "application/json");
}

// A chunked answer that also names a length is framed by its chunks, so the next answer on the
// connection starts where it should.
TEST_F(ProxyTest, ChunkedAnswerIgnoresItsContentLength) {
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) {
    if (r.target == "/both") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
      c.chunk("abc");
      c.chunk("def");
      c.end_chunked();
    } else {
      c.respond(200, {}, "next");
    }
  });
  start(gateway.base_url());
  RawHttpClient client(port_);
  ASSERT_TRUE(client.send("GET /both HTTP/1.1\r\n" + host() + "\r\n"));
  auto both = client.read(5s);
  ASSERT_TRUE(both && both->complete);
  EXPECT_EQ(both->message.body, "abcdef");
  ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n" + host() + "\r\n"));
  auto next = client.read(5s);
  ASSERT_TRUE(next && next->complete);
  EXPECT_EQ(next->message.status, 200);
  EXPECT_EQ(next->message.body, "next");
}

// A header longer than 64 KiB (the upstream client takes up to 100 KiB) is relayed intact, and the
// proxy goes on serving.
TEST_F(ProxyTest, RelaysVeryLongHeaderValue) {
  const std::string big(70000, 'v');
  MockHttpServer gateway(MockHttpServer::fixed(200, {{"X-Big", big}, {"X-After", "1"}}, "ok"));
  start(gateway.base_url());
  auto answer = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n");
  ASSERT_TRUE(answer && answer->complete);
  EXPECT_EQ(answer->message.status, 200);
  EXPECT_TRUE(answer->message.header("x-big") == big);
  EXPECT_EQ(answer->message.header("x-after"), "1");
  EXPECT_EQ(answer->message.body, "ok");
  auto again = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n");
  ASSERT_TRUE(again && again->complete);
  EXPECT_EQ(again->message.status, 200);
}

// A request part too large for the server library to hold (a field in the head or a trailer, a
// body length no memory can take) ends that request only: nothing reaches the gateway and the
// next connection is served.
TEST_F(ProxyTest, OverlargeRequestPartEndsOnlyThatRequest) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  const std::string big(70000, 'v');
  struct Case {
    const char* name;
    std::string request;
    std::optional<int> status;  // nullopt: the connection closes without an answer
  } cases[] = {
      {"header", "GET /v1/models HTTP/1.1\r\n" + host() + "X-Big: " + big + "\r\n\r\n", std::nullopt},
      {"trailer", "POST /v1/responses HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " +
                      big + "\r\n\r\n", 502},
      {"body length past any memory", "POST /v1/responses HTTP/1.1\r\n" + host() +
                                          "Content-Length: 1152921504606846976\r\n\r\n{}", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read(5s);
    if (c.status) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->message.status, *c.status);
      EXPECT_TRUE(answer->message.body.starts_with(std::string(ERROR_PREFIX) + std::string(MSG_READING_BODY)))
          << answer->message.body;
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_TRUE(client.closed_by_peer(5s));
    auto next = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n");
    ASSERT_TRUE(next && next->complete);
    EXPECT_EQ(next->message.body, "fine");
  }
  EXPECT_EQ(gateway.requests().size(), std::size(cases));  // only the follow-up requests
}

// Events sent 100 ms apart arrive one by one, each before the next one is sent.
TEST_F(ProxyTest, StreamsEachEventAsItArrives) {
  constexpr int EVENTS = 5;
  auto sent = std::make_shared<std::vector<Clock::time_point>>();
  MockHttpServer gateway([sent](const HttpMessage&, MockConnection& c) {
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < EVENTS; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      sent->push_back(Clock::now());
      c.chunk("data: {\"n\":" + std::to_string(i) + "}\n\n");
    }
    c.end_chunked();
  });
  start(gateway.base_url());
  auto answer = exchange("POST /v1/responses HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(answer && answer->complete);
  EXPECT_EQ(answer->message.header("content-type"), "text/event-stream");
  ASSERT_EQ(answer->chunks.size(), size_t(EVENTS));
  for (int i = 0; i < EVENTS; ++i) {
    EXPECT_EQ(answer->chunks[i].second, "data: {\"n\":" + std::to_string(i) + "}\n\n");
    if (i + 1 < EVENTS) {
      EXPECT_LT(answer->chunks[i].first, (*sent)[i + 1]) << "event " << i << " was held back";
    }
  }
}

// A stream cut by the gateway ends the client's stream without the last chunk. The first cut is
// logged; the cuts after it, one line per interval at most, with the count of those left out.
TEST_F(ProxyTest, GatewayCutEndsClientStreamAbruptly) {
  testing::internal::CaptureStderr();
  const auto started = Clock::now();
  for (int round = 0; round < 10; ++round) {
    const int events = round % 2 ? 0 : 2;
    SCOPED_TRACE(std::to_string(events) + " events before the cut");
    MockHttpServer gateway([events](const HttpMessage&, MockConnection& c) {
      c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 1; i <= events; ++i) c.chunk("data: " + std::to_string(i) + "\n\n");
      std::this_thread::sleep_for(50ms);
      c.cut();
    });
    if (port_) {
      ASSERT_TRUE(start_proxy_in(*slot_, gateway.base_url(), {}).ok());  // re-points the running proxy
    } else {
      start(gateway.base_url());
    }
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/responses HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}"));
    auto answer = client.read();
    bool closed = client.closed_by_peer(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.status, 200);
    EXPECT_EQ(answer->message.header("content-type"), "text/event-stream");
    EXPECT_FALSE(answer->complete);
    EXPECT_EQ(answer->message.body, events ? "data: 1\n\ndata: 2\n\n" : "");
    EXPECT_TRUE(closed);
  }
  const auto elapsed = Clock::now() - started;
  flush_log(5s);
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "proxy: upstream stream error mid-response: ";
  EXPECT_EQ(log.find(line), 0u) << log;
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LE(lines, 1 + elapsed / 10s) << log;
  size_t ours = 0;
  for (size_t pos = 0; (pos = log.find(line, pos)) != std::string::npos; ++pos) ++ours;
  EXPECT_EQ(size_t(lines), ours) << log;
}

// A client that hangs up while the gateway is silent makes the proxy drop the upstream connection.
TEST_F(ProxyTest, ClientHangUpClosesUpstreamConnection) {
  struct Case {
    const char* name;
    bool head_first;  // the gateway sends the head and one event before going silent
  } cases[] = {{"silent after first event", true}, {"silent before the head", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto noticed = std::make_shared<std::optional<Clock::time_point>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    bool head_first = c.head_first;
    MockHttpServer gateway([=](const HttpMessage&, MockConnection& conn) {
      if (head_first) {
        conn.start_chunked(200, {{"Content-Type", "text/event-stream"}});
        conn.chunk("data: first\n\n");
      }
      if (conn.wait_peer_close(10s)) *noticed = Clock::now();
      *done = true;
    });
    RunningProxy* fresh = slot_;
    slot_ = new RunningProxy;
    start(gateway.base_url());
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/responses HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}"));
    if (head_first) {
      auto head = client.read_head(5s);
      ASSERT_TRUE(head);
      ASSERT_EQ(head->status, 200);
    } else {
      while (gateway.requests().empty()) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    client.close();
    auto closed_at = Clock::now();
    while (!*done) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(noticed->has_value()) << "the proxy kept the upstream connection open";
    EXPECT_LT(**noticed - closed_at, 2500ms);
    (void)fresh;
  }
}

// On a kept-alive connection every request is read and every hang-up seen, however the client's
// next request comes: after the answer, or while the gateway still holds the answer before it
// (the hang-up watch of that wait then sees data instead). Once the connection has had its
// requests, the client hangs up while the gateway holds "/hold", or, in the last row, while it
// still holds "/slow" with the next request already sent.
TEST_F(ProxyTest, KeptAliveClientIsReadAndWatchedOnEveryRequest) {
  struct Case {
    const char* name;
    bool next_while_held;  // "/b" is sent while the gateway holds "/slow"
    bool hang_up_on_slow;  // the hang-up comes while "/slow" is held, not on "/hold"
  } cases[] = {{"next request after the answer", false, false},
               {"next request while the answer before it is held", true, false},
               {"hang-up after a request sent while the answer is held", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Gate {
      std::mutex mutex;
      std::condition_variable changed;
      bool release = false;
      bool closed = false;
      bool slow_until_close = false;
    };
    auto g = std::make_shared<Gate>();
    g->slow_until_close = c.hang_up_on_slow;
    MockHttpServer gateway([g](const HttpMessage& r, MockConnection& conn) {
      if (r.target == "/slow" && !g->slow_until_close) {
        std::unique_lock lock(g->mutex);
        g->changed.wait_for(lock, 60s, [&] { return g->release; });
      }
      if (r.target == "/hold" || (r.target == "/slow" && g->slow_until_close)) {
        const bool closed = conn.wait_peer_close(60s).has_value();
        std::lock_guard lock(g->mutex);
        g->closed = closed;
        g->changed.notify_all();
        return;
      }
      conn.respond(200, {}, r.target);
    });
    slot_ = new RunningProxy;
    start(gateway.base_url());
    RawHttpClient client(port_);
    auto get = [&](const char* target) { return "GET " + std::string(target) + " HTTP/1.1\r\n" + host() + "\r\n"; };
    auto answered = [&](const char* body) {
      auto a = client.read(30s);
      ASSERT_TRUE(a && a->complete) << "no answer for " << body;
      EXPECT_EQ(a->message.status, 200);
      EXPECT_EQ(a->message.body, body);
    };
    ASSERT_TRUE(client.send(get("/a")));
    answered("/a");
    ASSERT_TRUE(client.send(get("/slow")));
    while (gateway.requests().size() < 2) std::this_thread::sleep_for(5ms);
    if (c.next_while_held) {
      ASSERT_TRUE(client.send(get("/b")));
      std::this_thread::sleep_for(50ms);  // most likely seen by the proxy while it waits
    }
    if (c.hang_up_on_slow) {
      client.close();
      std::unique_lock lock(g->mutex);
      EXPECT_TRUE(g->changed.wait_for(lock, 60s, [&] { return g->closed; })) << "the gateway's connection stayed open";
      continue;
    }
    {
      std::lock_guard lock(g->mutex);
      g->release = true;
    }
    g->changed.notify_all();
    answered("/slow");
    if (!c.next_while_held) {
      ASSERT_TRUE(client.send(get("/b")));
    }
    answered("/b");
    ASSERT_TRUE(client.send(get("/c")));
    answered("/c");
    ASSERT_TRUE(client.send(get("/hold")));
    while (gateway.requests().size() < 5) std::this_thread::sleep_for(5ms);
    client.close();
    std::unique_lock lock(g->mutex);
    EXPECT_TRUE(g->changed.wait_for(lock, 60s, [&] { return g->closed; })) << "the gateway's connection stayed open";
  }
}

// The proxy's own answers. Each case states whether the request reached the gateway.
TEST_F(ProxyTest, OwnFailureAnswers) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  // Answers every connection at once with plain text, where a TLS handshake is expected.
  test::RawListener plain;
  plain.answer_with("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  const uint16_t plain_port = plain.port();
  // A listener that never accepts: once its queue is full, connects to it hang.
  test::RawListener full(0);
  full.fill_queue();
  const uint16_t full_port = full.port();
  const test::ClosedPort closed;

  const std::string prefix(ERROR_PREFIX);
  const std::string zh = "LANGUAGE=zh_CN";
  struct Case {
    const char* name;
    std::string base;
    std::optional<std::string> key;
    std::string request;  // after the request line and Host
    const char* language;
    unsigned status;
    std::string body_start;
    enum { Exact, Detail, Prefix } match;  // Detail: body_start + " (detail: ...)"
    size_t gateway_hits;
  } cases[] = {
      {"no key", gateway.base_url(), std::nullopt, "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), "en_US",
       401, prefix + std::string(MSG_NO_KEY), Case::Exact, 0},
      {"websocket upgrade, no key", gateway.base_url(), std::nullopt,
       "Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n", "en_US", 426,
       prefix + std::string(MSG_WEBSOCKET), Case::Exact, 0},
      {"web page origin", gateway.base_url(), STORED_KEY, "Origin: https://evil.example\r\n\r\n", "en_US", 403,
       prefix + std::string(MSG_CROSS_ORIGIN), Case::Exact, 0},
      {"web page load without an Origin", gateway.base_url(), STORED_KEY, "Sec-Fetch-Site: cross-site\r\n\r\n",
       "en_US", 403, prefix + std::string(MSG_CROSS_ORIGIN), Case::Exact, 0},
      {"web page of a sibling site", gateway.base_url(), STORED_KEY, "Sec-Fetch-Site: same-site\r\n\r\n", "en_US",
       403, prefix + std::string(MSG_CROSS_ORIGIN), Case::Exact, 0},
      {"address typed by the user", gateway.base_url(), STORED_KEY, "Sec-Fetch-Site: none\r\n\r\n", "en_US", 200,
       "fine", Case::Exact, 1},
      {"same-origin fetch", gateway.base_url(), STORED_KEY, "Sec-Fetch-Site: same-origin\r\n\r\n", "en_US", 200,
       "fine", Case::Exact, 1},
      {"web page origin with a WebSocket upgrade", gateway.base_url(), STORED_KEY,
       "Origin: https://evil.example\r\nUpgrade: websocket\r\n\r\n", "en_US", 426, prefix + std::string(MSG_WEBSOCKET),
       Case::Exact, 0},
      {"unreadable body", gateway.base_url(), STORED_KEY, "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "en_US", 502,
       prefix + std::string(MSG_READING_BODY), Case::Prefix, 0},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed.port()), STORED_KEY, "\r\n", "en_US", 502,
       prefix + std::string(MSG_UNREACHABLE_EN), Case::Detail, 0},
      {"unreachable, TLS handshake", "https://127.0.0.1:" + std::to_string(plain_port), STORED_KEY, "\r\n",
       "en_US", 502, prefix + std::string(MSG_UNREACHABLE_EN), Case::Detail, 0},
      {"time-out", "http://127.0.0.1:" + std::to_string(full_port), STORED_KEY, "\r\n", "en_US", 502,
       prefix + std::string(MSG_TIMEOUT_EN), Case::Detail, 0},
      {"empty base URL", "", STORED_KEY, "\r\n", "en_US", 502, prefix + std::string(MSG_UPSTREAM_FAILED), Case::Detail, 0},
      {"key not a header value", gateway.base_url(), "sk-bad\r\nX-Injected: 1", "\r\n", "en_US", 502,
       prefix + std::string(MSG_UPSTREAM_FAILED), Case::Detail, 0},
      {"unreachable in Chinese", "http://127.0.0.1:" + std::to_string(closed.port()), STORED_KEY, "\r\n",
       "zh_CN", 502, prefix + std::string(MSG_UNREACHABLE_ZH), Case::Detail, 0},
      {"time-out in Chinese", "http://127.0.0.1:" + std::to_string(full_port), STORED_KEY, "\r\n", "zh_CN", 502,
       prefix + std::string(MSG_TIMEOUT_ZH), Case::Detail, 0},
      {"upgrade value not visible ASCII is forwarded", gateway.base_url(), STORED_KEY,
       "Upgrade: websocket\xff\r\n\r\n", "zh_CN", 200, "fine", Case::Exact, 1},
  };
  // Time-outs come from a proxy with a short connect time-out; the rest get a generous one, so
  // that a slow machine never turns a refused handshake into a time-out.
  RunningProxy* patient = slot_;
  const uint16_t patient_port = start(gateway.base_url(), 10s);
  RunningProxy* hasty = slot_ = new RunningProxy;
  const uint16_t hasty_port = start(gateway.base_url(), 300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv language("LANGUAGE", c.language);
    const bool timeout_case = c.body_start.find(MSG_TIMEOUT_EN) != std::string::npos ||
                              c.body_start.find(MSG_TIMEOUT_ZH) != std::string::npos;
    slot_ = timeout_case ? hasty : patient;
    port_ = timeout_case ? hasty_port : patient_port;
    ASSERT_TRUE(start_proxy_in(*slot_, c.base, {}).ok());  // re-points the running proxy
    set_key(c.key);
    size_t hits_before = gateway.requests().size();
    auto answer = exchange("POST /v1/responses HTTP/1.1\r\n" + host() + c.request);
    ASSERT_TRUE(answer && answer->complete);
    EXPECT_EQ(answer->message.status, int(c.status));
    const std::string& body = answer->message.body;
    if (c.match == Case::Prefix) {
      EXPECT_TRUE(body.starts_with(c.body_start) && body.size() > c.body_start.size()) << body;
    } else if (c.match == Case::Detail) {
      EXPECT_EQ(body.substr(0, c.body_start.size() + 10), c.body_start + " (detail: ") << body;
      EXPECT_TRUE(body.ends_with(")")) << body;
      EXPECT_EQ(body.find('\n'), std::string::npos) << body;
      EXPECT_EQ(body.find("sk-bad"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, c.body_start);
    }
    if (c.status != 200) {
      EXPECT_EQ(answer->message.count("content-type"), 0u);
    }
    EXPECT_EQ(answer->message.count("date"), 1u);
    EXPECT_EQ(gateway.requests().size() - hits_before, c.gateway_hits);
  }
  ASSERT_FALSE(gateway.requests().empty());
  EXPECT_EQ(gateway.requests().back().count("upgrade"), 0u);
}

// Only requests for this proxy by name are served: another Host (DNS rebinding) is refused.
TEST_F(ProxyTest, RefusesForeignHost) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  const std::string port = std::to_string(port_);
  for (const std::string& host_lines : std::vector<std::string>{"Host: evil.example:" + port + "\r\n", std::string(),
                                 "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n",
                                 "Host: 127.0.0.1:1\r\n"}) {
    auto answer = exchange("GET /v1/models HTTP/1.1\r\n" + host_lines + "\r\n");
    ASSERT_TRUE(answer) << host_lines;
    EXPECT_EQ(answer->message.status, 403) << host_lines;
    EXPECT_EQ(answer->message.body, std::string(ERROR_PREFIX) + std::string(MSG_BAD_HOST));
  }
  auto ok = exchange("GET /v1/models HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message.status, 200);
  EXPECT_EQ(gateway.requests().size(), 1u);
}

// ---- who may use the proxy ----------------------------------------------------------------------

// The whole answer that a client run under `uid` (nullopt: this process's own) reads for one GET
// on a new connection; the client is bash's /dev/tcp, started through setpriv for another user.
std::string answer_to_client(std::optional<uid_t> uid, uint16_t port) {
  const std::string p = std::to_string(port);
  std::string command = "timeout 60 ";
  if (uid) {
    const std::string u = std::to_string(*uid);
    command += "setpriv --reuid=" + u + " --regid=" + u + " --clear-groups ";
  }
  command += "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + p + " && printf \"GET /v1/models HTTP/1.1\\r\\nHost: 127.0.0.1:" +
             p + "\\r\\nConnection: close\\r\\n\\r\\n\" >&3 && cat <&3' 2>&1";
  std::string out;
  FILE* client = ::popen(command.c_str(), "r");
  if (!client) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, client)) > 0;) out.append(buf, n);
  ::pclose(client);
  return out;
}

// Only programs of the user who runs the proxy are served: another user's request gets 403, the
// key is not even read and nothing reaches the gateway.
TEST_F(ProxyTest, ServesOnlyItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  const std::string refused_body = std::string(ERROR_PREFIX) + std::string(MSG_OTHER_USER);
  struct Case {
    const char* name;
    std::optional<uid_t> uid;
    const char* status_line;
    std::string body;
    size_t gateway_hits;
    int key_reads;
  } cases[] = {
      {"another user", 65534, "HTTP/1.1 403 Forbidden", refused_body, 0, 0},
      // Asked once before the body is read, and once more as the head goes out.
      {"this process's user", std::nullopt, "HTTP/1.1 200 OK", "fine", 1, 2},
      {"another user, after a request of the user's own", 65534, "HTTP/1.1 403 Forbidden", refused_body, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t hits_before = gateway.requests().size();
    const int reads_before = key_reads();
    const std::string answer = answer_to_client(c.uid, port_);
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    const std::string head = answer.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with(std::string(c.status_line) + "\r\n")) << answer;
    if (c.uid) {
      EXPECT_EQ(answer.substr(head_end + 4), c.body);
      EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    } else {
      EXPECT_NE(answer.find(c.body, head_end), std::string::npos) << answer;  // in whatever framing the proxy chose
    }
    EXPECT_EQ(gateway.requests().size() - hits_before, c.gateway_hits);
    EXPECT_EQ(key_reads() - reads_before, c.key_reads);
  }
}

// Either source alone lets the user's own program through; when neither can tell who connected,
// the connection is refused like another user's, with one line on standard error.
TEST_F(ProxyTest, ConnectionOfAnUnknownOwnerIsRefused) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  test::TempDir no_tables;
  struct Case {
    const char* name;
    PeerOwnerSources sources;
    int status;
    std::string body;
    size_t log_lines;
  } cases[] = {
      {"socket diagnostics only", {true, ""}, 200, "fine", 0},
      {"/proc tables only", {false, "/proc/net"}, 200, "fine", 0},
      {"neither", {false, no_tables.path().string()}, 403, std::string(ERROR_PREFIX) + std::string(MSG_OWNER_UNKNOWN),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot_ = new RunningProxy;
    start(gateway.base_url(), 5s, c.sources);
    const size_t hits_before = gateway.requests().size();
    const int reads_before = key_reads();
    ::testing::internal::CaptureStderr();
    auto answer = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer && answer->complete);
    EXPECT_EQ(answer->message.status, c.status);
    EXPECT_EQ(answer->message.body, c.body);
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("proxy: connection refused: cannot tell who opened the connection from 127.0.0.1:",
                                        at)) != std::string::npos;
         ++at)
      ++lines;
    EXPECT_EQ(lines, c.log_lines) << err;
    const bool refused = c.status == 403;
    EXPECT_EQ(gateway.requests().size() - hits_before, refused ? 0u : 1u);
    EXPECT_EQ(key_reads() - reads_before, refused ? 0 : 2);  // before the body, and as the head goes out
  }
}

size_t entries_in(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Waits until `done` holds, at most `limit`.
template <class F>
bool wait_for_state(F done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A refused connection is answered at once, before it sends anything, and then costs the proxy
// nothing: many of them sitting idle hold none of its threads, and once answered none of its
// descriptors (the clients' own sockets are this process's too, and counted apart).
TEST_F(ProxyTest, RefusedConnectionsHoldNothing) {
  constexpr size_t CLIENTS = 200;
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  test::TempDir no_tables;
  start(gateway.base_url(), 5s, PeerOwnerSources{false, no_tables.path().string()});
  const std::string refused = std::string(ERROR_PREFIX) + std::string(MSG_OWNER_UNKNOWN);
  ::testing::internal::CaptureStderr();  // a line for each: who connected is not known
  const size_t threads = entries_in("/proc/self/task");
  const size_t fds = entries_in("/proc/self/fd");
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  // None of them sends a byte, and each hears its 403 and the end of the connection.
  for (size_t i = 0; i < CLIENTS; ++i) {
    auto answer = clients[i]->read(20s);
    ASSERT_TRUE(answer && answer->complete) << "client " << i;
    EXPECT_EQ(answer->message.status, 403);
    EXPECT_EQ(answer->message.body, refused);
    EXPECT_TRUE(clients[i]->closed_by_peer(20s)) << "client " << i;
  }
  EXPECT_LE(entries_in("/proc/self/task"), threads) << "threads held for refused connections";
  EXPECT_TRUE(wait_for_state([&] { return entries_in("/proc/self/fd") <= fds + CLIENTS; }, 30s))
      << "descriptors held for refused connections: " << entries_in("/proc/self/fd") - fds - CLIENTS;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gateway.requests().size(), 0u);
  EXPECT_EQ(key_reads(), 0);
}

long vm_size_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::atol(line.c_str() + 7);
  return -1;
}

// A connection whose task cannot have a stack (the address space is out) hears a 503 at once
// and is closed, rather than being reset; the others are served as usual, and once stacks can
// be had again new connections are served.
TEST_F(ProxyTest, AConnectionWithoutAStackIsAnswered503) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t CLIENTS = 300;
  auto body = [this] {
    static int err_fd = ::dup(2);
    auto fail = [](const std::string& why) {
      const std::string line = why + "\n";
      [[maybe_unused]] auto n = ::write(err_fd, line.data(), line.size());
      std::_Exit(1);
    };
    MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
    start(gateway.base_url());
    set_key(std::nullopt);  // the proxy's own 401: nothing reaches the gateway's threads
    const std::string request = "GET /v1/models HTTP/1.1\r\n" + host() + "\r\n";
    // Every worker used, and one connection kept, so that the quiet-time trim leaves the heap.
    std::vector<std::unique_ptr<RawHttpClient>> warm;
    for (int i = 0; i < 64; ++i) {
      warm.push_back(std::make_unique<RawHttpClient>(port_));
      if (!warm.back()->send(request) || !warm.back()->read(20s)) fail("no warm-up answer");
    }
    warm.resize(1);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::free(::malloc(32 << 20));  // room in the heap for what the clients allocate
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (size_t i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<RawHttpClient>(port_, false));
    ::testing::internal::CaptureStderr();
    rlimit old{};
    ::getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(vm_size_kib() + 64) * 1024;
    if (::setrlimit(RLIMIT_AS, &tight) != 0) fail("cannot limit the address space");
    size_t refused = 0, served = 0;
    for (size_t i = 0; i < CLIENTS; ++i) {
      auto& c = *clients[i];
      if (!c.connect() || !c.send(request)) fail("client " + std::to_string(i) + " could not send");
      auto answer = c.read(20s);
      if (!answer || !answer->complete) fail("client " + std::to_string(i) + ": no answer");
      if (answer->message.status == 503) {
        ++refused;
        if (answer->message.header("connection") != "close" || !c.closed_by_peer(20s))
          fail("client " + std::to_string(i) + ": not closed after its 503");
      } else if (answer->message.status == 401) {
        ++served;
      } else {
        fail("client " + std::to_string(i) + ": " + std::to_string(answer->message.status));
      }
    }
    ::setrlimit(RLIMIT_AS, &old);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (refused < CLIENTS / 2)
      fail("only " + std::to_string(refused) + " of " + std::to_string(CLIENTS) + " answered 503 (" +
           std::to_string(served) + " served)");
    if (size_t(std::count(err.begin(), err.end(), '\n')) > 6) fail("a log line per connection:\n" + err);
    clients.clear();
    auto answer = exchange(request, 20s);
    if (!answer || !answer->complete || answer->message.status != 401) fail("not served once stacks could be had");
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A served connection between its requests is a parked task, not a thread: many kept-alive
// clients waiting for their next request add none of the proxy's threads, and each is still
// served when it asks again. (The answers here are the proxy's own, so that the gateway's test
// stand-in, a thread per connection, stays out of the count.)
TEST_F(ProxyTest, KeptAliveConnectionsBetweenRequestsHoldNoThread) {
  constexpr size_t CLIENTS = 300;
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  set_key(std::nullopt);
  const std::string request = "GET /v1/models HTTP/1.1\r\n" + host() + "\r\n";
  auto first = exchange(request);  // the proxy's workers start with its first connection
  ASSERT_TRUE(first && first->complete);
  const size_t threads = entries_in("/proc/self/task");
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < CLIENTS; ++i) {
      if (round == 0) clients.push_back(std::make_unique<RawHttpClient>(port_));
      ASSERT_TRUE(clients[i]->send(request)) << "client " << i;
      auto answer = clients[i]->read(20s);
      ASSERT_TRUE(answer && answer->complete) << "client " << i << " round " << round;
      EXPECT_EQ(answer->message.status, 401);
    }
    EXPECT_LE(entries_in("/proc/self/task"), threads) << "threads held by idle connections";
  }
  EXPECT_EQ(gateway.requests().size(), 0u);
}

// Whether the proxy has closed its end of the connection from `client_port` within `limit`: its
// socket has left ESTABLISHED and CLOSE_WAIT, as /proc/net/tcp shows.
bool proxy_end_closed(uint16_t proxy_port, uint16_t client_port, std::chrono::milliseconds limit) {
  char pair[64];
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::snprintf(pair, sizeof pair, "%08X:%04X %08X:%04X ", loopback, proxy_port, loopback, client_port);
  const auto until = Clock::now() + limit;
  for (;;) {
    std::string state;
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      size_t at = line.find(pair);
      if (at != std::string::npos) state = line.substr(at + std::strlen(pair), 2);
    }
    if (state != "01" && state != "08") return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A port probe (connect, then close at once, as the health check does) leaves nobody to answer
// and nothing to report: no line on standard error, and the proxy serves on.
TEST_F(ProxyTest, PortProbeLeavesNoLogLine) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    RawHttpClient probe(port_);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&own), &len);
    probe.close();
    EXPECT_TRUE(proxy_end_closed(port_, ntohs(own.sin_port), 30s)) << "probe " << i;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("proxy: connection refused"), std::string::npos) << err;
  auto answer = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message.status, 200);
  EXPECT_EQ(key_reads(), 2);  // before the body, and as the head goes out
}

// What the real client does: a WebSocket attempt, then a streamed POST, on one connection; and
// the key and the base URL are taken afresh for every request.
TEST_F(ProxyTest, KeepAliveConnectionServesRequestsInTurn) {
  MockHttpServer gateway_a([](const HttpMessage& r, MockConnection& c) {
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    c.chunk("event: a\n\n");
    c.end_chunked();
  });
  MockHttpServer gateway_b(MockHttpServer::fixed(200, {}, "from b"));
  start(gateway_a.base_url());
  RawHttpClient client(port_);

  ASSERT_TRUE(client.send("GET /v1/responses HTTP/1.1\r\n" + host() +
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n"
                          "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer placeholder\r\n\r\n"));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message.status, 426);

  ASSERT_TRUE(client.send("POST /v1/responses HTTP/1.1\r\n" + host() +
                          "Accept: text/event-stream\r\nContent-Type: application/json\r\n"
                          "Content-Length: 13\r\n\r\n{\"stream\":1}\n"));
  auto streamed = client.read();
  ASSERT_TRUE(streamed && streamed->complete);
  EXPECT_EQ(streamed->message.status, 200);
  EXPECT_EQ(streamed->message.body, "event: a\n\n");

  set_key(std::nullopt);
  ASSERT_TRUE(client.send("POST /v1/responses HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}"));
  auto no_key = client.read();
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->message.status, 401);

  set_key("sk-new-key");
  auto again = start_proxy_in(*slot_, gateway_b.base_url(), {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, port_);  // returned without binding again
  ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n"));
  auto from_b = client.read();
  ASSERT_TRUE(from_b && from_b->complete);
  EXPECT_EQ(from_b->message.body, "from b");

  ASSERT_EQ(gateway_a.requests().size(), 1u);
  ASSERT_EQ(gateway_b.requests().size(), 1u);
  EXPECT_EQ(gateway_b.requests()[0].header("authorization"), "Bearer sk-new-key");
  EXPECT_EQ(gateway_a.connections() + gateway_b.connections(), 2u);
}

// Framing of answers: HEAD and 204 carry no body, an HTTP/1.0 client gets a body that ends with
// the connection; a persistent connection stays usable after each.
TEST_F(ProxyTest, FramesAnswersWithoutBodiesAndForOldClients) {
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) {
    if (r.method == "HEAD") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    } else if (r.target == "/empty") {
      c.send_raw("HTTP/1.1 204 No Content\r\n\r\n");
    } else {
      c.respond(200, {}, "0123456789");
    }
  });
  start(gateway.base_url());
  RawHttpClient client(port_);
  ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\n" + host() + "\r\n"));
  auto head = client.read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->message.status, 200);
  EXPECT_EQ(head->message.count("transfer-encoding"), 0u);
  ASSERT_TRUE(client.send("DELETE /empty HTTP/1.1\r\n" + host() + "\r\n"));
  auto empty = client.read(5s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message.status, 204);
  EXPECT_EQ(empty->message.count("transfer-encoding"), 0u);
  ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\n" + host() + "\r\n"));
  auto after = client.read(5s);
  ASSERT_TRUE(after && after->complete);
  EXPECT_EQ(after->message.body, "0123456789");
  // The proxy's own answer to HEAD has no body either.
  set_key(std::nullopt);
  ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\n" + host() + "\r\n"));
  auto refused = client.read(5s, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message.status, 401);
  set_key(STORED_KEY);
  ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\n" + host() + "\r\n"));
  auto after_refusal = client.read(5s);
  ASSERT_TRUE(after_refusal && after_refusal->complete);
  EXPECT_EQ(after_refusal->message.status, 200);
  EXPECT_EQ(after_refusal->message.body, "0123456789");

  RawHttpClient old(port_);
  ASSERT_TRUE(old.send("GET /x HTTP/1.0\r\n" + host() + "\r\n"));
  auto answer = old.read(5s);
  ASSERT_TRUE(answer && answer->complete);
  EXPECT_EQ(answer->message.version, "HTTP/1.0");
  EXPECT_EQ(answer->message.count("transfer-encoding"), 0u);
  EXPECT_EQ(answer->message.body, "0123456789");
}

TEST_F(ProxyTest, PortAlreadyTakenFailsUntilFreed) {
  const uint16_t port = test::free_port();
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 8), 0);

  ProxyOptions options;
  options.port = port;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  auto taken = start_proxy_in(*slot_, "http://127.0.0.1:1", options);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().display(), "local proxy error: cannot bind 127.0.0.1:" + std::to_string(port) +
                                         ": Address already in use (os error 98)");
  EXPECT_FALSE(proxy_running(*slot_));
  EXPECT_TRUE(is_address_in_use(taken.error().display()));
  EXPECT_FALSE(is_address_in_use("local proxy error: HTTP client init failed: out of memory"));

  ::close(other);
  auto freed = start_proxy_in(*slot_, "http://127.0.0.1:1", options);
  ASSERT_TRUE(freed.ok()) << freed.error().display();
  EXPECT_EQ(*freed, port);
  EXPECT_TRUE(proxy_running(*slot_));
}

// A restart starts the new process while this one still ends: closing the listener frees the
// port at once, ends the accept loop and empties the slot, and a connection being served
// goes on.
TEST_F(ProxyTest, ClosedListenerFreesThePortForTheNextProcess) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "served"));
  start(gateway.base_url());
  RawHttpClient kept(port_);
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(kept.send("GET /v1/a HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(kept.read(5s));

  close_proxy_listener(*slot_);
  EXPECT_FALSE(proxy_running(*slot_));
  RawHttpClient refused(port_);
  EXPECT_FALSE(refused.connected()) << "nobody listens any more";

  ProxyOptions options;
  options.port = port_;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  auto* next = new RunningProxy;  // the next process's proxy, as it were
  auto again = start_proxy_in(*next, gateway.base_url(), options);
  ASSERT_TRUE(again.ok()) << again.error().display();

  ASSERT_TRUE(kept.send("GET /v1/b HTTP/1.1\r\n" + host() + "\r\n"));
  auto answer = kept.read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message.body, "served");
}

// A port with connections in TIME_WAIT can be bound again at once.
TEST_F(ProxyTest, RebindsPortInTimeWait) {
  const uint16_t port = test::free_port();
  {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    RawHttpClient client(port);
    int served = ::accept(listener, nullptr, nullptr);
    // The server side closes first, so its end of the connection stays in TIME_WAIT.
    ::close(served);
    ASSERT_TRUE(client.closed_by_peer(2s));
    client.close();
    ::close(listener);
  }
  ProxyOptions options;
  options.port = port;
  options.proxies = http::ProxySettings{};
  auto started = start_proxy_in(*slot_, "http://127.0.0.1:1", options);
  EXPECT_TRUE(started.ok()) << started.error().display();
}

// Accepts that keep failing (no file descriptors left) are retried about ten times a second and
// logged once per interval at most, and the waiting connection is served once descriptors are
// free again.
TEST_F(ProxyTest, FailingAcceptsAreRetriedAfterADelay) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "served"));
  start(gateway.base_url());
  RawHttpClient waiting(port_, false);  // its socket exists; it connects while none are left
  testing::internal::CaptureStderr();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor number: every new descriptor would be at or above it.
  int probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = rlim_t(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto window_start = Clock::now();
  bool connected = waiting.connect();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  const auto window = Clock::now() - window_start;
  ASSERT_TRUE(connected);
  ASSERT_TRUE(waiting.send("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n"));
  auto answer = waiting.read(5s);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << log;
  EXPECT_EQ(answer->message.body, "served");
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find("proxy: accept failed: ", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, size_t(1 + window / 10s)) << log;
  EXPECT_EQ(size_t(std::count(log.begin(), log.end(), '\n')), lines) << log;
}

// A refused request's body is never collected: a short one is dropped and the connection goes on,
// a long one gets its answer at once and the connection closes, long before the body is sent.
TEST_F(ProxyTest, RefusedBodyIsDroppedUnheld) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  const std::string part(256 * 1024, 'x');  // what the client sends of a long body before it reads
  struct Case {
    const char* name;
    bool key;
    std::string headers;  // after the request line
    std::string body;     // sent right after the head
    unsigned status;
    bool goes_on;  // the connection serves the next request
  } cases[] = {
      {"no key, short body", false, host() + "Content-Length: 5000\r\n\r\n", std::string(5000, 'x'), 401, true},
      {"no key, long body", false, host() + "Content-Length: 500000000\r\n\r\n", part, 401, false},
      {"no key, long chunk", false, host() + "Transfer-Encoding: chunked\r\n\r\n", "10000000\r\n" + part, 401, false},
      {"web page, long body", true, host() + "Origin: http://evil.example\r\nContent-Length: 500000000\r\n\r\n", part,
       403, false},
      {"foreign host, endless chunks", true, "Host: evil.example:" + std::to_string(port_) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n", [&] {
             std::string chunks;
             for (int i = 0; i < 40; ++i) chunks += "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
             return chunks;
           }(), 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_key(c.key ? std::optional<std::string>(STORED_KEY) : std::nullopt);
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/responses HTTP/1.1\r\n" + c.headers));
    ASSERT_TRUE(client.send(c.body));
    auto answer = client.read(5s);
    ASSERT_TRUE(answer && answer->complete) << "no answer before the whole body was sent";
    EXPECT_EQ(answer->message.status, int(c.status));
    if (c.goes_on) {
      set_key(STORED_KEY);
      ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n"));
      auto next = client.read(5s);
      ASSERT_TRUE(next && next->complete);
      EXPECT_EQ(next->message.body, "fine");
    } else {
      EXPECT_EQ(answer->message.header("connection"), "close");
      EXPECT_TRUE(client.closed_by_peer(5s));
    }
  }
  EXPECT_EQ(gateway.requests().size(), 1u);  // only the follow-up request
}

// A gateway answer head that a client could read as something else (a bare CR or another control
// byte, a switch of protocols) is not relayed: the client gets the proxy's 502 and can go on.
TEST_F(ProxyTest, UnrelayableGatewayHeadIs502) {
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) {
    if (r.target == "/reason-cr") {
      c.send_raw("HTTP/1.1 200 OK\rX-Injected: 1\r\nContent-Length: 2\r\n\r\nok");
    } else if (r.target == "/value-cr") {
      c.send_raw("HTTP/1.1 200 OK\r\nX-A: a\rX-Injected: 1\r\nContent-Length: 2\r\n\r\nok");
    } else if (r.target == "/value-control") {
      c.send_raw("HTTP/1.1 200 OK\r\nX-A: a\x01" "b\r\nContent-Length: 2\r\n\r\nok");
    } else if (r.target == "/name") {
      c.send_raw("HTTP/1.1 200 OK\r\nX\x7f" "A: b\r\nContent-Length: 2\r\n\r\nok");
    } else if (r.target == "/switch") {
      c.send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello");
      c.cut();
    } else {
      c.respond(200, {}, "fine");
    }
  });
  start(gateway.base_url());
  RawHttpClient client(port_);
  for (const char* target : {"/reason-cr", "/value-cr", "/value-control", "/name", "/switch"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send(std::string("GET ") + target + " HTTP/1.1\r\n" + host() + "\r\n"));
    auto answer = client.read(5s);
    ASSERT_TRUE(answer && answer->complete);
    EXPECT_EQ(answer->message.status, 502);
    const std::string start = std::string(ERROR_PREFIX) + std::string(MSG_UPSTREAM_FAILED) + " (detail: ";
    EXPECT_EQ(answer->message.body.substr(0, start.size()), start) << answer->message.body;
    EXPECT_EQ(answer->message.count("x-injected"), 0u);
    EXPECT_EQ(answer->message.count("x-a"), 0u);
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n" + host() + "\r\n"));
    auto next = client.read(5s);
    ASSERT_TRUE(next && next->complete);
    EXPECT_EQ(next->message.body, "fine");
  }
}

// A base URL that leads back to the proxy would make every request go round until descriptors
// run out: it is refused, and the proxy keeps its gateway.
TEST_F(ProxyTest, RefusesBaseUrlNamingItself) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  start(gateway.base_url());
  const std::string p = std::to_string(port_);
  const std::string refused = "local proxy error: the gateway base URL names this proxy's own address";
  for (const std::string& url : {"http://127.0.0.1:" + p + "/v1", "http://LocalHost:" + p, "http://localhost.:" + p,
                                 "https://127.0.0.1:" + p + "/", "http://127.1:" + p, "http://0.0.0.0:" + p,
                                 "http://[::ffff:127.0.0.1]:" + p + "/v1", "http://x.localhost:" + p + "/base",
                                 "https://Gateway.LOCALHOST.:" + p}) {
    auto again = start_proxy_in(*slot_, url, {});
    ASSERT_FALSE(again.ok()) << url;
    EXPECT_EQ(again.error().display(), refused) << url;
  }
  EXPECT_FALSE(names_proxy_itself("http://127.0.0.1:" + std::to_string(port_ + 1), port_));
  EXPECT_FALSE(names_proxy_itself("http://127.0.0.1", port_));
  EXPECT_FALSE(names_proxy_itself("http://localhost.example:" + p, port_));
  auto answer = exchange("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n");
  ASSERT_TRUE(answer && answer->complete);
  EXPECT_EQ(answer->message.body, "fine");

  // A proxy not yet running is not started on such a URL.
  RunningProxy fresh;
  ProxyOptions options;
  options.port = test::free_port();
  options.proxies = http::ProxySettings{};
  auto first = start_proxy_in(fresh, "http://127.0.0.1:" + std::to_string(options.port) + "/v1", options);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().display(), refused);
  EXPECT_FALSE(proxy_running(fresh));
}

// A client that never completes its request head, or keeps a connection idle, loses it; a long
// answer is never cut.
TEST_F(ProxyTest, ClosesStalledAndIdleConnections) {
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) {
    if (r.target == "/stream") {
      c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(250ms);
        c.chunk("data: " + std::to_string(i) + "\n\n");
      }
      c.end_chunked();
    } else {
      c.respond(200, {}, "fine");
    }
  });
  ProxyOptions options;
  options.port = 0;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  options.head_timeout = 300ms;
  options.idle_timeout = 700ms;
  auto started = start_proxy_in(*slot_, gateway.base_url(), options);
  ASSERT_TRUE(started.ok());
  port_ = *started;

  struct Case {
    const char* name;
    std::string sent;
  } stalled[] = {{"nothing sent", ""}, {"head cut short", "GET /v1/models HTTP/1.1\r\nHo"}};
  for (const auto& c : stalled) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send(c.sent));
    auto sent_at = Clock::now();
    EXPECT_TRUE(client.closed_by_peer(5s));
    EXPECT_GE(Clock::now() - sent_at, 250ms);
  }

  // Idle after an answer: still open past the head time-out, closed after the idle one.
  RawHttpClient idle(port_);
  ASSERT_TRUE(idle.send("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n"));
  auto served = idle.read(5s);
  ASSERT_TRUE(served && served->complete);
  EXPECT_FALSE(idle.closed_by_peer(450ms));
  EXPECT_TRUE(idle.closed_by_peer(5s));

  // An answer that streams for longer than both time-outs arrives whole, and the connection
  // then serves the next request.
  RawHttpClient streaming(port_);
  ASSERT_TRUE(streaming.send("GET /stream HTTP/1.1\r\n" + host() + "\r\n"));
  auto stream = streaming.read(10s);
  ASSERT_TRUE(stream && stream->complete);
  EXPECT_EQ(stream->chunks.size(), 6u);
  ASSERT_TRUE(streaming.send("GET /v1/models HTTP/1.1\r\n" + host() + "\r\n"));
  auto after = streaming.read(5s);
  ASSERT_TRUE(after && after->complete);
  EXPECT_EQ(after->message.body, "fine");
}

// A refused request whose body stalls is still answered once the body's time is up, and its
// connection closes: it keeps no thread for ever.
TEST_F(ProxyTest, RefusedRequestWithStalledBodyIsAnsweredAndClosed) {
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "fine"));
  ProxyOptions options;
  options.port = 0;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(); };
  options.head_timeout = 2s;
  auto started = start_proxy_in(*slot_, gateway.base_url(), options);
  ASSERT_TRUE(started.ok());
  port_ = *started;
  struct Case {
    const char* name;
    std::string headers;  // after the request line; a body part follows, never completed
    unsigned status;
  } cases[] = {
      {"foreign host", "Host: evil.example:" + std::to_string(port_) + "\r\nContent-Length: 1000\r\n\r\n", 403},
      {"web page", host() + "Origin: http://evil.example\r\nContent-Length: 1000\r\n\r\n", 403},
      {"no key, chunked", host() + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n", 401},
  };
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawHttpClient>(port_));
    ASSERT_TRUE(clients.back()->send("POST /v1/responses HTTP/1.1\r\n" + c.headers + "{\"input\":"));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto answer = clients[i]->read(30s);
    ASSERT_TRUE(answer && answer->complete) << "no answer while the body stalls";
    EXPECT_EQ(answer->message.status, int(cases[i].status));
    EXPECT_EQ(answer->message.header("connection"), "close");
    EXPECT_TRUE(clients[i]->closed_by_peer(10s));
  }
  EXPECT_TRUE(gateway.requests().empty());
}

// Kept-alive gateway connections left idle after a burst are closed once idle for the limit,
// while another client's stream stays open; the stream's own connection, busy, is not.
TEST_F(ProxyTest, IdleGatewayConnectionsCloseWhileAStreamStaysOpen) {
  constexpr size_t BURST = 20;
  struct Gateway {
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0, closed = 0;
    bool release_stream = false;
  };
  auto g = std::make_shared<Gateway>();
  MockHttpServer gateway([g](const HttpMessage& r, MockConnection& c) {
    std::unique_lock lock(g->mutex);
    if (r.target == "/long") {
      lock.unlock();
      c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
      c.chunk("data: first\n\n");
      lock.lock();
      g->changed.wait_for(lock, 60s, [&] { return g->release_stream; });
      lock.unlock();
      c.chunk("data: last\n\n");
      c.end_chunked();
      return;
    }
    // Each request of the burst holds its connection until all have come, so that each has
    // a gateway connection of its own; then it waits for the proxy to close that connection.
    ++g->arrived;
    g->changed.notify_all();
    g->changed.wait_for(lock, 30s, [&] { return g->arrived >= BURST; });
    lock.unlock();
    c.respond(200, {}, "fine");
    if (c.wait_peer_close(60s)) {
      std::lock_guard done(g->mutex);
      ++g->closed;
      g->changed.notify_all();
    }
  });
  ProxyOptions options;
  options.port = 0;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  options.upstream_idle_timeout = 200ms;
  auto started = start_proxy_in(*slot_, gateway.base_url(), options);
  ASSERT_TRUE(started.ok());
  port_ = *started;

  RawHttpClient stream(port_);
  ASSERT_TRUE(stream.send("GET /long HTTP/1.1\r\n" + host() + "\r\n"));
  while (gateway.requests().empty()) std::this_thread::sleep_for(5ms);

  std::vector<std::thread> burst;
  std::atomic<size_t> answered{0};
  for (size_t i = 0; i < BURST; ++i)
    burst.emplace_back([&] {
      RawHttpClient client(port_);
      if (!client.send("GET /burst HTTP/1.1\r\n" + host() + "\r\n")) return;
      auto answer = client.read(30s);
      if (answer && answer->complete && answer->message.body == "fine") ++answered;
    });
  for (auto& t : burst) t.join();
  EXPECT_EQ(answered, BURST);

  {
    std::unique_lock lock(g->mutex);
    EXPECT_TRUE(g->changed.wait_for(lock, 30s, [&] { return g->closed == BURST; }))
        << g->closed << " of " << BURST << " idle gateway connections closed";
    g->release_stream = true;
    g->changed.notify_all();
  }
  auto whole = stream.read(10s);
  ASSERT_TRUE(whole && whole->complete) << "the busy stream was cut";
  EXPECT_EQ(whole->message.body, "data: first\n\ndata: last\n\n");
}

TEST(OpenFilesLimit, SoftLimitIsRaisedToHard) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_files_limit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  setrlimit(RLIMIT_NOFILE, &old);
}

// The request target reaches the gateway byte for byte (raw UTF-8, a "#" part), also through a
// plain HTTP proxy and when the gateway redirects; a target that is not valid HTTP is refused.
TEST_F(ProxyTest, PassesTargetThroughAsReceived) {
  MockHttpServer gateway([](const HttpMessage& r, MockConnection& c) {
    if (r.target.find("/redirect") != std::string::npos) {
      c.respond(307, {{"Location", "/base/landed"}}, "");
    } else {
      c.respond(200, {}, "at " + r.target);
    }
  });
  start(gateway.base_url() + "/base");
  const std::string raw = "/v1/caf\xc3\xa9/\xe6\x96\x87?q=\xc3\xbc&r=a{b}|c^%zz#frag";
  auto answer = exchange("POST " + raw + " HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(answer && answer->complete);
  EXPECT_EQ(answer->message.body, "at /base" + raw);

  auto redirected = exchange("POST /v1/\xc3\xa9/redirect#x HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(redirected && redirected->complete);
  EXPECT_EQ(redirected->message.body, "at /base/landed");
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/base/v1/\xc3\xa9/redirect#x");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].header("authorization"), std::string("Bearer ") + STORED_KEY);

  // Not valid HTTP: never forwarded.
  RawHttpClient bad(port_);
  ASSERT_TRUE(bad.send("GET /v1/a\x7f" "b HTTP/1.1\r\n" + host() + "\r\n"));
  auto refused = bad.read(5s);
  EXPECT_TRUE(!refused || refused->message.status == 400);
  EXPECT_EQ(gateway.requests().size(), 3u);

  // Through a plain HTTP proxy the target is the absolute URL, its path still as received.
  MockHttpServer system_proxy([](const HttpMessage& r, MockConnection& c) { c.respond(200, {}, r.target); });
  RunningProxy* proxied = new RunningProxy;
  ProxyOptions options;
  options.port = 0;
  options.proxies = http::ProxySettings{system_proxy.base_url(), "", ""};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  auto port = start_proxy_in(*proxied, "http://gateway.invalid:8080/base", options);
  ASSERT_TRUE(port.ok());
  RawHttpClient via(*port);
  ASSERT_TRUE(via.send("GET /v1/caf\xc3\xa9#f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n"));
  auto through = via.read(5s);
  ASSERT_TRUE(through && through->complete);
  EXPECT_EQ(through->message.body, "http://gateway.invalid:8080/base/v1/caf\xc3\xa9#f");
}

// ---- the name lookup under load ----------------------------------------------------------------

constexpr const char* HOSTS_NAME = "orvane-gateway.test";

using test::private_etc_files;

const std::vector<std::pair<const char*, std::string>> HOSTS_FILE = {
    {"/etc/hosts", std::string("127.0.0.1 ") + HOSTS_NAME + "\n"}};

// Whether a child process may have its own /etc files here.
bool can_remap_etc_files() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(private_etc_files(HOSTS_FILE) ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Run in a process of its own (the proxy ends it when it crashes): the proxy's threads, and so
// its lookups, share one CPU, while many clients each open a new connection for one request to
// a gateway at `host` that closes every connection after its answer, so that every request
// needs a new gateway connection and a lookup. Exits 0 when every request got the gateway's
// answer.
[[noreturn]] void requests_through_lookups(const std::string& host) {
  constexpr int CLIENTS = 256;
  constexpr int ROUNDS = 8;
  constexpr int BUSY_THREADS = 4;
  if (host == HOSTS_NAME && !private_etc_files(HOSTS_FILE)) {
    std::fprintf(stderr, "no private /etc/hosts\n");
    std::_Exit(2);
  }
  MockHttpServer gateway([](const HttpMessage&, MockConnection& c) {
    c.respond(200, {{"Connection", "close"}}, "fine");
    c.cut();
  });
  cpu_set_t all, one;
  ::sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  // The accept loop, and every connection thread it starts, inherits this thread's CPU, which
  // busy threads share with them: the resolver's threads are slow, as on a loaded machine.
  ::sched_setaffinity(0, sizeof one, &one);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < BUSY_THREADS; ++i)
    busy.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  ProxyOptions options;
  options.port = 0;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  auto port = start_proxy_in(*new RunningProxy, "http://" + host + ":" + std::to_string(gateway.port()), options);
  ::sched_setaffinity(0, sizeof all, &all);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().display().c_str());
    std::_Exit(1);
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, port = *port] {
      for (int round = 0; round < ROUNDS; ++round) {
        RawHttpClient client(port);
        if (!client.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")) continue;
        auto answer = client.read(120s);
        if (answer && answer->complete && answer->message.status == 200 && answer->message.body == "fine") ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  for (auto& b : busy) b.join();
  std::fprintf(stderr, "answered %d of %d\n", answered.load(), CLIENTS * ROUNDS);
  std::_Exit(answered == CLIENTS * ROUNDS ? 0 : 1);
}

// New gateway connections by the hundred, their lookups starved of CPU: no crash, and every
// request is answered. An IP literal and a name from the hosts file take the lookup both ways.
TEST(ProxyLookup, ManyNewGatewayConnectionsOnOneCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::string host : {"127.0.0.1", HOSTS_NAME}) {
    SCOPED_TRACE(host);
    if (host == HOSTS_NAME && !can_remap_etc_files()) GTEST_SKIP() << "no private /etc/hosts here (needs root)";
    for (int run = 0; run < 3; ++run) EXPECT_EXIT(requests_through_lookups(host), ::testing::ExitedWithCode(0), "");
  }
}

// A name server that never answers: the lookup gives up at the connect time-out, long before
// the resolver's own (30 s here), and the answer is the time-out one.
[[noreturn]] void lookup_at_a_silent_name_server() {
  // Takes the queries and never answers them; on a loopback address that no name server of the
  // machine's is likely to hold.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.83.0.1", &a.sin_addr);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !private_etc_files({{"/etc/resolv.conf", "nameserver 127.83.0.1\noptions timeout:30 attempts:1\n"},
                          {"/etc/hosts", "127.0.0.1 localhost\n"}})) {
    std::fprintf(stderr, "no silent name server\n");
    std::_Exit(2);
  }
  ProxyOptions options;
  options.port = 0;
  options.connect_timeout = 300ms;
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>(STORED_KEY); };
  auto port = start_proxy_in(*new RunningProxy, "http://orvane-silent.test:9", options);
  if (!port.ok()) std::_Exit(1);
  RawHttpClient client(*port);
  client.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n");
  auto answer = client.read(20s);
  const std::string detail = "(detail: Resolving timed out: orvane-silent.test)";
  if (!answer) {
    std::fprintf(stderr, "no answer\n");
    std::_Exit(1);
  }
  std::fprintf(stderr, "%d %s\n", answer->message.status, answer->message.body.c_str());
  std::_Exit(answer->message.status == 502 && answer->message.body.ends_with(detail) ? 0 : 1);
}

TEST(ProxyLookup, SilentNameServerEndsAtTheConnectTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_remap_etc_files()) GTEST_SKIP() << "no private /etc files here (needs root)";
  EXPECT_EXIT(lookup_at_a_silent_name_server(), ::testing::ExitedWithCode(0), "");
}

TEST(CodexKeyProvider, ReadsKeyFileOnEveryCall) {
  test::TempDir dir;
  test::ScopedEnv data("ORVANE_DATA_DIR", dir.path().string());
  EXPECT_EQ(codex_key_provider(), std::nullopt);
  test::write_file(dir / "secret-codex", "sk-codex-one\n");
  EXPECT_EQ(codex_key_provider(), "sk-codex-one");
  test::write_file(dir / "secret-codex", "sk-codex-two");
  EXPECT_EQ(codex_key_provider(), "sk-codex-two");
  // A save replaces the file: a key of the same length is seen at once.
  test::write_file(dir / "secret-codex.tmp", "sk-codex-six");
  std::filesystem::rename(dir / "secret-codex.tmp", dir / "secret-codex");
  EXPECT_EQ(codex_key_provider(), "sk-codex-six");
  std::filesystem::remove(dir / "secret-codex");
  test::write_file(dir / "secret", "sk-legacy");
  EXPECT_EQ(codex_key_provider(), "sk-legacy");
  test::write_file(dir / "secret", "sk-legacy-two");
  EXPECT_EQ(codex_key_provider(), "sk-legacy-two");
  test::write_file(dir / "secret-codex", "sk-codex-back");
  EXPECT_EQ(codex_key_provider(), "sk-codex-back");
  std::filesystem::remove(dir / "secret-codex");
  std::filesystem::remove(dir / "secret");
  EXPECT_EQ(codex_key_provider(), std::nullopt);
}

// The key file is read once per change for the whole process, not once per thread that asks:
// many threads (a proxied connection each, as it was) asking at once open it once, and once
// more after each save.
TEST(CodexKeyProvider, ReadsKeyFileOncePerChangeForAllThreads) {
  constexpr int THREADS = 16;
  test::TempDir dir;
  test::ScopedEnv data("ORVANE_DATA_DIR", dir.path().string());
  test::write_file(dir / "secret-codex", "sk-codex-one");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "secret-codex").c_str(), IN_OPEN), 0);
  auto opens = [&] {
    int n = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
      for (char* p = events; p < events + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++n;
    return n;
  };
  struct Case {
    const char* name;
    const char* content;  // written before the round; nullptr: left as it is
    int opens;
  } cases[] = {
      {"first read", nullptr, 1},
      {"unchanged", nullptr, 0},
      {"edited in place", "sk-codex-two-longer", 1},
      {"unchanged again", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.content ? c.content : "";
    if (c.content) {
      test::write_file(dir / "secret-codex", c.content);
      opens();  // the write's own open
    }
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
      threads.emplace_back([&] { right += codex_key_provider().value_or("").starts_with("sk-codex-") ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), THREADS);
    EXPECT_EQ(opens(), c.opens);
    if (c.content) EXPECT_EQ(codex_key_provider(), expected);
  }
  ::close(watch);
}

}  // namespace
}  // namespace orvane::proxy
