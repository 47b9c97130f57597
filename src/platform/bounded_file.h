#pragma once
// How a file we do not own is read: never blocking, only a regular file, and only up to a
// generous size. A FIFO, a device or a huge file in its place becomes a reason, not a hang.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace orvane {

// Far past any configuration, key or state file; a file larger than this is not one of ours.
inline constexpr uint64_t READ_FILE_MAX_BYTES = 32ull << 20;

// What a file looks like without opening it: absent, readable (a regular file within the
// cap, following links), or unreadable with the reason ("not a regular file (FIFO)", the
// system's message, ...).
struct FileCheck {
  bool exists = false;
  std::optional<std::string> unreadable;  // the reason, when it exists but is not to be read
};
FileCheck check_bounded_file(const std::filesystem::path& path, uint64_t max_bytes = READ_FILE_MAX_BYTES);

// Why a file of `bytes` bytes that we are about to write would not be read back by
// read_bounded_file, or nullopt when it would be.
std::optional<std::string> too_large_to_read_back(uint64_t bytes, uint64_t max_bytes = READ_FILE_MAX_BYTES);

// The whole file, nullopt when it does not exist; the error is the reason it cannot be read.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_bounded_file(
    const std::filesystem::path& path, uint64_t max_bytes = READ_FILE_MAX_BYTES);

}  // namespace orvane
