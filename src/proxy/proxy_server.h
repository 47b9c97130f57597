#pragma once
// The loopback proxy's life: started once, re-pointed by later starts, never stopped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/proxy_settings.h"
#include "proxy/peer_owner.h"
#include "proxy/proxy_request.h"

namespace orvane::proxy {

inline constexpr uint16_t PROXY_PORT = 18737;
inline constexpr std::chrono::milliseconds UPSTREAM_CONNECT_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};
// Room for many clients connecting at once (the kernel caps it at net.core.somaxconn).
inline constexpr int LISTEN_BACKLOG = 1024;

// Refusals of connections that another user's program opened: the proxy would spend this
// user's key on their behalf.
inline constexpr std::string_view MSG_OTHER_USER = "request refused: this proxy serves only the user who runs it";
inline constexpr std::string_view MSG_OWNER_UNKNOWN = "request refused: cannot tell which user opened this connection";

// The slot of a running proxy: filled while its accept loop runs.
struct RunningProxy {
  std::mutex mutex;
  std::shared_ptr<ProxyUpstream> upstream;
  uint16_t port = 0;  // listened on while `upstream` is set
  int listener = -1;  // the listening socket while `upstream` is set
  bool closing = false;
};
// This process's proxy.
extern RunningProxy RUNNING_PROXY;

// Whether the slot is filled (takes its lock briefly).
bool proxy_running(RunningProxy& slot = RUNNING_PROXY);

// How long a caller waits for a read of the key files that has not ended (the Secret Service
// may not answer): a little past the service's own deadline.
inline constexpr std::chrono::milliseconds KEY_READ_WAIT{6'000};

// The Codex key from the key file, read now; nothing when absent or unreadable, or when its
// read has not ended within KEY_READ_WAIT.
std::optional<std::string> codex_key_provider();

struct ProxyOptions {
  uint16_t port = PROXY_PORT;  // 0: any free port
  std::chrono::milliseconds connect_timeout = UPSTREAM_CONNECT_TIMEOUT;
  KeyProvider key_provider;                      // empty: codex_key_provider
  std::optional<http::ProxySettings> proxies;    // nullopt: the user's settings, read now
  std::chrono::milliseconds head_timeout = CLIENT_HEAD_TIMEOUT;
  std::chrono::milliseconds idle_timeout = CLIENT_IDLE_TIMEOUT;
  std::chrono::milliseconds upstream_idle_timeout = UPSTREAM_IDLE_TIMEOUT;
  // Where the owner of each accepted connection's peer socket is looked up.
  PeerOwnerSources peer_owner;
  size_t max_in_flight = MAX_REQUESTS_IN_FLIGHT;
};

// The base URL names the proxy itself (a loopback name or address of 127.0.0.1 with `port`):
// each request would come back to the proxy, again and again.
bool names_proxy_itself(std::string_view base_url, uint16_t port);

// Starts a proxy into `slot`, or re-points the one running there at `base_url`.
// Returns the port listened on. A connection is served only when its peer socket belongs to
// this process's user; any other, and one whose owner cannot be found, is answered 403.
[[nodiscard]] Result<uint16_t> start_proxy_in(RunningProxy& slot, std::string_view base_url,
                                              const ProxyOptions& options);

// Starts this process's proxy on 127.0.0.1:18737 or re-points it; returns 18737.
[[nodiscard]] Result<uint16_t> start_proxy(std::string_view base_url);

// Stops listening, so that a process started next (a restart) can bind the port while this
// one is still ending; the accept loop then ends and empties the slot. Connections already
// accepted go on. Waits up to `wait` for the slot to be empty.
void close_proxy_listener(RunningProxy& slot = RUNNING_PROXY,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

// Whether a start_proxy error text says that the port is held by another socket.
bool is_address_in_use(std::string_view error_text);

// Raises the soft limit on open files to the hard limit: each proxied connection takes two
// descriptors, and the common soft limit of 1,024 runs out at a few hundred of them.
void raise_open_files_limit();

}  // namespace orvane::proxy
