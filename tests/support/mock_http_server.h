#pragma once
// A real HTTP/1.1 server on 127.0.0.1 that records every request and answers through a handler
// (delays, streamed chunks, cut connections), and a raw-socket client that sends exact bytes and
// reads answers with the arrival time of each chunk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request or a response as read off the wire; header names as sent.
struct HttpMessage {
  std::string method, target, version;  // requests
  int status = 0;                       // responses
  std::string reason;
  HeaderList headers;
  std::string body;

  // Every value of a header (name compared without case), in order.
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const { return values(name).size(); }
};

// A socket with a read buffer; reads give up after `timeout`.
class WireReader {
 public:
  explicit WireReader(int fd) : fd_(fd) {}
  // One line without its CRLF; nullopt on close, error or time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout);
  std::optional<std::string> exact(size_t n, std::chrono::milliseconds timeout);
  // Everything until the peer closes.
  std::string rest(std::chrono::milliseconds timeout);
  // Status/request line and headers; false on close before a full head.
  bool head(HttpMessage& m, bool is_request, std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_;
  std::string buf_;
};

bool send_all(int fd, std::string_view bytes);

class MockConnection {
 public:
  explicit MockConnection(int fd) : fd_(fd) {}
  bool send_raw(std::string_view bytes) { return send_all(fd_, bytes); }
  // A complete answer framed by content-length.
  bool respond(int status, const HeaderList& headers, std::string_view body);
  bool start_chunked(int status, const HeaderList& headers);
  bool chunk(std::string_view data);
  bool end_chunked();
  // Waits until the peer closes; the time waited, or nullopt when `limit` passed first.
  std::optional<std::chrono::milliseconds> wait_peer_close(std::chrono::milliseconds limit);
  // Ends the connection at once (a cut stream); no further requests are read from it.
  void cut();
  bool is_cut() const { return cut_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool cut_ = false;
};

// A socket listening on 127.0.0.1:`port` (0: any free port) with SO_REUSEADDR, so that a port
// an earlier connection left in TIME_WAIT can be listened on; -1 when it cannot be had.
// `bound`, when given, gets the port.
int listen_on_loopback(uint16_t port, uint16_t* bound = nullptr);

// Runs for each request, on that connection's thread.
using MockHandler = std::function<void(const HttpMessage& request, MockConnection& conn)>;

class MockHttpServer {
 public:
  explicit MockHttpServer(MockHandler handler);
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  std::vector<HttpMessage> requests() const;
  size_t connections() const { return connections_.load(); }

  // A handler that answers 200 with `body` and the given headers.
  static MockHandler fixed(int status, HeaderList headers, std::string body);
  // A handler that answers 200 with a chunked body that goes on while the client reads: `start`,
  // then white space (after 64 MiB the connection is cut, so a test that reads on still ends).
  static MockHandler endless(std::string start);

 private:
  void accept_loop();
  void serve(int fd);

  MockHandler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<HttpMessage> requests_;
  std::vector<int> open_fds_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// A client connection with exact bytes on the wire.
class RawHttpClient {
 public:
  // With `connect_now` false the socket exists but connects only in connect().
  explicit RawHttpClient(uint16_t port, bool connect_now = true);
  bool connect();
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) { return send_all(fd_, bytes); }

  struct Answer {
    HttpMessage message;
    bool complete = false;  // framing finished (last chunk, full length, or close-delimited end)
    bool chunked = false;
    std::vector<std::pair<Clock::time_point, std::string>> chunks;  // arrival of each chunk
  };
  // Reads one answer; nullopt when no head arrived within `timeout`. `head_request` for HEAD.
  std::optional<Answer> read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                             bool head_request = false);
  // Only the status line and headers of an answer.
  std::optional<HttpMessage> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The peer closed the connection (read gives end of stream) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<WireReader> reader_;
};

// A loopback listener that speaks no HTTP of its own: it answers every connection with fixed
// bytes (a plain server where TLS is expected), or never accepts and fills its queue so that
// further connects hang.
class RawListener {
 public:
  explicit RawListener(int backlog = 8);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // Every connection gets `bytes` at once, then is closed.
  void answer_with(std::string bytes);
  // Fills the queue; call on a listener made with backlog 0.
  void fill_queue();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> fillers_;
};

// A loopback port that nothing listens on at the moment of the call.
uint16_t free_port();

// A loopback port that refuses every connection for as long as this lives: it is held bound
// and never listened on, so no other test process can take it meanwhile (as one may take a
// free_port() and answer in its place).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orvane::test
