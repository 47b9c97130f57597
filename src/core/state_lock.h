#pragma once
// STATE_LOCK guards every read-modify-write of state.json together with the tool files
// it describes. Not re-entrant: no holder calls another holder.
#include <mutex>

namespace orvane {

extern std::mutex STATE_LOCK;

// Holds STATE_LOCK and, for the same span, an advisory lock on a lock file in the data
// folder, so that a second running instance cannot interleave its own cycle.
class [[nodiscard]] StateLockGuard {
 public:
  StateLockGuard();
  ~StateLockGuard();
  StateLockGuard(const StateLockGuard&) = delete;
  StateLockGuard& operator=(const StateLockGuard&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
};

}  // namespace orvane
