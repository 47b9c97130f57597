#include "proxy/proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <shared_mutex>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/app_error.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/log_line.h"
#include "proxy/io_tasks.h"
#include "proxy/socket_stream.h"

namespace orvane::proxy {

RunningProxy RUNNING_PROXY;

namespace {

constexpr std::string_view LOG_ACCEPT_FAILED = "proxy: accept failed: ";
constexpr std::string_view MSG_LOOP = "the gateway base URL names this proxy's own address";

constexpr size_t QUIET_IDLE_HANDLES = 16;
constexpr auto QUIET_TRIM_INTERVAL = std::chrono::seconds(1);

// Ends the loop of a listener that close_proxy_listener shut down: true when it did.
bool closed_by_owner(int listener, RunningProxy& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.closing || slot.listener != listener) return false;
  ::close(listener);
  slot.upstream.reset();
  slot.port = 0;
  slot.listener = -1;
  slot.closing = false;
  return true;
}

constexpr std::string_view LOG_OWNER_UNKNOWN = "proxy: connection refused: ";

// Who may use the proxy, and where to find out who connected.
struct PeerGate {
  uid_t user = 0;
  PeerOwnerSources sources;
};

// Once all is quiet, the transfer handles of a burst and the memory the connections left in
// malloc's arenas go back (at most once a second: a quiet moment comes after every connection
// when they arrive one at a time); a few handles stay for the next request.
class QuietTrim {
 public:
  void connection_started() { active_.fetch_add(1); }

  void connection_ended(const ProxyContext& ctx) {
    if (active_.fetch_sub(1) != 1) return;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now - last_trim_ < QUIET_TRIM_INTERVAL) return;
      last_trim_ = now;
    }
    ctx.client->trim_idle(QUIET_IDLE_HANDLES);
    ctx.client->general()->trim_idle(QUIET_IDLE_HANDLES);
    ::malloc_trim(0);
  }

 private:
  std::atomic<size_t> active_{0};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_trim_{};
};

QuietTrim& quiet_trim() {
  static auto* trim = new QuietTrim;  // tasks may outlive static destruction
  return *trim;
}

// A connection's descriptor and its place in the quiet count: the descriptor is closed and the
// count goes back down however its task ends, or when the task never starts.
class ConnectionHold {
 public:
  ConnectionHold(int fd, std::shared_ptr<const ProxyContext> ctx, std::shared_ptr<const PeerGate> gate)
      : fd_(fd), ctx_(std::move(ctx)), gate_(std::move(gate)) {
    quiet_trim().connection_started();
  }
  ~ConnectionHold() {
    if (fd_ >= 0) ::close(fd_);
    quiet_trim().connection_ended(*ctx_);
  }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

  int fd() const { return fd_; }
  int take() { return std::exchange(fd_, -1); }
  const ProxyContext& ctx() const { return *ctx_; }
  const PeerGate& gate() const { return *gate_; }

 private:
  int fd_;
  std::shared_ptr<const ProxyContext> ctx_;
  std::shared_ptr<const PeerGate> gate_;
};

// IMF-fixdate by hand: strftime would follow the process locale.
std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Refused connections after their answer: their side is shut, and what their client still
// sends is read and dropped for a moment, so that closing does not reset the connection before
// the client has read the answer. Each lingers in its own parked task, at most LINGER; past
// LIMIT of them at once the next closes after its answer.
constexpr size_t LINGER_LIMIT = 256;
constexpr auto LINGER = std::chrono::seconds(1);
constexpr size_t DROP_LIMIT = 64 * 1024;
std::atomic<size_t> LINGERING{0};

// Reads what waits; false when the connection is finished with.
bool drain(int fd, size_t& dropped) {
  char sink[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      dropped += size_t(n);
      if (dropped > DROP_LIMIT) return false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // end of stream, or an error
  }
}

// Answers a connection that is not served with one error at once, without waiting for its
// request (a client that sends nothing would otherwise hold it). The answer is small enough for
// the socket's send buffer, so the send never waits. False when it could not be sent.
bool answer_unserved(int fd, unsigned status, std::string_view reason, std::string_view message, size_t& dropped) {
  // What it sent already is dropped first: a close with unread data would reset the connection.
  // A client that has only shut its sending side still reads the answer.
  drain(fd, dropped);
  const ErrorAnswer answer = proxy_error_response(status, message);
  const std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nDate: " +
                          http_date() + "\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(out.size())) return false;
  ::shutdown(fd, SHUT_WR);
  return true;
}

// In the refused connection's task: its 403, then it lingers.
void refuse_connection(int fd, std::string_view message) {
  size_t dropped = 0;
  if (!answer_unserved(fd, 403, "Forbidden", message, dropped)) return;
  if (LINGERING.fetch_add(1) >= LINGER_LIMIT) {
    LINGERING.fetch_sub(1);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + LINGER;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (io_wait(&p, 1, int(left)) > 0 && !drain(fd, dropped)) break;
  }
  LINGERING.fetch_sub(1);
}

LimitedLog& owner_unknown_log() {
  static auto* log = new LimitedLog;  // tasks may outlive static destruction
  return *log;
}
LimitedLog& unserved_log() {
  static auto* log = new LimitedLog;
  return *log;
}
// An accept that fails (out of descriptors) fails again at each retry while the fault lasts.
LimitedLog& accept_failed_log() {
  static auto* log = new LimitedLog;
  return *log;
}

constexpr std::string_view MSG_NO_ROOM = "no room to serve this connection now; try again";

// A connection's task: who opened it is looked up before any of its requests is read, so that the
// key is never read for another user; a connection of this process's user is served, any other
// answered and let go. The look-up runs here, not in the accept loop, so that a flood of another
// user's connections costs the loop only its accepts.
void connection_task(ConnectionHold& hold) {
  auto owner = peer_owner(hold.fd(), hold.gate().sources);
  if (!owner && owner.error().gone) return;  // it closed at once (as a port probe does): nobody to answer
  if (!owner || *owner != hold.gate().user) {
    if (!owner) owner_unknown_log().log(std::string(LOG_OWNER_UNKNOWN) + owner.error().text);
    refuse_connection(hold.fd(), owner ? MSG_OTHER_USER : MSG_OWNER_UNKNOWN);
    return;
  }
  int one = 1;
  ::setsockopt(hold.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  proxy_connection(hold.take(), hold.ctx());
}

// Starts the connection's task; when none can be started (no worker thread, no stack), the
// client hears a 503 at once in place of a bare close. False then.
bool serve_connection(int fd, std::shared_ptr<const ProxyContext> ctx, std::shared_ptr<const PeerGate> gate) {
  auto hold = std::make_shared<ConnectionHold>(fd, std::move(ctx), std::move(gate));
  return spawn_task(
      [hold]() mutable {
        connection_task(*hold);
        hold.reset();
      },
      [hold] {
        unserved_log().log(std::string(LOG_ACCEPT_FAILED) + "no task to serve the connection");
        size_t dropped = 0;
        answer_unserved(hold->fd(), 503, "Service Unavailable", MSG_NO_ROOM, dropped);
      });
}

// A task of its own, parked on the listener between connections: it takes all that wait (until
// the listener has none), each handed to a task at once, so that whatever a connection needs
// beyond its accept, its owner's look-up and a refusal included, runs in that task. As a task
// it wakes with its worker, not as a thread of its own, and a connection that goes to its own
// worker needs no other thread woken.
void proxy_accept_loop(int listener, std::shared_ptr<const ProxyContext> ctx, std::shared_ptr<const PeerGate> gate,
                       RunningProxy& slot) {
  auto pause = [] { io_wait(nullptr, 0, int(ACCEPT_RETRY_DELAY.count())); };
  for (;;) {
    pollfd polled{listener, POLLIN, 0};
    const int ready = io_wait(&polled, 1, -1);
    if (ready < 0 && errno != EINTR) {
      accept_failed_log().log(std::string(LOG_ACCEPT_FAILED) + os_error_text(errno));
      pause();
      continue;
    }
    if (ready <= 0) continue;
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (closed_by_owner(listener, slot)) return;
        accept_failed_log().log(std::string(LOG_ACCEPT_FAILED) + os_error_text(errno));
        pause();
        break;
      }
      serve_connection(fd, ctx, gate);
      task_progress(0);  // a flood takes turns with the connections it brings
    }
  }
}

}  // namespace

bool names_proxy_itself(std::string_view base_url, uint16_t port) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return false;
  const std::string url(base_url);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  if (part(CURLUPART_PORT, CURLU_DEFAULT_PORT) != std::to_string(port)) return false;
  // The library writes IPv4 addresses in their usual form ("127.1" as "127.0.0.1").
  std::string host = part(CURLUPART_HOST, 0);
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  while (host.ends_with(".")) host.pop_back();
  return host == "127.0.0.1" || is_localhost_name(host) || host == "0.0.0.0" || host == "[::ffff:127.0.0.1]" ||
         host == "[::ffff:7f00:1]";
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool proxy_running(RunningProxy& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.upstream != nullptr;
}

namespace {

// What tells a key file's content apart without reading it: a save replaces the file (a new
// inode), and an edit in place changes its size or its times.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// nullopt when the file cannot be looked at (it could not be read either).
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The last key read, with the stamps of the files it came from.
struct KeyCache {
  bool valid = false;
  std::string dir;  // the data folder it was read from
  std::string own_path, legacy_path;
  FileStamp own, legacy;
  bool from_legacy = false;  // the vendor's file gave no key, so the legacy file counts too
  std::optional<std::string> key;
};

}  // namespace

namespace {

// The cached key when the files are as they were when it was read (nullopt inside: nothing can
// be read now); nullopt when they must be read.
std::optional<std::optional<std::string>> cached_key(const KeyCache& cache, const std::string& dir) {
  if (!cache.valid || cache.dir != dir) return std::nullopt;
  auto own = stamp_of(cache.own_path);
  if (!own) return std::optional<std::string>();
  if (cache.own != *own) return std::nullopt;
  if (!cache.from_legacy) return cache.key;
  auto legacy = stamp_of(cache.legacy_path);
  if (legacy && cache.legacy == *legacy) return cache.key;
  return std::nullopt;
}

}  // namespace

namespace {

// One read of the key files, on a thread of its own: the protected file's master key may be
// asked of the Secret Service over D-Bus, which can take seconds or never answer.
struct KeyRead {
  int done_fd = -1;  // readable once the read has ended
  std::chrono::steady_clock::time_point given_up_at;
  std::atomic<bool> done{false};
  std::optional<std::string> key;  // set before `done`
  ~KeyRead() {
    if (done_fd >= 0) ::close(done_fd);
  }
};

// Reads the key files as load_key does, the vendor's file, else the legacy one, and fills the
// cache. The stamps are taken before the read, so a change during the read shows next time.
std::optional<std::string> read_into(KeyCache& fresh) {
  auto own = stamp_of(fresh.own_path);
  if (!own) return std::nullopt;
  auto legacy = stamp_of(fresh.legacy_path);
  auto key = read_key_file(fresh.own_path);
  if (!key) return std::nullopt;
  const bool from_legacy = !key->has_value();
  if (from_legacy) {
    key = read_key_file(fresh.legacy_path);
    if (!key) return std::nullopt;
  }
  fresh.valid = !from_legacy || legacy.has_value();
  fresh.own = *own;
  fresh.legacy = legacy.value_or(FileStamp{});
  fresh.from_legacy = from_legacy;
  fresh.key = *key;
  return *key;
}

}  // namespace

std::optional<std::string> codex_key_provider() {
  // One for the whole process: the files are read once per change, whichever thread asks, and
  // each call only looks at their stamps. No lock is held across a read: it runs on a thread
  // of its own, one at a time, and callers wait for it in io_wait (a task parks, its worker
  // goes on) up to KEY_READ_WAIT from the read's start; past that they are answered as
  // without a key until it ends.
  static std::shared_mutex mutex;
  static KeyCache cache;
  static std::shared_ptr<KeyRead> reading;
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  {
    std::shared_lock lock(mutex);
    if (auto hit = cached_key(cache, dir->native())) return *hit;
  }
  std::shared_ptr<KeyRead> read;
  {
    std::unique_lock lock(mutex);
    if (auto hit = cached_key(cache, dir->native())) return *hit;  // read meanwhile by another caller
    if (cache.dir != dir->native()) {
      cache.valid = false;
      cache.dir = dir->native();
      cache.own_path = secret_path(*dir, Vendor::Codex).native();
      cache.legacy_path = (*dir / LEGACY_SECRET_FILE).native();
    }
    if (!reading) {
      auto next = std::make_shared<KeyRead>();
      next->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (next->done_fd < 0) return std::nullopt;
      next->given_up_at = std::chrono::steady_clock::now() + KEY_READ_WAIT;
      KeyCache fresh;
      fresh.dir = cache.dir;
      fresh.own_path = cache.own_path;
      fresh.legacy_path = cache.legacy_path;
      try {
        std::thread([next, fresh]() mutable {
          next->key = read_into(fresh);
          {
            std::unique_lock lock(mutex);
            if (fresh.dir == cache.dir) cache = std::move(fresh);
            if (reading == next) reading.reset();
          }
          next->done.store(true, std::memory_order_release);
          const uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(next->done_fd, &one, sizeof one);
        }).detach();
      } catch (const std::system_error&) {
        return std::nullopt;  // no thread for the read: as without a key, this time
      }
      reading = next;
    }
    read = reading;
  }
  while (!read->done.load(std::memory_order_acquire)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(read->given_up_at - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{read->done_fd, POLLIN, 0};
    io_wait(&p, 1, int(std::min<long long>(left, 1 << 30)));
  }
  return read->key;
}

Result<uint16_t> start_proxy_in(RunningProxy& slot, std::string_view base_url, const ProxyOptions& options) {
  KeyProvider key_provider = options.key_provider ? options.key_provider : KeyProvider(codex_key_provider);

  std::lock_guard lock(slot.mutex);
  if (slot.upstream) {
    if (names_proxy_itself(base_url, slot.port)) return AppError::proxy(std::string(MSG_LOOP));
    slot.upstream->set(std::string(base_url));
    return slot.port;
  }

  http::ClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  http::ProxySettings proxies = options.proxies ? *options.proxies : http::current_proxy_settings();
  auto general = http::Client::create(client_options, proxies);
  if (!general) return AppError::proxy("HTTP client init failed: " + general.error().message);
  auto client = UpstreamClient::create(options.connect_timeout, std::move(*general), std::move(proxies),
                                       options.upstream_idle_timeout);
  if (!client) return AppError::proxy("HTTP client init failed: " + client.error().message);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bind_error = [&](int err) {
    if (fd >= 0) ::close(fd);
    return AppError::proxy("cannot bind 127.0.0.1:" + std::to_string(options.port) + ": " + os_error_text(err));
  };
  if (fd < 0) return bind_error(errno);
  // Without it a restart soon after open connections finds the port in TIME_WAIT and fails.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return bind_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bind_error(errno);
  if (::listen(fd, LISTEN_BACKLOG) != 0) return bind_error(errno);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  if (names_proxy_itself(base_url, port)) {
    ::close(fd);
    return AppError::proxy(std::string(MSG_LOOP));
  }

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return AppError::proxy("set_nonblocking failed: " + os_error_text(err));
  }

  auto upstream = std::make_shared<ProxyUpstream>(std::string(base_url));
  auto ctx = std::make_shared<const ProxyContext>(ProxyContext{std::move(*client), upstream, std::move(key_provider), port,
                                                                   options.head_timeout, options.idle_timeout,
                                                                   options.max_in_flight});
  auto gate = std::make_shared<const PeerGate>(PeerGate{::geteuid(), options.peer_owner});
  if (!spawn_service_task([fd, ctx, gate, &slot] { proxy_accept_loop(fd, ctx, gate, slot); })) {
    ::close(fd);
    return AppError::proxy("accept loop could not start: no worker thread");
  }
  slot.upstream = std::move(upstream);
  slot.port = port;
  slot.listener = fd;
  return port;
}

Result<uint16_t> start_proxy(std::string_view base_url) {
  return start_proxy_in(RUNNING_PROXY, base_url, ProxyOptions{});
}

void close_proxy_listener(RunningProxy& slot, std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.upstream || slot.listener < 0) return;
    slot.closing = true;
    // Wakes the accept loop's poll; the port is free for a new listener from here on.
    ::shutdown(slot.listener, SHUT_RDWR);
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (proxy_running(slot) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool is_address_in_use(std::string_view error_text) {
  return error_text.find("cannot bind ") != std::string_view::npos &&
         error_text.find(os_error_text(EADDRINUSE)) != std::string_view::npos;
}

}  // namespace orvane::proxy
