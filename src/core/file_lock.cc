#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"

namespace orvane {

FileLockGuard::FileLockGuard(std::mutex& mutex, const std::filesystem::path& lock_file) : lock_(mutex) {
  // The lock may be the first thing made in the data folder: the folder is private.
  if (lock_file.has_parent_path()) (void)create_private_folders(lock_file.parent_path());
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLockGuard::~FileLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace orvane
