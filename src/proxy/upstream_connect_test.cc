// Reaching a gateway by name: the addresses a name has, and the lookup itself, each in a
// network and mount namespace of its own (a private /etc/hosts and resolver, only loopback).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "proxy/io_tasks.h"
#include "proxy/proxy_server.h"
#include "proxy/upstream_client.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/private_etc.h"

namespace orvane::proxy {
namespace {

using namespace std::chrono_literals;
using test::HttpMessage;
using test::MockConnection;
using test::MockHttpServer;
using test::RawHttpClient;

using test::EtcFiles;

// Gives this process a network namespace with only loopback up, and a mount namespace in
// which each of `files` (an /etc path and its text) reads as given. Needs root.
bool private_network_and_etc(const EtcFiles& files) {
  if (!test::private_etc_files(files, CLONE_NEWNET)) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up;
}

// Whether a child process may have its own network and /etc files here.
bool can_have_private_network() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(private_network_and_etc({{"/etc/hosts", "127.0.0.1 localhost\n"}}) ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// SYNs this network namespace dropped at a listener whose queue was full.
long listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::stol(value);
  }
  return -1;
}

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits until `done` holds, at most `limit`.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A name with an IPv6 and an IPv4 address, where IPv6 connects are silently dropped (a listener
// on [::1] whose queue is full) and the gateway answers on 127.0.0.1: the request goes through
// over IPv4 while the IPv6 attempt still waits, within the connect time-out, which a single
// wait for the first address would spend whole.
[[noreturn]] void first_address_silent() {
  if (!private_network_and_etc({{"/etc/hosts", "::1 multi.example\n127.0.0.1 multi.example\n"}}))
    fail_child("no private network");
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "over IPv4"));
  int silent = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(gateway.port());
  a.sin6_addr = in6addr_loopback;
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(silent, 0) != 0)
    fail_child("no listener on [::1]");
  // One connection fills a queue of length 0; every SYN after it is dropped.
  int filler = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail_child("queue not filled");
  const long dropped_before = listen_overflows();

  auto general = http::Client::create({}, http::ProxySettings{});
  if (!general) fail_child("no general client");
  auto client = UpstreamClient::create(UPSTREAM_CONNECT_TIMEOUT, std::move(*general), http::ProxySettings{});
  if (!client) fail_child("no client");
  std::shared_ptr<const UpstreamClient> shared = std::move(*client);
  UpstreamClient::Lease lease(shared);
  http::Request request;
  int status = 0;
  std::string body;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) {
    status = head.status;
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    body += piece;
    return true;
  };
  auto sent = shared->stream("http://multi.example:" + std::to_string(gateway.port()), "/v1/models", request,
                             handler, lease);
  if (!sent) fail_child("request failed: " + sent.error().message);
  if (status != 200 || body != "over IPv4") fail_child("unexpected answer " + std::to_string(status) + " " + body);
  if (!wait_until([&] { return listen_overflows() > dropped_before; }, 10s))
    fail_child("no connect to [::1] was tried");
  std::_Exit(0);
}

TEST(UpstreamConnect, NextAddressIsTriedWhileTheFirstStillWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_have_private_network()) GTEST_SKIP() << "no private network here (needs root)";
  EXPECT_EXIT(first_address_silent(), ::testing::ExitedWithCode(0), "");
}

// Connection attempts from this network namespace that wait for an answer to their SYN.
// The sockets (by inode) connecting to `port` and not yet answered, as the kernel's table lists
// them. The table is read in pieces, so one read may list an attempt just given up together with
// the one that took its place.
std::set<std::string> connects_waiting(uint16_t port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X ", port);
  std::set<std::string> waiting;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if ((rem + " ").ends_with(remote) && state == "02") waiting.insert(inode);  // SYN_SENT
  }
  return waiting;
}

// How many attempts surely waited at one moment: those that two reads in a row both list. Each
// of them was waiting from its place in the first read to its place in the second, so all were
// waiting together at the end of the first read's sightings; one given up during a read is
// missing from the second.
size_t connects_surely_waiting(uint16_t port) {
  const std::set<std::string> first = connects_waiting(port);
  const std::set<std::string> second = connects_waiting(port);
  size_t both = 0;
  for (const std::string& inode : first) both += second.count(inode);
  return both;
}

// A name with 200 addresses, none of which answers (a listener on every address whose queue is
// full drops each SYN): the race keeps only a few attempts waiting at once, not one more every
// 200 ms until the connect time-out, and ends with the time-out.
[[noreturn]] void many_silent_addresses() {
  constexpr int ADDRESSES = 200;
  std::string hosts = "127.0.0.1 localhost\n";
  for (int i = 0; i < ADDRESSES; ++i)
    hosts += "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250) + " many.example\n";
  if (!private_network_and_etc({{"/etc/hosts", hosts}})) fail_child("no private network");
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(silent, 0) != 0 ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail_child("no silent listener");
  const uint16_t port = ntohs(a.sin_port);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = a;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail_child("queue not filled");

  auto general = http::Client::create({}, http::ProxySettings{});
  if (!general) fail_child("no general client");
  auto client = UpstreamClient::create(std::chrono::milliseconds(4000), std::move(*general), http::ProxySettings{});
  if (!client) fail_child("no client");
  std::shared_ptr<const UpstreamClient> shared = std::move(*client);
  std::atomic<bool> done{false};
  std::optional<http::Error> error;
  std::thread request([&] {
    UpstreamClient::Lease lease(shared);
    http::Request r;
    http::StreamHandler handler;
    handler.on_head = [](const http::Response&) { return true; };
    handler.on_data = [](std::string_view) { return true; };
    auto sent = shared->stream("http://many.example:" + std::to_string(port), "/v1/models", r, handler, lease);
    if (!sent) error = sent.error();
    done = true;
  });
  size_t most = 0;
  while (!done) {
    most = std::max(most, connects_surely_waiting(port));
    std::this_thread::sleep_for(20ms);
  }
  request.join();
  if (!error) fail_child("a silent address answered");
  if (error->kind != http::ErrorKind::Timeout) fail_child("not a time-out: " + error->message);
  if (most == 0) fail_child("no attempt was seen waiting");
  if (most > MAX_CONNECT_ATTEMPTS_IN_FLIGHT) fail_child("attempts waiting at once: " + std::to_string(most));
  std::_Exit(0);
}

// More silent addresses before the one that answers than attempts may wait at once: the race
// still reaches it (after trying each silent one), well within the connect time-out.
[[noreturn]] void silent_addresses_before_one_that_answers() {
  constexpr int SILENT = int(MAX_CONNECT_ATTEMPTS_IN_FLIGHT) + 2;
  std::string hosts = "127.0.0.1 localhost\n";
  for (int i = 0; i < SILENT; ++i) hosts += "127.0.0." + std::to_string(2 + i) + " later.example\n";
  hosts += "127.0.0.200 later.example\n";  // last in the file, and last by any ordering rule
  if (!private_network_and_etc({{"/etc/hosts", hosts}})) fail_child("no private network");
  auto address = [](const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  };
  // The one that answers: a fixed answer to each request head.
  sockaddr_in good = address("127.0.0.200", 0);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof good;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&good), sizeof good) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&good), &len) != 0)
    fail_child("no listener on 127.0.0.200");
  const uint16_t port = ntohs(good.sin_port);
  std::thread([listener] {
    for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0;) {
      test::WireReader reader(c);
      HttpMessage head;
      if (reader.head(head, true, 10s)) test::send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreached");
    }
  }).detach();
  for (int i = 0; i < SILENT; ++i) {
    sockaddr_in a = address("127.0.0." + std::to_string(2 + i), port);
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(silent, 0) != 0 ||
        ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail_child("no silent listener");
  }
  const long dropped_before = listen_overflows();
  auto general = http::Client::create({}, http::ProxySettings{});
  if (!general) fail_child("no general client");
  auto client = UpstreamClient::create(UPSTREAM_CONNECT_TIMEOUT, std::move(*general), http::ProxySettings{});
  if (!client) fail_child("no client");
  std::shared_ptr<const UpstreamClient> shared = std::move(*client);
  UpstreamClient::Lease lease(shared);
  http::Request request;
  std::string body;
  http::StreamHandler handler;
  handler.on_head = [](const http::Response&) { return true; };
  handler.on_data = [&](std::string_view piece) {
    body += piece;
    return true;
  };
  auto sent = shared->stream("http://later.example:" + std::to_string(port), "/v1/models", request, handler, lease);
  if (!sent) fail_child("request failed: " + sent.error().message);
  if (body != "reached") fail_child("unexpected answer " + body);
  if (listen_overflows() - dropped_before < SILENT)
    fail_child("silent addresses tried: " + std::to_string(listen_overflows() - dropped_before));
  std::_Exit(0);
}

TEST(UpstreamConnect, AnAddressAfterManySilentOnesIsReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_have_private_network()) GTEST_SKIP() << "no private network here (needs root)";
  EXPECT_EXIT(silent_addresses_before_one_that_answers(), ::testing::ExitedWithCode(0), "");
}

TEST(UpstreamConnect, FewAttemptsWaitAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_have_private_network()) GTEST_SKIP() << "no private network here (needs root)";
  EXPECT_EXIT(many_silent_addresses(), ::testing::ExitedWithCode(0), "");
}

// The resolver of a private network whose name server takes the queries and never answers.
int silent_name_server() {
  if (!private_network_and_etc({{"/etc/resolv.conf", "nameserver 127.83.0.1\noptions timeout:30 attempts:5\n"},
                                {"/etc/hosts", "127.0.0.1 localhost\n"},
                                {"/etc/nsswitch.conf", "hosts: files dns\n"}}))
    fail_child("no private network");
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.83.0.1", &a.sin_addr);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail_child("no silent name server");
  return dns;
}

// A proxy of this process to `base_url` whose look-ups wait for as long as their clients do.
uint16_t proxy_to(const std::string& base_url) {
  ProxyOptions options;
  options.port = 0;
  options.connect_timeout = 300s;  // the clients leave long before
  options.proxies = http::ProxySettings{};
  options.key_provider = [] { return std::optional<std::string>("sk-stored-codex-key"); };
  auto port = start_proxy_in(*new RunningProxy, base_url, options);
  if (!port.ok()) fail_child(port.error().display());
  // The proxy's worker threads are made with its first connection: counted from here on.
  if (!spawn_task([] {})) fail_child("no worker");
  if (!wait_until([&] { return running_tasks() == 0; }, 60s)) fail_child("the first task did not end");
  return *port;
}

// Clients waiting while the name server stays silent share one lookup, which holds no thread;
// once they hang up the proxy's threads and descriptors go back to what they were: the lookup
// is dropped with its last caller.
[[noreturn]] void many_clients_leave_during_a_silent_lookup() {
  constexpr size_t CLIENTS = 100;
  constexpr size_t LEFT_OVER = 2;  // the owner look-up's socket, made with the first connection
  silent_name_server();
  const uint16_t port = proxy_to("http://orvane-silent.test:9");
  const size_t threads = entries("/proc/self/task");
  const size_t fds = entries("/proc/self/fd");

  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port));
    clients.back()->send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  if (!wait_until([&] { return running_tasks() >= CLIENTS; }, 60s)) fail_child("the connections did not start");
  if (entries("/proc/self/task") > threads)
    fail_child("threads while waiting: " + std::to_string(entries("/proc/self/task") - threads));
  clients.clear();
  if (!wait_until([&] { return running_tasks() == 0; }, 20s)) fail_child("the connections did not end");
  if (entries("/proc/self/task") > threads)
    fail_child("threads left: " + std::to_string(entries("/proc/self/task") - threads));
  if (!wait_until([&] { return entries("/proc/self/fd") <= fds + LEFT_OVER; }, 20s))
    fail_child("descriptors left: " + std::to_string(entries("/proc/self/fd") - fds));
  std::_Exit(0);
}

// A gateway that sends every request on to a name of its own, under a name server that never
// answers: at most MAX_LOOKUPS_IN_FLIGHT names are looked up at once, with no thread; the
// requests past them are answered at once, while the others still wait; and a look-up whose
// client has gone is not waited for, so the next clients find the same room.
[[noreturn]] void distinct_names_past_the_bound() {
  constexpr size_t PAST = 8;
  constexpr size_t CLIENTS = MAX_LOOKUPS_IN_FLIGHT + PAST;
  silent_name_server();
  std::atomic<int> names{0};
  MockHttpServer gateway([&](const HttpMessage&, MockConnection& c) {
    c.respond(307, {{"Location", "http://n" + std::to_string(names++) + ".orvane-silent.test:9/v1/models"},
                    {"Connection", "close"}},
              "");
    c.cut();  // its thread ends: only the proxy's are counted
  });
  const uint16_t port = proxy_to(gateway.base_url());
  const size_t threads = entries("/proc/self/task");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (size_t i = 0; i < CLIENTS; ++i) {
      clients.push_back(std::make_unique<RawHttpClient>(port));
      clients.back()->send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    }
    // The answered ones, each read once.
    std::vector<bool> answered(CLIENTS, false);
    size_t refused = 0;
    const std::string detail = "too many lookups under way)";
    const bool enough = wait_until(
        [&] {
          for (size_t i = 0; i < CLIENTS; ++i) {
            if (answered[i]) continue;
            pollfd p{clients[i]->fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) continue;
            answered[i] = true;
            auto a = clients[i]->read(10s);
            if (a && a->message.status == 502 && a->message.body.ends_with(detail)) ++refused;
          }
          return refused >= PAST;
        },
        30s);
    if (!enough) fail_child("round " + std::to_string(round) + ": answered at once: " + std::to_string(refused));
    const size_t in_answer = size_t(std::count(answered.begin(), answered.end(), true));
    if (in_answer != PAST) fail_child("round " + std::to_string(round) + ": answered: " + std::to_string(in_answer));
    if (!wait_until([&] { return entries("/proc/self/task") <= threads; }, 20s))
      fail_child("threads while waiting: " + std::to_string(entries("/proc/self/task") - threads));
    // The clients go; the proxy closes each connection as it lets its look-up go.
    for (size_t i = 0; i < CLIENTS; ++i) {
      if (answered[i]) continue;
      ::shutdown(clients[i]->fd(), SHUT_WR);
      if (!clients[i]->closed_by_peer(20s)) fail_child("a connection was not closed after its client left");
    }
  }
  std::_Exit(0);
}

TEST(UpstreamConnect, LookupsPastTheBoundAreAnsweredAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_have_private_network()) GTEST_SKIP() << "no private network here (needs root)";
  EXPECT_EXIT(distinct_names_past_the_bound(), ::testing::ExitedWithCode(0), "");
}

TEST(UpstreamConnect, LookupsOfOneNameAreShared) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_have_private_network()) GTEST_SKIP() << "no private network here (needs root)";
  EXPECT_EXIT(many_clients_leave_during_a_silent_lookup(), ::testing::ExitedWithCode(0), "");
}

// A name server on `dns` (a bound UDP socket) that holds every query until `answering`, then
// answers each with 127.0.0.1 for an A query and no address for any other, until `stop`.
void held_name_server(int dns, const std::atomic<bool>& answering, const std::atomic<bool>& stop) {
  std::vector<std::pair<sockaddr_storage, std::string>> held;
  auto answer = [&](const sockaddr_storage& from, const std::string& q) {
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += 1 + size_t(uint8_t(q[end]));
    end += 5;  // the root label, the type and the class
    if (q.size() < 12 || end > q.size()) return;
    const bool a_query = q[end - 4] == 0 && q[end - 3] == 1;
    std::string r = q.substr(0, end);
    r[2] = char(0x81);  // an answer, recursion desired and available, no error
    r[3] = char(0x80);
    r[4] = 0, r[5] = 1;
    r[6] = 0, r[7] = char(a_query ? 1 : 0);
    for (int i = 8; i < 12; ++i) r[i] = 0;
    if (a_query) r += std::string("\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\x7f\0\0\x01", 16);
    ::sendto(dns, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in));
  };
  while (!stop.load()) {
    pollfd p{dns, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      char buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(dns, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) held.emplace_back(from, std::string(buf, size_t(n)));
    }
    if (!answering.load()) continue;
    for (const auto& [from, q] : held) answer(from, q);
    held.clear();
  }
}

// Clients that share a name's look-up on their workers, half of them gone before the name
// server answers, the one that drove a look-up among them: the others take the look-up over and
// each gets the gateway's answer.
[[noreturn]] void callers_that_stay_get_the_answer() {
  constexpr size_t CLIENTS = 16;
  const int dns = silent_name_server();
  std::atomic<bool> answering{false}, stop{false};
  std::thread server([&] { held_name_server(dns, answering, stop); });
  MockHttpServer gateway(MockHttpServer::fixed(200, {}, "reached"));
  const uint16_t port = proxy_to("http://orvane-held.test:" + std::to_string(gateway.port()));
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port));
    clients.back()->send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  if (!wait_until([&] { return running_tasks() >= CLIENTS; }, 60s)) fail_child("the connections did not start");
  // The first to come drove their workers' look-ups.
  for (size_t i = 0; i < CLIENTS / 2; ++i) {
    ::shutdown(clients[i]->fd(), SHUT_WR);
    if (!clients[i]->closed_by_peer(20s)) fail_child("a connection was not closed after its client left");
  }
  answering = true;
  for (size_t i = CLIENTS / 2; i < CLIENTS; ++i) {
    auto a = clients[i]->read(30s);
    if (!a || a->message.status != 200 || a->message.body != "reached")
      fail_child("client " + std::to_string(i) + ": " + (a ? std::to_string(a->message.status) + " " + a->message.body : "no answer"));
  }
  stop = true;
  server.join();
  std::_Exit(0);
}

TEST(UpstreamConnect, CallersThatStayGetTheAnswerOfALookupOthersLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!can_have_private_network()) GTEST_SKIP() << "no private network here (needs root)";
  EXPECT_EXIT(callers_that_stay_get_the_answer(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::proxy
