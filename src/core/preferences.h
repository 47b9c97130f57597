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

// nullopt for a missing file; Io or Json (with the path) otherwise.
[[nodiscard]] Result<std::optional<Preferences>> read_preferences(const std::filesystem::path& path);
[[nodiscard]] Status<> write_preferences(const std::filesystem::path& path, const Preferences& prefs);

// The page's commands; the error is the text the command answers with.
[[nodiscard]] Result<std::optional<std::string>, std::string> get_display_name();
[[nodiscard]] Status<std::string> set_display_name(std::optional<std::string_view> name);
[[nodiscard]] Result<std::optional<std::vector<uint8_t>>, std::string> get_avatar();
[[nodiscard]] Status<std::string> set_avatar(const std::vector<uint8_t>& bytes);
[[nodiscard]] Status<std::string> clear_avatar();
// Changes nothing on this platform.
void set_window_appearance(std::string_view theme);

}  // namespace orvane
