#pragma once
// state.json: the memory of the two switches and the originals they replaced.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_file.h"
#include "core/result.h"
#include "core/time_stamp.h"

namespace orvane {

inline constexpr uint32_t STATE_SCHEMA_VERSION = 2;
inline constexpr std::string_view TOOL_CODEX = "codex";
inline constexpr std::string_view TOOL_CLAUDE = "claude";
// Beside state.json: the older file as it was before load_state converted it (one copy).
inline constexpr std::string_view STATE_BACKUP_SUFFIX = ".bak";
// Why a tool is being switched off: the user's switch-off, the exit step (the next start
// switches it on again), sign-out.
inline constexpr std::string_view LEAVING_OFF = "off";
inline constexpr std::string_view LEAVING_SUSPEND = "suspend";
inline constexpr std::string_view LEAVING_SIGN_OUT = "sign_out";

// What switch-on replaced in the Codex home; raw bytes, as JSON arrays of byte values.
struct CodexOriginals {
  std::optional<std::string> auth_json;
  std::optional<std::string> config_toml;
  std::optional<std::string> previous_model_provider;
  bool operator==(const CodexOriginals&) const = default;
};

// What switch-on replaced in Claude Code's settings.json.
struct ClaudeOriginals {
  std::optional<std::string> anthropic_base_url;
  std::optional<std::string> anthropic_auth_token;
  std::optional<Json> model_overrides;      // an object, key order kept
  std::optional<Json> top_level_overrides;  // an object, key order kept
  bool env_existed = false;
  bool file_existed = false;
  bool operator==(const ClaudeOriginals&) const = default;
};

// A file that a switch-on wrote: its name in the tool home, the file that name led to when
// it was written (links followed) and that file's identity, so that switch-off cleans the
// file it wrote even after the user has pointed the name at another file.
struct SwitchedFile {
  std::string name;
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SwitchedFile&) const = default;
};

// Where a switch was made: the tool home it resolved (absolute), and the files it wrote.
// A start whose environment names another home still acts on this one.
struct SwitchRecord {
  std::string home;
  std::vector<SwitchedFile> files;
  bool operator==(const SwitchRecord&) const = default;
  const SwitchedFile* file(std::string_view name) const {
    for (const SwitchedFile& f : files)
      if (f.name == name) return &f;
    return nullptr;
  }
};

// One tool's switch. The default (off, nothing else) is saved as {"active": false}.
// `switched` is written only when present (an older reader skips it); suspend at exit keeps
// it on the tool it switched off, for the next start's resume.
template <class Originals>
struct ToolState {
  bool active = false;
  std::optional<UtcTime> active_since;
  std::optional<std::string> base_url;
  std::optional<Originals> original;
  std::optional<SwitchRecord> switched;
  // A switch-off under way (LEAVING_OFF, LEAVING_SUSPEND, LEAVING_SIGN_OUT), saved before the
  // tool's files are touched: a start that finds it finishes the switch-off. Written only when
  // present (an older reader skips it).
  std::optional<std::string> leaving;
  bool operator==(const ToolState&) const = default;
};

using CodexToolState = ToolState<CodexOriginals>;
using ClaudeToolState = ToolState<ClaudeOriginals>;

struct AppState {
  uint32_t schema_version = STATE_SCHEMA_VERSION;
  CodexToolState codex;
  ClaudeToolState claude;
  std::vector<std::string> drift_recovered_tools;  // left out of the file when empty
  std::vector<std::string> resume_on_launch;       // left out of the file when empty
  // Why a listed tool is off, where it was not a change made outside the application (a
  // resume at start that failed): tool name and the failure's text; left out when empty.
  std::vector<std::pair<std::string, std::string>> drift_reasons;
  // A sign-out under way, saved before it changes anything; the next start finishes it.
  // Written only when true.
  bool signing_out = false;
  bool operator==(const AppState&) const = default;
};

// data_dir / "state.json".
[[nodiscard]] Result<std::filesystem::path> state_path();

// The state that a state.json text holds, by the rules of load_state; `older` tells that
// it was in the older shape (load_state then saves it back). The error is the reader's text.
struct StateDocument {
  AppState state;
  bool older = false;
};
[[nodiscard]] Result<StateDocument, std::string> read_state_document(std::string_view bytes);

// Reads state.json strictly; a missing file is the initial state (not written); an
// older file is converted and saved back at once, after its bytes were kept in the file
// named path + STATE_BACKUP_SUFFIX (0600, replacing a link of that name; the load fails,
// converting nothing, when they cannot be); a newer version is refused untouched.
[[nodiscard]] Result<AppState> load_state(const std::filesystem::path& path);
// The canonical JSON form of a state.
Json state_to_json(const AppState& state);
// The bytes save_state writes: the pretty form of state_to_json, with each byte array of the
// originals on one line (one line per byte would make the file some 13 times the original).
[[nodiscard]] std::string state_text(const AppState& state);
// The canonical form through write_own_file (a link at the path is replaced), always 0600.
// A state whose text the reader would refuse as too large is not written (Io on the path).
[[nodiscard]] Status<> save_state(const std::filesystem::path& path, const AppState& state);

}  // namespace orvane
