#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "commands/async_runtime.h"
#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/state_lock.h"
#include "tools/lifecycle.h"
#include "usage/key_check.h"

namespace orvane {

namespace {

constexpr std::string_view LOG_PUT_BACK_SKIPPED = "start: cut-short rewrites not put back, the state lock is not held: {}";
constexpr std::string_view LOG_STEPS_LATER =
    "start: another copy of the application holds the data folder's lock; the window opens now and the start-up "
    "steps run when it lets go";

// A rewrite a killed process left cut short is undone before anything reads the files, and
// only under the state lock: another copy may be putting back, or rewriting, the same file.
void put_back_interrupted_writes() {
  auto dir = data_dir();
  if (!dir) return;
  StateLockGuard lock(dir);
  if (auto held = lock.held(); !held) return log_line(fmt::format(LOG_PUT_BACK_SKIPPED, held.error().display()));
  restore_interrupted_writes(*dir);
}

void launch_steps() {
  put_back_interrupted_writes();
  boot_reconcile();
  resume_tools_on_launch();
  migrate_proxy_port();
  remove_legacy_image_skills();
  // Not awaited: it may wait on the gateway, and start-up must not.
  boost::asio::post(async_runtime(), [] { legacy_key_boot_task(); });
}

}  // namespace

// Steps 1 to 6 of the setup hook, in this order, before the window exists; none of them stops
// start-up (each writes its own lines). They run on a thread of their own while the setup hook
// waits for them, but only until one of their lock waits passes the main loop's bound: another
// copy holding the data folder must not keep the window and the tray from appearing. The steps
// then go on waiting off the main loop, and the page follows what they change as it follows
// another copy.
void run_launch_steps(App&) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false, held_up = false;
  };
  auto progress = std::make_shared<Progress>();
  std::thread([progress] {
    set_lock_wait_bound(MAIN_LOOP_LOCK_WAIT);
    set_lock_wait_overrun([progress] {
      std::lock_guard lock(progress->mutex);
      progress->held_up = true;
      progress->changed.notify_all();
    });
    launch_steps();
    std::lock_guard lock(progress->mutex);
    progress->done = true;
    progress->changed.notify_all();
  }).detach();
  std::unique_lock lock(progress->mutex);
  progress->changed.wait(lock, [&] { return progress->done || progress->held_up; });
  if (!progress->done) log_line(LOG_STEPS_LATER);
}

// At the Exit event (Quit, a restart, or SIGTERM/SIGHUP/SIGINT/SIGQUIT): the active tools are
// switched off and remembered in resume_on_launch. Its lock wait is the main loop's: past it
// the tools stay on with their originals, as after a kill, and the next start repairs them.
void run_exit_steps(App&) { suspend_tools_on_exit(); }

}  // namespace orvane
