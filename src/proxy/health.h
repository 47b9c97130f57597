#pragma once
// The connection's health: what makes Codex's traffic fail or sends the application's own
// requests elsewhere (the proxy down or its port held by another program, an override of
// the client-configuration endpoint, a cached base URL outside the trusted hosts), and the
// repairs of what can be repaired.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"

namespace orvane {

inline constexpr std::string_view HEALTH_PROXY_DOWN = "proxy_down";
inline constexpr std::string_view HEALTH_PROXY_FOREIGN = "proxy_foreign";
inline constexpr std::string_view HEALTH_REMOTE_URL_OVERRIDE = "remote_url_override";
inline constexpr std::string_view HEALTH_UNTRUSTED_CACHED_BASE_URL = "untrusted_cached_base_url";
// A kept original of a file rewritten in place that no locked step could put back or judge:
// the detail names the record and the file it is for.
inline constexpr std::string_view HEALTH_RECOVERY_RECORD_LEFT = "recovery_record_left";
inline constexpr std::chrono::milliseconds PROXY_PROBE_TIMEOUT{300};

// A program that listens on a port, as /proc shows it.
struct PortProcess {
  std::string program;  // its command name
  long pid = 0;
  bool operator==(const PortProcess&) const = default;
};

// Who holds the proxy's port: the address, and the program when this user may see it.
struct PortHolder {
  std::string address;
  std::optional<PortProcess> process;
  bool operator==(const PortHolder&) const = default;
};

// A detail of ours as the page words it in its own language: a stable code and the facts
// its text is made from, written beside the English detail as detailCode and detailArgs.
struct DetailCode {
  std::string code;
  Json args = Json::object();
  bool operator==(const DetailCode&) const = default;
};

// Issue details with a code.
inline constexpr std::string_view DETAIL_PROCESS_ENV = "process_env";  // {value}
inline constexpr std::string_view DETAIL_NEEDS_ADMIN = "needs_admin";  // {entry, file}
// Failed repairs with a code. "overrides_left": {backupPath ("" when nothing was removed),
// kept: [{sourcePath, reason, reasonCode}], adminFiles: [path]}.
inline constexpr std::string_view DETAIL_NO_GATEWAY_URL = "no_gateway_url";
inline constexpr std::string_view DETAIL_PROCESS_ENV_ONLY = "process_env_only";
inline constexpr std::string_view DETAIL_NOT_REPAIRABLE = "not_repairable";
inline constexpr std::string_view DETAIL_OVERRIDES_LEFT = "overrides_left";

// One problem found, written {kind, detail, fixable}; "proxy_foreign" also carries the
// holder as data, {address, program, pid} (program and pid null when not visible), and a
// detail of ours its code, for the page to word in its own language.
struct HealthIssue {
  std::string kind;
  std::string detail;
  bool fixable = false;
  std::optional<PortHolder> holder = std::nullopt;
  std::optional<DetailCode> code = std::nullopt;
  bool operator==(const HealthIssue&) const = default;
};

// The outcome of one requested repair, written {kind, ok, detail}; a failure whose detail
// is ours also carries its code. A failure that is the system's own error text has none.
struct RepairResult {
  std::string kind;
  bool ok = false;
  std::string detail;
  std::optional<DetailCode> code = std::nullopt;
  bool operator==(const RepairResult&) const = default;
};

Json health_issue_to_json(const HealthIssue& issue);
Json repair_result_to_json(const RepairResult& result);

// Never fails: a check that cannot be made is left out.
std::vector<HealthIssue> health_check();

// One result per kind, in order, under STATE_LOCK. A repair that cannot succeed is not ok.
std::vector<RepairResult> health_repair(const std::vector<std::string>& kinds);
RepairResult repair_issue(std::string_view kind);

// Who listens on 127.0.0.1:`port`, as far as /proc lets this user see; nullopt when the
// socket's owner cannot be read. The name form is "name (pid N)".
std::optional<PortProcess> port_listener(uint16_t port);
std::optional<std::string> port_listener_name(uint16_t port);

}  // namespace orvane
