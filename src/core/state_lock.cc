#include "core/state_lock.h"

#include <filesystem>

#include "core/atomic_file.h"
#include "core/data_dir.h"

namespace orvane {

std::mutex STATE_LOCK;

namespace {
constexpr std::string_view kLockFile = ".state.lock";
}

StateLockGuard::StateLockGuard() : StateLockGuard([]() -> std::optional<std::filesystem::path> {
      auto dir = data_dir();
      return dir ? std::optional(*dir) : std::nullopt;
    }()) {}

// Without a data folder the lock path is empty: the mutex alone still orders this process.
StateLockGuard::StateLockGuard(const std::optional<std::filesystem::path>& dir)
    : lock_(STATE_LOCK, dir ? *dir / kLockFile : std::filesystem::path()) {
  // A holder killed while saving state.json may have left its temporary file behind, or one
  // killed while rewriting a user's file in place the file's original.
  if (lock_.file_locked()) {
    remove_temporary_leftovers(*dir);
    restore_interrupted_writes(*dir);
  }
}

}  // namespace orvane
