#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "platform/bounded_flock.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Whether `fd` is still the file named `path`: a lock taken on a file that was replaced or
// removed meanwhile orders nobody.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held{}, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

void set_lock_wait_bound(std::optional<std::chrono::milliseconds> bound) { platform::set_flock_wait_bound(bound); }
std::optional<std::chrono::milliseconds> lock_wait_bound() { return platform::flock_wait_bound(); }
void set_lock_wait_overrun(std::function<void()> handler) { platform::set_flock_overrun(std::move(handler)); }

FileLockGuard::FileLockGuard(std::timed_mutex& mutex, const std::filesystem::path& lock_file)
    : lock_(mutex, std::defer_lock) {
  // One bound for the mutex and the file together: a thread of this process waiting for the
  // file under the mutex is the same wait.
  const auto bound = lock_wait_bound();
  const Clock::time_point deadline = platform::flock_deadline();
  if (!bound) {
    lock_.lock();
  } else if (!lock_.try_lock_until(deadline)) {
    if (!platform::flock_overrun()) {
      error_ = AppError::busy(lock_file, *bound);
      return;
    }
    lock_.lock();
  }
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
    err = platform::flock_exclusive(fd, deadline);
    if (err == 0 && still_named(fd, lock_file)) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    if (err != 0) break;
  }
  if (err == ETIMEDOUT) {
    error_ = AppError::busy(lock_file, *bound);
    return;
  }
  // Renamed or replaced on every try: as good as not lockable.
  error_ = AppError::io_errno(lock_file, err != 0 ? err : EAGAIN);
}

// Without a file there is no work to guard: the error stands whether the mutex was had or not.
FileLockGuard::FileLockGuard(std::timed_mutex& mutex, AppError error)
    : lock_(mutex, std::defer_lock), error_(std::move(error)) {
  if (auto bound = lock_wait_bound())
    (void)lock_.try_lock_for(*bound);
  else
    lock_.lock();
}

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
