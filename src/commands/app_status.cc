#include "commands/app_status.h"

#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/preferences.h"
#include "tools/tool_paths.h"

namespace orvane {

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json tool_status_json(const ToolStatus& tool) {
  Json j = Json::object();
  j["installed"] = tool.installed;
  j["active"] = tool.active;
  j["base_url"] = optional_text(tool.base_url);
  j["active_since"] = tool.active_since ? Json(format_rfc3339(*tool.active_since)) : Json(nullptr);
  return j;
}

template <class Originals>
ToolStatus recorded(const ToolState<Originals>& state, bool installed) {
  return ToolStatus{installed, state.active, state.base_url, state.active_since};
}

bool codex_present() {
  auto home = CodexPaths::resolve();
  return home && codex_installed(*home);
}

bool claude_present() {
  auto home = ClaudePaths::resolve();
  return home && claude_installed(*home);
}

std::optional<std::string> stored_account_email() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  auto prefs = read_preferences(*dir / PREFERENCES_FILE);
  if (!prefs || !*prefs) return std::nullopt;
  return (*prefs)->account_email;
}

}  // namespace

Result<KeySuffixes, std::string> load_key_suffixes() {
  KeySuffixes suffixes;
  for (Vendor vendor : {Vendor::Claude, Vendor::Codex}) {
    auto dir = data_dir();
    if (!dir) return fail(dir.error().display());
    auto key = load_key(*dir, vendor);
    if (!key) return fail(key.error().display());
    if (*key) (vendor == Vendor::Claude ? suffixes.claude : suffixes.codex) = key_suffix_of(**key);
  }
  return suffixes;
}

AppStatus build_status(const AppState& state, KeySuffixes keys) {
  AppStatus status;
  status.codex = recorded(state.codex, codex_present());
  status.claude = recorded(state.claude, claude_present());
  status.key_suffix = keys.codex ? keys.codex : keys.claude;
  status.account_email = stored_account_email();
  status.has_key = keys.claude.has_value() || keys.codex.has_value();
  status.drift_recovered_tools = state.drift_recovered_tools;
  for (const std::string& tool : state.drift_recovered_tools)
    for (const auto& reason : state.drift_reasons)
      if (reason.first == tool) status.drift_reasons.push_back(reason);
  status.keys = std::move(keys);
  return status;
}

Result<AppStatus, std::string> get_status() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto state = load_state(*dir / STATE_FILE);
  if (!state) return fail(state.error().display());
  auto keys = load_key_suffixes();
  if (!keys) return fail(std::move(keys).error());
  return build_status(*state, std::move(*keys));
}

Json status_to_json(const AppStatus& status) {
  Json keys = Json::object();
  keys["claude"] = optional_text(status.keys.claude);
  keys["codex"] = optional_text(status.keys.codex);
  Json j = Json::object();
  j["has_key"] = status.has_key;
  j["key_suffix"] = optional_text(status.key_suffix);
  j["keys"] = std::move(keys);
  j["account_email"] = optional_text(status.account_email);
  j["codex"] = tool_status_json(status.codex);
  j["claude"] = tool_status_json(status.claude);
  j["drift_recovered_tools"] = status.drift_recovered_tools;
  // Only when there is one: the page words the others as changes made outside the app.
  if (!status.drift_reasons.empty()) {
    Json reasons = Json::object();
    for (const auto& [tool, reason] : status.drift_reasons) reasons[tool] = reason;
    j["drift_reasons"] = std::move(reasons);
  }
  return j;
}

}  // namespace orvane
