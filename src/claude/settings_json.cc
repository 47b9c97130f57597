#include "claude/settings_json.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/log_line.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const Json* v = find_member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The two gateway members: whether each holds what the switch wrote.
struct OwnMembers {
  bool url = false;
  bool token = false;
};

OwnMembers own_members(const Json& root, const ClaudeWritten& written) {
  const Json* env = find_member(root, "env");
  if (env == nullptr || !env->is_object()) return {};
  auto base = string_member(*env, ENV_BASE_URL);
  auto token = string_member(*env, ENV_AUTH_TOKEN);
  OwnMembers own;
  // Any URL beside the key is the switch's as well: a new gateway URL written by a switch-on
  // killed before it saved the URL in state.json.
  own.url = base && (*base == written.base_url || (token && written.key && *token == *written.key));
  // A token beside the gateway URL is the switch's too: the key it held then (a key replaced
  // since, whose sync has not reached the file, or one deleted by a sign-out).
  own.token = token && ((written.key && *token == *written.key) || (own.url && !token->empty()));
  return own;
}

}  // namespace

bool claude_holds_switch(const fs::path& path, const ClaudeWritten& written) {
  auto root = read_json_file(path);
  if (!root || !root->has_value()) return false;
  const OwnMembers own = own_members(**root, written);
  return own.url && own.token;
}

bool claude_is_switched_on(const fs::path& path) {
  auto root = read_json_file(path);
  if (!root || !root->has_value()) return false;
  const Json* env = find_member(**root, "env");
  if (env == nullptr || !env->is_object()) return false;
  auto base = string_member(*env, ENV_BASE_URL);
  auto token = string_member(*env, ENV_AUTH_TOKEN);
  return base && !base->empty() && token && !token->empty();
}

Result<Json> read_settings(const fs::path& path) {
  auto value = read_json_file(path);
  if (!value) return std::move(value).error();
  if (!value->has_value()) return Json::object();
  return std::move(**value);
}

Status<> write_settings(const fs::path& path, const Json& value) { return write_user_json_file(path, value); }

Status<> ensure_env_object(Json& value, const fs::path& path) {
  if (!value.is_object()) return AppError::json(path, ROOT_NOT_OBJECT);
  auto it = value.find("env");
  if (it == value.end()) {
    value["env"] = Json::object();
    return {};
  }
  if (!it->is_object()) return AppError::json(path, ENV_NOT_OBJECT);
  return {};
}

void set_or_remove_env(Json& env, std::string_view name, const std::optional<std::string>& value) {
  if (value)
    set_json_member(env, name, *value);
  else
    remove_json_member(env, name);
}

Result<ClaudeOriginals> capture_claude_originals(const fs::path& path) {
  auto read = read_json_file(path);
  if (!read) return std::move(read).error();
  ClaudeOriginals originals;
  if (!read->has_value()) return originals;
  const Json& root = **read;
  originals.file_existed = true;

  const Json* env = find_member(root, "env");
  if (env != nullptr && !env->is_object()) return AppError::json(path, ENV_NOT_OBJECT);
  originals.env_existed = env != nullptr;

  Json overrides = Json::object();
  if (env != nullptr) {
    originals.anthropic_base_url = string_member(*env, ENV_BASE_URL);
    originals.anthropic_auth_token = string_member(*env, ENV_AUTH_TOKEN);
    for (std::string_view name : CLAUDE_MODEL_OVERRIDES)
      if (const Json* v = find_member(*env, name)) overrides[std::string(name)] = *v;
  }
  originals.model_overrides = std::move(overrides);

  Json top = Json::object();
  if (const Json* model = find_member(root, TOP_LEVEL_MODEL)) top[std::string(TOP_LEVEL_MODEL)] = *model;
  originals.top_level_overrides = std::move(top);
  return originals;
}

// The bits stay dropped after switch-off: giving them back is the user's own choice.
Status<> write_settings_owner_only(const fs::path& path, const Json& value) {
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0700;
  return write_user_json_file(path, value, mode);
}

Status<> write_settings_owner_only(const fs::path& path, const Json& value, const std::optional<std::string>& as_read) {
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0700;
  const std::string text = to_pretty_json(value);
  ORVANE_TRY(check_readable_size(path, text));
  return write_user_file_as_read(path, text, as_read, mode);
}

Result<Json> claude_settings_applied(const fs::path& path, std::string_view base_url, std::string_view key) {
  // A link into a folder that does not exist is refused before anything is written.
  ORVANE_TRY(check_write_target(path));
  auto root = read_settings(path);
  if (!root) return std::move(root).error();
  ORVANE_TRY(ensure_env_object(*root, path));
  Json& env = (*root)["env"];
  set_json_member(env, ENV_BASE_URL, std::string(base_url));
  set_json_member(env, ENV_AUTH_TOKEN, std::string(key));
  for (std::string_view name : CLAUDE_MODEL_OVERRIDES) remove_json_member(env, name);
  return std::move(*root);
}

Status<> apply_claude_settings(const fs::path& path, std::string_view base_url, std::string_view key) {
  auto applied = claude_settings_applied(path, base_url, key);
  if (!applied) return std::move(applied).error();
  return write_settings_owner_only(path, *applied);
}

namespace {

// An `env` the switch created: only the two members it wrote are taken out, and `env`
// itself only when nothing the user or Claude Code added meanwhile is left in it.
void remove_created_env(Json& root, const OwnMembers& own) {
  if (!root.is_object()) return;
  auto env = root.find("env");
  if (env == root.end() || !env->is_object()) return;
  if (own.url) remove_json_member(*env, ENV_BASE_URL);
  if (own.token) remove_json_member(*env, ENV_AUTH_TOKEN);
  if (env->empty()) remove_json_member(root, "env");
}

// Both members count as the switch's own where nothing tells them apart.
constexpr OwnMembers kAllOwn{true, true};

// Which gateway members are the switch's own, or nullopt (with its line) when neither is.
std::optional<OwnMembers> judged(const Json& root, const fs::path& path, const std::optional<ClaudeWritten>& written) {
  if (!written) return kAllOwn;
  const OwnMembers own = own_members(root, *written);
  if (!own.url && !own.token) {
    log_line(fmt::format(LOG_CLAUDE_NOT_OURS, path.string()));
    return std::nullopt;
  }
  if (!own.url) log_line(fmt::format(LOG_CLAUDE_MEMBER_KEPT, ENV_BASE_URL, path.string()));
  if (!own.token) log_line(fmt::format(LOG_CLAUDE_MEMBER_KEPT, ENV_AUTH_TOKEN, path.string()));
  return own;
}

// A file the switch created goes away again, but members written into it since then
// by Claude Code or the user are kept: only the switch's own members are taken out.
Status<> restore_created_file(const fs::path& path, const std::optional<ClaudeWritten>& written) {
  auto read = read_json_file(path);
  if (!read) return std::move(read).error();
  if (!read->has_value()) return {};
  Json& root = **read;
  auto own = judged(root, path, written);
  if (!own) return {};
  if (root.is_object()) {
    remove_created_env(root, *own);
    if (!root.empty()) return write_settings(path, root);
  }
  // Through a user's link, the file it leads to is the one the switch created.
  return remove_target_if_exists(path);
}

}  // namespace

Status<> restore_claude_settings(const fs::path& path, const ClaudeOriginals& originals,
                                 const std::optional<ClaudeWritten>& written) {
  if (!originals.file_existed) return restore_created_file(path, written);

  auto read = read_settings(path);
  if (!read) return std::move(read).error();
  Json& root = *read;
  auto own = judged(root, path, written);
  if (!own) return {};

  if (originals.env_existed) {
    ORVANE_TRY(ensure_env_object(root, path));
    Json& env = root["env"];
    if (own->url) set_or_remove_env(env, ENV_BASE_URL, originals.anthropic_base_url);
    if (own->token) set_or_remove_env(env, ENV_AUTH_TOKEN, originals.anthropic_auth_token);
    if (originals.model_overrides) {
      for (std::string_view name : CLAUDE_MODEL_OVERRIDES) {
        if (const Json* v = find_member(*originals.model_overrides, name))
          set_json_member(env, name, *v);
        else
          remove_json_member(env, name);
      }
    }
  } else {
    remove_created_env(root, *own);
  }

  if (originals.top_level_overrides && root.is_object()) {
    if (const Json* model = find_member(*originals.top_level_overrides, TOP_LEVEL_MODEL))
      set_json_member(root, TOP_LEVEL_MODEL, *model);
    else
      remove_json_member(root, TOP_LEVEL_MODEL);
  }
  return write_settings(path, root);
}

Status<> restore_claude_files(const fs::path& home, const std::optional<ClaudeOriginals>& originals,
                              const std::optional<ClaudeWritten>& written) {
  return restore_claude_file_at(home / CLAUDE_SETTINGS_FILE, originals, written);
}

Status<> restore_claude_file_at(const fs::path& path, const std::optional<ClaudeOriginals>& originals,
                                const std::optional<ClaudeWritten>& written) {
  ClaudeOriginals strip_only;
  strip_only.env_existed = true;
  strip_only.file_existed = true;
  // Also where the file is left as the user has it now: a switch killed before its rename.
  remove_temporary_leftovers_beside({path});
  // A file that cannot be read is left as it is and never holds the rest up; one that no
  // longer parses is the user's to mend, and one whose write fails still holds the gateway:
  // the switch stays on until then.
  if (auto readable = read_file_optional(path); !readable) {
    log_line(fmt::format(LOG_CLAUDE_FILE_LEFT, readable.error().display()));
    return {};
  }
  return restore_claude_settings(path, originals ? *originals : strip_only, written);
}

}  // namespace orvane
