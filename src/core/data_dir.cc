/*
 * Resolves the data folder from the environment first, then from the platform.
 */
#include "core/data_dir.h"

#include <cstdlib>
#include <string>

#include "core/text.h"
#include "platform/folders.h"

namespace orvane {

Result<std::filesystem::path> data_dir() {
  // getenv needs a NUL-terminated string, which a string_view does not promise.
  const std::string name(DATA_DIR_ENV);
  if (const char* v = std::getenv(name.c_str()); v && is_valid_utf8(v)) return std::filesystem::path(v);
  auto roaming = platform::roaming_app_data_folder();
  if (!roaming) return AppError::no_home();
  return *roaming / DATA_FOLDER_NAME;
}

}  // namespace orvane
