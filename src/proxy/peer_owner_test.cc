#include "proxy/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "tests/support/temp_dir.h"

namespace orvane::proxy {
namespace {

constexpr uid_t OTHER_USER = 65534;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

enum class Kind { V4, DualStack, V6 };

struct Endpoints {
  sockaddr_storage listen_at{};
  socklen_t listen_len = 0;
  int listen_family = AF_INET;
  int client_family = AF_INET;
};

// Where the listener sits and what kind of socket the client connects from: an IPv4 one, an IPv6
// one reaching the IPv4 address as mapped (what a dual-stack client does), or IPv6 on ::1.
Endpoints endpoints_of(Kind kind) {
  Endpoints e;
  if (kind == Kind::V6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(e.listen_at);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    e.listen_len = sizeof a;
    e.listen_family = e.client_family = AF_INET6;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(e.listen_at);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.listen_len = sizeof a;
    e.client_family = kind == Kind::DualStack ? AF_INET6 : AF_INET;
  }
  return e;
}

// An accepted loopback connection and the client socket at its other end. The kernel records
// as a socket's owner the file-system uid of the thread that made it, so a client of another
// user is made here by switching this thread's fsuid for the one call.
struct Connection {
  Socket client, accepted;
};

std::optional<Connection> connect_as(Kind kind, uid_t owner) {
  Endpoints e = endpoints_of(kind);
  Socket listener(::socket(e.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&e.listen_at), e.listen_len) != 0 ||
      ::listen(listener.get(), 4) != 0)
    return std::nullopt;
  socklen_t len = e.listen_len;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&e.listen_at), &len);

  const uid_t own = ::geteuid();
  ::setfsuid(owner);
  Socket client(::socket(e.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(own);
  if (client.get() < 0) return std::nullopt;

  sockaddr_storage target = e.listen_at;
  socklen_t target_len = e.listen_len;
  if (kind == Kind::DualStack) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(e.listen_at);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = v4.sin_port;
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    std::memcpy(&target, &mapped, sizeof mapped);
    target_len = sizeof mapped;
  }
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&target), target_len) != 0) return std::nullopt;
  Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (accepted.get() < 0) return std::nullopt;
  return Connection{std::move(client), std::move(accepted)};
}

const char* name_of(Kind k) { return k == Kind::V4 ? "IPv4" : k == Kind::DualStack ? "dual-stack client" : "IPv6"; }

// Each source on its own finds the owner of the client's socket, whichever user made it and
// whichever way the client reached the listener.
TEST(PeerOwner, EachSourceFindsTheClientsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's socket needs root";
  test::TempDir nothing;
  struct Source {
    const char* name;
    PeerOwnerSources sources;
  } sources[] = {
      {"socket diagnostics", {true, ""}},
      {"/proc tables", {false, "/proc/net"}},
      {"both", {}},
  };
  for (Kind kind : {Kind::V4, Kind::DualStack, Kind::V6}) {
    for (uid_t owner : {::geteuid(), OTHER_USER}) {
      auto c = connect_as(kind, owner);
      if (!c && kind == Kind::V6) continue;  // no IPv6 loopback here
      ASSERT_TRUE(c) << name_of(kind);
      for (const auto& s : sources) {
        SCOPED_TRACE(std::string(name_of(kind)) + ", " + s.name + ", owner " + std::to_string(owner));
        auto found = peer_owner(c->accepted.get(), s.sources);
        ASSERT_TRUE(found.ok()) << found.error().text;
        EXPECT_EQ(*found, owner);
      }
    }
  }
}

// A client that has closed its socket is nobody's any more: its socket lingers without an owner
// (one in TIME_WAIT even reads as uid 0, which must not pass for root's), and it is gone.
TEST(PeerOwner, ClosedClientHasNoOwner) {
  for (bool diag : {true, false}) {
    SCOPED_TRACE(diag ? "socket diagnostics" : "/proc tables");
    auto c = connect_as(Kind::V4, ::geteuid());
    ASSERT_TRUE(c);
    c->client.reset();
    auto found = peer_owner(c->accepted.get(), {diag, diag ? "" : "/proc/net"});
    ASSERT_FALSE(found.ok()) << "owner " << *found;
    EXPECT_TRUE(found.error().gone) << found.error().text;
  }
}

// Neither source answers: the reason names both ends of the connection and what each source said.
TEST(PeerOwner, NoSourceFindsTheOwner) {
  test::TempDir empty;
  auto c = connect_as(Kind::V4, ::geteuid());
  ASSERT_TRUE(c);
  sockaddr_in client{};
  socklen_t len = sizeof client;
  ::getsockname(c->client.get(), reinterpret_cast<sockaddr*>(&client), &len);
  sockaddr_in server{};
  len = sizeof server;
  ::getsockname(c->accepted.get(), reinterpret_cast<sockaddr*>(&server), &len);

  auto found = peer_owner(c->accepted.get(), {false, empty.path().string()});
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().gone);
  const std::string& why = found.error().text;
  EXPECT_TRUE(why.starts_with("cannot tell who opened the connection from 127.0.0.1:" +
                              std::to_string(ntohs(client.sin_port)) + " to 127.0.0.1:" +
                              std::to_string(ntohs(server.sin_port)) + ": "))
      << why;
  EXPECT_NE(why.find((empty / "tcp").string() + ": "), std::string::npos) << why;
  EXPECT_NE(why.find((empty / "tcp6").string() + ": "), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;

  EXPECT_FALSE(peer_owner(c->accepted.get(), {false, ""}).ok());
  EXPECT_FALSE(peer_owner(-1).ok());
}

// The table's line is taken only for the exact pair of ends: a socket on the same client port
// towards another address is someone else's.
TEST(PeerOwner, ProcTableMatchesBothEnds) {
  auto c = connect_as(Kind::V4, ::geteuid());
  ASSERT_TRUE(c);
  sockaddr_in client{}, server{};
  socklen_t len = sizeof client;
  ::getsockname(c->client.get(), reinterpret_cast<sockaddr*>(&client), &len);
  len = sizeof server;
  ::getsockname(c->accepted.get(), reinterpret_cast<sockaddr*>(&server), &len);
  auto hex = [](const sockaddr_in& a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(buf);
  };
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto line = [&](const std::string& local, const std::string& remote, const char* state, int uid, int inode) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "   0: %s %s %s 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 0000000000000000 20 4 30 10 -1\n",
                  local.c_str(), remote.c_str(), state, uid, inode);
    return std::string(buf);
  };
  sockaddr_in elsewhere = server;
  elsewhere.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2

  struct Case {
    const char* name;
    std::string table;
    std::optional<uid_t> owner;
    bool gone = false;
  } cases[] = {
      {"the pair among others", header + line(hex(client), hex(elsewhere), "01", 111, 9001) +
                                    line(hex(server), hex(client), "01", 0, 9002) +
                                    line(hex(client), hex(server), "01", 4242, 9003),
       4242},
      {"the pair in TIME_WAIT", header + line(hex(client), hex(server), "06", 0, 0), std::nullopt, true},
      {"only another pair", header + line(hex(client), hex(elsewhere), "01", 0, 9001), std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir tables;
    test::write_file(tables / "tcp", k.table);
    test::write_file(tables / "tcp6", header);
    auto found = peer_owner(c->accepted.get(), {false, tables.path().string()});
    if (k.owner) {
      ASSERT_TRUE(found.ok()) << found.error().text;
      EXPECT_EQ(*found, *k.owner);
    } else {
      ASSERT_FALSE(found.ok()) << "owner " << *found;
      EXPECT_EQ(found.error().gone, k.gone) << found.error().text;
    }
  }
}

}  // namespace
}  // namespace orvane::proxy
