#pragma once
// Starts the stand-in gateway and portal (tests/support/stand_in.py) for one test and drives it
// through its control port: scripted answers per path and key, registered keys, the client
// configuration it serves, sign-in approvals, and its request log.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace orvane::test {

// One request as the stand-in logged it.
struct StandInRequest {
  int64_t seq = 0;
  double time = 0;       // arrival, Unix seconds
  double connected = 0;  // when its connection was accepted (before any TLS handshake)
  std::string listener, scheme, method, path, host, body;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent

  std::optional<std::string> header(std::string_view name) const;  // name without case
};

class StandIn {
 public:
  struct Listener {
    std::string name;  // "gateway", "portal" or "other" get names the test CA's certificate covers
    bool tls = true;
    uint16_t port = 0;  // 0: a free port
  };
  // The gateway on https://api.gateway.localhost:{port} and the portal on
  // https://portal.localhost:{port}, each on a free port.
  StandIn();
  // `script`: a stand_in.py --script file (rules, keys, client configuration, a scripted
  // sign-in), applied at the start and at each reset.
  explicit StandIn(std::vector<Listener> listeners, const std::filesystem::path& script = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "https://api.gateway.localhost:{port}" and the like: no path, no trailing slash.
  std::string base_url(std::string_view listener = "gateway") const;
  uint16_t port(std::string_view listener = "gateway") const;

  // A rule of stand_in.py: {"path", "key", "on", "method", "status", "headers", "body" | "json",
  // "etag", "delay", "body_delay", "never", "times", ...}.
  void add_rule(const nlohmann::json& rule);
  // {key: {"vendor": "codex" | "claude" | "invalid", "usage": {...}}}
  void add_keys(const nlohmann::json& keys);
  // The document served at /clients/orvane.json on that listener; its ETag given or derived.
  void set_client_config(std::string_view listener, const nlohmann::json& document,
                         std::optional<std::string> etag = std::nullopt);
  void set_client_config_raw(std::string_view listener, std::string_view text);
  void approve_login(const nlohmann::json& approval);  // {"email", "keys"}; the newest sign-in
  void expire_login();
  void reset();

  std::vector<StandInRequest> requests() const;
  std::vector<StandInRequest> requests_to(std::string_view path) const;  // path without query

 private:
  nlohmann::json control(const char* method, std::string_view path, const nlohmann::json* body) const;

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t control_port_ = 0;
  nlohmann::json listeners_;
};

// The test CA's folder (ca.pem, server.pem, server.key); empty outside the test build.
std::string test_ca_dir();

}  // namespace orvane::test
