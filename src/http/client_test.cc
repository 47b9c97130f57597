/*
 * Runs the client against servers on the loopback address and checks both ends: what `send` or
 * `stream` returned and what the server recorded. The usual path is a handler that shapes its
 * answer by the request target, a client that ignores the machine's proxy settings, one or more
 * requests, then a look at the recorded requests. Those records prove the negative rules, for
 * instance that a refused URL opened no connection or that a key never reached another origin.
 * Servers that stay silent hold on for up to ten seconds, so time limits well below that show the
 * client ended the transfer itself.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/mock_http_server.h"
#include "tests/support/redirect_forms.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_dir.h"

// Handed to posix_spawn further down, so that the spawned server gets this process's environment.
extern char** environ;

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using test::HttpMessage;
using test::MockConnection;
using test::MockHttpServer;

// Passes explicit proxy settings, because the one-argument `create` reads the user's own and could
// send loopback requests through a proxy. When creation fails, the failure is recorded and null is
// returned.
std::shared_ptr<Client> direct_client(ClientOptions options = {}) {
  auto c = Client::create(options, ProxySettings{});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// Fills the first six fields of `Request` by position, so a field added or moved among them in the
// header changes what these arguments mean. The later fields keep their defaults, and tests that
// need them set them on the result. Zero time-outs mean the client's default for connecting and no
// limit on the total.
Request req(std::string method, std::string url, Headers headers = {}, std::string body = {},
            std::chrono::milliseconds connect_timeout = {}, std::chrono::milliseconds total_timeout = {}) {
  return Request{std::move(method), std::move(url), std::move(headers), std::move(body), connect_timeout, total_timeout};
}

// Gives no trailing slash, so callers add the path. The numeric host needs no name resolution.
std::string local(uint16_t port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

TEST(HttpClient, FailureKinds) {
  // Answers in plain HTTP whatever arrives, so an https request to it gets a TCP connection but no
  // TLS handshake.
  test::RawListener not_tls;
  not_tls.answer_with("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  // The connect time-out case needs a port where connecting hangs; a refused connection would give
  // Connect instead of Timeout.
  test::RawListener full(0);
  full.fill_queue();
  const test::ClosedPort closed;
  // Takes the request but never answers, so only the total time-out can end the transfer.
  MockHttpServer silent([](const HttpMessage&, MockConnection& c) { c.wait_peer_close(10s); });
  MockHttpServer hangs_up([](const HttpMessage&, MockConnection& c) { c.cut(); });
  // Each hop lengthens the target ("/r", "/rx", "/rxx", ...), so the chain has no end and no URL
  // comes twice; only the redirect limit stops it.
  MockHttpServer redirects([](const HttpMessage& r, MockConnection& c) {
    c.respond(302, {{"Location", r.target + "x"}}, "");
  });

  struct Case {
    const char* name;
    Request request;
    ErrorKind kind;
  } cases[] = {
      {"refused", req("GET", local(closed.port()) + "/"), ErrorKind::Connect},
      {"TLS handshake with a plain server", req("GET", local(not_tls.port(), "https") + "/"), ErrorKind::Connect},
      {"connect time-out", req("GET", local(full.port()) + "/", {}, "", 300ms), ErrorKind::Timeout},
      {"total time-out", req("GET", silent.base_url() + "/", {}, "", 0ms, 300ms), ErrorKind::Timeout},
      {"closed before the head", req("GET", hangs_up.base_url() + "/"), ErrorKind::Other},
      {"too many redirects", req("GET", redirects.base_url() + "/r"), ErrorKind::Other},
      {"no scheme", req("GET", "/v1/models"), ErrorKind::Other},
      {"host and path without a scheme", req("GET", local(hangs_up.port()).substr(7) + "/"), ErrorKind::Other},
      {"one slash after the scheme", req("GET", "http:/" + local(hangs_up.port()).substr(7) + "/"), ErrorKind::Other},
      {"space before the scheme", req("GET", " " + hangs_up.base_url() + "/"), ErrorKind::Other},
      {"scheme-relative", req("GET", "//127.0.0.1/v1/models"), ErrorKind::Other},
      {"empty URL", req("GET", ""), ErrorKind::Other},
      {"other protocol", req("GET", "ftp://127.0.0.1/x"), ErrorKind::Other},
      {"header value with a line break",
       req("GET", silent.base_url() + "/", {{"authorization", "Bearer sk-secret\r\nX-Evil: 1", true}}),
       ErrorKind::Other},
      {"header value with a control character",
       req("GET", silent.base_url() + "/", {{"authorization", "Bearer sk-secret\x7f", true}}), ErrorKind::Other},
      {"method that is no token", req("GET /x", silent.base_url() + "/"), ErrorKind::Other},
  };
  auto client = direct_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = client->send(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(int(r.error().kind), int(c.kind)) << r.error().message;
    // Holds for the redirect case too: it received 302 heads, but only a final head is handed over
    // and counted here.
    EXPECT_FALSE(r.error().head_received);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
    // Matters for the two cases whose refused header holds the key: the error text may name the
    // problem but not quote the value.
    EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos) << r.error().message;
    // Half of the ten seconds the silent server holds on, so a client that merely waited for the
    // server to give up fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(silent.requests().size(), 1u);  // only the total time-out case reached it
  EXPECT_EQ(hangs_up.requests().size(), 1u);  // the URLs without a proper scheme never did
  // The first request plus ten followed redirects make eleven; the eleventh redirect is the one
  // not followed.
  EXPECT_EQ(redirects.requests().size(), size_t(MAX_REDIRECTS + 1));
}

// Each method reaches the server with its body and exact length; HEAD does not wait for a body.
TEST(HttpClient, MethodsAndBodies) {
  MockHttpServer server([](const HttpMessage& r, MockConnection& c) {
    // Announces ten bytes and sends none, as is right for HEAD. A client that waited for them
    // would hang, since these requests set no total time-out.
    if (r.method == "HEAD") {
      c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      return;
    }
    c.respond(200, {}, r.method + ":" + r.body);
  });
  struct Case {
    const char* method;
    // The body with a NUL inside is built with an explicit length, as a C string would end at the
    // NUL. Its echo is "POST:" (5 bytes) plus the 3 body bytes, hence 8.
    std::string body;
    // nullopt means the header must be absent. An empty POST still has to announce "0", while GET,
    // HEAD and DELETE without a body announce nothing.
    std::optional<std::string> content_length;  // as seen by the server
    std::string answer;
  } cases[] = {
      {"GET", "", std::nullopt, "GET:"},
      {"HEAD", "", std::nullopt, ""},
      {"POST", "", "0", "POST:"},
      {"POST", std::string("a\0b", 3), "3", std::string("POST:a\0b", 8)},
      {"PUT", "{}", "2", "PUT:{}"},
      {"PATCH", "x", "1", "PATCH:x"},
      {"DELETE", "", std::nullopt, "DELETE:"},
      {"PROPFIND", "<q/>", "4", "PROPFIND:<q/>"},
  };
  auto client = direct_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = client->send(req(c.method, server.base_url() + "/m", {{"x-a", ""}}, c.body));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.answer);
    const HttpMessage seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.header("content-length"), c.content_length);
    // The client must add neither header by itself: a content type is the caller's to choose, and
    // "Expect: 100-continue" would make the client wait for an interim answer before sending the
    // body.
    EXPECT_EQ(seen.count("content-type"), 0u);
    EXPECT_EQ(seen.count("expect"), 0u);
    // A header with an empty value must arrive once and empty, not be dropped.
    EXPECT_EQ(seen.values("x-a"), std::vector<std::string>{""});
  }
}

// No compression is asked for and the body comes back exactly as sent; connections are reused.
TEST(HttpClient, RawBodiesOverOneConnection) {
  // The length is given because the fourth byte is NUL: 4 bytes plus the 7 of "garbage" make 11.
  // The server labels this as gzip, but it is no valid stream, so a client that tried to decode it
  // could not return the same bytes.
  const std::string gz("\x1f\x8b\x08\x00garbage", 11);
  MockHttpServer server(MockHttpServer::fixed(200, {{"Content-Encoding", "gzip"}, {"X-Multi", "1"}, {"X-Multi", "2"}}, gz));
  auto client = direct_client();
  for (int i = 0; i < 3; ++i) {
    // Both plain and percent-encoded dot segments are in the URL, to show that neither is folded
    // or decoded on the way.
    auto r = client->send(req("GET", server.base_url() + "/a/../b/./c?x=%2e%2e"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, gz);
    EXPECT_EQ(r->reason, "OK");
    // A repeated header must stay two entries in the order received, not be merged or overwritten.
    std::vector<std::string> multi;
    for (const auto& h : r->headers)
      if (h.name == "X-Multi") multi.push_back(h.value);
    EXPECT_EQ(multi, (std::vector<std::string>{"1", "2"}));
  }
  for (const auto& seen : server.requests()) {
    EXPECT_EQ(seen.target, "/a/../b/./c?x=%2e%2e");
    EXPECT_EQ(seen.count("accept-encoding"), 0u);
    EXPECT_EQ(seen.header("accept"), "*/*");
  }
  // Three requests one after another share a connection only if each transfer hands its handle
  // back with the connection still open.
  EXPECT_EQ(server.connections(), 1u);
}

// Up to ten redirects are followed; the key is not carried to another host.
TEST(HttpClient, FollowsRedirectsWithoutLeakingAuthorization) {
  MockHttpServer other(MockHttpServer::fixed(200, {}, "moved here"));
  MockHttpServer server([&other](const HttpMessage& r, MockConnection& c) {
    // Skips the three characters "/r/", so "/r/10" gives 10. For "/away" this parses "ay" and
    // gives 0, which does no harm because that target is tested first.
    int left = std::atoi(r.target.c_str() + 3);  // "/r/{n}"
    if (r.target == "/away") {
      c.respond(307, {{"Location", other.base_url() + "/landing"}}, "");
    } else if (left > 0) {
      // The body sent with a redirect must not end up in the final answer, which is compared with
      // "arrived" exactly.
      c.respond(302, {{"Location", "/r/" + std::to_string(left - 1)}}, "redirect body");
    } else {
      c.respond(200, {}, "arrived");
    }
  });
  auto client = direct_client();
  auto ten = client->send(req("GET", server.base_url() + "/r/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");
  // Needs eleven hops, one more than the limit.
  EXPECT_FALSE(client->send(req("GET", server.base_url() + "/r/11")).ok());

  // A 307 keeps the method and body, unlike a 302, after which clients commonly turn a POST into a
  // GET. So the other server must see the POST and its "{}", but not the key.
  auto away = client->send(req("POST", server.base_url() + "/away", {{"authorization", "Bearer sk-x", true}}, "{}"));
  ASSERT_TRUE(away.ok()) << away.error().message;
  EXPECT_EQ(away->body, "moved here");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "POST");
  EXPECT_EQ(other.requests()[0].body, "{}");
  EXPECT_EQ(other.requests()[0].count("authorization"), 0u);
}

// With same-origin redirects only, a keyed request follows a redirect on its own origin (key
// kept) and answers a redirect elsewhere by its 3xx, without any request reaching the other host.
TEST(HttpClient, SameOriginRedirectsOnly) {
  MockHttpServer other(MockHttpServer::fixed(200, {}, "other host"));
  const std::string other_url = other.base_url();
  // The handler has to name its own server's port, which is known only once that server exists. It
  // is therefore stored after construction and before the first request.
  std::atomic<uint16_t> own_port{0};
  MockHttpServer server([&](const HttpMessage& r, MockConnection& c) {
    if (r.target == "/here") {
      c.respond(301, {{"Location", "/landing"}}, "moved");
    } else if (r.target == "/landing") {
      c.respond(200, {}, "landed");
    } else if (r.target == "/other-port") {
      c.respond(307, {{"Location", other_url + "/landing"}}, "not for you");
    } else {  // the same port under another host name
      c.respond(307, {{"Location", "http://localhost:" + std::to_string(own_port.load()) + "/landing"}}, "");
    }
  });
  own_port = server.port();
  auto client = direct_client();
  Request keyed = req("GET", server.base_url() + "/here", {{"authorization", "Bearer sk-key", true}});
  keyed.same_origin_redirects_only = true;
  auto same = client->send(keyed);
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "landed");
  // The last request recorded is the one to "/landing", so this checks the hop and not the first
  // request.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-key");

  for (const char* path : {"/other-port", "/other-host"}) {
    SCOPED_TRACE(path);
    keyed.url = server.base_url() + path;
    auto away = client->send(keyed);
    ASSERT_TRUE(away.ok()) << away.error().message;
    EXPECT_EQ(away->status, 307);
    // The 3xx comes back without its body, although "/other-port" sends "not for you".
    EXPECT_EQ(away->body, "");
    // Decisive for "/other-host": if that redirect were followed to this same server, the last
    // target would be "/landing". The check on the other server could not notice it.
    EXPECT_EQ(server.requests().back().target, path);
  }
  EXPECT_TRUE(other.requests().empty());
}

// A redirect is judged by the URL the library really follows, whatever the Location headers
// look like to a reader of the first one: a request held to its origin, or whose hops a judge
// refuses, never reaches another place, and a plain request takes no credential there.
TEST(HttpClient, RedirectsAreJudgedByWhereTheyLead) {
  test::StandIn s(test::with_redirect_targets("gateway"));
  const std::string own = s.base_url("gateway");
  auto client = direct_client();
  for (const auto& form : test::off_origin_redirects(s, "gateway", "/landed")) {
    SCOPED_TRACE(form.name);
    s.reset();
    s.add_rule(test::redirect_rule(form, "gateway", "/start"));
    // The landing path redirects as well, so a hop that stays on the own origin is judged again on
    // the next one. Such a chain can run into the redirect limit, whose text starts with "Maximum
    // (" and is accepted below.
    s.add_rule(test::redirect_rule(form, "gateway", "/landed"));

    Request held = req("POST", own + "/start", {{"authorization", "Bearer sk-held", true}, {"x-secret", "s1", true}},
                       "{\"poll_secret\":\"p\"}");
    held.same_origin_redirects_only = true;
    auto answer = client->send(held);
    // A failure is allowed too, for instance at the redirect limit. What must hold in both
    // outcomes is that no request strayed, which is checked below.
    if (answer.ok()) {
      EXPECT_EQ(answer->status, 307);
    }

    Request judged = req("GET", own + "/start", {{"authorization", "Bearer sk-judged", true}});
    std::vector<std::string> asked;
    judged.refuse_redirect = [&](const std::string& url) -> std::optional<std::string> {
      asked.push_back(url);
      if (url.rfind(own + "/", 0) == 0) return std::nullopt;
      return std::string("not there");
    };
    auto refused = client->send(judged);
    // Refused where it would leave, or a hop on its own origin after another.
    if (!refused.ok() && refused.error().message != "not there") {
      EXPECT_TRUE(refused.error().message.starts_with("Maximum (")) << refused.error().message;
    }
    // Has to come before the freely followed request, which may rightly reach other places. The
    // message is built only on failure, so `[0]` is not evaluated on an empty list.
    EXPECT_TRUE(test::strays(s, "gateway").empty()) << "a request was sent to " << test::strays(s, "gateway")[0].listener;

    // Followed freely, the credentials stay home.
    (void)client->send(req("POST", own + "/start", {{"authorization", "Bearer sk-free", true}, {"x-secret", "s2", true}}, "{}"));
    for (const auto& r : test::strays(s, "gateway")) {
      EXPECT_EQ(r.header("authorization").value_or("").find("sk-free"), std::string::npos) << r.listener;
      // Shows that the rule goes by the `sensitive` mark and not only by the name "authorization".
      EXPECT_EQ(r.header("x-secret"), std::nullopt) << r.listener;
    }
  }
}

// The total time-out is one limit for a request and all its redirects: hops that each take
// less than it but together more end in a time-out.
TEST(HttpClient, TheTotalTimeOutCoversEveryHop) {
  MockHttpServer server([](const HttpMessage& r, MockConnection& c) {
    int left = std::atoi(r.target.c_str() + 3);  // "/r/{n}"
    std::this_thread::sleep_for(400ms);
    if (left > 0) {
      c.respond(302, {{"Location", "/r/" + std::to_string(left - 1)}}, "");
    } else {
      c.respond(200, {}, "arrived");
    }
  });
  // Six requests of 400 ms each take 2400 ms, past the 1500 ms limit, though each hop alone is
  // well within it. A limit that restarted at every hop would let this arrive.
  auto r = direct_client()->send(req("GET", server.base_url() + "/r/5", {}, "", 0ms, 1500ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(int(r.error().kind), int(ErrorKind::Timeout)) << r.error().message;
}

// An error status can end the transfer at its head: a body that never comes does not turn the
// answer into a time-out.
TEST(HttpClient, HeadOnlyUnlessSuccessEndsAtTheErrorHead) {
  MockHttpServer server([](const HttpMessage& r, MockConnection& c) {
    int status = std::atoi(r.target.c_str() + 1);
    // Promises 100 bytes but sends only the 5 of "first", then keeps the connection open, so a
    // client that reads the body can end only by its time-out. The status is taken from the
    // target: "/503" gives 503.
    c.send_raw("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\nfirst");
    c.wait_peer_close(10s);
  });
  auto client = direct_client();
  struct Case {
    // The last two rows are the counter-checks: without the flag an error body is waited for, and
    // with it a 200 is still read in full. Both then run into the total time-out.
    int status;
    bool head_only;
    bool answered;  // otherwise the total time-out
  } cases[] = {{503, true, true}, {401, true, true}, {404, true, true},
               {503, false, false}, {200, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.head_only ? " head only" : ""));
    Request r = req("GET", server.base_url() + "/" + std::to_string(c.status), {}, "", 0ms, 1500ms);
    r.head_only_unless_success = c.head_only;
    auto answer = client->send(r);
    if (c.answered) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(answer->status, c.status);
      // Empty even though "first" was sent right behind the head.
      EXPECT_EQ(answer->body, "");
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(int(answer.error().kind), int(ErrorKind::Timeout)) << answer.error().message;
      // The time-out struck while the body was awaited, so the error must say that the head had
      // already been handed over.
      EXPECT_TRUE(answer.error().head_received);
    }
  }
}

// A streamed answer: the head, then each piece as sent; the consumer can stop it.
TEST(HttpClient, StreamsAndStopsWhenNoLongerWanted) {
  MockHttpServer server([](const HttpMessage&, MockConnection& c) {
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    c.chunk("one");
    c.wait_peer_close(10s);
  });
  auto client = direct_client();
  std::vector<std::string> events;
  int heads = 0;
  std::atomic<bool> wanted{true};
  StreamHandler h;
  h.on_head = [&](const Response& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    events.emplace_back(piece);
    // Withdraws interest but still returns true, so the abort has to come from `still_wanted`,
    // asked while the server is silent, and not from this callback's result.
    wanted = false;
    return true;
  };
  h.still_wanted = [&] { return wanted.load(); };
  auto start = std::chrono::steady_clock::now();
  auto r = client->stream(req("GET", server.base_url() + "/s"), h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(int(r.error().kind), int(ErrorKind::Aborted));
  EXPECT_TRUE(r.error().head_received);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(events, std::vector<std::string>{"one"});
  // Well below the server's ten seconds: the client noticed the lost interest by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Server certificates are checked: a self-signed one is refused as a connection failure.
TEST(HttpClient, RefusesUntrustedCertificate) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl not installed";
  test::TempDir dir;
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  std::string gen = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  // Chosen beforehand because the server takes its port from the command line.
  const uint16_t port = test::free_port();
  std::string accept = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", accept,
                                   "-cert", cert, "-key", key};
  // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings of
  // `args`, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Waits up to 5 seconds (100 times 50 ms) for the server to listen. A request sent too early
  // would be refused, which is also a Connect failure but not the one meant here.
  for (int i = 0; i < 100; ++i) {
    test::RawHttpClient probe(port);
    if (probe.connected()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The result is kept and judged only after the child has been stopped and reaped, since a
  // failing ASSERT returns at once and would leave it running.
  auto r = direct_client()->send(req("GET", "https://127.0.0.1:" + std::to_string(port) + "/"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(int(r.error().kind), int(ErrorKind::Connect)) << r.error().message;
  // The kind alone would also fit a refused connection; the text proves that the certificate was
  // the reason.
  EXPECT_NE(r.error().message.find("certificate problem"), std::string::npos) << r.error().message;
}

// The proxy variables reach the transfer: through the named proxy, or direct for NO_PROXY hosts.
TEST(HttpClient, UsesProxyVariables) {
  MockHttpServer forward_proxy(MockHttpServer::fixed(200, {}, "via proxy"));
  MockHttpServer direct(MockHttpServer::fixed(200, {}, "direct"));
  // The lower-case variable must win over HTTP_PROXY, which names port 1, where no proxy is
  // expected. The remaining variables are held without a value so that the machine's own settings
  // cannot decide the outcome.
  test::ScopedEnv http_proxy("http_proxy", forward_proxy.base_url());
  test::ScopedEnv https_proxy("https_proxy", std::nullopt);
  test::ScopedEnv all_proxy("all_proxy", std::nullopt);
  test::ScopedEnv upper_http("HTTP_PROXY", "http://127.0.0.1:1");
  test::ScopedEnv upper_all("ALL_PROXY", std::nullopt);
  test::ScopedEnv upper_https("HTTPS_PROXY", std::nullopt);
  {
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv upper_no("NO_PROXY", std::nullopt);
    // Created after the variables are set, because the client reads them once, at creation.
    auto client = Client::create();
    ASSERT_TRUE(client.ok());
    auto r = (*client)->send(req("GET", "http://gateway.example/v1/models?x=1"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "via proxy");
    // A proxy gets the absolute URL as the request target, not just the path. The host is a
    // reserved example name, so the answer could come only by way of the proxy.
    EXPECT_EQ(forward_proxy.requests().at(0).target, "http://gateway.example/v1/models?x=1");
  }
  {
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    // Here the upper-case name counts, as the lower-case one has no value. http_proxy is still
    // set, so a client that overlooked the exception would bring back "via proxy".
    test::ScopedEnv upper_no("NO_PROXY", "127.0.0.1");
    auto client = Client::create();
    ASSERT_TRUE(client.ok());
    auto r = (*client)->send(req("GET", direct.base_url() + "/x"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "direct");
  }
}

}  // namespace
}  // namespace orvane::http
