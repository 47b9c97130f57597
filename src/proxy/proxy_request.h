#pragma once
// One request through the loopback proxy: the proxy's own refusals, the forwarded request signed
// with the stored Codex key, and the gateway's answer relayed as it streams in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "proxy/upstream_client.h"

namespace orvane::proxy {

inline constexpr std::string_view ERROR_PREFIX = "velmora-switch proxy: ";
inline constexpr std::string_view MSG_WEBSOCKET = "WebSocket not supported here; use HTTP";
inline constexpr std::string_view MSG_NO_KEY = "no gateway API key set in Velmora Radazo";
inline constexpr std::string_view MSG_READING_BODY = "reading request body: ";
inline constexpr std::string_view MSG_TIMEOUT_EN =
    "timed out reaching the Orvane server. Retry; if it persists, check your network or proxy.";
inline constexpr std::string_view MSG_TIMEOUT_ZH =
    "连接 Orvane 服务器超时,请稍后重试;持续超时请检查网络或代理。";
inline constexpr std::string_view MSG_UNREACHABLE_EN =
    "this machine cannot reach the Orvane server (the server itself is not the problem). Check your "
    "proxy / VPN — with Clash, try turning off TUN / enhanced mode.";
inline constexpr std::string_view MSG_UNREACHABLE_ZH =
    "本机连不上 Orvane 服务器(不是服务器故障)。请检查代理 / VPN —— 用 Clash 的话,试试关掉 TUN / 增强模式 / 穿透模式。";
inline constexpr std::string_view MSG_UPSTREAM_FAILED = "upstream request failed.";
// Refusals of requests that did not come from a local program (a web page, DNS rebinding).
inline constexpr std::string_view MSG_BAD_HOST = "request refused: the Host header must name this proxy";
inline constexpr std::string_view MSG_CROSS_ORIGIN = "request refused: requests from web pages are not accepted";
// A request that this process has already forwarded has come back (through a relay, a port
// forward or a redirect that leads here): forwarding it again would go round without end.
inline constexpr std::string_view MSG_LOOP_DETECTED =
    "request refused: it has already passed through this proxy (a relay or redirect leads back here)";

// More forwarded requests than this at once (a loop through a relay that drops every mark
// of ours, a flood) are answered 503 at once.
inline constexpr size_t MAX_REQUESTS_IN_FLIGHT = 1024;
inline constexpr std::string_view MSG_BUSY = "too many requests under way at once; retry shortly";

// A client must complete each request head within this time; the first from its connect, a
// later one from its first byte.
inline constexpr std::chrono::milliseconds CLIENT_HEAD_TIMEOUT{60'000};
// A kept-alive connection with no request under way is closed after this time.
inline constexpr std::chrono::milliseconds CLIENT_IDLE_TIMEOUT{75'000};
// A refused request's body is read and dropped up to this size, so that the connection can go
// on; past it the answer goes out and the connection is closed.
inline constexpr uint64_t REFUSED_BODY_LIMIT = 1 << 20;

// The gateway base URL the proxy forwards to; re-pointed by start_proxy, copied per request.
class ProxyUpstream {
 public:
  explicit ProxyUpstream(std::string base_url) : base_url_(std::move(base_url)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return base_url_;
  }
  void set(std::string base_url) {
    std::lock_guard lock(mutex_);
    base_url_ = std::move(base_url);
  }

 private:
  mutable std::mutex mutex_;
  std::string base_url_;
};

// The Codex key as stored at this moment, or nothing.
using KeyProvider = std::function<std::optional<std::string>()>;

// What every connection of one proxy shares.
struct ProxyContext {
  std::shared_ptr<const UpstreamClient> client;
  std::shared_ptr<ProxyUpstream> upstream;
  KeyProvider key_provider;
  uint16_t port = 0;  // the port listened on, for the Host check
  std::chrono::milliseconds head_timeout = CLIENT_HEAD_TIMEOUT;
  std::chrono::milliseconds idle_timeout = CLIENT_IDLE_TIMEOUT;
  size_t max_in_flight = MAX_REQUESTS_IN_FLIGHT;
  // Forwarded requests under way, from the key check to the end of the answer.
  std::shared_ptr<std::atomic<size_t>> in_flight = std::make_shared<std::atomic<size_t>>(0);
};

// A header name, lower case.
bool is_hop_by_hop(std::string_view name);
bool skip_request_header(std::string_view name);

struct RequestHeader {
  std::string name;  // lower case
  std::string value;
};
// The first "upgrade" header names WebSocket (visible ASCII or tab only).
bool is_websocket_upgrade(const std::vector<RequestHeader>& headers);

// A browser sent it on behalf of a web page: it names an Origin, or its Sec-Fetch-Site is
// neither "none" (typed by the user) nor "same-origin".
bool is_web_page_request(const std::vector<RequestHeader>& headers);

// This process's name in the Via header of every request it forwards: random, so that no
// request from elsewhere carries it by chance.
const std::string& via_token();
// The Via entry the proxy adds: "1.1 {token}".
const std::string& via_entry();
// The header that carries the tokens of the processes a request was forwarded by, besides Via:
// a relay that drops or rewrites Via (RFC 9110 lets it merge or rename the entries) still
// passes on a header it does not know, as nginx and most relays do.
inline constexpr std::string_view HOP_TOKEN_HEADER = "velmora-forwarded-by";
// Some Via header names this process among the intermediaries the request came through, or
// the hop-token header carries its token.
bool came_through_this_process(const std::vector<RequestHeader>& headers);

// Host is "127.0.0.1:{port}" or "localhost:{port}".
bool is_local_host_header(std::string_view host, uint16_t port);

// The path and query to append to the base URL: an origin-form target as received, the path and
// query of an absolute-form one, "/" for anything else.
std::string target_path_and_query(std::string_view target);
// The base without its trailing "/"s, followed by the target's path and query.
std::string upstream_url(std::string_view base_url, std::string_view target);

// An answer of the proxy's own.
struct ErrorAnswer {
  unsigned status = 0;
  std::string body;  // "velmora-switch proxy: {message}"
};
ErrorAnswer proxy_error_response(unsigned status, std::string_view message);
// Why the gateway's answer head cannot be relayed (a status that is not a final one, a control
// byte in the reason or a header, a header name that is not a token); nullopt when it can.
std::optional<std::string> unrelayable_head(const http::Response& head);

// The 502 message of a failed send, in the user's language for time-out and unreachable.
std::string send_failure_message(const http::Error& error, bool chinese);

// Logs a failure of the gateway's body after the head went out; returns the error that ends
// the relayed body ("upstream stream: {}").
std::string relay_stream_error(const http::Error& error);

// Serves one accepted connection with handle_proxy_request, request after request, until it
// closes or fails; owns and closes `fd`.
void proxy_connection(int fd, const ProxyContext& ctx);

}  // namespace orvane::proxy
