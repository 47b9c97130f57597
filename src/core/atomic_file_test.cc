#include "core/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "platform/bounded_file.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, CreatesFolderChainAndReplacesWhole) {
  test::TempDir tmp;
  fs::path target = tmp / "a/b/c/file.json";
  ASSERT_TRUE(atomic_write(target, "first").ok());
  ASSERT_TRUE(atomic_write(target, "second").ok());
  EXPECT_EQ(test::read_file(target), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
}

TEST(AtomicWrite, FailureKeepsOldContentAndLeavesNoTemporary) {
  test::TempDir tmp;
  // A folder in the target's place makes the rename fail.
  fs::create_directories(tmp / "target/inner");
  auto r = atomic_write(tmp / "target", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AppError::Kind::Io);
  EXPECT_EQ(r.error().path, tmp / "target");
  EXPECT_TRUE(fs::is_directory(tmp / "target"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicWrite, ParentThatIsAFileFailsOnTheParent) {
  test::TempDir tmp;
  test::write_file(tmp / "plain", "x");
  auto r = atomic_write(tmp / "plain/child", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, tmp / "plain");
  EXPECT_EQ(r.error().display().rfind("io error on " + (tmp / "plain").string() + ": ", 0), 0u);
}

TEST(FileHelpers, MissingFileIsAbsentAndRemoveRefusesFolders) {
  test::TempDir tmp;
  auto r = read_file_optional(tmp / "none");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(remove_file_if_exists(tmp / "none").ok());
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(remove_file_if_exists(tmp / "dir").ok());
  EXPECT_TRUE(fs::exists(tmp / "dir"));
}

// A file we do not own may be anything: what is not a regular file is never opened (a FIFO
// would block the reader for ever, a device read without end), and the error names the file.
TEST(FileHelpers, ReadsOnlyRegularFilesWithinTheCap) {
  test::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "fifo", tmp / "to-fifo");
  fs::create_directory(tmp / "dir");
  {
    std::ofstream big(tmp / "big");
    big.seekp(static_cast<std::streamoff>(READ_FILE_MAX_BYTES));
    big.put('x');
  }
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "not a regular file (FIFO)"},
      {"to-fifo", "not a regular file (FIFO)"},
      {"zero", "not a regular file (character device)"},
      {"dir", "Is a directory"},
      {"big", "too large to read"},
  };
  for (const auto& [name, reason] : cases) {
    auto r = read_file_optional(tmp / name);
    ASSERT_FALSE(r.ok()) << name;
    const std::string text = r.error().display();
    EXPECT_NE(text.find((tmp / name).string()), std::string::npos) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }
  fs::create_symlink(tmp / "none", tmp / "dangling");
  auto dangling = read_file_optional(tmp / "dangling");
  ASSERT_TRUE(dangling.ok());
  EXPECT_FALSE(dangling->has_value());
}

// A writer killed at any moment leaves the target whole (the old bytes or the new) and
// nothing that stops the next write.
TEST(AtomicWrite, KilledWriterNeverLeavesAPartialTarget) {
  test::TempDir tmp;
  fs::path target = tmp / "state.json";
  const std::string old_bytes(3 << 20, 'o');
  const std::string new_bytes((1 << 20) + 17, 'n');
  ASSERT_TRUE(atomic_write(target, old_bytes).ok());
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 60; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Alternate the two contents so that every kill lands in some write.
      for (int i = 0;; ++i)
        if (!atomic_write(target, i % 2 ? old_bytes : new_bytes).ok()) _exit(3);
    }
    usleep(static_cast<useconds_t>(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself";
    std::string now = test::read_file(target);
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    (now == old_bytes ? saw_old : saw_new)++;
  }
  EXPECT_GT(saw_old + saw_new, 0);
  // Whatever a kill left in the folder, the next write goes through and clears it: unnamed
  // temporary files vanish with the killed writer, and a named one (a kill in the instant
  // between naming and renaming it) carries a process id that no longer runs.
  ASSERT_TRUE(atomic_write(target, "final").ok());
  EXPECT_EQ(test::read_file(target), "final");
  std::vector<std::string> strays;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path() != target) strays.push_back(e.path().filename().string());
  EXPECT_EQ(strays, std::vector<std::string>{});
}

// Only the leftovers of writers that no longer run are cleared, whatever pid their names
// carry (a live one, this process's), never a file another process is writing now (it holds
// the file's lock), nor a file of the user's that merely looks alike.
TEST(AtomicWrite, ClearsOnlyLeftoversOfWritersThatAreGone) {
  test::TempDir tmp;
  const std::string prefix(TEMP_FILE_PREFIX);
  const std::string writing = prefix + "77-Zz09ab";
  const std::vector<std::string> kept = {writing, prefix + "notes", prefix + "-12-x", "my" + prefix + "12-x"};
  for (const std::string& name : kept) test::write_file(tmp / name, "x");
  for (const std::string& name : {prefix + "1-abcdef", prefix + std::to_string(getpid()) + "-abcdef",
                                  prefix + "999999-Zz09aa"})
    test::write_file(tmp / name, "half");
  fs::create_directory(tmp / "sub");
  test::write_file(tmp / "sub" / (prefix + "999999-Zz09aa"), "elsewhere");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open((tmp / writing).c_str(), O_RDONLY | O_CLOEXEC);
    char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    _exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  ASSERT_TRUE(atomic_write(tmp / "config.toml", "x = 1\n").ok());
  ::kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::vector<std::string> expected = kept;
  expected.push_back("config.toml");
  expected.push_back("sub");
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::exists(tmp / "sub" / (prefix + "999999-Zz09aa"))) << "only the written folder";
  // Its writer gone, the last one goes at the next write.
  ASSERT_TRUE(atomic_write(tmp / "config.toml", "x = 2\n").ok());
  EXPECT_FALSE(fs::exists(tmp / writing));
}

TEST(AtomicWrite, ReplacedFileKeepsItsModeAndNewFileIsPrivate) {
  test::TempDir tmp;
  fs::path target = tmp / "config.toml";
  test::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(atomic_write(target, "new").ok());
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(atomic_write(target, "forced", 0600).ok());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, WritesThroughSymbolicLinks) {
  test::TempDir tmp;
  test::write_file(tmp / "dotfiles/config.toml", "old");
  fs::create_directories(tmp / "home");
  fs::create_symlink("../dotfiles/config.toml", tmp / "home/link1");
  fs::create_symlink(tmp / "home/link1", tmp / "home/config.toml");
  ASSERT_TRUE(atomic_write(tmp / "home/config.toml", "new").ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "home/config.toml"));
  EXPECT_TRUE(fs::is_symlink(tmp / "home/link1"));
  EXPECT_EQ(test::read_file(tmp / "dotfiles/config.toml"), "new");
  // The temporary file lives beside the real file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "dotfiles"), fs::directory_iterator{}), 1);
  // A dangling link gets its file, in the folder it leads to.
  fs::create_directories(tmp / "made");
  fs::create_symlink(tmp / "made/auth.json", tmp / "home/auth.json");
  ASSERT_TRUE(atomic_write(tmp / "home/auth.json", "{}").ok());
  EXPECT_EQ(test::read_file(tmp / "made/auth.json"), "{}");
  // A loop of links is replaced rather than followed forever.
  fs::create_symlink(tmp / "home/b", tmp / "home/a");
  fs::create_symlink(tmp / "home/a", tmp / "home/b");
  ASSERT_TRUE(atomic_write(tmp / "home/a", "x").ok());
  EXPECT_EQ(test::read_file(tmp / "home/a"), "x");
}

// A chain of links is followed as far as the kernel follows it (40 links), and one past that
// is a loop, whose first link the write replaces.
TEST(AtomicWrite, FollowsAChainOfLinksAsFarAsTheKernelDoes) {
  for (int links : {39, 40, 41}) {
    SCOPED_TRACE(links);
    test::TempDir tmp;
    const fs::path file = tmp / "dotfiles" / "settings.json";
    test::write_file(file, "old");
    fs::path first = file;
    for (int i = 0; i < links; ++i) {
      const fs::path link = tmp / ("link" + std::to_string(i));
      fs::create_symlink(first, link);
      first = link;
    }
    const int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    const bool kernel_follows = fd >= 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(kernel_follows, links <= 40);
    EXPECT_EQ(write_target(first), kernel_follows ? file : first);
    ASSERT_TRUE(write_user_file(first, "new").ok());
    EXPECT_EQ(test::read_file(file), kernel_follows ? "new" : "old");
    EXPECT_EQ(fs::is_symlink(first), kernel_follows);
  }
}

// A user's dotfiles tree gets no folder made through a link: a link into a folder that does
// not exist, or a dangling link among the folders above the file, is refused naming the link.
TEST(AtomicWrite, MakesNoFolderThroughALink) {
  test::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "dotfiles");
  const fs::path missing = tmp / "dotfiles/codex";
  struct Case {
    const char* name;
    fs::path write;  // the path written
    fs::path link;   // the link named in the refusal
  } cases[] = {
      {"file link", tmp / "home/file-link", tmp / "home/file-link"},
      {"chain of two links", tmp / "home/chain", tmp / "home/chain"},
      {"folder link above the file", tmp / "home/folder-link/sub/auth.json", tmp / "home/folder-link"},
  };
  fs::create_symlink(missing / "auth.json", tmp / "home/file-link");
  fs::create_symlink("file-link", tmp / "home/chain");
  fs::create_symlink(missing, tmp / "home/folder-link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_write_target(c.write);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().path, c.link);
    auto r = atomic_write(c.write, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "io error on " + c.link.string() +
                                       ": symbolic link leads to a folder that does not exist: " + missing.string());
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
  EXPECT_TRUE(check_write_target(tmp / "home/new/deeper/file").ok());
  EXPECT_TRUE(check_write_target(tmp / "home/plain-file").ok());
}

// The file a switch created through a link goes where it lives; the links stay.
TEST(FileHelpers, RemoveTargetDeletesTheLinkedFileAndKeepsTheLinks) {
  test::TempDir tmp;
  test::write_file(tmp / "dotfiles/settings.json", "{}");
  fs::create_directories(tmp / "home");
  fs::create_symlink("../dotfiles/settings.json", tmp / "home/link1");
  fs::create_symlink(tmp / "home/link1", tmp / "home/settings.json");
  ASSERT_TRUE(remove_target_if_exists(tmp / "home/settings.json").ok());
  EXPECT_FALSE(fs::exists(tmp / "dotfiles/settings.json"));
  EXPECT_TRUE(fs::is_symlink(tmp / "home/settings.json"));
  EXPECT_TRUE(fs::is_symlink(tmp / "home/link1"));
  // Now dangling: nothing left to delete.
  EXPECT_TRUE(remove_target_if_exists(tmp / "home/settings.json").ok());
  EXPECT_TRUE(fs::is_symlink(tmp / "home/settings.json"));
  test::write_file(tmp / "plain", "x");
  ASSERT_TRUE(remove_target_if_exists(tmp / "plain").ok());
  EXPECT_FALSE(fs::exists(tmp / "plain"));
}

TEST(AtomicWrite, PathWithoutParentFails) {
  auto r = atomic_write("", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error on : path has no parent");
}

// A user's file keeps what makes it theirs: every name of a hard link (one inode, the new
// content under each name), the links that lead to it, its mode, owner and group.
TEST(WriteUserFile, EveryShapeOfTheUsersFileStaysAsItWas) {
  struct Shape {
    const char* name;
    bool hard_link;  // a second name beside the file
    int links;       // symbolic links between the written path and the file
    bool foreign;    // another owner and group than this process
  } shapes[] = {
      {"plain", false, 0, false},     {"symbolic link", false, 1, false},
      {"chain of links", false, 2, false}, {"hard link", true, 0, false},
      {"hard link behind a link", true, 1, false}, {"another owner", false, 0, true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    test::TempDir tmp;
    test::ScopedEnv data(std::string(DATA_DIR_ENV), (tmp / "data").string());
    fs::create_directories(tmp / "dotfiles");
    const fs::path file = tmp / "dotfiles" / "config";
    test::write_file(file, "old content that is longer than the new one\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (s.foreign && ::geteuid() == 0) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    if (s.hard_link) fs::create_hard_link(file, tmp / "other-name");
    fs::path written = file;
    for (int i = 0; i < s.links; ++i) {
      const fs::path link = tmp / ("link" + std::to_string(i));
      fs::create_symlink(written, link);
      written = link;
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    ASSERT_TRUE(write_user_file(written, "new\n").ok());
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(test::read_file(file), "new\n");
    if (s.hard_link) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
      EXPECT_EQ(after.st_nlink, 2u);
      EXPECT_EQ(test::read_file(tmp / "other-name"), "new\n");
    }
    for (int i = 0; i < s.links; ++i) EXPECT_TRUE(fs::is_symlink(tmp / ("link" + std::to_string(i))));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "dotfiles"), fs::directory_iterator{}), 1)
        << "no temporary file left";
  }
}

// A mode given for the write (a file that is about to hold a key) reaches every name before
// the new content does; own files keep being replaced by rename.
TEST(WriteUserFile, AGivenModeReachesTheHardLinkedFileAndOwnFilesAreStillReplaced) {
  test::TempDir tmp;
  test::ScopedEnv data(std::string(DATA_DIR_ENV), (tmp / "data").string());
  test::write_file(tmp / "settings.json", "{}\n");
  ASSERT_EQ(::chmod((tmp / "settings.json").c_str(), 0644), 0);
  fs::create_hard_link(tmp / "settings.json", tmp / "dotfiles-settings.json");
  ASSERT_TRUE(write_user_file(tmp / "settings.json", "{\"k\": 1}\n", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "dotfiles-settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(test::read_file(tmp / "dotfiles-settings.json"), "{\"k\": 1}\n");

  ASSERT_TRUE(atomic_write(tmp / "settings.json", "own\n").ok());
  EXPECT_EQ(test::read_file(tmp / "dotfiles-settings.json"), "{\"k\": 1}\n") << "an own file is replaced by rename";
}

}  // namespace
}  // namespace orvane
