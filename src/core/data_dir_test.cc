/*
 * Checks where the data folder is, how private its contents are, how paths appear in error text
 * and whom the state lock keeps out. Temporary folders are put in place through ORVANE_DATA_DIR,
 * so the code under test finds them by its ordinary lookup. The lock is observed from a second
 * thread and from a forked process, because the mutex stops only the former and the file lock is
 * what stops the latter.
 */
#include "core/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "core/backup_file.h"
#include "core/json_file.h"
#include "core/key_store.h"
#include "core/preferences.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Whether another thread could take STATE_LOCK right now.
bool mutex_free() {
  // The attempt needs a thread of its own: trying a non-recursive mutex the caller already owns is
  // undefined. The same thread must unlock it again, and get() waits until that is done.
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
  // Stays unset for the lookups below until `bad` sets it again, so they reach the roaming folder.
  test::ScopedEnv unset("ORVANE_DATA_DIR", std::nullopt);
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    EXPECT_EQ(data_dir().value(), tmp / "xdg" / "VelmoraDeduzi");
  }
  test::ScopedEnv home("HOME", tmp.path().string());
  // The XDG rules accept absolute paths only, so the lookup falls back to .local/share under HOME.
  test::ScopedEnv xdg("XDG_DATA_HOME", "relative-is-ignored");
  EXPECT_EQ(data_dir().value(), tmp / ".local/share/VelmoraDeduzi");
  // A value that is not UTF-8 counts as unset.
  test::ScopedEnv bad("ORVANE_DATA_DIR", "/tmp/\xFF");
  EXPECT_EQ(data_dir().value(), tmp / ".local/share/VelmoraDeduzi");
}

// The data folder holds keys, tokens and backups: whichever writer makes it first, it and
// every folder made in it are 0700 and every file 0600, whatever the umask lets through.
TEST(DataDir, EveryWriterMakesItsFoldersAndFilesPrivate) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& dir)> write;
  } cases[] = {
      {"state lock", [](const fs::path&) { StateLockGuard guard; return true; }},
      {"state.json", [](const fs::path& dir) { return save_state(dir / STATE_FILE, AppState{}).ok(); }},
      {"key file and master key",
       [](const fs::path&) {
         test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
         return save_key(Vendor::Codex, "sk-private-0001").ok();
       }},
      {"cache file",
       [](const fs::path& dir) { return write_own_json_file(dir / CLIENT_CONFIG_CACHE_FILE, Json::object()).ok(); }},
      {"avatar", [](const fs::path&) { return set_avatar({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}).ok(); }},
      {"backup",
       [](const fs::path& dir) {
         const fs::path folder = dir / AUTH_BACKUPS_FOLDER;
         return prepare_backup_folder(folder).ok() &&
                write_new_backup(folder, "auth-backup-", "20260101_000000", ".json",
                                 [](const fs::path&) { return std::string("{}"); })
                    .ok();
       }},
  };
  // Under 022 a folder requested as 0777 becomes 0755 and a file requested as 0666 becomes 0644,
  // so a writer relying on default modes fails the checks below.
  const mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // Neither `fresh` nor the folder in it exists yet, so each writer has to make both levels.
    const fs::path dir = tmp / "fresh/VelmoraDeduzi";
    test::ScopedEnv env("ORVANE_DATA_DIR", dir.string());
    ASSERT_TRUE(c.write(dir));
    ASSERT_TRUE(fs::is_directory(dir));
    for (const auto& e : fs::recursive_directory_iterator(tmp / "fresh")) {
      struct stat st{};
      // lstat judges the entry itself; stat would report the mode of a link's target.
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
    }
    // The recursive iterator does not yield its starting folder, so that one is checked
    // separately.
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder made above it too";
  }
  ::umask(old_mask);
}

TEST(AppErrorText, PathsThatAreNotUtf8ShowReplacementCharacters) {
  // The literals are split because `b` is a hex digit and would otherwise be read as part of the
  // escape. The single byte FF becomes the three bytes of U+FFFD.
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
      // flock belongs to the open file description, so the child opens the file anew; a descriptor
      // inherited through fork would share the parent's lock.
      int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
      // Exit code 1 means the file opened but the lock was refused. _exit skips the exit handlers
      // and stream buffers copied from the parent.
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
  // A regular file within the path keeps both the data folder and its lock file from being made.
  test::write_file(tmp / "file", "x");
  test::ScopedEnv env("ORVANE_DATA_DIR", (tmp / "file" / "data").string());
  StateLockGuard guard;
  EXPECT_FALSE(mutex_free());
}

}  // namespace
}  // namespace orvane
