/*
 * Writes a summary of a JSON settings document to a Report, holding back the parts that look like
 * secrets. The bytes are parsed first; a parse error or a root that is not an object ends the
 * summary after one line. Otherwise the top-level names come first, then the requested keys in the
 * caller's order, each handled by its value's type. Strings are redacted in place, objects are
 * reduced to a member count except for two keys with their own layout, and other values are
 * printed in full only when holds_secret finds nothing. A separate function reports whether a path
 * exists.
 */
#include "diagnostics/json_summary.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "diagnostics/masking.h"

namespace orvane {

namespace {

// These patterns go through fmt::runtime, so a placeholder count that no longer fits its arguments
// throws at run time instead of failing the build.
constexpr std::string_view kInvalidJson = "(invalid JSON in {}: {})";
constexpr std::string_view kRootNotObject = "(root is not an object)";
constexpr std::string_view kTopLevelKeys = "Top-level keys ({}): {}";
constexpr std::string_view kNotPresent = "{}: (not present)";
constexpr std::string_view kPlain = "{}: {}";
constexpr std::string_view kObject = "{}: (object, {} keys)";
constexpr std::string_view kArray = "{}: (array, {} items)";
constexpr std::string_view kNumber = "{}: (number, {} digits)";
constexpr std::string_view kCompact = "{}: ({})";
constexpr std::string_view kOauth = "{}: present (email: {})";
constexpr std::string_view kEnvMember = "    {}: {}";
constexpr std::string_view kEnvMemberCompact = "    {}: ({})";
constexpr std::string_view kNoEmail = "(no email field)";
constexpr std::string_view kPresence = "{}: {} ({})";
constexpr std::string_view kEnvKey = "env";
constexpr std::string_view kOauthKey = "oauthAccount";
constexpr std::string_view kEmailMember = "emailAddress";

// Indent -1 keeps the value on one line, and the replace handler turns invalid UTF-8 into U+FFFD
// where the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A name shown in a line: a name that is itself a token is masked like one.
std::string shown_name(std::string_view name) {
  return is_token_like_word(name) ? mask_secret(name) : std::string(name);
}

// The Part's env rule (a name ending in TOKEN, KEY or SECRET), or any secret-marked name.
bool is_secret_env_member(std::string_view name) {
  for (std::string_view end : {"TOKEN", "KEY", "SECRET"})
    if (name.ends_with(end)) return true;
  return is_secret_name(name);
}

// True when a value holds text that the redaction would change, or a member whose name
// marks a secret. `env_name`: the value is of the env object, under this name.
bool holds_secret(const Json& value, std::optional<std::string_view> env_name = std::nullopt) {
  // Detection is redaction plus a comparison, so it follows the masking rules by itself. The env
  // variant also judges hex runs for randomness, unless the name marks a hash, as GIT_COMMIT does.
  auto changes = [&](const std::string& s) { return (env_name ? redact_env_value(*env_name, s) : redact_text(s)) != s; };
  if (value.is_string()) return changes(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // A telling member name is enough, whatever its value. env_name goes down unchanged, so nested
    // strings are judged under the variable's name.
    for (auto it = value.begin(); it != value.end(); ++it)
      if (is_secret_name(it.key()) || is_token_like_word(it.key()) || holds_secret(it.value(), env_name)) return true;
    return false;
  }
  if (value.is_array()) {
    for (const Json& e : value)
      if (holds_secret(e, env_name)) return true;
    // An element may be a secret because of the one before it: ["--api-key", "x"].
    return changes(compact(value));
  }
  return false;
}

// A value under a secret-marked name that is not a string: its kind and size only.
std::string kind_and_size(std::string_view label, const Json& value) {
  if (value.is_object()) return fmt::format(fmt::runtime(kObject), label, value.size());
  if (value.is_array()) return fmt::format(fmt::runtime(kArray), label, value.size());
  // The count is the length of the serialized number: 12345 gives 5.
  if (value.is_number()) return fmt::format(fmt::runtime(kNumber), label, compact(value).size());
  // This prints the value itself, so strings must not get here; both callers handle them earlier.
  return fmt::format(fmt::runtime(kCompact), label, compact(value));  // null, a boolean
}

// "j…@example.com", "***" or "(no email field)".
std::string email_text(const Json& account) {
  auto it = account.find(kEmailMember);
  if (it == account.end() || !it->is_string()) return std::string(kNoEmail);
  const auto& email = it->get_ref<const std::string&>();
  size_t at = email.find('@');
  // Without a character before the "@" there is no first letter to show, so the whole value is
  // hidden.
  if (at == std::string::npos || at == 0) return std::string(MASK_SHORT);
  // The first character, whole (it may be more than one byte).
  size_t first = 1;
  while (first < email.size() && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) ++first;
  return fmt::format("{}{}@{}", email.substr(0, first), MASK_ELLIPSIS, redact_text(email.substr(at + 1)));
}

void write_env_object(Report& out, const std::string& label, const Json& env) {
  out.line(fmt::format(fmt::runtime(kObject), label, env.size()));
  for (auto it = env.begin(); it != env.end(); ++it) {
    const std::string& name = it.key();
    const Json& v = it.value();
    std::string shown = shown_name(name);
    bool secret = is_secret_env_member(name);
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      std::string value = secret ? mask_secret(s) : is_proxy_name(name) ? redact_proxy_url(s) : redact_env_value(name, s);
      out.line(fmt::format(fmt::runtime(kEnvMember), shown, value));
    } else if (secret || holds_secret(v, name)) {
      // The label carries the four-space indent that the env member patterns have built in.
      out.line(kind_and_size("    " + shown, v));
    } else {
      out.line(fmt::format(fmt::runtime(kEnvMemberCompact), shown, compact(v)));
    }
  }
}

}  // namespace

void write_json_summary(Report& out, const std::filesystem::path& path, std::string_view bytes,
                        std::span<const std::string_view> keys) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) {
    out.line(fmt::format(fmt::runtime(kInvalidJson), path.string(), parsed.error()));
    return;
  }
  const Json& root = *parsed;
  if (!root.is_object()) {
    out.line(kRootNotObject);
    return;
  }
  std::string names;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!names.empty()) names += ", ";
    names += shown_name(it.key());
  }
  out.line(fmt::format(fmt::runtime(kTopLevelKeys), root.size(), names));
  for (std::string_view key : keys) {
    std::string label = fmt::format("  {}", key);
    auto it = root.find(key);
    if (it == root.end()) {
      out.line(fmt::format(fmt::runtime(kNotPresent), label));
      continue;
    }
    const Json& v = *it;
    bool secret = is_secret_name(key);
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      out.line(fmt::format(fmt::runtime(kPlain), label, secret ? mask_secret(s) : redact_text(s)));
    } else if (v.is_object() && key == kEnvKey) {
      write_env_object(out, label, v);
    } else if (v.is_object() && key == kOauthKey) {
      out.line(fmt::format(fmt::runtime(kOauth), label, email_text(v)));
    } else if (v.is_object()) {
      // None of the contents are written, so this needs no secret check, even under a secret name.
      out.line(fmt::format(fmt::runtime(kObject), label, v.size()));
    } else if (secret || holds_secret(v)) {
      out.line(kind_and_size(label, v));
    } else {
      // Reached by arrays, numbers, booleans and null under an ordinary name, once holds_secret
      // has found nothing.
      out.line(fmt::format(fmt::runtime(kCompact), label, compact(v)));
    }
  }
}

void write_presence_line(std::string_view label, const std::filesystem::path& path, Report& out) {
  struct stat st{};
  // Any stat failure counts as absent, including a parent directory that may not be searched.
  bool present = ::stat(path.c_str(), &st) == 0;
  out.line(fmt::format(fmt::runtime(kPresence), label, path.string(), present ? "present" : "absent"));
}

}  // namespace orvane
