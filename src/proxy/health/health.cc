/*
 * Finds what stands between Codex and its gateway and turns each finding into an issue, then
 * repairs on request the kinds that have a repair. A check reads state.json, the process
 * environment, the environment files, the cached configuration and the recovery records, and
 * changes none of them. A repair looks the situation up afresh, so it needs no earlier check, only
 * the kind's name. Both directions end in plain structs, which the JSON functions turn into what
 * the page reads. The port lookup through /proc serves the check that names a foreign program on
 * the proxy's port.
 */
#include "proxy/health.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "proxy/proxy_server.h"
#include "tools/client_config_use.h"
#include "tools/env_conflicts.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REMOTE_URL_ENV = "ORVANE_REMOTE_URL";
constexpr std::string_view OWN_APP = "orvane";
constexpr std::string_view EM_DASH = "\xE2\x80\x94";
constexpr std::string_view NO_GATEWAY_URL = "no gateway URL recorded in state.json";
// The texts with {} are fmt templates, filled in the order their arguments are passed.
constexpr std::string_view PROXY_LISTENING = "proxy listening on 127.0.0.1:{}";
constexpr std::string_view PROCESS_ENV_ONLY = "set in process env only \xE2\x80\x94 relaunch without it";
constexpr std::string_view SET_NOWHERE = "ORVANE_REMOTE_URL is set nowhere";
constexpr std::string_view NEEDS_ADMIN = "administrator rights are needed to change {}";
constexpr std::string_view LINE_LEFT = "{} left: {}";
constexpr std::string_view PROCESS_ENV = "process env: {}";
constexpr std::string_view CACHE_CLEARED = "cleared client-config cache";
constexpr std::string_view NOT_REPAIRABLE = "not repairable";
constexpr std::string_view CLIENT_CONFIG_CACHE = "client-config.cache.json";
constexpr std::string_view HELD_BY = "{} {} held by {}";
constexpr std::string_view HELD_BY_UNSEEN = "{} {} held by another program (which one is not visible to this user)";
constexpr std::string_view PROCESS_NAME = "{} (pid {})";
constexpr std::string_view RECORD_LEFT = "{} (for {}): {}";

std::string process_name(const PortProcess& p) { return fmt::format(PROCESS_NAME, p.program, p.pid); }

std::string proxy_address() { return fmt::format("127.0.0.1:{}", proxy::PROXY_PORT); }

// Whether something accepts a TCP connection on 127.0.0.1:port within `timeout`.
bool accepts(uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the poll below bounds the wait; a blocking
  // connect would ignore `timeout`.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable does not yet mean connected: a refused connection wakes the poll too, and only
    // SO_ERROR tells the two apart. A timeout (poll gives 0) or an interrupted wait (-1) counts as
    // not accepting.
    ok = ::poll(&p, 1, int(timeout.count())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

// The process environment's override, trimmed; nothing when unset, blank or not UTF-8.
std::optional<std::string> process_override() {
  const char* raw = std::getenv(std::string(REMOTE_URL_ENV).c_str());
  if (!raw || !is_valid_utf8(raw)) return std::nullopt;
  std::string value(trim_unicode(raw));
  if (value.empty()) return std::nullopt;
  return value;
}

// The file of an entry's "{file}:{line}".
fs::path source_file(const EnvConflict& c) {
  // The last colon is the one before the line number, so a path with a colon of its own survives:
  // "/home/u/a:b/.profile:2" gives "/home/u/a:b/.profile".
  size_t colon = c.source_path.rfind(':');
  return fs::path(colon == std::string::npos ? c.source_path : c.source_path.substr(0, colon));
}

// Whether this user can change the file that holds the entry (the file and its folder).
bool user_may_change(const EnvConflict& c) {
  fs::path file = source_file(c);
  fs::path folder = file.parent_path();
  // A missing file fails here as well, and so does an immutable one whatever its mode bits say.
  // The entry then goes to the administrator's list.
  return ::access(file.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0;
}

// The text is also the "entry" fact of a needs_admin issue, so a change here shows in both.
std::string conflict_detail(const EnvConflict& c) {
  return fmt::format("{} {} {}={}", c.source_path, EM_DASH, c.var_name, c.var_value);
}

DetailCode coded(std::string_view code, Json args = Json::object()) { return {std::string(code), std::move(args)}; }

// For failures worded in this code. Those that pass on an error's own text are built without it
// and so carry no code.
RepairResult coded_failure(std::string kind, std::string_view detail, std::string_view code, Json args = Json::object()) {
  return {std::move(kind), false, std::string(detail), coded(code, std::move(args))};
}

// What a repair of the overrides left in force: the backup of what it removed ("" when it
// removed nothing), the lines it had to keep, and the files only an administrator may change.
RepairResult overrides_left(const std::string& kind, const std::string& backup_path,
                            const std::vector<EnvKeptLine>& kept, const std::set<std::string>& admin_files) {
  // Each part is there only when it has something to say, and "; " joins them. With backup "/b", a
  // kept line "/p:2" and the file "/e" the detail is "/b; /p:2 left: <reason>; administrator
  // rights are needed to change /e".
  std::vector<std::string> parts;
  if (!backup_path.empty()) parts.push_back(backup_path);
  Json kept_json = Json::array();
  for (const EnvKeptLine& k : kept) {
    parts.push_back(fmt::format(LINE_LEFT, k.conflict.source_path, k.reason));
    kept_json.push_back({{"sourcePath", k.conflict.source_path}, {"reason", k.reason}, {"reasonCode", k.reason_code}});
  }
  Json admin_json = Json::array();
  std::string files;
  // The set names a file once however many of its lines hold the variable, and in sorted order, so
  // the text is stable.
  for (const std::string& f : admin_files) {
    files += (files.empty() ? "" : ", ") + f;
    admin_json.push_back(f);
  }
  if (!admin_files.empty()) parts.push_back(fmt::format(NEEDS_ADMIN, files));
  std::string detail;
  for (const std::string& p : parts) detail += (detail.empty() ? "" : "; ") + p;
  return coded_failure(kind, detail, DETAIL_OVERRIDES_LEFT,
                       {{"backupPath", backup_path}, {"kept", std::move(kept_json)}, {"adminFiles", std::move(admin_json)}});
}

// Says nothing unless the state loads and Codex is active, since otherwise no traffic depends on
// the proxy. A port that does not accept is "down"; one that accepts while this process runs no
// proxy is "foreign".
void check_proxy(std::vector<HealthIssue>& out) {
  auto dir = data_dir();
  if (!dir) return;
  auto state = load_state(*dir / STATE_FILE);
  if (!state || !state->codex.active) return;
  const bool ours = proxy::proxy_running();
  if (!accepts(proxy::PROXY_PORT, PROXY_PROBE_TIMEOUT)) {
    out.push_back({std::string(HEALTH_PROXY_DOWN), proxy_address(), true});
  } else if (!ours) {
    // The process stays empty when the socket's owner cannot be read. The issue is still reported,
    // with the other wording and null program and pid in the JSON.
    PortHolder holder{proxy_address(), port_listener(proxy::PROXY_PORT)};
    std::string detail = holder.process ? fmt::format(HELD_BY, holder.address, EM_DASH, process_name(*holder.process))
                                        : fmt::format(HELD_BY_UNSEEN, holder.address, EM_DASH);
    out.push_back({std::string(HEALTH_PROXY_FOREIGN), std::move(detail), false, std::move(holder)});
  }
}

// The detail is the URL alone. No cached URL means no issue.
void check_cache(std::vector<HealthIssue>& out) {
  auto dir = data_dir();
  if (!dir) return;
  auto url = cached_config_base_url(*dir);
  if (url && !base_url_is_trusted(*url)) out.push_back({std::string(HEALTH_UNTRUSTED_CACHED_BASE_URL), *url, true});
}

// Not fixable: repair_issue has no branch for this kind and answers "not repairable".
void check_recovery_records(std::vector<HealthIssue>& out) {
  auto dir = data_dir();
  if (!dir) return;
  for (const WaitingRecord& w : waiting_recovery_records(*dir))
    out.push_back({std::string(HEALTH_RECOVERY_RECORD_LEFT), fmt::format(RECORD_LEFT, w.record.string(), w.file, w.why),
                   false});
}

RepairResult restart_proxy() {
  // Built first because three early exits share it: no data folder, no readable state and no
  // recorded base URL all give this same answer. Later results take their kind from it.
  const RepairResult r = coded_failure(std::string(HEALTH_PROXY_DOWN), NO_GATEWAY_URL, DETAIL_NO_GATEWAY_URL);
  auto dir = data_dir();
  if (!dir) return r;
  auto state = load_state(*dir / STATE_FILE);
  if (!state || !state->codex.base_url) return r;
  auto port = proxy::start_proxy(*state->codex.base_url);
  // The proxy's own error text, such as an address already in use, so no code goes with it.
  if (!port) return {r.kind, false, port.error().display()};
  return {r.kind, true, fmt::format(PROXY_LISTENING, *port)};
}

// Edits files only; the variable in this process's own environment is out of its reach. Success
// means that every entry the scan found was removed, or that there was none anywhere.
RepairResult remove_overrides() {
  const std::string kind(HEALTH_REMOTE_URL_OVERRIDE);
  auto found = scan_env_conflicts(OWN_APP);
  // The process's own value decides the answer only when no file sets the variable. While a file
  // still does, that file is dealt with first, and the next repair reports the process value.
  if (found.empty()) {
    if (process_override()) return coded_failure(kind, PROCESS_ENV_ONLY, DETAIL_PROCESS_ENV_ONLY);
    return {kind, true, std::string(SET_NOWHERE)};
  }
  std::vector<EnvConflict> ours;
  std::set<std::string> admin_files;
  for (const EnvConflict& c : found) {
    // Sorted before anything is edited, so that one file out of reach does not stop the removal
    // from the others.
    if (user_may_change(c))
      ours.push_back(c);
    else
      admin_files.insert(source_file(c).string());
  }
  // Nothing was removed, hence the empty backup path and no kept lines.
  if (ours.empty()) return overrides_left(kind, "", {}, admin_files);
  auto removed = remove_env_conflicts(ours);
  if (!removed) return {kind, false, removed.error()};
  // Lines no edit of ours could keep right, or files only an administrator may change:
  // the override is still in force, so the repair is not done.
  if (!removed->kept.empty() || !admin_files.empty())
    return overrides_left(kind, removed->backup_path, removed->kept, admin_files);
  // On success the detail is the path of the backup, from which the removed lines can be
  // recovered.
  return {kind, true, removed->backup_path};
}

// Deletes the whole cache file, not just its URL. A file already gone counts as cleared, so
// repeating the repair succeeds.
RepairResult clear_cache() {
  const std::string kind(HEALTH_UNTRUSTED_CACHED_BASE_URL);
  auto dir = data_dir();
  if (!dir) return {kind, false, dir.error().display()};
  if (auto removed = remove_file_if_exists(*dir / CLIENT_CONFIG_CACHE); !removed)
    return {kind, false, removed.error().display()};
  return {kind, true, std::string(CACHE_CLEARED)};
}

// The socket inodes listening on `port` for connections to 127.0.0.1 (IPv4 loopback or any
// address, and IPv6 any address, which takes IPv4 too).
std::set<std::string> listening_inodes(uint16_t port) {
  // Kept as text, because port_listener compares them with the text inside a link's name.
  std::set<std::string> inodes;
  // The tables write ports as four upper-case hex digits: 18737 is "4931", and 80 is "0050", so
  // the padding matters.
  const std::string hex_port = fmt::format("{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened, as on a system without IPv6, yields no lines and adds
    // nothing.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retrans, uid, timeout, inode;
      // The two queue sizes are joined by a colon into one word, and so are the timer and its
      // expiry, which makes the inode the tenth word.
      fields >> slot >> local >> remote >> st >> queues >> timer >> retrans >> uid >> timeout >> inode;
      if (st != "0A") continue;  // LISTEN
      // An IPv6 address is written here as 32 hex digits without separators, so the first colon is
      // the one before the port in both tables.
      size_t colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != hex_port) continue;
      std::string address = local.substr(0, colon);
      bool takes_loopback = address == "0100007F" || address == "00000000" ||
                            address == "00000000000000000000000000000000" ||
                            address == "0000000000000000FFFF00000100007F";
      if (takes_loopback) inodes.insert(inode);
    }
  }
  return inodes;
}

// Without a code neither key is written; with one both are, even when the arguments are an empty
// object.
void add_detail_code(Json& j, const std::optional<DetailCode>& code) {
  if (!code) return;
  j["detailCode"] = code->code;
  j["detailArgs"] = code->args;
}

// Gives an empty string when the file cannot be opened, for instance because the process has just
// ended.
std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<std::string> port_listener_name(uint16_t port) {
  auto who = port_listener(port);
  if (!who) return std::nullopt;
  return process_name(*who);
}

// Works in two steps: the port's listening inodes come from the socket tables, then the open
// descriptors of each process are searched for one of them. The first match wins, so a socket
// shared by parent and child is credited to whichever /proc lists first.
std::optional<PortProcess> port_listener(uint16_t port) {
  const std::set<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<PortProcess> found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only all-digit names are processes; this also keeps std::stol below from meeting text it
    // cannot parse.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path fd_dir = fs::path("/proc") / pid / "fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process
    while (const dirent* fd = ::readdir(fds)) {
      char target[64];
      // readlinkat adds no terminating null, so the length comes from `n`. "." and ".." are not
      // links, fail here and are skipped.
      ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, size_t(n));
      // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so
      // 14 - 9 = 5 characters from position 8 give "12345".
      if (!link.starts_with("socket:[") || !inodes.count(link.substr(8, link.size() - 9))) continue;
      found = PortProcess{read_first_line(fs::path("/proc") / pid / "comm"), std::stol(pid)};
      // Leaves only the descriptor loop; the outer loop stops after `fds` is closed, so both
      // directory handles are released.
      break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// Tests compare the dumped text, so the order in which the keys are set is part of the result.
Json health_issue_to_json(const HealthIssue& issue) {
  Json j = Json::object();
  j["kind"] = issue.kind;
  j["detail"] = issue.detail;
  j["fixable"] = issue.fixable;
  if (issue.holder) {
    // Program and pid come from one lookup and are null together.
    const auto& p = issue.holder->process;
    j["holder"] = {{"address", issue.holder->address},
                   {"program", p ? Json(p->program) : Json(nullptr)},
                   {"pid", p ? Json(p->pid) : Json(nullptr)}};
  }
  add_detail_code(j, issue.code);
  return j;
}

Json repair_result_to_json(const RepairResult& result) {
  Json j = Json::object();
  j["kind"] = result.kind;
  j["ok"] = result.ok;
  j["detail"] = result.detail;
  add_detail_code(j, result.code);
  return j;
}

// The order of the checks is the order of the issues. The override kind can appear several times,
// once for the process and once per file entry, while a single repair of that kind handles all the
// entries in files.
std::vector<HealthIssue> health_check() {
  std::vector<HealthIssue> out;
  check_proxy(out);
  if (auto value = process_override())
    out.push_back({std::string(HEALTH_REMOTE_URL_OVERRIDE), fmt::format(PROCESS_ENV, *value), false, std::nullopt,
                   coded(DETAIL_PROCESS_ENV, {{"value", *value}})});
  for (const EnvConflict& c : scan_env_conflicts(OWN_APP)) {
    const std::string entry = conflict_detail(c);
    if (user_may_change(c)) {
      out.push_back({std::string(HEALTH_REMOTE_URL_OVERRIDE), entry, true});
    } else {
      const std::string file = source_file(c).string();
      // The English detail joins the entry and the reason; the arguments carry entry and file
      // apart, so the page can word them itself.
      out.push_back({std::string(HEALTH_REMOTE_URL_OVERRIDE), entry + " (" + fmt::format(NEEDS_ADMIN, file) + ")", false,
                     std::nullopt, coded(DETAIL_NEEDS_ADMIN, {{"entry", entry}, {"file", file}})});
    }
  }
  check_cache(out);
  check_recovery_records(out);
  return out;
}

// Kinds match exactly, letter case included: "Proxy_Down" is not repairable. It takes no lock
// itself; health_repair does that around the calls.
RepairResult repair_issue(std::string_view kind) {
  if (kind == HEALTH_PROXY_DOWN) return restart_proxy();
  if (kind == HEALTH_REMOTE_URL_OVERRIDE) return remove_overrides();
  if (kind == HEALTH_UNTRUSTED_CACHED_BASE_URL) return clear_cache();
  return coded_failure(std::string(kind), NOT_REPAIRABLE, DETAIL_NOT_REPAIRABLE);
}

std::vector<RepairResult> health_repair(const std::vector<std::string>& kinds) {
  // Held until the function returns, so the whole batch runs under one lock.
  StateLockGuard lock;
  std::vector<RepairResult> out;
  // Without the lock another copy may be switching: nothing is repaired, and each says why.
  if (auto held = lock.held(); !held) {
    for (const std::string& kind : kinds) out.push_back({kind, false, held.error().display()});
    return out;
  }
  // A kind given twice is repaired twice, and the second run meets what the first one left.
  for (const std::string& kind : kinds) out.push_back(repair_issue(kind));
  return out;
}

}  // namespace orvane
