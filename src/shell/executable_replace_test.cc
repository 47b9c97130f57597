#include "shell/executable_replace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/support/flock_wait.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr uid_t NOBODY = 65534;

struct stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Entries of a folder other than `keep`: what a failed replace must not leave behind.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

// Runs `fn` in a child process under another user; its error text ("" for success), or
// "not run" where this test runs without the right to change user.
std::string as_user(uid_t uid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "not run";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::string r = fn();
    ssize_t ignored = ::write(p[1], r.data(), r.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "not run";
  return out;
}

TEST(ReplaceExecutable, PutsTheNewBytesInPlaceWithTheOldModeAndOwner) {
  test::TempDir dir;
  fs::path exe = dir / "orvane";
  write_file(exe, "old build");
  ASSERT_EQ(::chmod(exe.c_str(), 0751), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(exe.c_str(), 4321, 4322), 0);
  }
  // Reached through a link, as from a folder on PATH: the file it names is replaced.
  fs::create_symlink(exe, dir / "on-path");

  auto r = replace_executable(dir / "on-path", "new build");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(exe), "new build");
  EXPECT_TRUE(fs::is_symlink(dir / "on-path"));
  struct stat st = stat_of(exe);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(leftovers(dir.path(), "orvane"), std::vector<std::string>{"on-path"});
}

// The whole executable a killed update left beside the target goes at the next update and at
// the next start, whatever pid its name carries (this very process's included); one an update
// still writes (it holds the file's lock) stays, as does what is not ours.
TEST(ReplaceExecutable, AKilledUpdatesTemporaryFileGoesAtTheNextUpdateOrStart) {
  const std::string own = std::string(UPDATE_TEMP_PREFIX) + std::to_string(::getpid()) + "-0";
  const std::string gone_pid = std::string(UPDATE_TEMP_PREFIX) + "999999-2";
  const std::string writing = std::string(UPDATE_TEMP_PREFIX) + "1-1";
  const std::string other = "orvane-update-notes";
  for (bool by_update : {true, false}) {
    SCOPED_TRACE(by_update ? "the next update" : "the next start");
    test::TempDir dir;
    const fs::path exe = dir / "orvane";
    write_file(exe, "old build");
    for (const std::string& name : {own, gone_pid, writing, other}) write_file(dir / name, "a whole new build");
    fs::create_symlink(exe, dir / (std::string(UPDATE_TEMP_PREFIX) + "link"));
    test::FlockHolder writer({dir / writing});  // an update still writing
    ASSERT_TRUE(writer.held());
    if (by_update) {
      auto r = replace_executable(exe, "new build");
      ASSERT_TRUE(r) << r.error();
    } else {
      remove_update_leftovers(dir.path());
    }
    writer.release();
    std::vector<std::string> left = leftovers(dir.path(), "orvane");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{std::string(UPDATE_TEMP_PREFIX) + "1-1",
                                              std::string(UPDATE_TEMP_PREFIX) + "link", other}));
    // Its writer gone, the last one goes too.
    remove_update_leftovers(dir.path());
    EXPECT_FALSE(fs::exists(dir / writing));
  }
}

TEST(ReplaceExecutable, AFolderThisUserMayNotWriteGivesAClearErrorAndChangesNothing) {
  test::TempDir dir;
  fs::path folder = dir / "bin";
  fs::create_directories(folder);
  fs::path exe = folder / "orvane";
  write_file(exe, "old build");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

  auto attempt = [&] {
    auto r = replace_executable(exe, "new build");
    return r ? std::string() : r.error();
  };
  // Root may write anywhere: the attempt runs as nobody then.
  std::string err = ::geteuid() == 0 ? as_user(NOBODY, attempt) : attempt();
  ASSERT_NE(err, "not run");
  EXPECT_NE(err.find("may not write in the folder " + folder.string()), std::string::npos) << err;
  EXPECT_EQ(read_file(exe), "old build");
  EXPECT_TRUE(leftovers(folder, "orvane").empty());
  ::chmod(folder.c_str(), 0755);
}

TEST(ReplaceExecutable, AnOwnerThatCannotBeKeptStopsBeforeTheRename) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the executable another owner";
  test::TempDir dir;
  fs::path exe = dir / "orvane";
  write_file(exe, "old build");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // writable, but the file stays root's

  std::string err = as_user(NOBODY, [&] {
    auto r = replace_executable(exe, "new build");
    return r ? std::string() : r.error();
  });
  ASSERT_NE(err, "not run");
  EXPECT_NE(err.find("owner"), std::string::npos) << err;
  EXPECT_EQ(read_file(exe), "old build");
  EXPECT_EQ(stat_of(exe).st_uid, 0u);
  EXPECT_TRUE(leftovers(dir.path(), "orvane").empty());
}

TEST(ReplaceExecutable, RefusesWhatIsNotAFile) {
  test::TempDir dir;
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(replace_executable(dir / "missing", "x"));
  EXPECT_FALSE(replace_executable(dir / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->filename(), "updater_tests");
}

}  // namespace
}  // namespace orvane
