#include "platform/in_place_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

int overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // Non-blocking, so a FIFO put in the file's place meanwhile is refused rather than waited on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  auto done = [fd](int err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(errno);
  if (!S_ISREG(st.st_mode)) return done(EINVAL);
  // The new content first, then the old tail cut: the file never reads shorter than either.
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(errno);
    written += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return done(errno);
  if (::fsync(fd) != 0) return done(errno);
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace orvane
