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
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Never through a link: a link standing at the name is replaced by the lock file itself,
    // so nothing is made or opened where it leads.
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock needs no write access: a lock file left read-only still orders every process.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      const int refused = errno;
      fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) errno = refused;  // none there, and none could be made
    }
    if (fd < 0) {
      err = errno;
      if (err != ELOOP) break;
      struct stat st{};
      if (::lstat(lock_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(lock_file.c_str());
      continue;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    err = rc == 0 ? 0 : errno;
    if (rc == 0 && still_named(fd, lock_file)) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    if (rc != 0) break;
  }
  // Renamed or replaced on every try: as good as not lockable.
  error_ = AppError::io_errno(lock_file, err != 0 ? err : EAGAIN);
}

FileLockGuard::FileLockGuard(std::mutex& mutex, AppError error) : lock_(mutex), error_(std::move(error)) {}

Status<> FileLockGuard::held() const {
  if (fd_ >= 0) return {};
  return *error_;
}

FileLockGuard::~FileLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace orvane
