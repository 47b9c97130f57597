/*
 * Reads a whole file into memory, refusing whatever is not a regular file or holds more bytes than
 * the caller allows. A read checks the path first, repeats the same test on the opened descriptor,
 * then counts the bytes as they arrive. A missing file is reported as absent, not as an error;
 * other failures come back as text.
 */
#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace orvane {

namespace {

constexpr std::string_view kNotRegular = "not a regular file ({})";
constexpr std::string_view kTooLarge = "too large to read ({} bytes; at most {} are read)";
constexpr std::string_view kGrew = "grew past {} bytes while it was read";
constexpr std::string_view kWouldNotReadBack = "would be {} bytes, more than the {} bytes that are read back";

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// nullopt when fine to read; else the reason.
std::optional<std::string> unreadable_reason(const struct stat& st, uint64_t max_bytes) {
  if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return fmt::format(fmt::runtime(kNotRegular), kind_of(st.st_mode));
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return fmt::format(fmt::runtime(kTooLarge), static_cast<uint64_t>(st.st_size), max_bytes);
  return std::nullopt;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The limit is inclusive: with a maximum of 10, 10 bytes pass and 11 give the message.
std::optional<std::string> too_large_to_read_back(uint64_t bytes, uint64_t max_bytes) {
  if (bytes <= max_bytes) return std::nullopt;
  return fmt::format(fmt::runtime(kWouldNotReadBack), bytes, max_bytes);
}

FileCheck check_bounded_file(const std::filesystem::path& path, uint64_t max_bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    // Any other stat failure, such as a folder that may not be searched, counts as existing but
    // unreadable, so it is not mistaken for absence.
    return {true, os_error_text(errno)};
  }
  return {true, unreadable_reason(st, max_bytes)};
}

Result<std::optional<std::string>, std::string> read_bounded_file(const std::filesystem::path& path,
                                                                 uint64_t max_bytes) {
  // Looked at before opening, so a device is never opened at all.
  FileCheck check = check_bounded_file(path, max_bytes);
  if (!check.exists) return std::optional<std::string>{};
  if (check.unreadable) return fail(std::move(*check.unreadable));
  Fd f;
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO now stand at the path.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error_text(errno));
  }
  // The file may have been swapped between the look and the open.
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (auto reason = unreadable_reason(st, max_bytes)) return fail(std::move(*reason));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The fstat size is only a snapshot: with a limit of 10, a file of 8 bytes that grows to 12
    // fails here instead of being returned cut short.
    if (bytes.size() > max_bytes) return fail(fmt::format(fmt::runtime(kGrew), max_bytes));
  }
  return std::optional<std::string>{std::move(bytes)};
}

}  // namespace orvane
