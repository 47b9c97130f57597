#pragma once
// STATE_LOCK guards every read-modify-write of state.json together with the tool files
// it describes. Not re-entrant: no holder calls another holder.
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/file_lock.h"

namespace orvane {

extern std::timed_mutex STATE_LOCK;

// Holds STATE_LOCK and, for the same span, an advisory lock on a lock file in the data
// folder, so that a second running instance cannot interleave its own cycle. Where that file
// lock cannot be taken (or there is no data folder) held() fails, and the holder does nothing.
class [[nodiscard]] StateLockGuard {
 public:
  StateLockGuard();
  // The lock of the data folder `dir`, or the folder's error.
  explicit StateLockGuard(const Result<std::filesystem::path>& dir);
  ~StateLockGuard();
  StateLockGuard(const StateLockGuard&) = delete;
  StateLockGuard& operator=(const StateLockGuard&) = delete;
  [[nodiscard]] Status<> held() const { return lock_.held(); }

 private:
  FileLockGuard lock_;
};

// Whether this thread holds a StateLockGuard: with its file lock, or at all.
bool state_lock_held_here();
bool state_lock_taken_here();

}  // namespace orvane
