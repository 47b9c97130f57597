/*
 * Keeps a display name, an account e-mail and an avatar as files in the data folder. The name and
 * the e-mail share one JSON file, so a change to either locks, reads the file, alters one field
 * and writes both back. The avatar is a file of its own, replaced or removed whole without that
 * lock. The e-mail functions are handed their folder, while the name and avatar functions look it
 * up through data_dir() and report failures as text.
 */
#include "core/preferences.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/file_lock.h"
#include "core/json_file.h"
#include "core/strict_json.h"
#include "core/text.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisplayName = "display_name";
constexpr std::string_view kAccountEmail = "account_email";
constexpr std::string_view kPreferencesType = "struct Preferences";
constexpr std::string_view kAvatarTooLarge = "avatar too large ({} bytes, max {})";
constexpr std::string_view kAvatarNotPng = "avatar is not a PNG (bad magic bytes)";
constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

Result<Preferences, std::string> preferences_from_json(const Json& v) {
  static const JsonRecordShape shape{kPreferencesType, {kDisplayName, kAccountEmail}, {}};
  Preferences p;
  // The index follows the order of the names in `shape`, so 0 is display_name and 1 is
  // account_email; reordering that list without changing the test on `i` would swap the two
  // fields.
  auto r = read_json_record(v, shape, [&](size_t i, const Json& x) -> Status<std::string> {
    auto text = read_optional_string(x);
    if (!text) return fail(std::move(text).error());
    (i == 0 ? p.display_name : p.account_email) = std::move(*text);
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return p;
}

fs::path preferences_path(const fs::path& dir) { return dir / PREFERENCES_FILE; }
fs::path avatar_path(const fs::path& dir) { return dir / AVATAR_FILE; }

// One mutex for the whole process, whichever folder is passed, so updates of two different folders
// also wait for each other.
std::timed_mutex& preferences_mutex() {
  static std::timed_mutex m;
  return m;
}

// Held for one read-modify-write of the data folder's preferences.json.
struct PreferencesLock {
  // A constructor has no result to return, so each user must check guard.held() before touching
  // the file.
  explicit PreferencesLock(const fs::path& dir) : guard(preferences_mutex(), dir / PREFERENCES_LOCK_FILE) {}
  FileLockGuard guard;
};

}  // namespace

// A missing file is a success holding nullopt. Text that does not parse and a record of the wrong
// shape both become a JSON error, which check_forget_account_email tells apart from a failed read.
Result<std::optional<Preferences>> read_preferences(const fs::path& path) {
  auto content = read_file_optional(path);
  if (!content) return std::move(content).error();
  if (!content->has_value()) return std::optional<Preferences>{};
  auto root = parse_json_strict(**content, {kDisplayName, kAccountEmail});
  if (!root) return AppError::json(path, root.error());
  auto prefs = preferences_from_json(*root);
  if (!prefs) return AppError::json(path, prefs.error());
  return std::optional<Preferences>{std::move(*prefs)};
}

Status<> write_preferences(const fs::path& path, const Preferences& prefs) {
  Json j = Json::object();
  // An unset field is left out, not written as null; with neither set, the file holds an empty
  // object.
  if (prefs.display_name) j[kDisplayName] = *prefs.display_name;
  if (prefs.account_email) j[kAccountEmail] = *prefs.account_email;
  return write_own_json_file(path, j);
}

Result<std::optional<std::string>, std::string> get_display_name() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto prefs = read_preferences(preferences_path(*dir));
  if (!prefs) return fail(prefs.error().display());
  if (!prefs->has_value()) return std::optional<std::string>{};
  return (*prefs)->display_name;
}

Status<std::string> set_display_name(std::optional<std::string_view> name) {
  std::optional<std::string> trimmed;
  if (name) {
    // "  Ann " is stored as "Ann", while a name of blanks only ends up as nullopt and clears the
    // stored one.
    std::string_view t = trim_unicode(*name);
    if (!t.empty()) trimmed = std::string(t);
  }
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  fs::path path = preferences_path(*dir);
  // Taken before the read and held until return: an e-mail recorded between the read and the write
  // would otherwise be overwritten with the old one.
  PreferencesLock lock(*dir);
  if (auto held = lock.guard.held(); !held) return fail(held.error().display());
  auto prefs = read_preferences(path);
  if (!prefs) return fail(prefs.error().display());
  Preferences p = prefs->value_or(Preferences{});
  p.display_name = std::move(trimmed);
  auto written = write_preferences(path, p);
  if (!written) return fail(written.error().display());
  return {};
}

// The flag in the error is true when the lock or the read failed, so nothing was written, and
// false when the write itself failed. An `email` of nullopt clears the stored one.
Status<AccountEmailError> record_account_email(const fs::path& dir, const std::optional<std::string>& email) {
  fs::path path = preferences_path(dir);
  PreferencesLock lock(dir);
  if (auto held = lock.guard.held(); !held) return AccountEmailError{std::move(held).error(), true};
  auto prefs = read_preferences(path);
  if (!prefs) return AccountEmailError{std::move(prefs).error(), true};
  Preferences p = prefs->value_or(Preferences{});
  p.account_email = email;
  auto written = write_preferences(path, p);
  if (!written) return AccountEmailError{std::move(written).error(), false};
  return {};
}

Status<> forget_account_email(const fs::path& dir) {
  fs::path path = preferences_path(dir);
  PreferencesLock lock(dir);
  ORVANE_TRY(lock.guard.held());
  auto prefs = read_preferences(path);
  if (!prefs) return std::move(prefs).error();
  // With nothing to forget there is no write, so no file is created where none was.
  if (!prefs->has_value() || !(*prefs)->account_email) return {};
  Preferences p = std::move(**prefs);
  p.account_email.reset();
  return write_preferences(path, p);
}

// A rehearsal of forget_account_email that changes no preferences; content that is not valid JSON
// or has the wrong shape passes here.
Status<> check_forget_account_email(const fs::path& dir) {
  fs::path path = preferences_path(dir);
  PreferencesLock lock(dir);
  ORVANE_TRY(lock.guard.held());
  auto prefs = read_preferences(path);
  if (!prefs) {
    if (prefs.error().kind == AppError::Kind::Json) return {};
    return std::move(prefs).error();
  }
  if (!prefs->has_value() || !(*prefs)->account_email) return {};
  // The file without the e-mail is written beside it and renamed over it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return AppError::io_errno(dir, errno);
  return {};
}

Result<std::optional<std::vector<uint8_t>>, std::string> get_avatar() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto content = read_file_optional(avatar_path(*dir));
  if (!content) return fail(content.error().source);
  // No avatar gives nullopt, whereas an empty file gives an empty vector.
  if (!content->has_value()) return std::optional<std::vector<uint8_t>>{};
  const std::string& bytes = **content;
  return std::optional<std::vector<uint8_t>>{std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

Status<std::string> set_avatar(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > AVATAR_MAX_BYTES) return fail(fmt::format(kAvatarTooLarge, bytes.size(), AVATAR_MAX_BYTES));
  // The length test comes first because std::equal would read past the end of a shorter vector.
  // Only these eight bytes are checked, not the image after them.
  if (bytes.size() < sizeof kPngSignature || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
    return fail(std::string(kAvatarNotPng));
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  if (!dir->empty()) {
    if (auto made = create_private_folders(*dir); !made) return fail(made.error().source);
  }
  // The view carries an explicit length, so zero bytes inside the image do not cut it short.
  auto written = write_own_file(avatar_path(*dir), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return fail(written.error().display());
  return {};
}

Status<std::string> clear_avatar() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto removed = remove_file_if_exists(avatar_path(*dir));
  if (!removed) return fail(removed.error().source);
  return {};
}

}  // namespace orvane
