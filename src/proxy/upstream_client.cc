#include "proxy/upstream_client.h"

#include <arpa/inet.h>
#include <ares.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "http/ca_bundle.h"
#include "proxy/io_tasks.h"

namespace orvane::proxy {

using Clock = std::chrono::steady_clock;
using http::Error;
using http::ErrorKind;

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
// What of an answer's head the general client takes too: 100 KiB a line, 300 KiB in all.
constexpr size_t MAX_HEAD_LINE = 100 * 1024;
constexpr size_t MAX_HEAD = 300 * 1024;
constexpr size_t MAX_CHUNK_LINE = 4096;
constexpr int MAX_INTERIM_ANSWERS = 32;
// The general client's wait for a connection when none is configured.
constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{300'000};
// Small bodies go out in the same TLS record as the head.
constexpr size_t TLS_MERGE_BODY = 16 * 1024;

Error fail(ErrorKind kind, std::string message, bool head_received = false) {
  return Error{kind, std::move(message), head_received};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value names `token` (any case).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (ascii_iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string errno_text(int err) { return std::strerror(err); }

// The first queued OpenSSL error, or `fallback`.
std::string tls_error_text(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

// ---- waiting ------------------------------------------------------------------------------------

// A wait on the gateway's socket is cut short after this time, besides by the client's hang-up,
// so that the caller looks again at what it waits for.
constexpr std::chrono::milliseconds WATCH_INTERVAL{200};

// What a poll of the client's socket reports when it has closed its side (or failed): nobody
// will read the answer.
bool hung_up(const pollfd& p) { return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0; }

bool client_gone(int watch_fd) {
  if (watch_fd < 0) return false;
  pollfd p{watch_fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && hung_up(p);
}

// Waits until `fd` has `events` or the client's socket `watch_fd` hangs up, at most the watch
// interval: the caller then tries its call again, or looks at the client. True when the client
// is seen gone.
bool wait_a_moment(int fd, short events, int watch_fd) {
  pollfd p[2] = {{fd, events, 0}, {watch_fd, POLLRDHUP, 0}};
  io_wait(p, watch_fd >= 0 ? 2 : 1, int(WATCH_INTERVAL.count()));
  return watch_fd >= 0 && hung_up(p[1]);
}

enum class Wait { Ready, TimedOut, ClientGone };

// Waits for `events` on `fd` until `deadline` (none: for ever); a hang-up of the client's socket
// `watch_fd` ends the wait.
Wait wait_for(int fd, short events, int watch_fd, std::optional<Clock::time_point> deadline) {
  pollfd p[2] = {{fd, events, 0}, {watch_fd, POLLRDHUP, 0}};
  const nfds_t n = watch_fd >= 0 ? 2 : 1;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      timeout = int(std::min<long long>(left, 1 << 30));
    }
    int r = io_wait(p, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::Ready;  // the next call on the socket tells what went wrong
    }
    if (r == 0) return Wait::TimedOut;
    if (n == 2 && hung_up(p[1])) return Wait::ClientGone;
    if (p[0].revents) return Wait::Ready;
  }
}

// ---- name resolution ------------------------------------------------------------------------------

using AddressList = std::vector<sockaddr_storage>;

// The resolver's answer for `host`, however long it takes.
int lookup_now(const std::string& host, const std::string& port, int flags, AddressList& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  found.clear();
  if (rc != 0) return rc;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    found.push_back(s);
  }
  ::freeaddrinfo(list);
  return 0;
}

// Names looked up at once over all threads; one more is answered at once.
std::atomic<size_t> LOOKUPS_RUNNING{0};

// One name's look-up on the resolver's own sockets, with no thread of its own, shared by the
// callers on one thread (a worker's tasks) that want the same name and port while it runs.
// Whichever caller waits drives it from its own wait; the others wait on an event descriptor of
// their own until it is done, or until the one that drove it has gone and one of them takes over.
// Its queries are dropped when the last caller has gone.
struct Lookup {
  ares_channel channel = nullptr;
  bool counted = false;  // among LOOKUPS_RUNNING
  bool done = false;
  int status = ARES_SUCCESS;
  AddressList found;
  bool driven = false;
  size_t callers = 0;
  std::vector<int> waiting;  // the event descriptors of the callers not driving it

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (channel) ares_destroy(channel);  // answers its query as destroyed: ignored
    uncount();
  }
  void uncount() {
    if (std::exchange(counted, false)) LOOKUPS_RUNNING.fetch_sub(1);
  }
  void signal_waiting() const {
    const uint64_t one = 1;
    for (int fd : waiting) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

void on_addresses(void* arg, int status, int, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  if (status != ARES_EDESTRUCTION && !lookup->done) {
    lookup->done = true;
    lookup->status = status;
    for (ares_addrinfo_node* a = result ? result->nodes : nullptr; a; a = a->ai_next) {
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      lookup->found.push_back(s);
    }
  }
  if (result) ares_freeaddrinfo(result);
}

// The look-ups under way on this thread, by "host port"; an entry goes when its look-up is done
// or its last caller has gone, so a later caller asks anew.
thread_local std::map<std::string, std::shared_ptr<Lookup>> THREAD_LOOKUPS;

// A new look-up of `host`, or an error when none can be started.
Result<std::shared_ptr<Lookup>, Error> start_lookup(const std::string& host, const std::string& port) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  auto failed = [&](std::string_view why) {
    return fail(ErrorKind::Connect, "Could not resolve host: " + host + ": " + std::string(why));
  };
  if (library != ARES_SUCCESS) return failed(ares_strerror(library));
  if (LOOKUPS_RUNNING.fetch_add(1) >= MAX_LOOKUPS_IN_FLIGHT) {
    LOOKUPS_RUNNING.fetch_sub(1);
    return failed("too many lookups under way");
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->counted = true;
  if (const int rc = ares_init(&lookup->channel); rc != ARES_SUCCESS) {
    lookup->channel = nullptr;
    return failed(ares_strerror(rc));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_ADDRCONFIG | ARES_AI_NUMERICSERV;
  // May answer at once (from the hosts file).
  ares_getaddrinfo(lookup->channel, host.c_str(), port.c_str(), &hints, on_addresses, lookup.get());
  return lookup;
}

// One turn of driving `lookup`: waits for its sockets, its next time-out or the client's hang-up
// (whichever first, within `left_ms`), and lets the resolver take what came. False: the client
// has gone.
bool drive_lookup(Lookup& lookup, int left_ms, int watch_fd) {
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(lookup.channel, sockets, ARES_GETSOCK_MAXNUM);
  pollfd p[ARES_GETSOCK_MAXNUM + 1];
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events) p[n++] = {sockets[i], events, 0};
  }
  timeval most{left_ms / 1000, (left_ms % 1000) * 1000}, next{};
  const timeval* wait = ares_timeout(lookup.channel, &most, &next);
  const int timeout = int(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
  const nfds_t polled = n;
  if (watch_fd >= 0) p[n++] = {watch_fd, POLLRDHUP, 0};
  const int ready = io_wait(p, n, timeout);
  if (watch_fd >= 0 && hung_up(p[polled])) return false;
  bool processed = false;
  for (nfds_t i = 0; ready > 0 && i < polled && !lookup.done; ++i) {
    if (!p[i].revents) continue;
    const bool readable = p[i].revents & (POLLIN | POLLHUP | POLLERR);
    const bool writable = p[i].revents & (POLLOUT | POLLERR);
    ares_process_fd(lookup.channel, readable ? p[i].fd : ARES_SOCKET_BAD, writable ? p[i].fd : ARES_SOCKET_BAD);
    processed = true;
  }
  if (!processed) ares_process_fd(lookup.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its time-outs
  return true;
}

// The addresses of `host`: an IP literal at once; a name within the connect time-out, the
// client's hang-up ending the wait. Only families the machine has an address of are asked for.
// At most MAX_LOOKUPS_IN_FLIGHT names are looked up at once; past them the answer is an error
// at once.
Result<AddressList, Error> resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                                   int watch_fd) {
  AddressList found;
  if (lookup_now(host, port, AI_NUMERICHOST, found) == 0 && !found.empty()) return found;

  const std::string key = host + " " + port;
  std::shared_ptr<Lookup> lookup;
  if (auto it = THREAD_LOOKUPS.find(key); it != THREAD_LOOKUPS.end()) {
    lookup = it->second;
  } else {
    auto started = start_lookup(host, port);
    if (!started) return std::move(started).error();
    lookup = std::move(*started);
    if (!lookup->done) THREAD_LOOKUPS[key] = lookup;
  }
  ++lookup->callers;
  int done_fd = -1;  // made when this caller first waits while another drives the look-up
  std::optional<Error> stopped;
  while (!lookup->done && !stopped) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      stopped = fail(ErrorKind::Timeout, "Resolving timed out: " + host);
      break;
    }
    const int left_ms = int(std::min<long long>(left, 1 << 30));
    if (!lookup->driven) {
      lookup->driven = true;
      if (!drive_lookup(*lookup, left_ms, watch_fd)) stopped = fail(ErrorKind::Aborted, "aborted");
      lookup->driven = false;
      if (lookup->done || stopped) lookup->signal_waiting();  // the result, or another to drive it
      continue;
    }
    if (done_fd < 0) {
      done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (done_fd < 0) {
        stopped = fail(ErrorKind::Connect, "Could not resolve host: " + host + ": " + errno_text(errno));
        break;
      }
      lookup->waiting.push_back(done_fd);
    }
    pollfd p[2] = {{done_fd, POLLIN, 0}, {watch_fd, POLLRDHUP, 0}};
    io_wait(p, watch_fd >= 0 ? 2 : 1, left_ms);
    uint64_t count;
    [[maybe_unused]] auto n = ::read(done_fd, &count, sizeof count);
    if (watch_fd >= 0 && hung_up(p[1])) stopped = fail(ErrorKind::Aborted, "aborted");
  }
  if (done_fd >= 0) {
    std::erase(lookup->waiting, done_fd);
    ::close(done_fd);
  }
  --lookup->callers;
  if (lookup->done) lookup->uncount();
  if (lookup->done || lookup->callers == 0) {
    // Done, or nobody waits for it any more (its queries go with it): a later caller asks anew.
    if (auto it = THREAD_LOOKUPS.find(key); it != THREAD_LOOKUPS.end() && it->second == lookup) THREAD_LOOKUPS.erase(it);
  }
  if (stopped) return *stopped;
  if (lookup->status != ARES_SUCCESS || lookup->found.empty()) return fail(ErrorKind::Connect, "Could not resolve host: " + host);
  found = lookup->found;
  const uint16_t port_number = uint16_t(std::strtoul(port.c_str(), nullptr, 10));
  for (auto& a : found) {
    if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port_number);
    if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port_number);
  }
  return found;
}

// ---- connecting -------------------------------------------------------------------------------------

// A name's next address is tried this long after the previous one while that one still waits,
// as RFC 8305 has it: a silently dropped first address (IPv6 behind many VPNs) costs this
// much, not the whole connect time-out.
constexpr std::chrono::milliseconds NEXT_ADDRESS_DELAY{200};

// The resolver's order with the two families taken in turn, the first address's family first.
AddressList interleave_families(const AddressList& in) {
  if (in.empty()) return {};
  AddressList first, other, out;
  for (const auto& a : in) (a.ss_family == in.front().ss_family ? first : other).push_back(a);
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

enum class Raced { Connected, Failed, TimedOut, ClientGone };

// Connects to one of `addresses`: each starts NEXT_ADDRESS_DELAY after the one before it, or at
// once when an attempt under way has failed; the first to connect wins, the others closed. At
// most MAX_CONNECT_ATTEMPTS_IN_FLIGHT wait at once: when the next is due, the one that has waited
// longest is given up (a name with hundreds of silent addresses would otherwise hold a socket
// for each until the time-out). `fd` is the winner's socket, `last_error` the last failure's errno.
Raced race_connect(const AddressList& addresses, Clock::time_point deadline, int watch_fd, int& fd, int& last_error) {
  std::vector<int> pending;
  auto close_pending = [&] {
    for (int p : pending) ::close(p);
    pending.clear();
  };
  size_t next = 0;
  auto next_at = Clock::now();
  for (;;) {
    // Start what is due: the next address when its delay has passed or nothing else waits.
    while (next < addresses.size() && (pending.empty() || Clock::now() >= next_at)) {
      if (pending.size() >= MAX_CONNECT_ATTEMPTS_IN_FLIGHT) {
        ::close(pending.front());
        pending.erase(pending.begin());
        last_error = ETIMEDOUT;
      }
      const sockaddr_storage& a = addresses[next++];
      int s = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s < 0) {
        last_error = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
        close_pending();
        fd = s;
        return Raced::Connected;
      }
      if (errno != EINPROGRESS) {
        last_error = errno;
        ::close(s);
        continue;
      }
      pending.push_back(s);
      next_at = Clock::now() + NEXT_ADDRESS_DELAY;
    }
    if (pending.empty()) return Raced::Failed;

    const auto now = Clock::now();
    if (now >= deadline) {
      close_pending();
      return Raced::TimedOut;
    }
    const auto until = next < addresses.size() ? std::min(deadline, next_at) : deadline;
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    std::vector<pollfd> polled;
    for (int p : pending) polled.push_back({p, POLLOUT, 0});
    if (watch_fd >= 0) polled.push_back({watch_fd, POLLRDHUP, 0});
    const int r = io_wait(polled.data(), polled.size(), int(std::clamp<long long>(wait_ms, 0, 1 << 30)));
    if (r < 0 && errno != EINTR) {
      last_error = errno;
      close_pending();
      return Raced::Failed;
    }
    if (r <= 0) continue;
    if (watch_fd >= 0 && hung_up(polled.back())) {
      close_pending();
      return Raced::ClientGone;
    }
    std::vector<int> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      const int p = pending[i];
      if (!polled[i].revents) {
        still.push_back(p);
        continue;
      }
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(p, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err == 0) {
        for (size_t j = i + 1; j < pending.size(); ++j) still.push_back(pending[j]);
        pending = std::move(still);
        close_pending();
        fd = p;
        return Raced::Connected;
      }
      last_error = err;
      ::close(p);
      // A failed attempt lets the next address start at once.
      next_at = Clock::now();
    }
    pending = std::move(still);
  }
}

// ---- a socket BIO that never raises SIGPIPE -------------------------------------------------------

// What the BIO reads and writes: the socket, and whether a read may not wait.
struct BioSocket {
  int fd = -1;
  bool dont_wait = false;
};

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<BioSocket*>(BIO_get_data(b));
  ssize_t n = ::send(s->fd, data, size_t(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return int(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<BioSocket*>(BIO_get_data(b));
  ssize_t n = ::recv(s->fd, data, size_t(len), s->dont_wait ? MSG_DONTWAIT : 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return int(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane upstream socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// ---- the answer's body ----------------------------------------------------------------------------

// Frames a body by its length, its chunks or the connection's end, and hands its bytes on.
class BodyReader {
 public:
  enum class Mode { None, Length, Chunked, UntilClose };
  enum class Step { More, Done, Stop, Bad };

  BodyReader(Mode mode, uint64_t length) : mode_(mode), left_(mode == Mode::Length ? length : 0) {
    if (mode_ == Mode::None || (mode_ == Mode::Length && left_ == 0)) done_ = true;
  }
  bool done() const { return done_; }
  Mode mode() const { return mode_; }
  const std::string& error() const { return error_; }

  // Takes what it can of [p, end); `emit(piece)` gets the body's bytes and returns false to stop.
  template <class Emit>
  Step feed(const char*& p, const char* end, Emit&& emit) {
    while (p < end && !done_) {
      switch (mode_) {
        case Mode::None:
          done_ = true;
          break;
        case Mode::UntilClose: {
          std::string_view piece(p, size_t(end - p));
          p = end;
          if (!emit(piece)) return Step::Stop;
          break;
        }
        case Mode::Length: {
          size_t n = size_t(std::min<uint64_t>(left_, uint64_t(end - p)));
          std::string_view piece(p, n);
          p += n;
          left_ -= n;
          if (left_ == 0) done_ = true;
          if (!emit(piece)) return Step::Stop;
          break;
        }
        case Mode::Chunked:
          if (auto s = chunked(p, end, emit); s != Step::More) return s;
          break;
      }
    }
    return done_ ? Step::Done : Step::More;
  }

  // The connection ended: the end of a close-framed body, else a cut one.
  bool end_of_stream() {
    if (mode_ == Mode::UntilClose) done_ = true;
    return done_;
  }

 private:
  enum class Chunk { Size, Extension, SizeEnd, Data, DataEnd, Trailer };

  Step bad(std::string text) {
    error_ = std::move(text);
    return Step::Bad;
  }

  template <class Emit>
  Step chunked(const char*& p, const char* end, Emit&& emit) {
    while (p < end && !done_) {
      const char c = *p;
      switch (state_) {
        case Chunk::Size: {
          int digit = (c >= '0' && c <= '9') ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
          if (digit >= 0) {
            if (++digits_ > 15) return bad("a chunk size from the gateway is too large");
            left_ = left_ * 16 + uint64_t(digit);
            ++p;
            break;
          }
          if (digits_ == 0) return bad("invalid chunk size from the gateway");
          state_ = Chunk::Extension;
          break;
        }
        case Chunk::Extension:
          ++p;
          if (++line_ > MAX_CHUNK_LINE) return bad("a chunk line from the gateway is too long");
          if (c == '\n') {
            line_ = 0;
            digits_ = 0;
            if (left_ == 0) {
              state_ = Chunk::Trailer;
            } else {
              state_ = Chunk::Data;
            }
          } else if (c != '\r' && c != ';' && c != ' ' && c != '\t' && line_ == 1) {
            return bad("invalid chunk size from the gateway");
          }
          break;
        case Chunk::Data: {
          size_t n = size_t(std::min<uint64_t>(left_, uint64_t(end - p)));
          std::string_view piece(p, n);
          p += n;
          left_ -= n;
          if (left_ == 0) state_ = Chunk::DataEnd;
          if (!emit(piece)) return Step::Stop;
          break;
        }
        case Chunk::DataEnd:
          ++p;
          if (c == '\r' && !seen_cr_) {
            seen_cr_ = true;
          } else if (c == '\n') {
            seen_cr_ = false;
            state_ = Chunk::Size;
          } else {
            return bad("a chunk from the gateway does not end where its size says");
          }
          break;
        case Chunk::Trailer:
          // Trailer lines up to an empty one; dropped.
          ++p;
          if (c == '\n') {
            if (line_ == 0) {
              done_ = true;
            } else {
              line_ = 0;
            }
          } else if (c != '\r') {
            if (++line_ > MAX_HEAD_LINE || ++trailer_ > MAX_HEAD) return bad("the gateway's trailers are too large");
          }
          break;
        case Chunk::SizeEnd:
          break;
      }
    }
    return done_ ? Step::Done : Step::More;
  }

  Mode mode_;
  uint64_t left_;
  bool done_ = false;
  Chunk state_ = Chunk::Size;
  int digits_ = 0;
  size_t line_ = 0;
  size_t trailer_ = 0;
  bool seen_cr_ = false;
  std::string error_;
};

}  // namespace

// The bytes read from a gateway connection: one buffer per client connection, reused request
// after request.
struct UpstreamClient::InBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0, begin = 0, end = 0;

  size_t size() const { return end - begin; }
  char* head() { return data.get() + begin; }
  void clear() { begin = end = 0; }
  // Room for at least `want` more bytes after `end`.
  void reserve_tail(size_t want) {
    if (cap - end >= want) return;
    if (begin > 0) {
      std::memmove(data.get(), data.get() + begin, size());
      end -= begin;
      begin = 0;
      if (cap - end >= want) return;
    }
    size_t next = std::max(cap * 2, end + want);
    auto bigger = std::make_unique_for_overwrite<char[]>(next);  // not zeroed: every connection has one
    if (end) std::memcpy(bigger.get(), data.get(), end);
    data = std::move(bigger);
    cap = next;
  }
  // After a request: a head that grew the buffer does not keep it large.
  void settle() {
    clear();
    if (cap > 2 * READ_CHUNK) {
      data.reset();
      cap = 0;
    }
  }
};

// ---- connections ------------------------------------------------------------------------------------

struct UpstreamClient::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  BioSocket bio;
  std::string key;
  Clock::time_point idle_since;  // while in the idle list

  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Again: the watch interval passed without a byte.
  enum class Io { Data, Again, End, Failed };
  struct Got {
    Got(Io io, size_t n = 0, std::string error = {}) : io(io), n(n), error(std::move(error)) {}
    Io io;
    size_t n;
    std::string error;
  };

  // Waits for data at most the watch interval, less when the client (`watch_fd`) hangs up.
  // `wait_first`: the data has most likely not come yet (the answer to what was just sent), so
  // the wait comes before the read, which would find nothing; a TLS read may have data of its
  // own already, so it reads first all the same.
  Got read(char* buf, size_t cap, int watch_fd, bool wait_first = false) {
    if (wait_first && !ssl) {
      if (wait_a_moment(fd, POLLIN, watch_fd)) return {Io::Again};
      return read_now(buf, cap);
    }
    for (bool waited = false;; waited = true) {
      auto got = read_now(buf, cap);
      if (got.io != Io::Again || waited) return got;
      if (wait_a_moment(fd, want_write_ ? POLLOUT : POLLIN, watch_fd)) return got;
    }
  }

  Got read_now(char* buf, size_t cap) {
    want_write_ = false;
    if (!ssl) {
      for (;;) {
        ssize_t n = ::recv(fd, buf, cap, 0);
        if (n > 0) return {Io::Data, size_t(n)};
        if (n == 0) return {Io::End};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::Again};
        return {Io::Failed, 0, "receiving from the gateway failed: " + errno_text(errno)};
      }
    }
    ERR_clear_error();
    int n = SSL_read(ssl, buf, int(std::min<size_t>(cap, 1 << 30)));
    if (n > 0) return {Io::Data, size_t(n)};
    switch (SSL_get_error(ssl, n)) {
      case SSL_ERROR_WANT_WRITE:
        want_write_ = true;
        return {Io::Again};
      case SSL_ERROR_WANT_READ:
        return {Io::Again};
      case SSL_ERROR_ZERO_RETURN:
        return {Io::End};
      case SSL_ERROR_SYSCALL:
        if (errno == 0) return {Io::End};
        return {Io::Failed, 0, "receiving from the gateway failed: " + errno_text(errno)};
      default:
        return {Io::Failed, 0, "TLS error from the gateway: " + tls_error_text("receive failed")};
    }
  }

  // Writes every byte of `parts`; `wrote_any` tells whether some left.
  std::optional<Error> write_all(std::string_view a, std::string_view b, int watch_fd, bool& wrote_any) {
    std::string_view parts[2] = {a, b};
    size_t first = 0;
    while (first < 2) {
      bool gone = false;
      if (parts[first].empty()) {
        ++first;
        continue;
      }
      if (!ssl) {
        iovec iov[2];
        int count = 0;
        for (size_t i = first; i < 2; ++i)
          if (!parts[i].empty()) iov[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(ErrorKind::Other, "sending to the gateway failed: " + errno_text(errno));
          gone = wait_a_moment(fd, POLLOUT, watch_fd);
        } else {
          wrote_any = wrote_any || n > 0;
          size_t done = size_t(n);
          while (first < 2 && done >= parts[first].size()) {
            done -= parts[first].size();
            parts[first] = {};
            ++first;
          }
          if (first < 2) parts[first].remove_prefix(done);
          continue;
        }
      } else {
        ERR_clear_error();
        int n = SSL_write(ssl, parts[first].data(), int(std::min<size_t>(parts[first].size(), 1 << 30)));
        if (n > 0) {
          wrote_any = true;
          parts[first].remove_prefix(size_t(n));
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          std::string why = e == SSL_ERROR_SYSCALL && errno ? errno_text(errno) : tls_error_text("send failed");
          return fail(ErrorKind::Other, "sending to the gateway failed: " + why);
        }
        gone = wait_a_moment(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, watch_fd);
      }
      // The gateway was not taking more, and the client went meanwhile.
      if (gone) return fail(ErrorKind::Aborted, "aborted");
    }
    return std::nullopt;
  }

  // A kept-alive connection the gateway has not closed meanwhile, with nothing unasked waiting.
  bool alive() {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (!ssl) return false;
    // TLS records between answers (session tickets) are read off here; data would be unasked.
    char buf[1];
    bio.dont_wait = true;
    ERR_clear_error();
    int r = SSL_read(ssl, buf, 1);
    bio.dont_wait = false;
    return r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
  }

 private:
  bool want_write_ = false;  // the last read waits to write (TLS)
};

struct UpstreamClient::Shared {
  SSL_CTX* tls = nullptr;
  std::once_flag roots_once;
  bool roots_loaded = false;
  std::atomic<bool> roots_done{false};  // roots_loaded is set
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
  std::chrono::milliseconds idle_timeout{0};
  std::condition_variable reaper_wake;
  bool reaper_waits_for_any = false;  // nothing was idle: only a give-back wakes it
  bool stopping = false;
  std::thread reaper;

  ~Shared() {
    if (reaper.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      reaper_wake.notify_all();
      reaper.join();
    }
    idle.clear();
    if (tls) SSL_CTX_free(tls);
  }

  // Closes each idle connection once it has been idle for `idle_timeout`, sleeping until the
  // oldest one is due.
  void reap_idle() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (idle.empty()) {
        reaper_waits_for_any = true;
        reaper_wake.wait(lock);
        reaper_waits_for_any = false;
        continue;
      }
      const auto now = Clock::now();
      auto expired = idle.begin();
      while (expired != idle.end() && now - (*expired)->idle_since >= idle_timeout) ++expired;
      if (expired == idle.begin()) {
        reaper_wake.wait_until(lock, idle.front()->idle_since + idle_timeout);
        continue;
      }
      std::vector<std::unique_ptr<Connection>> closing(std::make_move_iterator(idle.begin()),
                                                       std::make_move_iterator(expired));
      idle.erase(idle.begin(), expired);
      lock.unlock();
      closing.clear();
      lock.lock();
    }
  }

  // The same built-in roots as the general client, and nothing from the machine's store. Read at
  // the first TLS connection: parsing them takes a while, and starting the proxy must not wait.
  // It takes tens of milliseconds of CPU, so a task has it done on a thread for blocking calls
  // while its worker serves the others (a task that wants the roots meanwhile waits there too).
  // Empty when no thread could be had for it.
  std::optional<bool> load_roots() {
    if (roots_done.load(std::memory_order_acquire)) return roots_loaded;
    if (in_task()) {
      if (!run_blocking([this] { parse_roots(); })) return std::nullopt;
    } else {
      parse_roots();
    }
    return roots_loaded;
  }

  void parse_roots() {
    std::call_once(roots_once, [this] {
      X509_STORE* store = SSL_CTX_get_cert_store(tls);
      std::string_view pem = http::mozilla_root_bundle();
      BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
      STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
      int roots = 0;
      if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
          X509_INFO* info = sk_X509_INFO_value(infos, i);
          if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++roots;
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
      }
      if (bio) BIO_free(bio);
      ERR_clear_error();
      roots_loaded = roots > 0;
      roots_done.store(true, std::memory_order_release);
    });
  }
};

// ---- base URLs -----------------------------------------------------------------------------------

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The general client's own judgement of the URL: what it refuses is left to it, for its error.
bool general_client_accepts(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  return u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

// scheme://authority and what follows it, without cutting anything.
std::optional<UpstreamOrigin> parse_url(std::string_view url) {
  UpstreamOrigin o;
  std::string_view rest;
  if (ascii_istarts_with(url, "https://")) {
    o.tls = true;
    rest = url.substr(8);
  } else if (ascii_istarts_with(url, "http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // A fragment, or a byte no request line may hold: the general client's rules apply.
  for (unsigned char c : after)
    if (c <= 0x20 || c == 0x7F || c == '#') return std::nullopt;
  std::string_view host, port;
  bool bracketed = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (!tail.starts_with(":")) return std::nullopt;
      port = tail.substr(1);
      if (port.empty()) return std::nullopt;
    }
    bracketed = true;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    for (char c : host)
      if (!host_char(c)) return std::nullopt;  // user info, percent-encoding, non-ASCII names
  }
  if (host.empty() || port.size() > 5) return std::nullopt;
  const uint16_t default_port = o.tls ? 443 : 80;
  unsigned number = default_port;
  if (!port.empty()) {
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + unsigned(c - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
  }
  o.host = std::string(host);
  o.port = uint16_t(number);
  std::string shown = bracketed ? "[" + o.host + "]" : o.host;
  o.host_header = number == default_port ? shown : shown + ":" + std::to_string(number);
  o.key = std::string(o.tls ? "https://" : "http://") + shown + ":" + std::to_string(number);
  o.prefix = std::string(after);
  return o;
}

// The request that follows a redirect: POST becomes GET on 301, 302 and 303, any method but HEAD
// on 303; credentials stay with their origin.
void follow(http::Request& request, int status, const std::string& location, bool same_origin) {
  request.url = location;
  request.exact_target = false;
  bool to_get = (status == 303 && request.method != "HEAD") ||
                ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.clear();
  }
  if (!same_origin) {
    std::erase_if(request.headers, [](const http::Header& h) {
      return h.sensitive || ascii_iequals(h.name, "authorization") || ascii_iequals(h.name, "cookie");
    });
    request.authorization = nullptr;
  }
}

bool is_followed_redirect(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` read against `current`, without its fragment; nullopt when it leads nowhere.
std::optional<std::string> resolve_location(const std::string& current, const std::string& location) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

Status<Error> check_request(const http::Request& r) {
  if (!http::is_token(r.method)) return fail(ErrorKind::Other, "invalid method");
  for (const auto& h : r.headers) {
    if (!http::is_token(h.name)) return fail(ErrorKind::Other, "invalid header name");
    if (!http::is_header_value(h.value)) return fail(ErrorKind::Other, "invalid value for header \"" + h.name + "\"");
  }
  return {};
}

}  // namespace

bool is_localhost_name(std::string_view name) {
  while (name.ends_with(".")) name.remove_suffix(1);
  return ascii_iequals(name, "localhost") || (name.size() > 10 && ascii_iequals(name.substr(name.size() - 10), ".localhost"));
}

std::optional<UpstreamOrigin> parse_upstream_base(std::string_view base_url) {
  while (base_url.ends_with("/")) base_url.remove_suffix(1);
  auto origin = parse_url(base_url);
  if (!origin || !general_client_accepts(std::string(base_url))) return std::nullopt;
  return origin;
}

std::string upstream_target(const UpstreamOrigin& origin, std::string_view path_and_query) {
  std::string out;
  out.reserve(origin.prefix.size() + path_and_query.size() + 1);
  if (!origin.prefix.starts_with("/") && !(origin.prefix.empty() && path_and_query.starts_with("/"))) out += '/';
  out += origin.prefix;
  out += path_and_query;
  return out;
}

// ---- the client ---------------------------------------------------------------------------------------

UpstreamClient::UpstreamClient(std::chrono::milliseconds connect_timeout, std::shared_ptr<const http::Client> general,
                               http::ProxySettings proxies, std::unique_ptr<Shared> shared)
    : connect_timeout_(connect_timeout.count() > 0 ? connect_timeout : DEFAULT_CONNECT_TIMEOUT),
      general_(std::move(general)),
      proxies_(std::move(proxies)),
      shared_(std::move(shared)) {}

UpstreamClient::~UpstreamClient() = default;

Result<std::shared_ptr<UpstreamClient>, Error> UpstreamClient::create(std::chrono::milliseconds connect_timeout,
                                                                    std::shared_ptr<const http::Client> general,
                                                                    http::ProxySettings proxies,
                                                                    std::chrono::milliseconds idle_timeout) {
  auto shared = std::make_unique<Shared>();
  shared->idle_timeout = idle_timeout;
  shared->tls = SSL_CTX_new(TLS_client_method());
  if (!shared->tls) return fail(ErrorKind::Other, "TLS set-up failed: " + tls_error_text("no context"));
  SSL_CTX* ctx = shared->tls;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A close without close_notify ends a close-framed body; other bodies are framed anyway.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  static const unsigned char ALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, ALPN, sizeof ALPN);
  try {
    shared->reaper = std::thread([s = shared.get()] { s->reap_idle(); });
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Other, std::string("no thread for idle connections: ") + e.what());
  }
  return std::make_shared<UpstreamClient>(connect_timeout, std::move(general), std::move(proxies), std::move(shared));
}

UpstreamClient::Lease::Lease(std::shared_ptr<const UpstreamClient> client)
    : client_(std::move(client)), general_(client_->general_->lease()), in_(std::make_unique<InBuffer>()) {}

UpstreamClient::Lease::~Lease() {
  if (conn_) client_->give_back(std::move(conn_));
}

std::unique_ptr<UpstreamClient::Connection> UpstreamClient::take_idle(const std::string& key) const {
  std::lock_guard lock(shared_->mutex);
  auto& idle = shared_->idle;
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if ((*it)->key != key) continue;
    auto conn = std::move(*it);
    idle.erase(std::next(it).base());
    return conn;
  }
  return nullptr;
}

void UpstreamClient::give_back(std::unique_ptr<Connection> conn) const {
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(shared_->mutex);
  auto& idle = shared_->idle;
  if (idle.size() >= MAX_IDLE_UPSTREAM) {
    dropped = std::move(idle.front());
    idle.erase(idle.begin());
  }
  conn->idle_since = Clock::now();
  idle.push_back(std::move(conn));
  // The reaper sleeps for ever while nothing is idle; otherwise its timer is at or before this
  // connection's expiry, and waking it for every give-back had it queue on the lock.
  if (shared_->reaper_waits_for_any) {
    shared_->reaper_waits_for_any = false;
    shared_->reaper_wake.notify_one();
  }
}

void UpstreamClient::trim_idle(size_t keep) const {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(shared_->mutex);
    auto& idle = shared_->idle;
    if (idle.size() <= keep) return;
    auto cut = idle.end() - std::ptrdiff_t(keep);
    closing.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(cut));
    idle.erase(idle.begin(), cut);
  }
}

size_t UpstreamClient::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

Result<std::unique_ptr<UpstreamClient::Connection>, Error> UpstreamClient::connect(const UpstreamOrigin& origin,
                                                                                 int watch_fd) const {
  const auto started = Clock::now();
  const auto deadline = started + connect_timeout_;
  auto timed_out = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return fail(ErrorKind::Timeout, "Connection timed out after " + std::to_string(ms) + " milliseconds");
  };
  const std::string port = std::to_string(origin.port);

  // Addresses: loopback for localhost names (as the general client has it), else the resolver's.
  AddressList addresses;
  if (is_localhost_name(origin.host)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(origin.port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(origin.port);
    v6.sin6_addr = in6addr_loopback;
    addresses.resize(2);
    std::memcpy(&addresses[0], &v4, sizeof v4);
    std::memcpy(&addresses[1], &v6, sizeof v6);
  } else {
    auto resolved = resolve(origin.host, port, deadline, watch_fd);
    if (!resolved) return std::move(resolved).error();
    addresses = interleave_families(*resolved);
  }
  if (Clock::now() >= deadline) return timed_out();

  auto conn = std::make_unique<Connection>();
  conn->key = origin.key;
  int last_error = ECONNREFUSED;
  switch (race_connect(addresses, deadline, watch_fd, conn->fd, last_error)) {
    case Raced::Connected:
      break;
    case Raced::ClientGone:
      return fail(ErrorKind::Aborted, "aborted");
    case Raced::TimedOut:
      return timed_out();
    case Raced::Failed:
      return fail(ErrorKind::Connect,
                  "Failed to connect to " + origin.host + " port " + port + ": " + errno_text(last_error));
  }
  if (!origin.tls) return conn;

  const std::optional<bool> roots = shared_->load_roots();
  if (!roots) return fail(ErrorKind::Connect, "TLS set-up failed: no thread could be had to read the built-in root list");
  if (!*roots) return fail(ErrorKind::Connect, "TLS set-up failed: the built-in root list is empty");
  SSL* ssl = SSL_new(shared_->tls);
  BIO* bio = ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (!ssl || !bio) {
    if (ssl) SSL_free(ssl);
    return fail(ErrorKind::Connect, "TLS set-up failed: " + tls_error_text("out of memory"));
  }
  conn->ssl = ssl;
  conn->bio.fd = conn->fd;
  BIO_set_data(bio, &conn->bio);
  SSL_set_bio(ssl, bio, bio);
  if (is_ip_literal(origin.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin.host.c_str());
  } else {
    // A fully qualified name ("gateway.example.") is the same name as the certificate's, which
    // never ends in a dot; nor may the name sent in the handshake.
    std::string name = origin.host;
    if (name.ends_with(".")) name.pop_back();
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (!events) {
      std::string why;
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        why = std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify);
        ERR_clear_error();
      } else if (e == SSL_ERROR_SYSCALL) {
        why = errno ? errno_text(errno) : "the connection was closed";
        ERR_clear_error();
      } else {
        why = tls_error_text("handshake failed");
      }
      return fail(ErrorKind::Connect, "TLS handshake with " + origin.host + " port " + port + " failed: " + why);
    }
    Wait w = wait_for(conn->fd, events, watch_fd, deadline);
    if (w == Wait::ClientGone) return fail(ErrorKind::Aborted, "aborted");
    if (w == Wait::TimedOut) return timed_out();
  }
  return conn;
}

Status<Error> UpstreamClient::stream(std::string_view base_url, std::string_view path_and_query,
                                     http::Request& request, http::StreamHandler& handler, Lease& lease,
                                     int watch_fd) const {
  if (!lease.judged_ || lease.base_ != base_url) {
    lease.base_.assign(base_url);
    lease.origin_ = parse_upstream_base(base_url);
    if (lease.origin_ && !proxies_.proxy_for(lease.base_).empty()) lease.origin_.reset();
    lease.judged_ = true;
  }
  if (!lease.origin_) {
    std::string_view base = base_url;
    while (base.ends_with("/")) base.remove_suffix(1);
    request.url = std::string(base) + std::string(path_and_query);
    request.exact_target = true;
    return stream_through_library(request, handler, lease);
  }
  if (auto ok = check_request(request); !ok) return ok;
  std::string target = upstream_target(*lease.origin_, path_and_query);
  return direct(*lease.origin_, std::move(target), request, handler, lease, watch_fd, MAX_UPSTREAM_REDIRECTS);
}

// In a task the library's transfer runs in the task itself, each of its waits a task's wait on
// the worker's set: it holds no thread, so it is bounded by the requests under way as a direct
// one is, and the client's socket is in every wait.
Status<Error> UpstreamClient::stream_through_library(http::Request& request, http::StreamHandler& handler,
                                                     Lease& lease) const {
  if (in_task()) handler.wait = io_wait;
  return general_->stream(request, handler, &lease.general_);
}

Status<Error> UpstreamClient::direct(const UpstreamOrigin& origin, std::string target, http::Request& request,
                                     http::StreamHandler& handler, Lease& lease, int watch_fd,
                                     int redirects) const {
  // The request head, written with the body in one go.
  std::string head;
  head.reserve(256 + target.size());
  head += request.method;
  head += ' ';
  head += target;
  head += " HTTP/1.1\r\nHost: ";
  head += origin.host_header;
  head += "\r\n";
  bool has_accept = false;
  for (const auto& h : request.headers)
    if (ascii_iequals(h.name, "accept")) has_accept = true;
  if (!has_accept) head += "Accept: */*\r\n";
  for (const auto& h : request.headers) {
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  const std::string& m = request.method;
  const bool with_body = m != "HEAD" && (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
  // The rest of the head, after the Authorization line that is added as it goes out.
  std::string tail;
  if (with_body) {
    tail += "Content-Length: ";
    tail += std::to_string(request.body.size());
    tail += "\r\n";
  }
  tail += "\r\n";
  std::string_view body = with_body ? std::string_view(request.body) : std::string_view{};
  if (origin.tls && !body.empty() && body.size() <= TLS_MERGE_BODY) {
    tail += body;
    body = {};
  }
  if (!request.authorization) head += tail;
  const size_t unsigned_size = head.size();
  const bool head_request = m == "HEAD";

  InBuffer& in = *lease.in_;
  std::unique_ptr<Connection>& conn = lease.conn_;
  if (conn && conn->key != origin.key) give_back(std::move(conn));

  for (int attempt = 0;; ++attempt) {
    in.clear();
    if (!conn) conn = take_idle(origin.key);
    bool reused = conn != nullptr;
    // The gateway may have closed a kept-alive connection meanwhile: the request has not gone out.
    if (reused && !conn->alive()) {
      conn.reset();
      reused = false;
    }
    if (!conn) {
      auto made = connect(origin, watch_fd);
      if (!made) return std::move(made).error();
      conn = std::move(*made);
    }
    const bool may_retry = reused && attempt == 0;
    if (request.authorization) {
      // The credential as it is now that the head goes out.
      auto value = request.authorization();
      if (!value) return fail(ErrorKind::Unsigned, "the request's authorization was withdrawn");
      if (!http::is_header_value(*value)) return fail(ErrorKind::Other, "invalid value for header \"authorization\"");
      head.resize(unsigned_size);
      head += "authorization: ";
      head += *value;
      head += "\r\n";
      head += tail;
    }

    bool wrote_any = false;
    // A gateway that stopped taking the request may have answered it already (a 413 and a close
    // before the body was read): what it sent is read, and a complete head is the answer.
    const std::optional<Error> send_failed = conn->write_all(head, body, watch_fd, wrote_any);
    if (send_failed && send_failed->kind == ErrorKind::Aborted) {
      conn.reset();
      return *send_failed;
    }

    // The answer's head (after any interim ones).
    http::Response response;
    BodyReader::Mode mode = BodyReader::Mode::UntilClose;
    uint64_t length = 0;
    bool keep = false;
    bool any_byte = false;
    bool retry = false;
    std::optional<Error> failure;
    int interim = 0;
    for (bool final_head = false; !final_head;) {
      size_t scan = 0;        // where the next line starts
      size_t head_end = 0;    // past the empty line that ends the head
      while (!head_end) {
        // Lines end at LF; the head ends at an empty line (a CR before the LF aside).
        const char* p = in.head();
        const size_t n = in.size();
        size_t line_start = scan;
        for (size_t i = scan; i < n; ++i) {
          if (p[i] != '\n') continue;
          size_t len = i - line_start;
          if (len > MAX_HEAD_LINE) break;
          if (line_start > 0 && (len == 0 || (len == 1 && p[line_start] == '\r'))) {
            head_end = i + 1;
            break;
          }
          line_start = i + 1;
        }
        if (head_end) break;
        scan = line_start;
        if (n - scan > MAX_HEAD_LINE || n > MAX_HEAD) {
          failure = fail(ErrorKind::Other, "the gateway's answer head is too large");
          break;
        }
        if (n >= 5 && std::memcmp(p, "HTTP/", 5) != 0) {
          failure = fail(ErrorKind::Other, "the gateway did not answer in HTTP/1.1");
          break;
        }
        in.reserve_tail(READ_CHUNK);
        auto got = conn->read(in.data.get() + in.end, in.cap - in.end, watch_fd, !any_byte && !send_failed);
        if (got.io == Connection::Io::Data) {
          in.end += got.n;
          any_byte = true;
          continue;
        }
        if (got.io == Connection::Io::Again) {
          // After a failed send, what the gateway answered is already here.
          if (send_failed) {
            failure = *send_failed;
            break;
          }
          if (client_gone(watch_fd)) {
            failure = fail(ErrorKind::Aborted, "aborted");
            break;
          }
          continue;
        }
        // Closed or failed before an answer: on a reused connection the gateway may have
        // dropped it just as the request went out.
        if (!any_byte && may_retry && idempotent(m)) {
          retry = true;
          break;
        }
        failure = got.io == Connection::Io::End
                      ? fail(ErrorKind::Other, any_byte ? "the gateway closed the connection in the middle of its answer head"
                                                        : "the gateway closed the connection without answering")
                      : fail(ErrorKind::Other, got.error);
        break;
      }
      if (retry || failure) break;

      // Parse the head in place.
      std::string_view text(in.head(), head_end);
      in.begin += head_end;
      response = http::Response{};
      int version = 0;
      size_t lines = 0;
      bool bad_length = false, chunked = false, has_length = false, has_coding = false;
      bool close = false, keep_alive = false;
      while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line.ends_with("\r")) line.remove_suffix(1);
        if (lines++ == 0) {
          // "HTTP/1.x NNN[ reason]"
          if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
              line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
            failure = fail(ErrorKind::Other, "the gateway did not answer in HTTP/1.1");
            break;
          }
          version = line[7] - '0';
          int status = 0;
          for (size_t i = 9; i < 12; ++i) {
            if (line[i] < '0' || line[i] > '9') status = -1000;
            status = status * 10 + (line[i] - '0');
          }
          if (status < 100) {
            failure = fail(ErrorKind::Other, "the gateway did not answer in HTTP/1.1");
            break;
          }
          response.status = status;
          response.reason = std::string(trim_ows(line.size() > 12 ? line.substr(13) : std::string_view{}));
          continue;
        }
        if (line.empty()) break;
        if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
          auto& last = response.headers.back().value;
          last += ' ';
          last += trim_ows(line);
          continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (ascii_iequals(name, "content-length")) {
          uint64_t v = 0;
          bool ok = !value.empty() && value.size() <= 19;
          for (char c : value) {
            if (c < '0' || c > '9') ok = false;
            v = v * 10 + uint64_t(c - '0');
          }
          if (!ok || (has_length && v != length)) bad_length = true;
          length = v;
          has_length = true;
        } else if (ascii_iequals(name, "transfer-encoding")) {
          has_coding = true;
          std::string_view v = value;
          size_t comma = v.rfind(',');
          chunked = ascii_iequals(trim_ows(comma == std::string_view::npos ? v : v.substr(comma + 1)), "chunked");
        } else if (ascii_iequals(name, "connection")) {
          if (lists_token(value, "close")) close = true;
          if (lists_token(value, "keep-alive")) keep_alive = true;
        }
        response.headers.push_back({std::string(name), std::string(value)});
      }
      if (failure) break;
      const int s = response.status;
      if (s >= 100 && s < 200 && s != 101) {
        // An interim answer; the final one follows, unless the gateway sends nothing else.
        if (++interim > MAX_INTERIM_ANSWERS) {
          failure = fail(ErrorKind::Other, "the gateway sent interim answers without end");
          break;
        }
        continue;
      }
      final_head = true;
      if (head_request || s == 204 || s == 304 || s == 101) {
        mode = BodyReader::Mode::None;
      } else if (has_coding) {
        mode = chunked ? BodyReader::Mode::Chunked : BodyReader::Mode::UntilClose;
      } else if (has_length) {
        if (bad_length) {
          failure = fail(ErrorKind::Other, "invalid Content-Length from the gateway");
          break;
        }
        mode = BodyReader::Mode::Length;
      }
      keep = !send_failed && s != 101 && !close && (version == 1 || keep_alive) && mode != BodyReader::Mode::UntilClose;
    }
    if (send_failed && (retry || failure)) {
      // No answer came: the send's own failure stands, or a reused connection that the gateway
      // had dropped is retried as before.
      conn.reset();
      in.settle();
      if (!any_byte && may_retry && (!wrote_any || idempotent(m))) continue;
      return *send_failed;
    }
    if (retry) {
      conn.reset();
      continue;
    }
    if (failure) {
      conn.reset();
      in.settle();
      return *failure;
    }

    // A redirect to follow: its body is read off and dropped, and the next hop goes out.
    const std::string* location = nullptr;
    if (is_followed_redirect(response.status))
      for (const auto& h : response.headers)
        if (ascii_iequals(h.name, "location")) location = &h.value;
    std::optional<std::string> next_url;
    if (location) next_url = resolve_location(origin.key + target, *location);

    BodyReader reader(mode, length);
    bool head_sent = false;
    bool stopped = false;
    if (!next_url) {
      head_sent = true;
      if (handler.on_head && !handler.on_head(response)) stopped = true;
    }
    auto emit = [&](std::string_view piece) {
      if (next_url || piece.empty()) return true;
      return !handler.on_data || handler.on_data(piece);
    };
    while (!stopped && !failure && !reader.done()) {
      const char* p = in.head();
      const char* end = p + in.size();
      auto step = reader.feed(p, end, emit);
      in.begin = size_t(p - in.data.get());
      if (step == BodyReader::Step::Stop) {
        stopped = true;
        break;
      }
      if (step == BodyReader::Step::Bad) {
        failure = fail(ErrorKind::Other, reader.error(), head_sent);
        break;
      }
      if (step == BodyReader::Step::Done) break;
      in.clear();
      in.reserve_tail(READ_CHUNK);
      // What came so far goes out before the wait.
      if (head_sent && handler.on_tick && !handler.on_tick()) {
        stopped = true;
        break;
      }
      for (;;) {
        auto got = conn->read(in.data.get() + in.end, in.cap - in.end, watch_fd);
        if (got.io == Connection::Io::Data) {
          in.end += got.n;
          break;
        }
        if (got.io == Connection::Io::Again && !send_failed) {
          if (client_gone(watch_fd)) {
            stopped = true;
            break;
          }
          continue;
        }
        // After a failed send nothing more comes than what is here.
        if (got.io != Connection::Io::Failed && reader.end_of_stream()) break;
        if (send_failed) {
          failure = fail(ErrorKind::Other, send_failed->message, head_sent);
          keep = false;
          break;
        }
        failure = got.io == Connection::Io::End
                      ? fail(ErrorKind::Other, "the gateway closed the connection before the end of its answer",
                             head_sent)
                      : fail(ErrorKind::Other, got.error, head_sent);
        keep = false;
        break;
      }
    }
    if (stopped) {
      conn.reset();
      in.settle();
      return fail(ErrorKind::Aborted, "aborted", head_sent);
    }
    if (failure) {
      conn.reset();
      in.settle();
      return *failure;
    }
    // Bytes past the answer were never asked for: the connection is not used again.
    if (!keep || in.size() != 0) conn.reset();
    in.settle();

    if (!next_url) return {};
    if (request.refuse_redirect)
      if (auto why = request.refuse_redirect(*next_url)) return fail(ErrorKind::Other, std::move(*why));
    if (redirects <= 0)
      return fail(ErrorKind::Other, "Maximum (" + std::to_string(MAX_UPSTREAM_REDIRECTS) + ") redirects followed");
    auto next = parse_url(*next_url);
    follow(request, response.status, *next_url, next && next->key == origin.key);
    if (!next || !proxies_.proxy_for(*next_url).empty()) return stream_through_library(request, handler, lease);
    std::string next_target = next->prefix.starts_with("/") ? next->prefix : "/" + next->prefix;
    return direct(*next, std::move(next_target), request, handler, lease, watch_fd, redirects - 1);
  }
}

}  // namespace orvane::proxy
