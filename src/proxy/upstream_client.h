#pragma once
// The proxy's own HTTP/1.1 client for forwarding: kept-alive connections to the gateway (plain
// or TLS with the built-in roots), the request written in one go, the answer's head parsed in
// place and its body handed on piece by piece as it arrives. Requests that need what only the
// general client does (an outbound proxy, a URL it would judge) go through that client.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/client.h"
#include "http/proxy_settings.h"

namespace orvane::proxy {

inline constexpr int MAX_UPSTREAM_REDIRECTS = 10;
// Connection attempts to a name's addresses that wait at once; the next address's turn gives up
// the oldest.
inline constexpr size_t MAX_CONNECT_ATTEMPTS_IN_FLIGHT = 3;
// Names looked up at once, over all connections; a request that needs one more is answered at
// once. A look-up costs a few sockets and no thread.
inline constexpr size_t MAX_LOOKUPS_IN_FLIGHT = 64;
// Idle kept-alive gateway connections held between client connections: as many as requests ran
// at once, so that a steady load opens none anew.
inline constexpr size_t MAX_IDLE_UPSTREAM = 4096;
// A kept-alive gateway connection unused for this long is closed, whatever else is open.
inline constexpr std::chrono::milliseconds UPSTREAM_IDLE_TIMEOUT{60'000};

// Where a base URL leads, judged once per base: scheme, host and port, and the text that goes
// before each request's path and query.
struct UpstreamOrigin {
  bool tls = false;
  std::string host;         // for name resolution and the certificate check; no brackets
  uint16_t port = 0;
  std::string host_header;  // host, with ":port" when it is not the scheme's own
  std::string prefix;       // the base's path and query as written, trailing "/"s cut
  std::string key;          // "scheme://host:port", which connections serve
};

// `name` is "localhost" or a name under it: loopback, whatever the resolver says.
bool is_localhost_name(std::string_view name);

// The origin of `base_url` when this client can take requests to it itself; nullopt sends them
// through the general client (which also words the error of a URL it refuses).
std::optional<UpstreamOrigin> parse_upstream_base(std::string_view base_url);

// The request target after the base's own path: "/" first when it would start with "?".
std::string upstream_target(const UpstreamOrigin& origin, std::string_view path_and_query);

class UpstreamClient {
 public:
  struct Connection;
  struct InBuffer;
  struct Shared;

  // With an outbound proxy configured for a URL, its requests go through `general`.
  [[nodiscard]] static Result<std::shared_ptr<UpstreamClient>, http::Error> create(
      std::chrono::milliseconds connect_timeout, std::shared_ptr<const http::Client> general,
      http::ProxySettings proxies, std::chrono::milliseconds idle_timeout = UPSTREAM_IDLE_TIMEOUT);
  ~UpstreamClient();

  // What one client connection keeps between its requests: its gateway connection, the last
  // base URL judged, and the general client's handle.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<const UpstreamClient> client);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    friend class UpstreamClient;
    std::shared_ptr<const UpstreamClient> client_;
    std::unique_ptr<Connection> conn_;
    std::string base_;  // the base URL `origin_` was judged from
    bool judged_ = false;
    std::optional<UpstreamOrigin> origin_;
    http::Client::Lease general_;
    std::unique_ptr<InBuffer> in_;
  };

  // One request: `base_url` as held by the proxy and the client's path and query, the answer to
  // `handler` as it arrives. `watch_fd` is the client's socket: its hang-up aborts the transfer.
  [[nodiscard]] Status<http::Error> stream(std::string_view base_url, std::string_view path_and_query,
                                           http::Request& request, http::StreamHandler& handler, Lease& lease,
                                           int watch_fd = -1) const;

  // Closes all but the `keep` most recently used idle connections.
  void trim_idle(size_t keep) const;
  size_t idle_count() const;

  const std::shared_ptr<const http::Client>& general() const { return general_; }

  UpstreamClient(std::chrono::milliseconds connect_timeout, std::shared_ptr<const http::Client> general,
                 http::ProxySettings proxies, std::unique_ptr<Shared> shared);

 private:
  Status<http::Error> direct(const UpstreamOrigin& origin, std::string url, http::Request& request,
                             http::StreamHandler& handler, Lease& lease, int watch_fd, int redirects) const;
  Status<http::Error> stream_through_library(http::Request& request, http::StreamHandler& handler,
                                             Lease& lease) const;
  Result<std::unique_ptr<Connection>, http::Error> connect(const UpstreamOrigin& origin, int watch_fd) const;
  std::unique_ptr<Connection> take_idle(const std::string& key) const;
  void give_back(std::unique_ptr<Connection> conn) const;

  std::chrono::milliseconds connect_timeout_;
  std::shared_ptr<const http::Client> general_;
  http::ProxySettings proxies_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace orvane::proxy
