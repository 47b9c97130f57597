#pragma once
// How the dump reads a file: the shared bounded reader, with the dump's own cap.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/bounded_file.h"

namespace orvane {

inline constexpr uint64_t DUMP_FILE_MAX_BYTES = READ_FILE_MAX_BYTES;

inline FileCheck check_dump_file(const std::filesystem::path& path) { return check_bounded_file(path); }
[[nodiscard]] inline Result<std::optional<std::string>, std::string> read_dump_file(
    const std::filesystem::path& path) {
  return read_bounded_file(path);
}

// The reason a text is not UTF-8, in the system's words.
inline std::string not_utf8_text() { return os_error_text(EILSEQ); }

}  // namespace orvane
