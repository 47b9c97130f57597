#pragma once
// AppStatus: the backend's one summary of what the main screen shows. Built anew on
// every call from state.json, the key files, preferences.json and the tool homes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_file.h"
#include "core/result.h"
#include "core/state_file.h"
#include "core/time_stamp.h"

namespace orvane {

// The last four characters of each vendor's stored key.
struct KeySuffixes {
  std::optional<std::string> claude;
  std::optional<std::string> codex;
  bool operator==(const KeySuffixes&) const = default;
};

// One tool: installed is what is on the disk now, the rest what state.json records.
struct ToolStatus {
  bool installed = false;
  bool active = false;
  std::optional<std::string> base_url;
  std::optional<UtcTime> active_since;
  bool operator==(const ToolStatus&) const = default;
};

struct AppStatus {
  bool has_key = false;
  std::optional<std::string> key_suffix;
  KeySuffixes keys;
  std::optional<std::string> account_email;
  ToolStatus codex;
  ToolStatus claude;
  std::vector<std::string> drift_recovered_tools;
  // For a listed tool that is off for a reason of its own (a resume at start that failed):
  // the tool's name and that reason, in list order.
  std::vector<std::pair<std::string, std::string>> drift_reasons;
  bool operator==(const AppStatus&) const = default;
};

// Claude first, then Codex; the first failure drops what was found.
[[nodiscard]] Result<KeySuffixes, std::string> load_key_suffixes();
// Never fails: an unresolvable home is "not installed", any trouble with
// preferences.json "no e-mail address".
AppStatus build_status(const AppState& state, KeySuffixes keys);
// data_dir, load_state, load_key_suffixes, build_status.
[[nodiscard]] Result<AppStatus, std::string> get_status();

// The seven keys in order, absent values as null; then, only when there is one,
// `drift_reasons` (an object of tool name to reason).
Json status_to_json(const AppStatus& status);

}  // namespace orvane
