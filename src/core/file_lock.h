#pragma once
// A process-wide mutex together with an advisory lock on a file, held for the life of one
// guard: the mutex orders this process's threads, the file lock a second running instance.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "core/result.h"

namespace orvane {

// The longest the window's main loop waits for a lock, the mutex and the file together: a copy
// of the application stopped (Ctrl-Z) or hung while it holds one must not freeze the window,
// its tray, its signals or its exit step. Past it the work is not done and the caller answers
// DATA_FOLDER_BUSY.
inline constexpr std::chrono::milliseconds MAIN_LOOP_LOCK_WAIT{1500};

// The code of the answer when a lock was not had within the bound.
inline constexpr std::string_view DATA_FOLDER_BUSY = "data_folder_busy";

// Bounds every lock guard this thread takes from now on (nullopt: no bound, every thread's
// default). The main loop's thread sets MAIN_LOOP_LOCK_WAIT.
void set_lock_wait_bound(std::optional<std::chrono::milliseconds> bound);
std::optional<std::chrono::milliseconds> lock_wait_bound();
// With a handler, this thread's waits call it once the bound has passed and go on waiting
// without bound (platform/bounded_flock.h): for the start-up steps, which only say they are
// held up.
void set_lock_wait_overrun(std::function<void()> handler);

class [[nodiscard]] FileLockGuard {
 public:
  // Takes `mutex`, then the file lock on `lock_file` (created 0600 with its folder; a symbolic
  // link at that name is replaced, never followed). A file this user may only read is locked
  // through a read-only descriptor. Where the file cannot be opened or locked, or the thread's
  // bound passes first, the guard holds the mutex at most and held() names the file: the work
  // it guards is not to be done.
  FileLockGuard(std::timed_mutex& mutex, const std::filesystem::path& lock_file);
  ~FileLockGuard();
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  // Whether the file lock is held, not only the mutex.
  bool file_locked() const { return fd_ >= 0; }
  // Holds the mutex only, answering `error` from held(): no file to lock.
  FileLockGuard(std::timed_mutex& mutex, AppError error);
  // The lock file's error when it is not held.
  Status<> held() const;

 private:
  std::unique_lock<std::timed_mutex> lock_;
  int fd_ = -1;
  std::optional<AppError> error_;
};

}  // namespace orvane
