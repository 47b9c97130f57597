// The lock waits of the data folder: a thread with a bound (the window's main loop) gets the
// busy answer once another process has held a lock past it, whether the file or this
// process's mutex is what keeps it waiting; a thread without one waits for the holder.
#include "core/file_lock.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/preferences.h"
#include "core/state_lock.h"
#include "tests/support/flock_wait.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto SAFETY_NET = 120s;  // only against a hang; every wait below is for a state


bool wait_for(const std::function<bool()>& state) {
  for (auto until = std::chrono::steady_clock::now() + SAFETY_NET; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms))
    if (state()) return true;
  return false;
}

// One lock of the data folder, taken as its holders take it: "" when the work was done, else
// the error text.
struct Lock {
  const char* name;
  const char* file;
  std::function<std::string(const fs::path& dir)> take;
};

const Lock LOCKS[] = {
    {"the state lock", ".state.lock",
     [](const fs::path& dir) {
       StateLockGuard lock(dir);
       auto held = lock.held();
       return held ? std::string() : held.error().display();
     }},
    {"the preferences lock", ".preferences.lock",
     [](const fs::path&) {
       auto set = set_display_name("Ada");
       return set ? std::string() : set.error();
     }},
};

// Runs `lock` on a thread of its own with `bound`, as the main loop or a worker would.
std::future<std::string> take_on_thread(const Lock& lock, const fs::path& dir,
                                        std::optional<std::chrono::milliseconds> bound) {
  return std::async(std::launch::async, [&lock, dir, bound] {
    set_lock_wait_bound(bound);
    return lock.take(dir);
  });
}

TEST(FileLock, ABoundedWaitAnswersBusyAndAnUnboundedOneWaitsForTheHolder) {
  for (const Lock& lock : LOCKS) {
    for (bool bounded : {true, false}) {
      SCOPED_TRACE(std::string(lock.name) + (bounded ? ", bounded" : ", without bound"));
      test::TempDir tmp;
      const fs::path dir = tmp / "data";
      fs::create_directories(dir);
      test::ScopedEnv data("ORVANE_DATA_DIR", dir.string());
      test::FlockHolder holder({dir / lock.file});
      ASSERT_TRUE(holder.held());
      auto taken = take_on_thread(lock, dir, bounded ? std::optional(100ms) : std::nullopt);
      if (bounded) {
        ASSERT_EQ(taken.wait_for(SAFETY_NET), std::future_status::ready) << "the bounded wait hangs";
        const std::string error = taken.get();
        EXPECT_EQ(error.rfind(std::string(DATA_FOLDER_BUSY) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find((dir / lock.file).string()), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dir / "preferences.json")) << "nothing done without the lock";
        holder.release();
        EXPECT_EQ(take_on_thread(lock, dir, 100ms).get(), "") << "once the holder let go";
      } else {
        ASSERT_TRUE(wait_for([&] { return test::waits_for_lock(::getpid(), dir / lock.file); }));
        EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
        holder.release();
        ASSERT_EQ(taken.wait_for(SAFETY_NET), std::future_status::ready);
        EXPECT_EQ(taken.get(), "");
      }
    }
  }
}

// The bounded wait is the kernel's own queued wait, not a poll: it shows in /proc/locks, and a
// holder that lets go within the bound hands the lock over.
TEST(FileLock, ABoundedWaitIsQueuedAndGetsTheLockWhenTheHolderLetsGo) {
  test::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  test::FlockHolder holder({dir / ".state.lock"});
  ASSERT_TRUE(holder.held());
  auto taken = take_on_thread(LOCKS[0], dir, std::chrono::milliseconds(SAFETY_NET));
  ASSERT_TRUE(wait_for([&] { return test::waits_for_lock(::getpid(), dir / ".state.lock"); }));
  holder.release();
  ASSERT_EQ(taken.wait_for(SAFETY_NET), std::future_status::ready);
  EXPECT_EQ(taken.get(), "");
}

// A thread of this process that waits for the file without bound holds the mutex meanwhile:
// the bounded thread's wait for that mutex counts against the same bound.
TEST(FileLock, ABoundedWaitBehindThisProcesssOwnWaiterAnswersBusy) {
  test::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  test::FlockHolder holder({dir / ".state.lock"});
  ASSERT_TRUE(holder.held());
  auto worker = take_on_thread(LOCKS[0], dir, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return test::waits_for_lock(::getpid(), dir / ".state.lock"); }));
  auto bounded = take_on_thread(LOCKS[0], dir, 100ms);
  ASSERT_EQ(bounded.wait_for(SAFETY_NET), std::future_status::ready) << "the bounded wait hangs on the mutex";
  const std::string error = bounded.get();
  EXPECT_EQ(error.rfind(std::string(DATA_FOLDER_BUSY) + ": ", 0), 0u) << error;
  holder.release();
  EXPECT_EQ(worker.get(), "");
}

// The start-up steps' waits: past the bound they say they are held up, once for the mutex or
// the file, and go on waiting until the holder lets go.
TEST(FileLock, AWaitWithAnOverrunHandlerSaysItIsHeldUpAndGoesOn) {
  test::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  test::FlockHolder holder({dir / ".state.lock"});
  ASSERT_TRUE(holder.held());
  std::atomic<int> said{0};
  auto taken = std::async(std::launch::async, [&] {
    set_lock_wait_bound(100ms);
    set_lock_wait_overrun([&] { ++said; });
    return LOCKS[0].take(dir);
  });
  ASSERT_TRUE(wait_for([&] { return said > 0; }));
  EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout) << "it went on waiting";
  ASSERT_TRUE(wait_for([&] { return test::waits_for_lock(::getpid(), dir / ".state.lock"); }));
  holder.release();
  ASSERT_EQ(taken.wait_for(SAFETY_NET), std::future_status::ready);
  EXPECT_EQ(taken.get(), "");
}

}  // namespace
}  // namespace orvane
