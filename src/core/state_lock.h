#pragma once
// STATE_LOCK guards every read-modify-write of state.json together with the tool files
// it describes. Not re-entrant: no holder calls another holder.
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/file_lock.h"

namespace orvane {

extern std::mutex STATE_LOCK;

// Holds STATE_LOCK and, for the same span, an advisory lock on a lock file in the data
// folder, so that a second running instance cannot interleave its own cycle.
class [[nodiscard]] StateLockGuard {
 public:
  StateLockGuard();
  StateLockGuard(const StateLockGuard&) = delete;
  StateLockGuard& operator=(const StateLockGuard&) = delete;

 private:
  explicit StateLockGuard(const std::optional<std::filesystem::path>& dir);
  FileLockGuard lock_;
};

}  // namespace orvane
