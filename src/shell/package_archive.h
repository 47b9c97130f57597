#pragma once
// Reading an update package: a gzip-compressed tar archive that holds the executable.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

// The executable's name inside the package (also accepted as "./orvane").
inline constexpr std::string_view PACKAGE_EXECUTABLE = "orvane";
// Neither the unpacked archive nor the executable may grow beyond this.
inline constexpr size_t PACKAGE_MAX_UNPACKED = 512u << 20;

// The bytes of the regular file `member` at the archive's top level.
[[nodiscard]] Result<std::string, std::string> extract_package_member(std::string_view tar_gz,
                                                                       std::string_view member = PACKAGE_EXECUTABLE,
                                                                       size_t max_unpacked = PACKAGE_MAX_UNPACKED);

}  // namespace orvane
