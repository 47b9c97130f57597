#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"

namespace orvane {

namespace {

// Whether `fd` is still the file named `path`: a lock taken on a file that was replaced or
// removed meanwhile orders nobody.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held{}, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

FileLockGuard::FileLockGuard(std::mutex& mutex, const std::filesystem::path& lock_file) : lock_(mutex) {
  // The lock may be the first thing made in the data folder: the folder is private.
  if (lock_file.has_parent_path()) (void)create_private_folders(lock_file.parent_path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Never through a link: a link standing at the name is replaced by the lock file itself,
    // so nothing is made or opened where it leads.
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno != ELOOP) return;
      struct stat st{};
      if (::lstat(lock_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(lock_file.c_str());
      continue;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && still_named(fd, lock_file)) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    if (rc != 0) return;
  }
}

FileLockGuard::~FileLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace orvane
