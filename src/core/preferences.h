#pragma once
// preferences.json (display name, account e-mail) and avatar.png, with the six
// preference commands of the page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvane {

inline constexpr size_t AVATAR_MAX_BYTES = 2097152;

struct Preferences {
  std::optional<std::string> display_name;
  std::optional<std::string> account_email;
  bool operator==(const Preferences&) const = default;
};

inline constexpr std::string_view PREFERENCES_LOCK_FILE = ".preferences.lock";

// nullopt for a missing file; Io or Json (with the path) otherwise.
[[nodiscard]] Result<std::optional<Preferences>> read_preferences(const std::filesystem::path& path);
[[nodiscard]] Status<> write_preferences(const std::filesystem::path& path, const Preferences& prefs);

// Every read-modify-write of preferences.json below (set_display_name included) runs under one
// process-wide lock plus a file lock in the data folder, so that the display name and the
// account e-mail, written from different threads, never drop each other. Callers that also
// hold STATE_LOCK take it first.

// Why recording the e-mail failed: `unreadable` when the file could not be read or parsed
// (it is then left as it was), else the write failed.
struct AccountEmailError {
  AppError error;
  bool unreadable = false;
};
// Sets account_email (or removes it when `email` is none), keeping display_name. A missing
// file counts as empty.
[[nodiscard]] Status<AccountEmailError> record_account_email(const std::filesystem::path& data_dir,
                                                             const std::optional<std::string>& email);
// Removes account_email, keeping display_name; writes only when there was one. A missing file
// is success; one that cannot be read or parsed is left alone and its error returned.
[[nodiscard]] Status<> forget_account_email(const std::filesystem::path& data_dir);

// What would stop forget_account_email (a lock file that cannot be taken, a preferences.json
// that cannot be read, a data folder that cannot be written where there is an e-mail to
// remove), found before sign-out changes anything. A file that does not parse does not stop it.
[[nodiscard]] Status<> check_forget_account_email(const std::filesystem::path& data_dir);

// The page's commands; the error is the text the command answers with.
[[nodiscard]] Result<std::optional<std::string>, std::string> get_display_name();
[[nodiscard]] Status<std::string> set_display_name(std::optional<std::string_view> name);
[[nodiscard]] Result<std::optional<std::vector<uint8_t>>, std::string> get_avatar();
[[nodiscard]] Status<std::string> set_avatar(const std::vector<uint8_t>& bytes);
[[nodiscard]] Status<std::string> clear_avatar();

}  // namespace orvane
