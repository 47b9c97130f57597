// The header block and the section "Orvane app state".
#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/state_file.h"
#include "platform/bounded_file.h"
#include "diagnostics/cached_base_url.h"
#include "diagnostics/masking.h"
#include "diagnostics/sections.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Most of these templates reach fmt through fmt::runtime, which switches off its compile-time
// check: a placeholder with no matching argument compiles and then throws fmt::format_error while
// the dump is being written. Change a template and its call together. The title, kNoDrift and
// kUntrusted are written as they stand, with no formatting.
constexpr std::string_view kDumpTitle = "Orvane Radazo diagnostic dump";
constexpr std::string_view kGenerated = "Generated: {}";
constexpr std::string_view kAppVersion = "App version: {}";
constexpr std::string_view kPlatform = "Platform: {} ({}) \u2014 arch {}";
constexpr std::string_view kPlatformOs = "linux";
constexpr std::string_view kPlatformFamily = "unix";
#if defined(__x86_64__)
// Chosen by the preprocessor, so the dump names the architecture the binary was built for, not
// that of the machine: a 32-bit x86 build on a 64-bit kernel prints "x86".
constexpr std::string_view kPlatformArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatformArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kPlatformArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kPlatformArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kPlatformArch = "riscv64";
#else
constexpr std::string_view kPlatformArch = "unknown";
#endif

constexpr std::string_view kTitle = "Orvane app state";
constexpr std::string_view kRecoveryRecordLeft = "Recovery record left: {} (for {}): {}";
constexpr std::string_view kSchemaVersion = "schema_version: {}";
constexpr std::string_view kClaudeActive = "Claude active: {}";
constexpr std::string_view kClaudeBaseUrl = "Claude base_url (state): {}";
constexpr std::string_view kClaudeActiveSince = "Claude active_since: {}";
constexpr std::string_view kFileExisted = "Claude original.file_existed: {}";
constexpr std::string_view kEnvExisted = "Claude original.env_existed: {}";
constexpr std::string_view kOriginalBaseUrl = "Claude original.anthropic_base_url: {}";
constexpr std::string_view kOriginalToken = "Claude original.anthropic_auth_token: {}";
constexpr std::string_view kCodexActive = "Codex active: {}";
constexpr std::string_view kCodexBaseUrl = "Codex base_url (state): {}";
constexpr std::string_view kDrift =
    "Drift auto-recovered: {} \u2014 this tool WAS on and was reset at boot; the user is being shown the \"toggle ON "
    "to re-enable\" banner";
constexpr std::string_view kNoDrift = "Drift auto-recovered: (none)";
constexpr std::string_view kStateFailed = "(failed to load state.json: {})";
constexpr std::string_view kClaudeTarget = "Claude write target: {}";
constexpr std::string_view kClaudeTargetError = "Claude write target: (resolve error: {})";
constexpr std::string_view kCodexTarget = "Codex write target dir: {}";
constexpr std::string_view kCodexTargetError = "Codex write target dir: (resolve error: {})";
constexpr std::string_view kKeyYes = "API key stored ({}): yes";
// The explicit index lets one argument fill all three places, so write_key_line can pass the same
// single name to this template or to kKeyYes. fmt rejects a mix of {0} and {}, so a further
// placeholder here needs an index too.
constexpr std::string_view kKeyNo = "API key stored ({0}): NO \u2014 switching {0} on returns `no_{0}_key` before touching any file";
constexpr std::string_view kKeyUnreadable = "API key stored ({}): (unreadable: {})";
constexpr std::string_view kEffective = "Effective base_url: {} (from {})";
constexpr std::string_view kFromCache = "remote-config cache";
constexpr std::string_view kFromBaked = "baked fallback";
// The caret points at the line above, so this has to be written straight after the kEffective
// line.
constexpr std::string_view kUntrusted =
    "  ^ WARNING: not one of our domains \u2014 run the in-app repair, which clears this cache";
constexpr std::string_view kClaudeSettingsFile = "settings.json";

std::string_view flag(bool b) { return b ? "true" : "false"; }

// state.json as load_state reads it, but never converted or written back: the dump holds
// no lock and writes nothing. The error is the AppError's display text.
Result<AppState, std::string> read_state(const fs::path& path) {
  auto bytes = read_dump_bytes(path);
  if (!bytes) return fail(AppError::io(path, bytes.error()).display());
  // A missing state.json is not a failure: the section then shows the values of a default AppState
  // instead of the kStateFailed line.
  if (!*bytes) return AppState{};
  auto doc = read_state_document(**bytes);
  if (!doc) return fail(AppError::json(path, doc.error()).display());
  return std::move(doc->state);
}

// An optional value that is not set gets no line at all, so a missing line means "not recorded";
// only the drift list says "(none)". URLs pass through redact_url_value and the token through
// mask_secret before they reach the report, and a new field that can carry a credential needs the
// same.
void write_state_lines(Report& out, const AppState& s) {
  out.line(fmt::format(fmt::runtime(kSchemaVersion), s.schema_version));
  out.line(fmt::format(fmt::runtime(kClaudeActive), flag(s.claude.active)));
  if (s.claude.base_url) out.line(fmt::format(fmt::runtime(kClaudeBaseUrl), redact_url_value(*s.claude.base_url)));
  if (s.claude.active_since)
    out.line(fmt::format(fmt::runtime(kClaudeActiveSince), dump_time_text(*s.claude.active_since)));
  if (const auto& o = s.claude.original) {
    out.line(fmt::format(fmt::runtime(kFileExisted), flag(o->file_existed)));
    out.line(fmt::format(fmt::runtime(kEnvExisted), flag(o->env_existed)));
    if (o->anthropic_base_url)
      out.line(fmt::format(fmt::runtime(kOriginalBaseUrl), redact_url_value(*o->anthropic_base_url)));
    if (o->anthropic_auth_token)
      out.line(fmt::format(fmt::runtime(kOriginalToken), mask_secret(*o->anthropic_auth_token)));
  }
  out.line(fmt::format(fmt::runtime(kCodexActive), flag(s.codex.active)));
  if (s.codex.base_url) out.line(fmt::format(fmt::runtime(kCodexBaseUrl), redact_url_value(*s.codex.base_url)));
  if (s.drift_recovered_tools.empty()) {
    out.line(kNoDrift);
  } else {
    // All the names go on one line: two entries a and b print as "a, b".
    out.line(fmt::format(fmt::runtime(kDrift), fmt::join(s.drift_recovered_tools, ", ")));
  }
}

// The key in one key file, looked at first so that a FIFO or a huge file in its place is a
// reason, not a hang; nothing when there is no file or no key in it.
Result<std::optional<std::string>, std::string> read_stored_key(const fs::path& file) {
  // The order matters: a missing file ends here as "no key", an unreadable one as an error, and
  // read_key_file opens the path only after both tests.
  FileCheck check = check_bounded_file(file);
  if (!check.exists) return std::optional<std::string>();
  if (check.unreadable) return fail(AppError::io(file, *check.unreadable).display());
  auto key = read_key_file(file);
  if (!key) return fail(key.error().display());
  return std::move(*key);
}

// The vendor's key as load_key finds it: its own file, else the legacy one.
Result<bool, std::string> key_stored(const fs::path& dir, Vendor v) {
  // The first key found ends the search, and so does the first error: if the vendor's own file
  // cannot be read, the legacy file is not tried and the answer is the reason, not "no". The
  // legacy file is looked at for both vendors, so one key there gives "yes" for Claude and for
  // Codex.
  for (const fs::path& file : {secret_path(dir, v), dir / LEGACY_SECRET_FILE}) {
    auto key = read_stored_key(file);
    if (!key) return fail(std::move(key).error());
    if (key->has_value()) return true;
  }
  return false;
}

}  // namespace

// Returns the secrets unmasked, so the result must never go into the report itself. It gathers
// what it can: without a data directory the list is empty, and a key held in two of the files is
// listed twice.
std::vector<std::string> held_secrets(const DumpWorld& world) {
  std::vector<std::string> keys;
  auto dir = world.data_dir();
  if (!dir) return keys;
  for (const fs::path& file : {secret_path(*dir, Vendor::Codex), secret_path(*dir, Vendor::Claude),
                               *dir / LEGACY_SECRET_FILE}) {
    auto key = read_stored_key(file);
    // An unreadable file is passed over here and the others are still read, whereas key_stored
    // stops and reports it.
    if (key && key->has_value()) keys.push_back(std::move(**key));
  }
  // The user's own Claude Code token, kept to be put back at switch-off.
  if (auto state = read_state(*dir / STATE_FILE); state && state->claude.original &&
                                                  state->claude.original->anthropic_auth_token)
    keys.push_back(*state->claude.original->anthropic_auth_token);
  return keys;
}

namespace {

void write_key_line(Report& out, const DumpWorld& world, Vendor v) {
  std::string_view name = vendor_name(v);
  auto dir = world.data_dir();
  if (!dir) {
    out.line(fmt::format(fmt::runtime(kKeyUnreadable), name, dir.error().display()));
    return;
  }
  auto stored = key_stored(*dir, v);
  // Three outcomes, one line each: a read error prints its reason, and a plain false prints
  // kKeyNo, so "could not look" is never shown as "no key".
  if (!stored) out.line(fmt::format(fmt::runtime(kKeyUnreadable), name, stored.error()));
  else out.line(fmt::format(fmt::runtime(*stored ? kKeyYes : kKeyNo), name));
}

// The kept originals no locked step could put back or judge, each with the file it is for.
void write_recovery_records(Report& out, const DumpWorld& world) {
  auto dir = world.data_dir();
  // Nothing is lost by staying silent: write_app_state_section has already printed the directory's
  // error in the kStateFailed line.
  if (!dir) return;
  for (const WaitingRecord& w : waiting_recovery_records(*dir))
    out.line(fmt::format(fmt::runtime(kRecoveryRecordLeft), w.record.string(), w.file, w.why));
}

// The baked URL is used whenever the cache yields none, be it for want of a data directory, an
// absent or unreadable file, or content without a usable URL; the line says "baked fallback" in
// each case without telling which.
void write_effective_base_url(Report& out, const DumpWorld& world) {
  std::optional<std::string> cached;
  if (auto dir = world.data_dir()) {
    if (auto bytes = read_dump_bytes(*dir / CLIENT_CONFIG_CACHE_FILE); bytes && *bytes)
      cached = cached_config_base_url(**bytes);
  }
  const std::string& url = cached ? *cached : world.default_gateway_base_url;
  out.line(fmt::format(fmt::runtime(kEffective), redact_url_value(url), cached ? kFromCache : kFromBaked));
  // The check gets the full URL, not the redacted text just printed, and covers the baked URL as
  // well as a cached one.
  if (!world.is_trusted_base_url(url)) out.line(kUntrusted);
}

}  // namespace

void write_dump_header(Report& out, const DumpWorld& world) {
  out.line(kDumpTitle);
  out.line(fmt::format(fmt::runtime(kGenerated), dump_time_text(world.now())));
  out.line(fmt::format(fmt::runtime(kAppVersion), world.app_version));
  out.line(fmt::format(fmt::runtime(kPlatform), kPlatformOs, kPlatformFamily, kPlatformArch));
  out.empty_line();
}

// Each part reports its own failure and the rest still run. With no data directory, the section
// holds the kStateFailed line, both write targets, two "unreadable" key lines and the baked URL,
// and no recovery records.
void write_app_state_section(Report& out, const DumpWorld& world) {
  out.section(kTitle, [&](Report& r) {
    auto claude_home = world.claude_home();
    auto codex_home = world.codex_home();
    // A placeholder failure, needed only to declare the variable before the branch; both arms
    // below replace it, so its empty text is never printed.
    Result<AppState, std::string> state = fail(std::string());
    if (auto dir = world.data_dir()) state = read_state(*dir / STATE_FILE);
    else state = fail(dir.error().display());

    if (state) write_state_lines(r, *state);
    else r.line(fmt::format(fmt::runtime(kStateFailed), state.error()));
    if (claude_home) r.line(fmt::format(fmt::runtime(kClaudeTarget), (*claude_home / kClaudeSettingsFile).string()));
    else r.line(fmt::format(fmt::runtime(kClaudeTargetError), claude_home.error().display()));
    if (codex_home) r.line(fmt::format(fmt::runtime(kCodexTarget), codex_home->string()));
    else r.line(fmt::format(fmt::runtime(kCodexTargetError), codex_home.error().display()));
    write_key_line(r, world, Vendor::Claude);
    write_key_line(r, world, Vendor::Codex);
    write_effective_base_url(r, world);
    write_recovery_records(r, world);
  });
}

}  // namespace orvane
