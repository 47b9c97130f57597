/*
 * Loads and saves the application state as JSON and converts the older single-tool shape to the
 * current one. load_state reads the bytes, read_state_document parses them strictly and chooses a
 * reader by schema_version, and the smaller readers build the records, handing back the text of a
 * fault. Saving runs the other way: a JSON tree is built with nulls where the byte arrays belong,
 * and state_text supplies their text separately. load_state rewrites an older file only while the
 * state lock is held; save_state takes no lock itself.
 */
#include "core/state_file.h"

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/state_lock.h"
#include "core/strict_json.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

using Fault = std::string;
// A reader's fault is bare text without the path, which load_state adds. For Read<std::string>
// value and fault have the same type, so a fault must be returned through fail() or it would pass
// for a value.
template <class T>
using Read = Result<T, Fault>;

// These names go into the fault texts as what was expected, so changing one changes the messages.
constexpr std::string_view kToolStateType = "struct ToolState";
constexpr std::string_view kCodexOriginalsType = "struct CodexOriginals";
constexpr std::string_view kClaudeOriginalsType = "struct ClaudeOriginals";
constexpr std::string_view kSwitchRecordType = "struct SwitchRecord";
// Shared by read_tool_state and tool_json, so that what is written under a key is found under it
// again.
constexpr const char* kSwitchedKey = "switched";
constexpr const char* kLeavingKey = "leaving";
constexpr std::string_view kSwitchedFileType = "struct SwitchedFile";
constexpr std::string_view kUnsigned = "u64";
constexpr std::string_view kLegacyStateType = "struct LegacyState";
constexpr std::string_view kLegacyOriginalsType = "struct LegacyOriginals";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kString = "a string";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kMap = "a map";
constexpr std::string_view kTimeStamp = "an RFC 3339 formatted date and time string";
constexpr std::string_view kByte = "u8";
// Read and write for the owner only; used for the state file and for its backup.
constexpr unsigned kStateFileMode = 0600;
constexpr std::string_view kUnsupportedVersion = "unsupported state.json schema_version={}";
constexpr std::string_view kOlderFileKept =
    "load_state: {} is in an older shape; kept as it was in {} before converting it";
// Where the byte arrays stand; save_state writes them on one line each.
constexpr std::string_view kAuthJsonPointer = "/codex/original/auth_json";
// Both pointers must follow the nesting that state_json, tool_json and originals_json produce, or
// the text would no longer match the null left for it.
constexpr std::string_view kConfigTomlPointer = "/codex/original/config_toml";

// ---- value readers -------------------------------------------------------------

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type_text(v, kBoolean));
  return v.get<bool>();
}

// Null means no time. A value that is not a string is a type fault, while a string that does not
// parse gives the time parser's own message.
Read<std::optional<UtcTime>> read_opt_time(const Json& v) {
  if (v.is_null()) return std::optional<UtcTime>{};
  if (!v.is_string()) return fail(invalid_type_text(v, kTimeStamp));
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  return std::optional<UtcTime>{*t};
}

// The string is a byte container, not text: [104,105] becomes the two bytes of "hi". Null gives
// nullopt and [] gives an empty string, so a missing original stays distinct from an empty one.
Read<std::optional<std::string>> read_opt_bytes(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_array()) return fail(invalid_type_text(v, kSequence));
  std::string bytes;
  bytes.reserve(v.size());
  for (const Json& e : v) {
    // The unsigned test comes first because is_number_integer also holds for unsigned numbers. So
    // 255 is stored, 256 and -1 are invalid values, and 1.5 or "a" is an invalid type.
    if (e.is_number_unsigned()) {
      uint64_t n = e.get<uint64_t>();
      if (n > 255) return fail(invalid_value_text(e, kByte));
      bytes.push_back(static_cast<char>(n));
    } else if (e.is_number_integer()) {
      return fail(invalid_value_text(e, kByte));  // negative
    } else {
      return fail(invalid_type_text(e, kByte));
    }
  }
  return std::optional<std::string>{std::move(bytes)};
}

// Only the outer shape is checked; the members are copied as they are, whatever their types.
Read<std::optional<Json>> read_opt_map(const Json& v) {
  if (v.is_null()) return std::optional<Json>{};
  if (!v.is_object()) return fail(invalid_type_text(v, kMap));
  return std::optional<Json>{v};
}

// Null is a fault here, unlike in the optional readers, and one element that is not a string
// rejects the whole list.
Read<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type_text(v, kSequence));
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return fail(invalid_type_text(e, kString));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Turns the object into key and text pairs, in the order in which the object is iterated.
Read<std::vector<std::pair<std::string, std::string>>> read_reasons(const Json& v) {
  if (!v.is_object()) return fail(invalid_type_text(v, kMap));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return fail(invalid_type_text(it.value(), kString));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

Read<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_text(v, kString));
  return v.get<std::string>();
}

// Tells a wrong value from a wrong type: 7 is returned, -1 is an invalid value, and 7.0 or "7" is
// an invalid type.
Read<uint64_t> read_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return fail(invalid_value_text(v, kUnsigned));
  return fail(invalid_type_text(v, kUnsigned));
}

// ---- records -------------------------------------------------------------------

Read<SwitchedFile> read_switched_file(const Json& v) {
  // The position of a name in this list is the index the callback receives, so the names and the
  // cases must be changed together. The other record readers work the same way.
  static const JsonRecordShape shape{kSwitchedFileType, {"name", "path", "device", "inode"}, {0, 1, 2, 3}};
  SwitchedFile f;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(f.name, read_string(x)); break;
      case 1: READ_INTO(f.path, read_string(x)); break;
      case 2: READ_INTO(f.device, read_unsigned(x)); break;
      case 3: READ_INTO(f.inode, read_unsigned(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return f;
}

// Null means that no switch is recorded. One bad entry in `files` fails the whole record, so a
// partial list is never returned.
Read<std::optional<SwitchRecord>> read_switch_record(const Json& v) {
  if (v.is_null()) return std::optional<SwitchRecord>{};
  static const JsonRecordShape shape{kSwitchRecordType, {"home", "files"}, {0}};
  SwitchRecord rec;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    if (i == 0) {
      READ_INTO(rec.home, read_string(x));
    } else {
      if (!x.is_array()) return fail(invalid_type_text(x, kSequence));
      // Emptied first, so that the list holds the entries of this array alone.
      rec.files.clear();
      for (const Json& e : x) {
        auto f = read_switched_file(e);
        if (!f) return fail(std::move(f).error());
        rec.files.push_back(std::move(*f));
      }
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return std::optional<SwitchRecord>{std::move(rec)};
}

// The two files are byte arrays rather than strings, so contents that are not valid UTF-8 can be
// kept exactly.
Read<CodexOriginals> read_codex_originals(const Json& v) {
  static const JsonRecordShape shape{kCodexOriginalsType, {"auth_json", "config_toml", "previous_model_provider"}, {}};
  CodexOriginals o;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(o.auth_json, read_opt_bytes(x)); break;
      case 1: READ_INTO(o.config_toml, read_opt_bytes(x)); break;
      case 2: READ_INTO(o.previous_model_provider, read_optional_string(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return o;
}

// The overrides are kept as raw JSON objects, and the two flags must be real booleans: null or 0
// is a fault.
Read<ClaudeOriginals> read_claude_originals(const Json& v) {
  static const JsonRecordShape shape{kClaudeOriginalsType,
                                 {"anthropic_base_url", "anthropic_auth_token", "model_overrides",
                                  "top_level_overrides", "env_existed", "file_existed"},
                                 {4, 5}};
  ClaudeOriginals o;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(o.anthropic_base_url, read_optional_string(x)); break;
      case 1: READ_INTO(o.anthropic_auth_token, read_optional_string(x)); break;
      case 2: READ_INTO(o.model_overrides, read_opt_map(x)); break;
      case 3: READ_INTO(o.top_level_overrides, read_opt_map(x)); break;
      case 4: READ_INTO(o.env_existed, read_bool(x)); break;
      case 5: READ_INTO(o.file_existed, read_bool(x)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return o;
}

// Both tools share this reader and differ only in the originals, whose reader is passed in. That
// reader is not called for null, which is handled here as no originals.
template <class O>
Read<ToolState<O>> read_tool_state(const Json& v, Read<O> (*read_original)(const Json&)) {
  // `switched` is read by name only: the array form keeps the four values it always had.
  static const JsonRecordShape shape{kToolStateType, {"active", "active_since", "base_url", "original"}, {}};
  ToolState<O> t;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(t.active, read_bool(x)); break;
      case 1: READ_INTO(t.active_since, read_opt_time(x)); break;
      case 2: READ_INTO(t.base_url, read_optional_string(x)); break;
      case 3:
        if (x.is_null()) {
          t.original.reset();
        } else {
          READ_INTO(t.original, read_original(x));
        }
        break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  // An array has no keys to look up, so both fields stay unset for it. In an object a missing key
  // leaves them unset as well.
  if (v.is_object())
  {
    if (auto it = v.find(kSwitchedKey); it != v.end()) READ_INTO(t.switched, read_switch_record(*it));
    if (auto it = v.find(kLeavingKey); it != v.end()) READ_INTO(t.leaving, read_optional_string(*it));
  }
  return t;
}

// The current shape; only ever an object (a root that is not one is the older shape).
Read<AppState> read_app_state(const Json& v) {
  // A member missing from the file keeps the default given here, and one that matches none of the
  // names below is passed over.
  AppState s;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "schema_version") {
      // Before this call the caller has found the version to be an unsigned integer equal to
      // STATE_SCHEMA_VERSION, so the conversion meets no other type.
      s.schema_version = static_cast<uint32_t>(x.get<uint64_t>());  // checked by the caller
    } else if (k == "codex") {
      // A tool may be left out, but null in its place is a fault; the same holds for `claude`.
      if (x.is_null()) return fail(invalid_type_text(x, kToolStateType));
      READ_INTO(s.codex, read_tool_state<CodexOriginals>(x, read_codex_originals));
    } else if (k == "claude") {
      if (x.is_null()) return fail(invalid_type_text(x, kToolStateType));
      READ_INTO(s.claude, read_tool_state<ClaudeOriginals>(x, read_claude_originals));
    } else if (k == "drift_recovered_tools") {
      READ_INTO(s.drift_recovered_tools, read_string_list(x));
    } else if (k == "resume_on_launch") {
      READ_INTO(s.resume_on_launch, read_string_list(x));
    } else if (k == "drift_reasons") {
      // Null counts as absent here, while for the two string lists above it is a fault.
      if (x.is_null()) continue;
      READ_INTO(s.drift_reasons, read_reasons(x));
    } else if (k == "signing_out") {
      READ_INTO(s.signing_out, read_bool(x));
    }
  }
  return s;
}

// The older single-tool shape.
struct LegacyOriginals {
  std::optional<std::string> auth_json, config_toml;
};
// previous_model_provider stands beside the originals here; in the current shape it is part of
// CodexOriginals, and convert_legacy moves it.
struct LegacyState {
  bool active = false;
  std::optional<UtcTime> active_since;
  std::optional<std::string> base_url;
  std::optional<std::string> previous_model_provider;
  std::optional<LegacyOriginals> original;
};

Read<LegacyOriginals> read_legacy_originals(const Json& v) {
  static const JsonRecordShape shape{kLegacyOriginalsType, {"auth_json", "config_toml"}, {}};
  LegacyOriginals o;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    if (i == 0) READ_INTO(o.auth_json, read_opt_bytes(x));
    else READ_INTO(o.config_toml, read_opt_bytes(x));
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return o;
}

// Takes whatever read_state_document ranks below the current version, including a root that is not
// an object, so a wrong root is reported as a fault of the older shape.
Read<LegacyState> read_legacy_state(const Json& v) {
  static const JsonRecordShape shape{
      kLegacyStateType, {"active", "active_since", "base_url", "previous_model_provider", "original"}, {}};
  LegacyState s;
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<Fault> {
    switch (i) {
      case 0: READ_INTO(s.active, read_bool(x)); break;
      case 1: READ_INTO(s.active_since, read_opt_time(x)); break;
      case 2: READ_INTO(s.base_url, read_optional_string(x)); break;
      case 3: READ_INTO(s.previous_model_provider, read_optional_string(x)); break;
      case 4:
        if (x.is_null()) {
          s.original.reset();
        } else {
          READ_INTO(s.original, read_legacy_originals(x));
        }
        break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return s;
}

// Only `codex` is filled, as the older shape knew a single tool; everything else keeps the
// defaults of AppState. The argument is taken by value so that its strings can be moved out.
AppState convert_legacy(LegacyState legacy) {
  AppState s;
  s.codex.active = legacy.active;
  s.codex.active_since = legacy.active_since;
  s.codex.base_url = std::move(legacy.base_url);
  if (legacy.original) {
    // The provider moves into the originals; without originals it has nowhere to go.
    s.codex.original = CodexOriginals{std::move(legacy.original->auth_json), std::move(legacy.original->config_toml),
                                      std::move(legacy.previous_model_provider)};
  }
  return s;
}

// 1 unless the root is an object whose schema_version is a plain non-negative integer.
uint64_t detect_version(const Json& root) {
  if (!root.is_object()) return 1;
  auto it = root.find("schema_version");
  // A plain 2 gives 2, but "2", -2 and 2.0 all give 1, which sends the document to the older
  // reader. That is the case for which load_state keeps a backup.
  if (it == root.end() || !it->is_number_unsigned()) return 1;
  return it->get<uint64_t>();
}

// ---- writing -------------------------------------------------------------------

Json bytes_json(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  Json arr = Json::array();
  // Going through unsigned char keeps bytes above 127 positive: 0xE5 is written as 229 even where
  // char is signed.
  for (char c : *bytes) arr.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return arr;
}

// "[104,105]": the byte values in decimal, on one line.
std::string one_line_bytes(std::string_view bytes) {
  std::string out;
  // At most three digits and a comma for each byte, plus the two brackets: two bytes reserve 10
  // characters, and "[104,105]" needs 9.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    unsigned v = static_cast<unsigned char>(bytes[i]);
    size_t n = 0;
    // The tests look at the whole value, not at the single digit, so inner zeros stay: 207 gives
    // 2, then 207 / 10 % 10 = 0, then 7. A value of 42 skips the first step and 5 skips two.
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    out.append(digits, n);
  }
  out += ']';
  return out;
}

// With `bytes` false a byte array that is present is left as null, for its text to be written
// in its place.
Json originals_json(const CodexOriginals& o, bool bytes) {
  // Both file members are always written, as null when there is nothing to store, whereas the
  // provider is left out when unset.
  Json j = Json::object();
  j["auth_json"] = bytes ? bytes_json(o.auth_json) : Json(nullptr);
  j["config_toml"] = bytes ? bytes_json(o.config_toml) : Json(nullptr);
  if (o.previous_model_provider) j["previous_model_provider"] = *o.previous_model_provider;
  return j;
}

// There are no byte arrays here, so the flag is ignored; it is taken so that tool_json can call
// either overload in the same way.
Json originals_json(const ClaudeOriginals& o, bool) {
  Json j = Json::object();
  if (o.anthropic_base_url) j["anthropic_base_url"] = *o.anthropic_base_url;
  if (o.anthropic_auth_token) j["anthropic_auth_token"] = *o.anthropic_auth_token;
  if (o.model_overrides) j["model_overrides"] = *o.model_overrides;
  if (o.top_level_overrides) j["top_level_overrides"] = *o.top_level_overrides;
  j["env_existed"] = o.env_existed;
  j["file_existed"] = o.file_existed;
  return j;
}

// Unset optional fields are left out rather than written as null. `bytes` is only passed on to the
// originals.
template <class O>
Json tool_json(const ToolState<O>& t, bool bytes) {
  Json j = Json::object();
  j["active"] = t.active;
  if (t.active_since) j["active_since"] = format_rfc3339(*t.active_since);
  if (t.base_url) j["base_url"] = *t.base_url;
  if (t.original) j["original"] = originals_json(*t.original, bytes);
  if (t.switched) {
    Json files = Json::array();
    for (const SwitchedFile& f : t.switched->files) {
      Json one = Json::object();
      one["name"] = f.name;
      one["path"] = f.path;
      one["device"] = f.device;
      one["inode"] = f.inode;
      files.push_back(std::move(one));
    }
    Json rec = Json::object();
    rec["home"] = t.switched->home;
    rec["files"] = std::move(files);
    j[kSwitchedKey] = std::move(rec);
  }
  if (t.leaving) j[kLeavingKey] = *t.leaving;
  return j;
}

// Empty lists and a false signing_out are left out, which works because read_app_state keeps its
// defaults for missing members.
Json state_json(const AppState& s, bool bytes) {
  Json j = Json::object();
  j["schema_version"] = STATE_SCHEMA_VERSION;  // every saved file is the current shape
  j["codex"] = tool_json(s.codex, bytes);
  j["claude"] = tool_json(s.claude, bytes);
  if (!s.drift_recovered_tools.empty()) j["drift_recovered_tools"] = s.drift_recovered_tools;
  if (!s.resume_on_launch.empty()) j["resume_on_launch"] = s.resume_on_launch;
  if (!s.drift_reasons.empty()) {
    Json reasons = Json::object();
    // If a tool is listed twice, its later reason replaces the earlier one.
    for (const auto& [tool, reason] : s.drift_reasons) reasons[tool] = reason;
    j["drift_reasons"] = std::move(reasons);
  }
  if (s.signing_out) j["signing_out"] = true;
  return j;
}

}  // namespace

Result<fs::path> state_path() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  return *dir / STATE_FILE;
}

// The complete tree with the byte arrays expanded, unlike the tree state_text builds, which has
// nulls in their place.
Json state_to_json(const AppState& s) { return state_json(s, true); }

std::string state_text(const AppState& state) {
  // The byte arrays are written straight from the bytes: a JSON value per byte would cost
  // far more than the file.
  std::string auth, config;
  // Gets an entry only for an array that is present. With auth_json "hi" and no config_toml it
  // holds the single text "[104,105]", and config_toml stays null.
  std::vector<RawJsonValue> raw;
  if (const auto& o = state.codex.original) {
    if (o->auth_json) {
      auth = one_line_bytes(*o->auth_json);
      raw.push_back({kAuthJsonPointer, auth});
    }
    if (o->config_toml) {
      config = one_line_bytes(*o->config_toml);
      raw.push_back({kConfigTomlPointer, config});
    }
  }
  return to_pretty_json(state_json(state, false), raw);
}

Status<> save_state(const fs::path& path, const AppState& state) {
  const std::string text = state_text(state);
  // Checked before anything is written, so a failure here leaves the existing file as it was.
  ORVANE_TRY(check_readable_size(path, text));
  // The originals hold copies of the tools' credentials: the file stays private even
  // when an older one was readable by others.
  return write_own_file(path, text, kStateFileMode);
}

// An equal version is read as it stands, a higher one is refused and a lower one is converted.
// `older` tells load_state that the file still has the old shape.
Result<StateDocument, std::string> read_state_document(std::string_view bytes) {
  auto root = parse_json_strict(bytes);
  if (!root) return fail(std::move(root).error());
  uint64_t version = detect_version(*root);
  if (version == STATE_SCHEMA_VERSION) {
    auto state = read_app_state(*root);
    if (!state) return fail(std::move(state).error());
    return StateDocument{std::move(*state), false};
  }
  // Refusing a newer file here makes load_state return before its rewriting step, so the file is
  // left untouched.
  if (version > STATE_SCHEMA_VERSION) return fail(fmt::format(kUnsupportedVersion, version));
  auto legacy = read_legacy_state(*root);
  if (!legacy) return fail(std::move(legacy).error());
  return StateDocument{convert_legacy(std::move(*legacy)), true};
}

// A missing file gives the default state and creates nothing; a read or parse failure is returned
// as an error and is not replaced by defaults.
Result<AppState> load_state(const fs::path& path) {
  auto content = read_file_optional(path);
  if (!content) return std::move(content).error();
  if (!content->has_value()) return AppState{};
  auto doc = read_state_document(**content);
  if (!doc) return AppError::json(path, doc.error());
  if (doc->older && !state_lock_held_here()) {
    // A reader converts under STATE_LOCK from a fresh read: a save from its first read could
    // write over a switch another process made meanwhile. Without the lock it is not saved.
    if (state_lock_taken_here()) return std::move(doc->state);
    // The nested call reads the file again and, with the lock now held, passes over this block to
    // the conversion below. If another process has converted the file meanwhile, the fresh read
    // finds the current shape and writes nothing.
    StateLockGuard lock(path.parent_path());
    // When the lock cannot be had, the converted state is still returned, but the file keeps its
    // older shape and a later load converts it again.
    if (lock.held()) return load_state(path);
    return std::move(doc->state);
  }
  if (doc->older) {
    // The conversion keeps only what the older shape knew; a current file that merely looks
    // older (a version written as "2") would lose its originals, so its bytes are kept first.
    fs::path backup = path;
    backup += STATE_BACKUP_SUFFIX;
    // The order matters: if the backup cannot be written, the load fails here and the original is
    // not overwritten. A failed save below also fails the load, with the backup already in place.
    ORVANE_TRY(write_own_file(backup, **content, kStateFileMode));
    log_line(fmt::format(kOlderFileKept, path.string(), backup.string()));
    ORVANE_TRY(save_state(path, doc->state));
  }
  return std::move(doc->state);
}

}  // namespace orvane
