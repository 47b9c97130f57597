#pragma once
// The outbound HTTP(S) client: HTTP/1.1, http and https only, at most 10 redirects, no
// compression asked, server certificates checked against the built-in root list, the user's
// proxy settings honoured. One Client serves requests from any thread: its idle transfer
// handles keep their connections open for the next request, and DNS answers and TLS sessions
// are shared among all of them.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/proxy_settings.h"

namespace orvane::http {

inline constexpr long MAX_REDIRECTS = 10;

enum class ErrorKind {
  Timeout,  // the connect or total time-out ran out
  Connect,  // no connection: name resolution, TCP connect, TLS handshake, proxy
  Aborted,  // the caller's stream handler asked to stop
  Unsigned, // the request's authorization was withdrawn before its head went out
  Other,    // invalid URL or header, too many redirects, connection dropped, ...
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;         // one line, never holds a sensitive header value
  bool head_received = false;  // the failure came after the response head was handed over
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a credential: never logged or put into an error text
};
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  // Absolute URL starting with "http://" or "https://" (any letter case), without a control
  // character, sent as given (no dot-segment folding); anything else is refused before a
  // connection is made.
  std::string url;
  Headers headers;  // sent in order; without "accept" the client sends "accept: */*"
  std::string body; // sent with its exact length
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  std::chrono::milliseconds total_timeout{0};    // 0: none
  // A redirect to another origin (scheme, host, port) is not followed: the 3xx is the answer.
  // For requests that carry a key or a secret, which another host must never see. Redirects are
  // judged by the URL the library itself would follow, however the Location headers are spelt.
  bool same_origin_redirects_only = false;
  // A final status outside 200 to 299 ends the transfer as soon as its head is in: the head is
  // the answer and its body is never read, so a slow or endless error body cannot hold it.
  bool head_only_unless_success = false;
  // When not 0: a final answer whose body runs past this many bytes ends the transfer there, a
  // failure after the head ("the answer is longer than ...").
  size_t max_body = 0;
  // The URL's path and query go out byte for byte, even where the library would percent-encode
  // them (raw UTF-8) or cut them ("#..."); a redirect's new URL is then sent as the library builds it.
  bool exact_target = false;
  // When set, judges the absolute URL of each redirect (the one the library would follow) before
  // it is followed: a text means the hop is not taken and the request fails with that text (kind
  // Other).
  std::function<std::optional<std::string>(const std::string& url)> refuse_redirect = nullptr;
  // When set, the Authorization value, asked for as each hop's head goes out (after its
  // connection is made), so that a credential withdrawn meanwhile is never sent: nullopt ends
  // the request there, unsent (kind Unsigned). A hop to another origin goes without it.
  std::function<std::optional<std::string>()> authorization = nullptr;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;  // in order, every value, as received
  std::string body;
};

// Receives a streamed answer. Each callback may return false to abort the transfer (kind Aborted).
struct StreamHandler {
  // The final response head (after redirects), once.
  std::function<bool(const Response& head)> on_head;
  // Each piece of the body as it arrives, undecoded.
  std::function<bool(std::string_view piece)> on_data;
  // Asked a few times a second while the transfer waits; false when the consumer has gone.
  std::function<bool()> still_wanted;
  // Called after every round of network activity, before the transfer waits again; false aborts.
  std::function<bool()> on_tick;
  // When not -1, a socket whose peer's hang-up ends the transfer at once (kind Aborted); one
  // already hung up when a head is to go out ends it there, unsent.
  int watch_fd = -1;
  // When set, the transfer runs on the calling thread with no wait of the library's own: each
  // wait for its sockets (and `watch_fd`) is a call of this, as of poll(2). A caller whose poll
  // parks it and runs others meanwhile (a task) then holds no thread for the transfer.
  std::function<int(pollfd* fds, nfds_t count, int timeout_ms)> wait;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{0};  // default for requests that give none; 0: library default
};

class Client {
 public:
  struct Shared;
  // Reads the proxy settings once, now.
  [[nodiscard]] static Result<std::shared_ptr<Client>, Error> create(ClientOptions options = {});
  [[nodiscard]] static Result<std::shared_ptr<Client>, Error> create(ClientOptions options, ProxySettings proxies);

  // The whole answer in memory.
  [[nodiscard]] Result<Response, Error> send(const Request& request) const;
  // One transfer handle, and so its open connections, kept for a run of requests of one caller
  // (the requests of one client connection); handed back to the client when destroyed.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    friend class Client;
    std::shared_ptr<Shared> shared_;
    void* handle_ = nullptr;
  };
  Lease lease() const { return Lease(shared_); }

  // The answer handed to `handler` as it arrives; with a lease, on its handle.
  [[nodiscard]] Status<Error> stream(const Request& request, StreamHandler& handler, Lease* lease = nullptr) const;

  // Closes all but the `keep` most recently used idle transfer handles, and their connections.
  void trim_idle(size_t keep) const;

  struct Prepared;
  Client(std::shared_ptr<Shared> shared, ClientOptions options, ProxySettings proxies);

 private:
  friend class Parallel;
  [[nodiscard]] Result<std::unique_ptr<Prepared>, Error> prepare(const Request& request, StreamHandler& handler,
                                                                 long redirects = MAX_REDIRECTS,
                                                                 Lease* lease = nullptr) const;
  Status<Error> stream_hops(const Request& request, StreamHandler& handler, long redirects, Lease* lease) const;

  std::shared_ptr<Shared> shared_;
  ClientOptions options_;
  ProxySettings proxies_;
};

// Several requests of one client side by side on the calling thread (one multi handle), each
// answer collected whole; a transfer can be dropped while it runs.
class Parallel {
 public:
  explicit Parallel(std::shared_ptr<const Client> client);
  ~Parallel();
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  // Starts a request; its id, or the error when it cannot start at all.
  [[nodiscard]] Result<int, Error> start(const Request& request);
  struct Done {
    int id;
    Result<Response, Error> answer;
  };
  // Drives the running requests until at least one has finished (all that finished in that
  // round, in start order) or `until` has passed (empty).
  std::vector<Done> wait(std::chrono::steady_clock::time_point until);
  // Stops a running request and forgets it.
  void cancel(int id);
  bool idle() const { return running_.empty(); }

 private:
  struct Running;
  std::shared_ptr<const Client> client_;
  void* multi_ = nullptr;
  int next_id_ = 1;
  std::vector<std::unique_ptr<Running>> running_;
};

// A header name (an HTTP token), and a header value or reason phrase a client reads as one field.
bool is_token(std::string_view s);
bool is_header_value(std::string_view s);

}  // namespace orvane::http
