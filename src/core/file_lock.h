#pragma once
// A process-wide mutex together with an advisory lock on a file, held for the life of one
// guard: the mutex orders this process's threads, the file lock a second running instance.
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/app_error.h"
#include "core/result.h"

namespace orvane {

class [[nodiscard]] FileLockGuard {
 public:
  // Takes `mutex`, then the file lock on `lock_file` (created 0600 with its folder; a symbolic
  // link at that name is replaced, never followed). A file this user may only read is locked
  // through a read-only descriptor. Where the file cannot be opened or locked the guard holds
  // the mutex only and held() names the file: the work it guards is not to be done.
  FileLockGuard(std::mutex& mutex, const std::filesystem::path& lock_file);
  ~FileLockGuard();
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  // Whether the file lock is held, not only the mutex.
  bool file_locked() const { return fd_ >= 0; }
  // Holds the mutex only, answering `error` from held(): no file to lock.
  FileLockGuard(std::mutex& mutex, AppError error);
  // The lock file's error when it is not held.
  Status<> held() const;

 private:
  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
  std::optional<AppError> error_;
};

}  // namespace orvane
