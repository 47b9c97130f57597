#pragma once
// Environment variables that override what a switch writes into a tool's files: found in
// the persistent environment (the files of platform/env_store.h) and, on request, taken
// out of it after a backup in "env-backups".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "core/result.h"
#include "platform/read_budget.h"

namespace orvane {

// sourceType of a conflict: which scope's store the variable was found in.
inline constexpr std::string_view ENV_SOURCE_USER = "user";
inline constexpr std::string_view ENV_SOURCE_MACHINE = "machine";
inline constexpr std::string_view ENV_BACKUP_PREFIX = "env-backup-";
inline constexpr std::string_view ENV_BACKUP_SUFFIX = ".json";

// One variable found. Travels as {varName, varValue, sourceType, sourcePath}; sourcePath
// is "{file}:{line}".
struct EnvConflict {
  std::string var_name;
  std::string var_value;
  std::string source_type;
  std::string source_path;
  bool operator==(const EnvConflict&) const = default;
};

// A line the fix commented out, as it was.
struct EnvRemovedLine {
  EnvConflict conflict;  // where it was, as a scan before the fix found it
  std::string line;      // the line's text
};

// A listed variable the fix left in place, and why: the reason's stable code (the page
// words it) and its English text.
struct EnvKeptLine {
  EnvConflict conflict;
  std::string reason;
  std::string reason_code;
};

// The result of a fix and, less the session fields, the content of its backup file.
struct EnvFixResult {
  std::string backup_path;
  std::string timestamp;             // "%Y%m%d_%H%M%S", UTC
  std::vector<EnvConflict> conflicts;  // exactly as passed
  std::vector<EnvRemovedLine> removed;
  std::vector<EnvConflict> ignored;  // name no file of the store or no conflicting variable: not acted on
  std::vector<EnvKeptLine> kept;     // set on a line no edit of ours could keep right
  // Variables taken out of the files that the running session still has; whether a service
  // manager answered when asked to forget them (none asked: nullopt); the same in English.
  std::vector<std::string> session_still_set;
  std::optional<bool> session_manager_answered;
  std::optional<std::string> session_notice;
};

Json env_conflict_to_json(const EnvConflict& c);
// {backupPath, timestamp, conflicts, removed, ignored, kept, sessionStillSet, sessionNotice,
// sessionManagerAnswered}; a kept entry carries reason and reasonCode.
Json env_fix_result_to_json(const EnvFixResult& r);

// What one check may read in all, and for how long: it runs where the window waits for it.
// A check lists at most ENV_CONFLICTS_SHOWN variables.
inline const ReadBudget ENV_CHECK_BUDGET{2ull << 20, std::chrono::milliseconds(1'000)};
inline constexpr size_t ENV_CONFLICTS_SHOWN = 200;
// Said, for each file the budget left out, in place of its variables.
inline constexpr std::string_view ENV_LEFT_OUT_BYTES = "left out: the check has read its limit of {} bytes";
inline constexpr std::string_view ENV_LEFT_OUT_TIME = "left out: the check has run its limit of {} ms";

// A file of the store the check did not read, and why (it cannot be read, or the budget
// left it out).
struct EnvNotRead {
  std::string path;
  std::string reason;
};
struct EnvScan {
  std::vector<EnvConflict> conflicts;
  std::vector<EnvNotRead> not_read;
  size_t more = 0;  // variables found past ENV_CONFLICTS_SHOWN, not listed
};

// The variables of both scopes whose upper-cased name contains the tool's pattern
// ("codex": OPENAI, "claude": ANTHROPIC, "orvane": ORVANE_REMOTE_URL; the tool name in
// any ASCII case), the user's first, read within `budget`. Any other tool: none.
EnvScan scan_env_conflicts_within(std::string_view app, const ReadBudget& budget);
// The same within ENV_CHECK_BUDGET; what was not read or not listed goes to the log.
// Never fails.
std::vector<EnvConflict> scan_env_conflicts(std::string_view app);

// Backs the list up and comments out the variables it names. Acts only on what a fresh
// scan finds, in the files that scan read, with the value it found; an entry naming
// anything else is listed and left alone. A value already gone counts as removed. User
// files are done before machine files; the first failure ends the fix with its text.
[[nodiscard]] Result<EnvFixResult, std::string> remove_env_conflicts(const std::vector<EnvConflict>& conflicts);

// The two commands.
std::vector<EnvConflict> detect_env_conflicts(std::string_view app);
[[nodiscard]] Result<EnvFixResult, std::string> fix_env_conflicts(const std::vector<EnvConflict>& conflicts);

}  // namespace orvane
