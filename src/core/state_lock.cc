#include "core/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/data_dir.h"

namespace orvane {

std::mutex STATE_LOCK;

namespace {
constexpr std::string_view kLockFile = ".state.lock";
}

StateLockGuard::StateLockGuard() : lock_(STATE_LOCK) {
  // Without a data folder or a lock file the mutex alone still orders this process.
  auto dir = data_dir();
  if (!dir) return;
  std::error_code ec;
  if (!dir->empty()) std::filesystem::create_directories(*dir, ec);
  std::filesystem::path lock_path = *dir / kLockFile;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
  // A holder killed while saving state.json may have left its temporary file behind.
  remove_temporary_leftovers(*dir);
}

StateLockGuard::~StateLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace orvane
