#include "codex/image_skill.h"

#include <string>

#include "core/atomic_file.h"
#include "core/text.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolPlaceholder = "{{TOOL}}";
constexpr std::string_view kScriptPathPlaceholder = "{{SCRIPT_PATH}}";
constexpr std::string_view kInstalledFor = "codex";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Passes a missing file or one of ours; anything else is refused.
Status<> check_ours(const fs::path& path) {
  auto bytes = read_file_optional(path);
  if (!bytes) return AppError::io(path, SKILL_REFUSAL);
  if (bytes->has_value() && utf8_lossy(**bytes).find(SKILL_MARKER) == std::string::npos)
    return AppError::io(path, SKILL_REFUSAL);
  return {};
}

}  // namespace

Status<> install_image_skill(const fs::path& codex_home) {
  const fs::path folder = codex_home / SKILLS_FOLDER / IMAGE_SKILL_NAME;
  const fs::path skill_md = folder / SKILL_MD_FILE;
  const fs::path script = folder / IMAGE_SCRIPT_FILE;
  ORVANE_TRY(check_ours(skill_md));
  ORVANE_TRY(check_ours(script));

  ORVANE_TRY(create_private_folders(folder));
  ORVANE_TRY(write_user_file(script, replace_all(image_script_template(), kToolPlaceholder, kInstalledFor)));
  return write_user_file(skill_md, replace_all(skill_md_template(), kScriptPathPlaceholder, script.string()));
}

Status<> remove_image_skill(const fs::path& base, std::string_view name) {
  const fs::path folder = base / SKILLS_FOLDER / name;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  for (std::string_view file : {SKILL_MD_FILE, IMAGE_SCRIPT_FILE}) {
    const fs::path path = folder / file;
    auto bytes = read_file_optional(path);
    if (!bytes || !bytes->has_value()) continue;
    if (utf8_lossy(**bytes).find(SKILL_MARKER) == std::string::npos) continue;
    // A linked file: ours is the file it leads to, and the link is the user's.
    ORVANE_TRY(remove_target_if_exists(path));
  }
  // A switch-on killed while writing a file here may have left its temporary file.
  remove_temporary_leftovers(folder);
  // Only succeeds when nothing else is left in it; a linked folder is the user's.
  if (!fs::is_symlink(folder, ec)) fs::remove(folder, ec);
  return {};
}

}  // namespace orvane
