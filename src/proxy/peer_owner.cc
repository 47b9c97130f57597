#include "proxy/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/os_error.h"

namespace orvane::proxy {

namespace {

constexpr std::string_view NO_SOCKET = "no such socket";
constexpr std::string_view CLOSED = "the socket is closed";
constexpr std::string_view DIAG = "socket diagnostics: ";
constexpr std::string_view CANNOT_TELL = "cannot tell who opened the connection from ";

// What one source says: the owner, or why not.
struct Answer {
  std::optional<uid_t> uid;
  bool gone = false;  // the socket was found, and no process holds it
  std::string why;
};
Answer owner_is(uid_t uid) { return {uid, false, {}}; }
Answer not_found(std::string why) { return {std::nullopt, false, std::move(why)}; }
Answer gone(std::string why) { return {std::nullopt, true, std::move(why)}; }

// One end of the connection, in both forms the kernel may file a socket under: a dual-stack
// client's socket carries the IPv4 address mapped into IPv6.
struct Endpoint {
  int family = AF_UNSPEC;  // of the socket itself
  bool has_v4 = false;     // an IPv4 address, or one mapped into IPv6
  in_addr v4{};
  in6_addr v6{};
  uint16_t port = 0;  // host order
};

bool endpoint_of(const sockaddr_storage& s, Endpoint& e) {
  e.family = s.ss_family;
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    e.has_v4 = true;
    e.v4 = a.sin_addr;
    e.v6 = in6_addr{};
    e.v6.s6_addr[10] = e.v6.s6_addr[11] = 0xff;
    std::memcpy(&e.v6.s6_addr[12], &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    e.v6 = a.sin6_addr;
    e.has_v4 = IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
    if (e.has_v4) std::memcpy(&e.v4, &a.sin6_addr.s6_addr[12], 4);
    e.port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

std::string text_of(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (e.family == AF_INET) {
    ::inet_ntop(AF_INET, &e.v4, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(e.port);
  }
  ::inet_ntop(AF_INET6, &e.v6, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(e.port);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The kernel's answer for the one socket whose own end is `peer` and whose other end is `local`
// (the exact look-up by address pair, not a dump of every socket).
Answer ask_socket_diag(const Endpoint& peer, const Endpoint& local) {
  auto failed = [](std::string_view why) { return not_found(std::string(DIAG) + std::string(why)); };
  // One socket for the process, kept: every connection is asked about, and making and closing a
  // netlink socket each time cost about a third of the look-up. The kernel answers within the
  // send, so the lock is held only across two calls that do not wait.
  static auto& mutex = *new std::mutex;  // workers may ask during static destruction
  static auto& s = *new Fd(-1);
  std::lock_guard lock(mutex);
  if (s.get() < 0) s.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (s.get() < 0) return failed(os_error_text(errno));
  // Each question its own number: an answer left from an earlier one is never taken for it.
  static uint32_t asked = 0;
  const uint32_t SEQUENCE = ++asked;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = SEQUENCE;
  request.body.sdiag_family = uint8_t(peer.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(peer.port);
  id.idiag_dport = htons(local.port);
  if (peer.family == AF_INET) {
    std::memcpy(id.idiag_src, &peer.v4, 4);
    std::memcpy(id.idiag_dst, &local.v4, 4);
  } else {
    std::memcpy(id.idiag_src, &peer.v6, 16);
    std::memcpy(id.idiag_dst, &local.v6, 16);
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof request)) {
    const int err = errno;
    s.reset(-1);  // the next look-up starts on a new socket
    return failed(os_error_text(err));
  }

  // The kernel has queued its answer by the time the send returns: nothing to wait for.
  alignas(nlmsghdr) char buffer[8192];
  sockaddr_nl from{};
  ssize_t n;
  for (;;) {
    socklen_t from_len = sizeof from;
    n = ::recvfrom(s.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      s.reset(-1);
      return failed(os_error_text(err));
    }
    if (from.nl_pid != 0) return failed("an answer not from the kernel");
    const auto* first = reinterpret_cast<const nlmsghdr*>(buffer);
    if (n >= ssize_t(sizeof(nlmsghdr)) && first->nlmsg_seq != SEQUENCE && int32_t(SEQUENCE - first->nlmsg_seq) > 0)
      continue;  // the answer to an earlier question
    break;
  }

  int left = int(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != SEQUENCE) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return failed(e->error == -ENOENT ? std::string(NO_SOCKET) : os_error_text(-e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The answer must be about the socket asked for.
    if (m->id.idiag_sport != id.idiag_sport || m->id.idiag_dport != id.idiag_dport) continue;
    // No open file: nobody holds it (a TIME_WAIT socket also reports uid 0 here).
    if (m->idiag_inode == 0) return gone(std::string(DIAG) + std::string(CLOSED));
    return owner_is(uid_t(m->idiag_uid));
  }
  return failed("no answer");
}

std::string hex_v4(const in_addr& a, uint16_t port) {
  uint32_t word;
  std::memcpy(&word, &a, 4);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%04X", word, port);
  return buf;
}

std::string hex_v6(const in6_addr& a, uint16_t port) {
  uint32_t w[4];
  std::memcpy(w, &a, 16);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
  return buf;
}

// Looks the socket up in one of the kernel's TCP tables, where each address is written as the
// kernel holds it in memory (32-bit words in hex) and the uid and inode are columns 8 and 10.
// nullopt when the table has no such line.
std::optional<Answer> find_in_table(const std::string& path, const std::string& own, const std::string& other) {
  std::ifstream table(path);
  if (!table) return not_found(path + ": " + os_error_text(errno));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote)) continue;
    if (local != own || remote != other) continue;
    if (!(fields >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      return not_found(path + ": an unreadable line");
    char* end = nullptr;
    unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end != '\0') return not_found(path + ": an unreadable line");
    if (inode == "0") return gone(path + ": " + std::string(CLOSED));
    return owner_is(uid_t(owner));
  }
  return std::nullopt;
}

Answer read_proc_tables(const std::string& dir, const Endpoint& peer, const Endpoint& local) {
  std::vector<std::string> problems;
  if (peer.has_v4 && local.has_v4) {
    if (auto found = find_in_table(dir + "/tcp", hex_v4(peer.v4, peer.port), hex_v4(local.v4, local.port))) {
      if (found->uid || found->gone) return *found;
      problems.push_back(found->why);
    }
  }
  if (auto found = find_in_table(dir + "/tcp6", hex_v6(peer.v6, peer.port), hex_v6(local.v6, local.port))) {
    if (found->uid || found->gone) return *found;
    problems.push_back(found->why);
  }
  if (problems.empty()) return not_found(dir + "/tcp and tcp6: " + std::string(NO_SOCKET));
  std::string out = problems[0];
  for (size_t i = 1; i < problems.size(); ++i) out += "; " + problems[i];
  return not_found(out);
}

}  // namespace

Result<uid_t, PeerOwnerError> peer_owner(int fd, const PeerOwnerSources& sources) {
  sockaddr_storage local_address{}, peer_address{};
  socklen_t local_len = sizeof local_address, peer_len = sizeof peer_address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_address), &local_len) != 0)
    return PeerOwnerError{false, "cannot tell who opened the connection: " + os_error_text(errno)};
  // A peer that has gone and reset the connection leaves no address to look up.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_address), &peer_len) != 0)
    return PeerOwnerError{errno == ENOTCONN, "cannot tell who opened the connection: " + os_error_text(errno)};
  Endpoint local, peer;
  if (!endpoint_of(local_address, local) || !endpoint_of(peer_address, peer))
    return PeerOwnerError{false, "cannot tell who opened the connection: not a TCP/IP socket"};

  // The first source that finds the socket settles it; the next is asked only when it did not.
  std::vector<std::string> problems;
  std::optional<uid_t> uid;
  bool gone = false;
  auto settles = [&](Answer a) {
    uid = a.uid;
    gone = a.gone;
    if (!uid) problems.push_back(std::move(a.why));
    return uid || gone;
  };
  if (!(sources.socket_diag && settles(ask_socket_diag(peer, local))) && !sources.proc_net.empty())
    settles(read_proc_tables(sources.proc_net, peer, local));
  if (uid) return *uid;

  std::string text = std::string(CANNOT_TELL) + text_of(peer) + " to " + text_of(local);
  for (size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? ": " : "; ") + problems[i];
  if (problems.empty()) text += ": no source to ask";
  return PeerOwnerError{gone, text};
}

}  // namespace orvane::proxy
