#include "proxy/proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/app_error.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/log_line.h"
#include "proxy/socket_stream.h"

namespace orvane::proxy {

RunningProxy RUNNING_PROXY;

namespace {

constexpr std::string_view LOG_ACCEPT_FAILED = "proxy: accept failed: ";
constexpr std::string_view MSG_LOOP = "the gateway base URL names this proxy's own address";

std::atomic<int> ACTIVE_CONNECTIONS{0};
constexpr size_t QUIET_IDLE_HANDLES = 16;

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

// Answers a connection that is not served with one 403 and closes it. Nothing of the request
// is parsed: the answer waits for the end of its head, so that the client reads it as the
// answer to its request, and what follows is dropped for a moment before closing, so that the
// close does not reset the connection before the client has read the answer.
void refuse_connection(int fd, std::string_view message, std::chrono::milliseconds head_timeout) {
  constexpr size_t HEAD_LIMIT = 64 * 1024;
  constexpr auto LINGER = std::chrono::seconds(1);
  constexpr size_t LINGER_BYTES = 1 << 20;
  SocketStream stream(fd);
  std::string seen;
  char piece[16 * 1024];
  boost::system::error_code ec;
  stream.set_read_deadline(std::chrono::steady_clock::now() + head_timeout);
  while (seen.size() < HEAD_LIMIT && seen.find("\r\n\r\n") == std::string::npos) {
    size_t n = stream.read_some(boost::asio::mutable_buffer(piece, sizeof piece), ec);
    if (ec == boost::asio::error::eof) return;  // gone: nobody to answer
    if (ec || n == 0) break;
    seen.append(piece, n);
  }
  const ErrorAnswer answer = proxy_error_response(403, message);
  const std::string out = "HTTP/1.1 403 Forbidden\r\nDate: " + http_date() +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(answer.body.size()) +
                          "\r\n\r\n" + answer.body;
  size_t sent = 0;
  while (sent < out.size()) {
    size_t n = stream.write_some(boost::asio::const_buffer(out.data() + sent, out.size() - sent), ec);
    if (ec) return;
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  stream.set_read_deadline(std::chrono::steady_clock::now() + LINGER);
  for (size_t dropped = 0; dropped < LINGER_BYTES;) {
    size_t n = stream.read_some(boost::asio::mutable_buffer(piece, sizeof piece), ec);
    if (ec || n == 0) break;
    dropped += n;
  }
}

// Serves the connection only when this process's user opened it; looked up once, before any
// of its requests is read, so that the key is never read for another user.
void serve_or_refuse(int fd, const ProxyContext& ctx, const PeerGate& gate) {
  auto owner = peer_owner(fd, gate.sources);
  if (!owner && owner.error().gone) {
    ::close(fd);  // it closed at once (as a port probe does): nobody to answer, nothing to tell
  } else if (!owner) {
    log_line(std::string(LOG_OWNER_UNKNOWN) + owner.error().text);
    refuse_connection(fd, MSG_OWNER_UNKNOWN, ctx.head_timeout);
  } else if (*owner != gate.user) {
    refuse_connection(fd, MSG_OTHER_USER, ctx.head_timeout);
  } else {
    proxy_connection(fd, ctx);
  }
}

// Blocks in poll until a connection waits, then accepts it; one thread per connection.
void proxy_accept_loop(int listener, std::shared_ptr<const ProxyContext> ctx, std::shared_ptr<const PeerGate> gate,
                       RunningProxy& slot) {
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      log_line(std::string(LOG_ACCEPT_FAILED) + os_error_text(errno));
      std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
      continue;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (closed_by_owner(listener, slot)) return;
      log_line(std::string(LOG_ACCEPT_FAILED) + os_error_text(errno));
      std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      ++ACTIVE_CONNECTIONS;
      std::thread([fd, ctx, gate] {
        serve_or_refuse(fd, *ctx, *gate);
        // Once all is quiet, the transfer handles of a burst and the memory that threads left in
        // malloc's arenas go back; a few handles stay for the next request.
        if (--ACTIVE_CONNECTIONS == 0) {
          ctx->client->trim_idle(QUIET_IDLE_HANDLES);
          ctx->client->general()->trim_idle(QUIET_IDLE_HANDLES);
          ::malloc_trim(0);
        }
      }).detach();
    } catch (const std::system_error& e) {
      --ACTIVE_CONNECTIONS;
      ::close(fd);
      log_line(std::string(LOG_ACCEPT_FAILED) + e.what());
      std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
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

std::optional<std::string> codex_key_provider() {
  // One per thread (each proxied connection has its own): no lock and no copies per request,
  // and a change of the file is still seen by every thread at its next call.
  thread_local KeyCache cache;
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  if (cache.dir != dir->native()) {
    cache.valid = false;
    cache.dir = dir->native();
    cache.own_path = secret_path(*dir, Vendor::Codex).native();
    cache.legacy_path = (*dir / LEGACY_SECRET_FILE).native();
  }
  auto own = stamp_of(cache.own_path);
  if (!own) return std::nullopt;
  if (cache.valid && cache.own == *own) {
    if (!cache.from_legacy) return cache.key;
    auto legacy = stamp_of(cache.legacy_path);
    if (legacy && cache.legacy == *legacy) return cache.key;
  }
  // Changed, or not read yet: read it as load_key does, the vendor's file, else the legacy one.
  // The stamps are taken before the read, so a change during the read shows next time.
  auto legacy = stamp_of(cache.legacy_path);
  auto key = read_key_file(cache.own_path);
  if (!key) return std::nullopt;
  const bool from_legacy = !key->has_value();
  if (from_legacy) {
    key = read_key_file(cache.legacy_path);
    if (!key) return std::nullopt;
  }
  cache.valid = !from_legacy || legacy.has_value();
  cache.own = *own;
  cache.legacy = legacy.value_or(FileStamp{});
  cache.from_legacy = from_legacy;
  cache.key = *key;
  return *key;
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
                                                                   options.head_timeout, options.idle_timeout});
  auto gate = std::make_shared<const PeerGate>(PeerGate{::geteuid(), options.peer_owner});
  try {
    std::thread([fd, ctx, gate, &slot] { proxy_accept_loop(fd, ctx, gate, slot); }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return AppError::proxy(std::string("accept loop could not start: ") + e.what());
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
