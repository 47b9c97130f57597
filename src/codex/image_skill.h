#pragma once
// The image skill installed into the Codex home while Codex is switched on: SKILL.md and
// the script it tells Codex to run. Files without the ownership marker are never
// overwritten or deleted.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace orvane {

inline constexpr std::string_view SKILLS_FOLDER = "skills";
inline constexpr std::string_view IMAGE_SKILL_NAME = "orvane-image-api";
inline constexpr std::string_view LEGACY_IMAGE_SKILL_NAME = "orvane-image";
inline constexpr std::string_view SKILL_MD_FILE = "SKILL.md";
inline constexpr std::string_view IMAGE_SCRIPT_FILE = "orvane_image.py";
// A file belongs to us when its text holds this anywhere.
inline constexpr std::string_view SKILL_MARKER = "managed by Orvane (velmora-switch)";
inline constexpr std::string_view SKILL_REFUSAL =
    "file exists and was not written by Orvane \xE2\x80\x94 refusing to overwrite it";

// The templates as carried in the executable (CRLF line ends).
std::string_view skill_md_template();
std::string_view image_script_template();

// Writes both files into home/skills/orvane-image-api; refuses, before writing anything,
// when either exists without the marker or cannot be read.
[[nodiscard]] Status<> install_image_skill(const std::filesystem::path& codex_home);

// Deletes the marked files of base/skills/<name> and the folder once it is empty.
[[nodiscard]] Status<> remove_image_skill(const std::filesystem::path& base, std::string_view name);

}  // namespace orvane
