/*
 * Plays both ends of an HTTP/1.1 exchange over loopback sockets for tests. On the server side an
 * acceptor thread gives each connection a thread of its own, which reads a request, records it and
 * runs the handler, over and over until the connection ends or is cut. The client side sends raw
 * bytes and parses answers with the same buffered reader, so both sides split heads, chunks and
 * fixed lengths alike. Request records and open descriptors are shared between threads under one
 * mutex. Teardown shuts sockets down first, to wake blocked threads, then joins them.
 */
#include "tests/support/mock_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/ascii.h"

namespace orvane::test {
namespace {

// Bounds each single wait for bytes, not a whole request: every fill() starts the time anew.
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Stops after the last header, without the blank line: respond() and start_chunked() still have to
// add their framing header and the empty line that ends the head.
std::string head_text(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  return out;
}


// Reads a body by its framing; false when the connection ended first.
bool read_body(WireReader& r, HttpMessage& m, bool is_request) {
  // Chunked is looked at before content-length, so it decides the framing when a message carries
  // both.
  if (auto te = m.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = r.line(READ_TIMEOUT);
      if (!size_line) return false;
      // The size is hexadecimal and parsing stops at the first other character: "1a;x=1" gives 26.
      size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        // trailers up to the blank line
        for (;;) {
          auto l = r.line(READ_TIMEOUT);
          if (!l) return false;
          if (l->empty()) return true;
        }
      }
      auto data = r.exact(n, READ_TIMEOUT);
      if (!data) return false;
      m.body += *data;
      // The CRLF after the data is not part of the chunk's size. Left in the buffer, it would be
      // read as an empty size line, parsed as 0, and end the body early.
      if (!r.line(READ_TIMEOUT)) return false;
    }
  }
  if (auto cl = m.header("content-length")) {
    size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    auto data = r.exact(n, READ_TIMEOUT);
    if (!data) return false;
    m.body = std::move(*data);
    return true;
  }
  // A request without framing has no body. Reading one until close would stall, since the client
  // keeps the connection open for its answer; only a response may be delimited by the close.
  if (!is_request) m.body = r.rest(READ_TIMEOUT);
  return true;
}

}  // namespace

int listen_on_loopback(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel chooses the port at bind, so the real number has to be asked back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

std::vector<std::string> HttpMessage::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) out.push_back(v);
  return out;
}

std::optional<std::string> HttpMessage::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may take only part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Waits once and appends whatever has arrived, up to 64 KiB. False covers time-out, end of stream
// and error alike, so callers cannot tell them apart.
bool WireReader::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, int(timeout.count()));
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, size_t(n));
  return true;
}

// Bytes after the CRLF stay in buf_ for the next call, which is how a head, its body and a
// following message can arrive in one recv() and still be read apart.
std::optional<std::string> WireReader::line(std::chrono::milliseconds timeout) {
  for (;;) {
    if (size_t pos = buf_.find("\r\n"); pos != std::string::npos) {
      std::string l = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return l;
    }
    if (!fill(timeout)) return std::nullopt;
  }
}

// On failure the bytes read so far stay in buf_. With n of 0 it returns an empty string without
// touching the socket.
std::optional<std::string> WireReader::exact(size_t n, std::chrono::milliseconds timeout) {
  while (buf_.size() < n)
    if (!fill(timeout)) return std::nullopt;
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::string WireReader::rest(std::chrono::milliseconds timeout) {
  while (fill(timeout)) {
  }
  return std::exchange(buf_, {});
}

bool WireReader::head(HttpMessage& m, bool is_request, std::chrono::milliseconds timeout) {
  auto first = line(timeout);
  if (!first) return false;
  size_t a = first->find(' ');
  // For "GET /v1 HTTP/1.1" a is 3 and b is 7, giving target "/v1" from offset 4, length 3. For
  // "HTTP/1.1 404 Not Found" a is 8 and b is 12, giving status 404 and the reason from offset 13.
  size_t b = first->find(' ', a == std::string::npos ? a : a + 1);
  if (is_request) {
    m.method = first->substr(0, a);
    m.target = first->substr(a + 1, b - a - 1);
    m.version = b == std::string::npos ? "" : first->substr(b + 1);
  } else {
    m.version = first->substr(0, a);
    m.status = std::atoi(first->substr(a + 1, 3).c_str());
    m.reason = b == std::string::npos ? "" : first->substr(b + 1);
  }
  for (;;) {
    auto l = line(timeout);
    if (!l) return false;
    if (l->empty()) return true;
    size_t colon = l->find(':');
    // A line without a colon is skipped and does not fail the head.
    if (colon == std::string::npos) continue;
    m.headers.emplace_back(l->substr(0, colon), std::string(trim(std::string_view(*l).substr(colon + 1))));
  }
}

bool MockConnection::respond(int status, const HeaderList& headers, std::string_view body) {
  std::string out = head_text(status, headers);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return send_raw(out);
}

bool MockConnection::start_chunked(int status, const HeaderList& headers) {
  return send_raw(head_text(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

// The size goes out in hexadecimal: 26 bytes are announced as "1a". Empty data would produce "0"
// and a blank line, the same bytes as end_chunked(), and so end the body.
bool MockConnection::chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return send_raw(std::string(size) + std::string(data) + "\r\n");
}

bool MockConnection::end_chunked() { return send_raw("0\r\n\r\n"); }

std::optional<std::chrono::milliseconds> MockConnection::wait_peer_close(std::chrono::milliseconds limit) {
  auto start = Clock::now();
  auto deadline = start + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // Time-outs and interrupted polls both go back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char tmp[4096];
    // Anything the peer still sends is read and dropped, so that the end of stream behind it can
    // be seen.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // Makes serve() leave its loop once the handler returns.
      cut_ = true;
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
  }
}

// Only shuts the socket down. The descriptor remains serve()'s to close; closing it here too could
// hit a number already reused by another connection.
void MockConnection::cut() {
  cut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

MockHttpServer::MockHttpServer(MockHandler handler) : handler_(std::move(handler)) {
  // Listening starts before the acceptor thread does, so port() is valid and clients can connect
  // as soon as the constructor returns.
  listen_fd_ = listen_on_loopback(0, &port_);
  if (listen_fd_ < 0) throw std::runtime_error("mock server: cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

MockHttpServer::~MockHttpServer() {
  // Set before the shutdown, so that the acceptor sees it when accept4() fails and returns. The
  // listening descriptor is closed only after the join, while no thread uses it any more.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    // The lock must be released before the joins below: each serve() takes it to finish, and would
    // otherwise deadlock. The shutdown wakes threads blocked on their sockets, but a handler busy
    // elsewhere is waited for.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Connection threads are only added by the acceptor, which has ended.
  for (auto& t : threads_) t.join();
}

std::string MockHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpMessage> MockHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

MockHandler MockHttpServer::fixed(int status, HeaderList headers, std::string body) {
  return [=](const HttpMessage&, MockConnection& c) { c.respond(status, headers, body); };
}

MockHandler MockHttpServer::endless(std::string start) {
  return [start = std::move(start)](const HttpMessage&, MockConnection& c) {
    // A failed send means the client has gone, so the handler just returns.
    if (!c.start_chunked(200, {{"Content-Type", "application/json"}}) || !c.chunk(start)) return;
    const std::string spaces(64 * 1024, ' ');
    for (int i = 0; i < 1024; ++i)
      if (!c.chunk(spaces)) return;
    // No last chunk is sent, so the client sees a truncated body, not a finished one.
    c.cut();
  };
}

void MockHttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When descriptors or memory run out the pending connection stays queued, so accept4() would
      // fail again at once; the pause keeps this from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    // Sends small writes without Nagle's delay, so chunk arrival times follow the handler's own
    // timing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    // Held until the thread is stored, so serve() cannot remove the descriptor before both lists
    // are complete.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void MockHttpServer::serve(int fd) {
  WireReader r(fd);
  MockConnection conn(fd);
  while (!stopping_ && !conn.is_cut()) {
    HttpMessage req;
    if (!r.head(req, true, READ_TIMEOUT)) break;
    if (!read_body(r, req, true)) break;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see a request whose answer is still being
      // held back.
      requests_.push_back(req);
    }
    // Called without the mutex, so a handler may block or call requests() without stopping other
    // connections.
    handler_(req, conn);
    if (auto c = req.header("connection"); c && ascii_iequals(*c, "close")) break;
  }
  std::lock_guard lock(mutex_);
  // Removal and close share one lock, so the destructor never shuts down a number that has been
  // closed and reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

RawHttpClient::RawHttpClient(uint16_t port, bool connect_now) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect_now) connect();
}

bool RawHttpClient::connect() {
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // A failed connect gives up the socket, so a later connect() on this object returns false at
    // once.
    fd_ = -1;
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  reader_.emplace(fd_);
  return true;
}

RawHttpClient::~RawHttpClient() { close(); }

void RawHttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reader_.reset();
}

// Once a head has arrived an Answer is returned even if the body breaks off; `complete` then stays
// false.
std::optional<RawHttpClient::Answer> RawHttpClient::read(std::chrono::milliseconds timeout, bool head_request) {
  if (!reader_) return std::nullopt;
  Answer a;
  if (!reader_->head(a.message, false, timeout)) return std::nullopt;
  HttpMessage& m = a.message;
  int s = m.status;
  // These answers have no body whatever their headers say; waiting for one would run into the
  // time-out.
  if (head_request || s == 204 || s == 304 || (s >= 100 && s < 200)) {
    a.complete = true;
    return a;
  }
  if (auto te = m.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    a.chunked = true;
    for (;;) {
      auto size_line = reader_->line(timeout);
      if (!size_line) return a;
      size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        for (;;) {
          auto l = reader_->line(timeout);
          if (!l) return a;
          if (l->empty()) break;
        }
        a.complete = true;
        return a;
      }
      auto data = reader_->exact(n, timeout);
      if (!data || !reader_->line(timeout)) return a;
      // Stamped once the chunk and its CRLF are fully read, so chunks that arrive together get
      // nearly equal times.
      a.chunks.emplace_back(Clock::now(), *data);
      m.body += *data;
    }
  }
  if (auto cl = m.header("content-length")) {
    size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    auto data = reader_->exact(n, timeout);
    // A short body leaves message.body empty; the part that came stays in the reader.
    if (!data) return a;
    m.body = std::move(*data);
    a.complete = true;
    return a;
  }
  m.body = reader_->rest(timeout);
  a.complete = true;
  return a;
}

std::optional<HttpMessage> RawHttpClient::read_head(std::chrono::milliseconds timeout) {
  HttpMessage m;
  if (!reader_ || !reader_->head(m, false, timeout)) return std::nullopt;
  return m;
}

bool RawHttpClient::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    // Reads past the client's own buffer and discards the data, as unread bytes would hide the end
    // of stream. A reset counts as closed too.
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

RawListener::RawListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0)
    throw std::runtime_error("raw listener: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

RawListener::~RawListener() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above makes the blocked accept() fail and the thread return; a thread exists only
  // after answer_with().
  if (thread_.joinable()) thread_.join();
  for (int f : fillers_) ::close(f);
  ::close(fd_);
}

// Call at most once per listener: assigning over a running std::thread terminates the process.
void RawListener::answer_with(std::string bytes) {
  thread_ = std::thread([this, bytes = std::move(bytes)] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      send_all(c, bytes);
      // Closing with unread input can send a reset that discards the answer, so the client gets a
      // moment to read it first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(c);
    }
  });
}

void RawListener::fill_queue() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect to the full queue would otherwise hang here. The sockets stay
    // open until the destructor to keep their places.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(f, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fillers_.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

uint16_t free_port() {
  uint16_t port = 0;
  int fd = listen_on_loopback(0, &port);
  if (fd >= 0) ::close(fd);
  // Remains 0 when no socket could be had.
  return port;
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvane::test
