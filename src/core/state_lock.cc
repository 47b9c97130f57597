#include "core/state_lock.h"

#include <filesystem>

#include "core/atomic_file.h"
#include "core/data_dir.h"

namespace orvane {

std::timed_mutex STATE_LOCK;

namespace {
constexpr std::string_view kLockFile = ".state.lock";
thread_local bool held_here = false;
thread_local bool taken_here = false;
}  // namespace

StateLockGuard::StateLockGuard() : StateLockGuard(data_dir()) {}

// Without a data folder there is nothing to lock: held() answers the data folder's error.
StateLockGuard::StateLockGuard(const Result<std::filesystem::path>& dir)
    : lock_(dir ? FileLockGuard(STATE_LOCK, *dir / kLockFile) : FileLockGuard(STATE_LOCK, dir.error())) {
  taken_here = true;
  if (!lock_.file_locked()) return;
  held_here = true;
  // A holder killed while saving state.json may have left its temporary file behind, or one
  // killed while rewriting a user's file in place the file's original.
  remove_temporary_leftovers(*dir);
  restore_interrupted_writes(*dir);
}

StateLockGuard::~StateLockGuard() {
  held_here = false;
  taken_here = false;
}

bool state_lock_held_here() { return held_here; }
bool state_lock_taken_here() { return taken_here; }

}  // namespace orvane
