#include "core/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "core/state_lock.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Whether another thread could take STATE_LOCK right now.
bool mutex_free() {
  return std::async(std::launch::async, [] {
           if (!STATE_LOCK.try_lock()) return false;
           STATE_LOCK.unlock();
           return true;
         }).get();
}

TEST(DataDir, VariableIsUsedUnchangedElseTheRoamingFolder) {
  test::TempDir tmp;
  {
    test::ScopedEnv env("ORVANE_DATA_DIR", " relative/with space ");
    EXPECT_EQ(data_dir().value(), fs::path(" relative/with space "));
  }
  {
    test::ScopedEnv env("ORVANE_DATA_DIR", "");
    EXPECT_EQ(data_dir().value(), fs::path(""));
  }
  test::ScopedEnv unset("ORVANE_DATA_DIR", std::nullopt);
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    EXPECT_EQ(data_dir().value(), tmp / "xdg" / "VelmoraDeduzi");
  }
  test::ScopedEnv home("HOME", tmp.path().string());
  test::ScopedEnv xdg("XDG_DATA_HOME", "relative-is-ignored");
  EXPECT_EQ(data_dir().value(), tmp / ".local/share/VelmoraDeduzi");
  // A value that is not UTF-8 counts as unset.
  test::ScopedEnv bad("ORVANE_DATA_DIR", "/tmp/\xFF");
  EXPECT_EQ(data_dir().value(), tmp / ".local/share/VelmoraDeduzi");
}

TEST(AppErrorText, PathsThatAreNotUtf8ShowReplacementCharacters) {
  EXPECT_EQ(AppError::io("/tmp/a\xFF" "b", "boom").display(), "io error on /tmp/a\xEF\xBF\xBD" "b: boom");
  EXPECT_EQ(AppError::json("/x\xC3", "bad").display(), "invalid JSON in /x\xEF\xBF\xBD: bad");
}

// The lock also excludes another process that uses the same data folder.
TEST(StateLockGuard, HoldsAFileLockForItsSpan) {
  test::TempDir tmp;
  test::ScopedEnv env("ORVANE_DATA_DIR", (tmp / "data").string());
  fs::path lock_file = tmp / "data" / ".state.lock";
  auto locked_elsewhere = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
      _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
  };
  {
    StateLockGuard guard;
    ASSERT_TRUE(fs::exists(lock_file));
    EXPECT_TRUE(locked_elsewhere());
    EXPECT_FALSE(mutex_free());
  }
  EXPECT_FALSE(locked_elsewhere());
  EXPECT_TRUE(mutex_free());
}

TEST(StateLockGuard, WithoutALockFileTheMutexStillHolds) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  test::ScopedEnv env("ORVANE_DATA_DIR", (tmp / "file" / "data").string());
  StateLockGuard guard;
  EXPECT_FALSE(mutex_free());
}

}  // namespace
}  // namespace orvane
