#pragma once
// A process-wide mutex together with an advisory lock on a file, held for the life of one
// guard: the mutex orders this process's threads, the file lock a second running instance.
#include <filesystem>
#include <mutex>

namespace orvane {

class [[nodiscard]] FileLockGuard {
 public:
  // Takes `mutex`, then the file lock on `lock_file` (created 0600 with its folder; a symbolic
  // link at that name is replaced, never followed). Where the file cannot be opened or locked
  // the mutex alone still orders this process.
  FileLockGuard(std::mutex& mutex, const std::filesystem::path& lock_file);
  ~FileLockGuard();
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  // Whether the file lock is held, not only the mutex.
  bool file_locked() const { return fd_ >= 0; }

 private:
  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
};

}  // namespace orvane
