/*
 * Finds variables in the environment store's files whose names clash with a tool's, and takes
 * chosen ones out again. A scan turns store entries into EnvConflict rows; when rows come back for
 * removal, their "{file}:{line}" source, scope, name and value text are the only link to a file.
 * Removal then runs in a fixed order: match rows to files, read those files again, plan the
 * rewrites, write the backup, commit file by file, and last unset the names in the running
 * session. A failure while planning or committing is held back until the session step is done, so
 * files already rewritten stay rewritten.
 */
#include "tools/env_conflicts.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/backup_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/text.h"
#include "core/time_stamp.h"
#include "platform/bounded_file.h"
#include "platform/env_store.h"
#include "platform/read_budget.h"
#include "platform/session_environment.h"

namespace orvane {

namespace fs = std::filesystem;
using platform::EnvFileKind;
using platform::EnvScope;

namespace {

// Name patterns by tool; a variable conflicts when its upper-cased name contains one.
struct ToolPattern {
  // Lower case, because a scan lowers the app name it is given before comparing.
  std::string_view tool;
  // Upper case, because name_has raises only the variable's name: a pattern with a small letter
  // would match nothing.
  std::string_view pattern;
};
// The match is by substring, so MY_OPENAI_KEY conflicts for codex just as OPENAI_API_KEY does.
constexpr ToolPattern kPatterns[] = {
    {"codex", "OPENAI"},
    {"claude", "ANTHROPIC"},
    {"orvane", "ORVANE_REMOTE_URL"},
};

// These templates go through fmt::runtime, so the compiler does not check them: placeholders must
// agree in number, order and type with the arguments at the call, or fmt throws when the message
// is built.
constexpr std::string_view kOpenUser = "open {}: {}";
constexpr std::string_view kOpenMachine = "open {} (admin required): {}";
constexpr std::string_view kDeleteUser = "delete user value {}: {}";
constexpr std::string_view kDeleteMachine = "delete machine value {}: {}";
constexpr std::string_view kNote = "Orvane turned the next line off on {:%Y-%m-%d %H:%M:%S} UTC (backup in {})";
constexpr std::string_view kSessionNotice =
    "the running session still has {} until you log out and back in ({})";
constexpr std::string_view kNoManager = "no service manager answered";
constexpr std::string_view kManagerRefused = "the service manager refused";
constexpr std::string_view kSessionLog = "fix_env_conflicts: the session still has {}: {}";
constexpr std::string_view kUnreadableLog = "detect_env_conflicts: {} is not read: {}";
constexpr std::string_view kNotListedLog =
    "detect_env_conflicts: {} more variables found are not listed (at most {} are)";

// Works on ASCII bytes alone and ignores the locale, so bytes of UTF-8 sequences pass through
// unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool name_has(std::string_view name, std::string_view pattern) {
  return ascii_upper(name).find(pattern) != std::string::npos;
}

// Removal is not told which app a row was found for, so it accepts a match with any tool; a row
// naming PATH, for instance, is refused here.
bool conflicts_with_any_tool(std::string_view name) {
  return std::any_of(std::begin(kPatterns), std::end(kPatterns),
                     [&](const ToolPattern& p) { return name_has(name, p.pattern); });
}

// Also half of the lookup key in remove_env_conflicts, whose map stores the view itself, so the
// text returned must outlive that map.
std::string_view scope_text(EnvScope scope) { return scope == EnvScope::User ? ENV_SOURCE_USER : ENV_SOURCE_MACHINE; }

// For display and for matching rows only; files are opened through the store's own path, since a
// lossy text may not lead back to it.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string source_path(const fs::path& file, size_t line) { return fmt::format("{}:{}", path_text(file), line); }

// The file part of "{file}:{line}".
std::string_view file_of(std::string_view source) {
  // Searches from the end because a path may hold colons itself: "/etc/a:b:12" gives "/etc/a:b".
  // Without digits after the last colon the text comes back whole, as with "/etc/environment" or
  // "/etc/a:".
  size_t colon = source.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == source.size()) return source;
  for (size_t i = colon + 1; i < source.size(); ++i)
    if (source[i] < '0' || source[i] > '9') return source;
  return source.substr(0, colon);
}

// Names removed from these two kinds of file are afterwards unset in the running session as well;
// other kinds skip that step.
bool is_session_file(EnvFileKind kind) {
  return kind == EnvFileKind::EnvironmentD || kind == EnvFileKind::PamEnvironment;
}

Json conflicts_to_json(const std::vector<EnvConflict>& list) {
  Json a = Json::array();
  for (const EnvConflict& c : list) a.push_back(env_conflict_to_json(c));
  return a;
}

// The backup's content: the result less what only the end of the fix knows.
Json backup_json(const EnvFixResult& r) {
  // Called for the backup before the first commit, so "removed" there means planned for removal.
  // The final result starts from the same object, which keeps the two formats alike.
  Json j = Json::object();
  j["backupPath"] = r.backup_path;
  j["timestamp"] = r.timestamp;
  j["conflicts"] = conflicts_to_json(r.conflicts);
  Json removed = Json::array();
  for (const EnvRemovedLine& l : r.removed) {
    Json e = env_conflict_to_json(l.conflict);
    e["line"] = l.line;
    removed.push_back(std::move(e));
  }
  j["removed"] = std::move(removed);
  j["ignored"] = conflicts_to_json(r.ignored);
  Json kept = Json::array();
  for (const EnvKeptLine& k : r.kept) {
    Json e = env_conflict_to_json(k.conflict);
    e["reason"] = k.reason;
    e["reasonCode"] = k.reason_code;
    kept.push_back(std::move(e));
  }
  j["kept"] = std::move(kept);
  return j;
}

// One file of the store with what the list asks to take out of it.
struct FileWork {
  platform::EnvStoreFile file;
  // Holds raw value bytes, not the page's text form; left empty, the file is not rewritten.
  std::vector<platform::EnvTarget> targets;
  bool named = false;                     // an entry of the list names it
  std::optional<std::string> unreadable = std::nullopt;  // why the fresh scan could not read it
};

std::string open_error(const platform::EnvStoreFile& file, const platform::EnvStoreError& e) {
  return fmt::format(fmt::runtime(file.scope == EnvScope::User ? kOpenUser : kOpenMachine), path_text(file.path),
                     e.detail);
}

// Names just the first variable of the rewrite, even if several lines were to go.
std::string write_error(const platform::EnvRewrite& rw, const platform::EnvStoreError& e) {
  const std::string& name = rw.removal.removed.front().target.name;
  return fmt::format(fmt::runtime(rw.file.scope == EnvScope::User ? kDeleteUser : kDeleteMachine), name, e.detail);
}

// Whether two plans of one file take out the same lines (their numbers may have moved).
bool same_lines(const platform::EnvRemoval& a, const platform::EnvRemoval& b) {
  // Compares pairwise, in order. A line inserted above moves an entry from 4 to 5 and the plans
  // still agree; one more matching line makes the counts differ and they do not.
  if (a.removed.size() != b.removed.size()) return false;
  for (size_t i = 0; i < a.removed.size(); ++i)
    if (a.removed[i].text != b.removed[i].text || a.removed[i].target.name != b.removed[i].target.name) return false;
  return true;
}

}  // namespace

Json env_conflict_to_json(const EnvConflict& c) {
  Json j = Json::object();
  j["varName"] = c.var_name;
  j["varValue"] = c.var_value;
  j["sourceType"] = c.source_type;
  j["sourcePath"] = c.source_path;
  return j;
}

// A null sessionManagerAnswered means no name had to be unset; false means it was tried and nobody
// answered.
Json env_fix_result_to_json(const EnvFixResult& r) {
  Json j = backup_json(r);
  j["sessionStillSet"] = r.session_still_set;
  j["sessionNotice"] = r.session_notice ? Json(*r.session_notice) : Json(nullptr);
  j["sessionManagerAnswered"] = r.session_manager_answered ? Json(*r.session_manager_answered) : Json(nullptr);
  return j;
}

// An unknown app, or a store without roots, gives the same empty scan as a store without
// conflicts.
EnvScan scan_env_conflicts_within(std::string_view app, const ReadBudget& budget) {
  const std::string tool = ascii_lowered(app);
  auto p = std::find_if(std::begin(kPatterns), std::end(kPatterns), [&](const ToolPattern& t) { return t.tool == tool; });
  if (p == std::end(kPatterns)) return {};
  auto roots = platform::env_store_roots();
  if (!roots) return {};
  EnvScan scan;
  std::vector<platform::EnvStoreUnreadable> unreadable;
  std::vector<platform::EnvStoreEntry> entries;
  {
    // Lives only inside this block, so the read limits end with the store scan.
    BudgetedReads reads(budget, {ENV_LEFT_OUT_BYTES, ENV_LEFT_OUT_TIME});
    entries = platform::scan_env_store(*roots, &unreadable);
  }
  for (auto& u : unreadable) scan.not_read.push_back({path_text(u.file.path), std::move(u.reason)});
  for (const auto& entry : entries) {
    if (!name_has(entry.assignment.name, p->pattern)) continue;
    // Checked after the name filter, so `more` counts matching variables only, and the listed ones
    // plus `more` are all the matches among the entries read.
    if (scan.conflicts.size() == ENV_CONFLICTS_SHOWN) {
      ++scan.more;
      continue;
    }
    scan.conflicts.push_back({entry.assignment.name, utf8_lossy(entry.assignment.value),
                              std::string(scope_text(entry.file.scope)),
                              source_path(entry.file.path, entry.assignment.line)});
  }
  return scan;
}

// Callers of this form get the list alone; unread files and the overflow count go to the log
// instead. The std::move avoids a copy, as a member of a local is not moved implicitly on return.
std::vector<EnvConflict> scan_env_conflicts(std::string_view app) {
  EnvScan scan = scan_env_conflicts_within(app, ENV_CHECK_BUDGET);
  for (const auto& n : scan.not_read) log_line(fmt::format(fmt::runtime(kUnreadableLog), n.path, n.reason));
  if (scan.more) log_line(fmt::format(fmt::runtime(kNotListedLog), scan.more, ENV_CONFLICTS_SHOWN));
  return std::move(scan.conflicts);
}

Result<EnvFixResult, std::string> remove_env_conflicts(const std::vector<EnvConflict>& conflicts) {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  const fs::path folder = *dir / ENV_BACKUPS_FOLDER;
  // Done before any store file is read, so without a backup folder nothing is touched.
  if (auto made = prepare_backup_folder(folder); !made) return fail(made.error().display());
  const UtcTime now = utc_now();

  EnvFixResult result;
  result.timestamp = format_backup_time(now);
  result.conflicts = conflicts;

  // Which files of the store the list names, and what it asks of each; the store's own
  // order puts every user file before the machine's. Only the files named are read again,
  // and each once: the work grows with the list and those files, not with their product.
  std::vector<FileWork> work;
  std::map<std::pair<std::string, std::string_view>, size_t> by_source;
  // Without roots the map stays empty: each row ends up in `ignored`, and the backup is still
  // written.
  if (auto roots = platform::env_store_roots())
    for (auto& f : platform::env_store_files(*roots)) {
      // The key is built before `f` is moved from, and work.size() is the index the next push_back
      // will fill. An index stays valid while the vector grows; a pointer would not.
      by_source.emplace(std::make_pair(path_text(f.path), scope_text(f.scope)), work.size());
      work.push_back({std::move(f), {}});
    }
  // What each named file is asked for, by name and value text, in the list's order.
  std::vector<std::vector<std::pair<std::string, std::string>>> wanted(work.size());
  for (const EnvConflict& c : conflicts) {
    // file_of drops the line number, so a row still finds its entry after lines have shifted; name
    // and value decide.
    auto w = by_source.find(std::make_pair(std::string(file_of(c.source_path)), std::string_view(c.source_type)));
    if (w == by_source.end() || !conflicts_with_any_tool(c.var_name)) {
      result.ignored.push_back(c);
      continue;
    }
    work[w->second].named = true;
    wanted[w->second].emplace_back(c.var_name, c.var_value);
  }
  for (size_t i = 0; i < work.size(); ++i) {
    FileWork& w = work[i];
    if (!w.named) continue;
    auto bytes = read_bounded_file(w.file.path);
    if (!bytes) {
      // Only noted here; the planning loop turns it into the failure, in store order.
      w.unreadable = std::move(bytes.error());
      continue;
    }
    if (!*bytes) continue;  // gone: everything it held counts as removed
    // The values as this read found them (the page has their text form); a value not found
    // is already gone, which counts as removed.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> found;
    // Different raw values can share one text form once invalid bytes are replaced. All of them
    // are kept under that text, so a row asks for each value it could stand for.
    for (platform::EnvAssignment& a : platform::parse_env_file(**bytes, w.file.kind)) {
      auto& values = found[std::make_pair(a.name, utf8_lossy(a.value))];
      if (std::find(values.begin(), values.end(), a.value) == values.end()) values.push_back(std::move(a.value));
    }
    std::set<std::pair<std::string, std::string>> taken;
    for (const auto& [name, text] : wanted[i]) {
      auto f = found.find(std::make_pair(name, text));
      if (f == found.end()) continue;
      for (const std::string& value : f->second)
        if (taken.emplace(name, value).second) w.targets.push_back({name, value});
    }
  }

  // Work out every rewrite first, so the backup holds what is about to be removed.
  const std::string note = fmt::format(fmt::runtime(kNote), std::chrono::floor<std::chrono::seconds>(now),
                                       path_text(folder));
  std::vector<platform::EnvRewrite> rewrites;
  std::optional<std::string> failure;
  // A break here does not cancel the plans already made: they are backed up and committed below,
  // and the failure is returned at the end. As user files come first, an unreadable machine file
  // does not hold them back.
  for (const FileWork& w : work) {
    if (w.named && w.unreadable) {
      failure = open_error(w.file, platform::EnvStoreError{platform::EnvStoreError::Step::Open, 0, *w.unreadable});
      break;
    }
    if (w.targets.empty()) continue;
    auto rw = platform::plan_env_removal(w.file, w.targets, note);
    if (!rw) {
      failure = open_error(w.file, rw.error());
      break;
    }
    for (const auto& r : rw->removal.removed)
      result.removed.push_back({{r.target.name, utf8_lossy(r.target.value), std::string(scope_text(w.file.scope)),
                                 source_path(w.file.path, r.line)},
                                utf8_lossy(r.text)});
    for (const auto& k : rw->removal.kept)
      result.kept.push_back(
          {{k.name, utf8_lossy(k.value), std::string(scope_text(w.file.scope)), source_path(w.file.path, k.line)},
           std::string(platform::env_keep_reason_text(k.reason)), std::string(platform::env_keep_reason_code(k.reason))});
    // The planner is not given the data folder, so this is set by hand here and copied again after
    // a replan.
    rw->recovery_folder = *dir / WRITE_RECOVERY_FOLDER;
    rewrites.push_back(std::move(*rw));
  }

  // The path is recorded inside the callback because the backup names its own file. This must stay
  // ahead of the commits: if it fails, no store file has been changed.
  auto backup = write_new_backup(folder, ENV_BACKUP_PREFIX, result.timestamp, ENV_BACKUP_SUFFIX,
                                 [&](const fs::path& path) {
                                   result.backup_path = path_text(path);
                                   return backup_json(result).dump(2);
                                 });
  if (!backup) return fail(backup.error().display());

  std::vector<std::string> session_names;
  for (platform::EnvRewrite& rw : rewrites) {
    auto done = platform::commit_env_removal(rw);
    // Changed since it was read: worked out again from the file as it is now, and written when
    // it takes out the same lines the backup holds.
    for (int again = 0; again < 3 && !done && done.error().step == platform::EnvStoreError::Step::Changed; ++again) {
      // Up to three replans, so at most four commits for a file. The targets come from the lines
      // in the backup, and a plan that differs from it ends the loop with the "changed" error
      // still in `done`.
      std::vector<platform::EnvTarget> targets;
      for (const auto& r : rw.removal.removed) targets.push_back(r.target);
      auto replanned = platform::plan_env_removal(rw.file, targets, note);
      if (!replanned || !same_lines(replanned->removal, rw.removal)) break;
      replanned->recovery_folder = rw.recovery_folder;
      rw = std::move(*replanned);
      done = platform::commit_env_removal(rw);
    }
    // Stops at the first file that fails; later ones are left alone, while names from committed
    // files still reach the session step.
    if (!done) {
      failure = write_error(rw, done.error());
      break;
    }
    if (is_session_file(rw.file.kind))
      for (const auto& r : rw.removal.removed)
        if (std::find(session_names.begin(), session_names.end(), r.target.name) == session_names.end())
          session_names.push_back(r.target.name);
  }

  // Programs started from the desktop get their variables from the service manager.
  // The system's own words go to the log; the page words the facts itself.
  if (!session_names.empty()) {
    auto unset = platform::unset_session_environment(session_names);
    // True on success and also when a manager answered but refused; the notice below words the two
    // failures differently.
    result.session_manager_answered = unset || unset.error().manager_answered;
    if (!unset) {
      result.session_still_set = session_names;
      std::string names;
      for (const std::string& n : session_names) names += (names.empty() ? "" : ", ") + n;
      log_line(fmt::format(fmt::runtime(kSessionLog), names, unset.error().detail));
      result.session_notice = fmt::format(fmt::runtime(kSessionNotice), names,
                                          unset.error().manager_answered ? kManagerRefused : kNoManager);
    }
  }
  // Comes after the session step, so variables already taken out of files are unset there too.
  if (failure) return fail(std::move(*failure));
  return result;
}

std::vector<EnvConflict> detect_env_conflicts(std::string_view app) { return scan_env_conflicts(app); }

// An error from here does not mean nothing changed: files committed before the failure stay
// rewritten.
Result<EnvFixResult, std::string> fix_env_conflicts(const std::vector<EnvConflict>& conflicts) {
  return remove_env_conflicts(conflicts);
}

}  // namespace orvane
