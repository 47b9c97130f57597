// A write of a user's file is whole or not at all: over every shape of the file (one name,
// a hard link, an ACL and extended attributes, another group) and every way the write can
// fail (a full disk, a read-only one, an error or a kill at each system call followed by the
// start-up restore), every name holds the whole old or the whole new content with its mode,
// owner, group, ACL and extended attributes, and an error names the user's file.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "platform/env_store.h"
#include "tests/support/flock_wait.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAclName = "system.posix_acl_access";
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20;
constexpr gid_t kOtherGroup = 65534;

bool write_text(const fs::path& file, const std::string& text) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The test's own mount namespace, so that the small file systems it mounts are its alone:
// as root directly, otherwise inside a user namespace of its own.
bool enter_mount_namespace() {
  static const bool entered = [] {
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
          !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

// A tmpfs of `size` at `where`, gone at the end.
struct Tmpfs {
  fs::path where;
  bool mounted = false;
  Tmpfs(fs::path at, const std::string& size) : where(std::move(at)) {
    fs::create_directories(where);
    mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, fmt::format("size={},mode=0755", size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
  bool read_only(bool ro) const {
    return ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), nullptr) == 0;
  }
};

std::string found_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string search = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= search.size();) {
    size_t end = search.find(':', at);
    if (end == std::string::npos) end = search.size();
    fs::path candidate = fs::path(search.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// A POSIX ACL that grants one more user read access, as setfacl -m u:ID:r writes it.
std::string acl_granting(uid_t reader) {
  std::string v(4, '\0');
  const uint32_t version = 2;
  std::memcpy(v.data(), &version, 4);
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    char e[8];
    std::memcpy(e, &tag, 2);
    std::memcpy(e + 2, &perm, 2);
    std::memcpy(e + 4, &id, 4);
    v.append(e, 8);
  };
  entry(kAclUserObj, 6, UINT32_MAX);
  entry(kAclUser, 4, reader);
  entry(kAclGroupObj, 4, UINT32_MAX);
  entry(kAclMask, 4, UINT32_MAX);
  entry(kAclOther, 4, UINT32_MAX);
  return v;
}

// The ACL as a chmod to `mode` leaves it: the owner, mask and other entries follow the mode.
std::string acl_after_chmod(std::string acl, unsigned mode) {
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    uint16_t tag = 0;
    std::memcpy(&tag, acl.data() + at, 2);
    uint16_t perm = 0xffff;
    if (tag == kAclUserObj) perm = (mode >> 6) & 7;
    if (tag == kAclMask) perm = (mode >> 3) & 7;
    if (tag == kAclOther) perm = mode & 7;
    if (perm != 0xffff) std::memcpy(acl.data() + at + 2, &perm, 2);
  }
  return acl;
}

// What makes a file the user's besides its content.
struct Identity {
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  std::map<std::string, std::string> attributes;  // extended attributes, the ACL among them
  bool operator==(const Identity&) const = default;
};

std::string describe(const Identity& id) {
  std::string s = fmt::format("mode {:o} uid {} gid {} links {}", id.mode, id.uid, id.gid, id.links);
  for (const auto& [k, v] : id.attributes) s += fmt::format(" {}({} bytes)", k, v.size());
  return s;
}

Identity identity_of(const fs::path& file) {
  Identity id;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return id;
  id.mode = st.st_mode & 07777;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  id.links = st.st_nlink;
  char names[4096];
  ssize_t n = ::llistxattr(file.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    ssize_t got = ::lgetxattr(file.c_str(), names + at, value, sizeof value);
    if (got >= 0) id.attributes[names + at] = std::string(value, static_cast<size_t>(got));
  }
  return id;
}

struct Shape {
  const char* name;
  bool hard_link;   // a second name kept by a dotfiles manager
  bool attributes;  // an ACL granting a reader, and a user extended attribute
  bool other_group; // a group other than the process's
};
constexpr Shape kShapes[] = {
    {"plain single name", false, false, false},
    {"hard link", true, false, false},
    {"ACL and extended attribute", false, true, false},
    {"other group", false, false, true},
};

// The writes each shape gets: a longer content keeping the mode, a shorter one that makes
// the file owner-only (a file about to hold a key), both through write_user_file; and the
// environment fix commenting a line out of a start-up file (its own writer).
struct Write {
  const char* name;
  size_t old_size, new_size;
  std::optional<unsigned> mode;
  bool env_fix = false;
};
constexpr Write kWrites[] = {
    {"grows, mode kept", 5000, 9000, std::nullopt},
    {"shrinks, made 0600", 6000, 1000, 0600},
    {"environment fix", 6000, 0, std::nullopt, true},
};

// The environment fix's rewrite of a start-up file: OPENAI_X=1 commented out.
Result<platform::EnvRewrite, std::string> plan_env_fix(const fs::path& file) {
  auto plan = platform::plan_env_removal({file, platform::EnvScope::User, platform::EnvFileKind::BashStartup},
                                         {{"OPENAI_X", "1"}}, "n");
  if (!plan) return fail(plan.error().detail.empty() ? std::string(std::strerror(plan.error().err)) : plan.error().detail);
  if (plan->removal.removed.empty()) return fail(std::string("nothing to comment out"));
  return std::move(*plan);
}

std::string content(char fill, size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += fmt::format("{}{:06} line of the user's own file\n", fill, i);
  s.resize(size);
  return s;
}

// One user file of one shape in `home`, with the data folder at `data`.
class UserFile {
 public:
  UserFile(const fs::path& home, const fs::path& data, const Shape& shape, const Write& write)
      : shape_(shape), write_(write), file_(home / "config.toml"), data_(data) {
    old_ = content('o', write.old_size);
    new_ = content('n', write.new_size);
    if (write.env_fix) old_ = "# " + content('o', write.old_size / 2) + "\nOPENAI_X=1\n# " + content('o', write.old_size / 2) + "\n";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::create_directories(data);
    test::write_file(file_, old_);
    ok_ = ::chmod(file_.c_str(), 0644) == 0;
    if (shape.hard_link) {
      names_.push_back(home / "dotfiles-config.toml");
      ok_ = ok_ && ::link(file_.c_str(), names_.back().c_str()) == 0;
    }
    if (shape.attributes) {
      const std::string acl = acl_granting(65534);
      ok_ = ok_ && ::setxattr(file_.c_str(), "user.origin", "dotfiles", 8, 0) == 0 &&
            ::setxattr(file_.c_str(), kAclName, acl.data(), acl.size(), 0) == 0;
      if (!ok_) why_ = fmt::format("the file system keeps no ACL or user attribute here: {}", std::strerror(errno));
    }
    if (shape.other_group) {
      ok_ = ok_ && ::chown(file_.c_str(), ::geteuid(), kOtherGroup) == 0;
      if (!ok_) why_ = fmt::format("cannot give a file another group here: {}", std::strerror(errno));
    }
    names_.insert(names_.begin(), file_);
    old_id_ = identity_of(file_);
    new_id_ = old_id_;
    if (write.mode) {
      new_id_.mode = *write.mode;
      if (auto acl = new_id_.attributes.find(kAclName); acl != new_id_.attributes.end())
        acl->second = acl_after_chmod(acl->second, *write.mode);
    }
    if (write.env_fix) {
      auto plan = plan_env_fix(file_);
      if (!plan) {
        ok_ = false;
        why_ = "the environment fix plans nothing: " + plan.error();
      } else {
        new_ = plan->text;
      }
    }
    test::write_file(data / "new-content", new_);
  }

  bool ready() const { return ok_; }
  const std::string& why_not() const { return why_; }
  const fs::path& path() const { return file_; }
  const std::string& new_content() const { return new_; }
  fs::path new_content_file() const { return data_ / "new-content"; }
  std::optional<unsigned> mode() const { return write_.mode; }

  bool env_fix() const { return write_.env_fix; }

  Status<> write() const {
    if (write_.env_fix) {
      auto plan = plan_env_fix(file_);
      if (!plan) return AppError::io(file_, plan.error());
      plan->recovery_folder = write_recovery_folder(data_);
      if (auto done = platform::commit_env_removal(*plan); !done) return AppError::io(file_, done.error().detail);
      return {};
    }
    return write_.mode ? write_user_file(file_, new_, *write_.mode) : write_user_file(file_, new_);
  }

  // Every name holds the whole old or the whole new content, each with its identity.
  // Returns which one ("old" / "new"), or a failure text.
  std::string check() const {
    std::optional<bool> now_new;
    for (const fs::path& name : names_) {
      const std::string bytes = test::read_file(name);
      const bool is_old = bytes == old_, is_new = bytes == new_;
      if (!is_old && !is_new)
        return fmt::format("FAIL: {} holds {} bytes, neither the old {} nor the new {}", name.filename().string(),
                           bytes.size(), old_.size(), new_.size());
      if (now_new && *now_new != is_new) return "FAIL: the names disagree";
      now_new = is_new;
      const Identity want = is_new ? new_id_ : old_id_;
      const Identity got = identity_of(name);
      if (!(got == want))
        return fmt::format("FAIL: {} holds the {} content with {}, not {}", name.filename().string(),
                           is_new ? "new" : "old", describe(got), describe(want));
    }
    return *now_new ? "new" : "old";
  }

  // No original is left waiting once a write answered (or a start restored).
  bool recovery_empty() const {
    const fs::path folder = write_recovery_folder(data_);
    std::error_code ec;
    return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
  }

 private:
  Shape shape_;
  Write write_;
  fs::path file_, data_;
  std::vector<fs::path> names_;
  std::string old_, new_;
  Identity old_id_, new_id_;
  bool ok_ = true;
  std::string why_;
};

// An error names the user's file and never a temporary one.
void expect_names_the_file(const std::string& text, const fs::path& file) {
  EXPECT_EQ(text.rfind("io error on " + file.string() + ": ", 0), 0u) << text;
  EXPECT_EQ(text.find(TEMP_FILE_PREFIX), std::string::npos) << text;
}

// Fills the file system of `folder` until exactly `pages` pages are free.
bool fill_leaving(const fs::path& folder, unsigned pages) {
  const fs::path filler = folder / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  off_t size = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    size += n;
  }
  const bool cut = ::ftruncate(fd, size - static_cast<off_t>(pages) * 4096) == 0;
  ::close(fd);
  struct statvfs vfs {};
  return cut && ::statvfs(folder.c_str(), &vfs) == 0 && vfs.f_bavail == pages;
}

class WriteFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_mount_namespace())
      GTEST_SKIP() << "needs a mount namespace of its own (root, or unprivileged user namespaces) for a small tmpfs";
    root_ = tmp_.path() / "mnt";
    fs::create_directories(root_);
  }
  test::TempDir tmp_;
  fs::path root_;
};

// A full disk, with 0 to 4 pages free: the data folder on the same file system, so the
// original's copy competes for the same space (4 pages: the write fits).
TEST_F(WriteFaults, AFullDiskLeavesEveryShapeWholeAndNamesTheFile) {
  for (const Shape& shape : kShapes) {
    for (const Write& write : kWrites) {
      for (unsigned free_pages : {0u, 1u, 2u, 3u, 4u, 6u}) {
        SCOPED_TRACE(fmt::format("{}, {}, {} free pages", shape.name, write.name, free_pages));
        Tmpfs disk(root_ / "disk", "256k");
        ASSERT_TRUE(disk.mounted);
        test::ScopedEnv data(std::string(DATA_DIR_ENV), (disk.where / "data").string());
        UserFile file(disk.where / "home", disk.where / "data", shape, write);
        if (!file.ready()) {
          std::printf("not tried: %s: %s\n", shape.name, file.why_not().c_str());
          continue;
        }
        ASSERT_TRUE(fill_leaving(disk.where, free_pages));
        auto written = file.write();
        const std::string now = file.check();
        EXPECT_EQ(now, written ? "new" : "old");
        if (!written) expect_names_the_file(written.error().display(), file.path());
        EXPECT_TRUE(file.recovery_empty());
        // The space back, the same write goes through.
        fs::remove(disk.where / "filler");
        if (file.check() == "old") {
          ASSERT_TRUE(file.write());
        }
        EXPECT_EQ(file.check(), "new");
        EXPECT_TRUE(file.recovery_empty());
      }
    }
  }
}

// The home mounted read-only (the data folder elsewhere): nothing changes, the error names
// the file, and once writable again the write goes through.
TEST_F(WriteFaults, AReadOnlyHomeLeavesEveryShapeAsItWas) {
  for (const Shape& shape : kShapes) {
    for (const Write& write : kWrites) {
      SCOPED_TRACE(fmt::format("{}, {}", shape.name, write.name));
      Tmpfs home(root_ / "home", "1m"), data(root_ / "data", "1m");
      ASSERT_TRUE(home.mounted && data.mounted);
      test::ScopedEnv env(std::string(DATA_DIR_ENV), data.where.string());
      UserFile file(home.where / "codex", data.where, shape, write);
      if (!file.ready()) {
        std::printf("not tried: %s: %s\n", shape.name, file.why_not().c_str());
        continue;
      }
      ASSERT_TRUE(home.read_only(true));
      auto written = file.write();
      ASSERT_FALSE(written);
      expect_names_the_file(written.error().display(), file.path());
      EXPECT_NE(written.error().display().find("Read-only file system"), std::string::npos);
      EXPECT_EQ(file.check(), "old");
      EXPECT_TRUE(file.recovery_empty());
      ASSERT_TRUE(home.read_only(false));
      ASSERT_TRUE(file.write());
      EXPECT_EQ(file.check(), "new");
    }
  }
}

// The system calls a write of a user's file makes, each failed or killed in turn.
const char* const kSyscalls[] = {"write",  "pwrite64", "ftruncate", "fsync", "fallocate", "fchmod",
                                 "fchown", "fsetxattr", "linkat",   "rename", "unlink",    "mkdir"};

struct Injected {
  bool hit = false;     // strace injected at this call
  bool killed = false;  // the writer died of it
  int exit_code = -1;
  std::string out;      // what the writer printed (its error)
};

// Starts `argv` with its standard output in `out`.
pid_t spawn_into(std::vector<std::string>& argv, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

Injected run_injected(const std::string& strace, const fs::path& log, const std::string& syscall,
                      const std::string& action, int when, const UserFile& file) {
  const fs::path out = log.parent_path() / "child.out";
  // Not -f: the environment fix's syntax check runs a shell, whose calls are not the write's.
  std::vector<std::string> argv = {strace,
                                   "-qq",
                                   "-o",
                                   log.string(),
                                   "-e",
                                   "trace=" + syscall,
                                   "-e",
                                   fmt::format("inject={}:{}:when={}", syscall, action, when),
                                   ORVANE_USER_WRITE_CHILD,
                                   file.env_fix() ? "envfix" : "write",
                                   file.path().string()};
  if (!file.env_fix()) argv.push_back(file.new_content_file().string());
  if (file.mode()) argv.push_back(fmt::format("{:o}", *file.mode()));
  Injected r;
  pid_t pid = spawn_into(argv, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.hit = r.killed || test::read_file(log).find("(INJECTED)") != std::string::npos;
  r.out = test::read_file(out);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

bool run_restore() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its log lines (one per file put back) are not this test's output.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::execl(ORVANE_USER_WRITE_CHILD, ORVANE_USER_WRITE_CHILD, "restore", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `action` at the Nth call of every system call of the write, for every N the write reaches;
// then a start. After an error the file is whole at once; after a kill, once the start put
// back what the killed writer left.
void sweep(const fs::path& root, const Shape& shape, const std::string& action) {
  const std::string strace = found_in_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  Tmpfs disk(root / "disk", "4m");
  ASSERT_TRUE(disk.mounted);
  test::ScopedEnv data(std::string(DATA_DIR_ENV), (disk.where / "data").string());
  const fs::path log = disk.where / "strace.log";
  int cells = 0;
  {
    for (const Write& write : kWrites) {
      for (const char* syscall : kSyscalls) {
        for (int when = 1; when < 50; ++when) {
          SCOPED_TRACE(fmt::format("{}, {}, {} at {} call {}", shape.name, write.name, action, syscall, when));
          UserFile file(disk.where / "home", disk.where / "data", shape, write);
          if (!file.ready()) {
            std::printf("not tried: %s: %s\n", shape.name, file.why_not().c_str());
            break;
          }
          const Injected r = run_injected(strace, log, syscall, action, when, file);
          if (!r.hit) {
            ASSERT_EQ(r.exit_code, 0) << r.out;
            break;  // the write makes no more such calls
          }
          ++cells;
          if (r.killed) {
            ASSERT_TRUE(run_restore());
          } else {
            const bool kept = file.env_fix() && r.exit_code == 4;  // the fix kept the line
            ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1 || kept) << r.exit_code << " " << r.out;
            const std::string now = file.check();
            EXPECT_EQ(now, r.exit_code == 0 ? "new" : "old") << r.out;
            if (r.exit_code == 1) expect_names_the_file(r.out, file.path());
            ASSERT_TRUE(run_restore());
          }
          // After the start: whole, nothing left waiting, and a success is never undone.
          const std::string now = file.check();
          EXPECT_NE(now.rfind("FAIL", 0), 0u) << now;
          if (!r.killed && r.exit_code == 0) {
            EXPECT_EQ(now, "new") << "a write answered as done was undone";
          }
          if (!r.killed && r.exit_code == 1) {
            EXPECT_EQ(now, "old");
          }
          EXPECT_TRUE(file.recovery_empty());
          // The fault gone, one more write finishes it.
          if (file.check() == "old") {
          ASSERT_TRUE(file.write());
        }
          EXPECT_EQ(file.check(), "new");
        }
      }
    }
  }
  EXPECT_GT(cells, 10);
}

// The records waiting in the recovery folder (not those still being written).
std::vector<fs::path> records_in(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(write_recovery_folder(data), ec))
    if (!e.path().filename().string().starts_with(".")) out.push_back(e.path());
  return out;
}

// The start puts back the original a killed writer left, and nothing else: never while the
// writer still runs (it holds its record's lock), never over another file the user put at
// that name.
TEST(WriteRecovery, AStartPutsBackOnlyWhatAKilledWriterLeftForThatFile) {
  const std::string strace = found_in_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  enum class Then { Start, StartWhileTheWriterRuns, UserReplacesTheFile };
  for (Then then : {Then::Start, Then::StartWhileTheWriterRuns, Then::UserReplacesTheFile}) {
    SCOPED_TRACE(static_cast<int>(then));
    test::TempDir tmp;
    test::ScopedEnv data(std::string(DATA_DIR_ENV), (tmp / "data").string());
    UserFile file(tmp / "home", tmp / "data", kShapes[1], kWrites[1]);
    ASSERT_TRUE(file.ready());
    // Killed between the new content and cutting the old tail: the file reads as neither.
    const Injected r = run_injected(strace, tmp / "strace.log", "ftruncate", "signal=KILL", 1, file);
    ASSERT_TRUE(r.killed);
    ASSERT_EQ(file.check().rfind("FAIL", 0), 0u) << "the kill left the file whole: nothing to show";
    ASSERT_EQ(records_in(tmp / "data").size(), 1u);
    const fs::path left = records_in(tmp / "data").front();
    switch (then) {
      case Then::Start:
        ASSERT_TRUE(run_restore());
        EXPECT_EQ(file.check(), "old");
        EXPECT_TRUE(file.recovery_empty());
        break;
      case Then::StartWhileTheWriterRuns: {
        test::FlockHolder writer({left});  // a writer that still runs
        ASSERT_TRUE(writer.held());
        ASSERT_TRUE(run_restore());
        EXPECT_EQ(file.check().rfind("FAIL", 0), 0u) << "a running writer's file was touched";
        EXPECT_FALSE(file.recovery_empty());
        writer.release();
        ASSERT_TRUE(run_restore());
        EXPECT_EQ(file.check(), "old");
        EXPECT_TRUE(file.recovery_empty());
        break;
      }
      case Then::UserReplacesTheFile:
        // A new file at the name (it may well get the freed inode number).
        fs::remove(file.path());
        fs::remove(tmp / "home" / "dotfiles-config.toml");
        test::write_file(file.path(), "the user's new file\n");
        ASSERT_TRUE(run_restore());
        EXPECT_EQ(test::read_file(file.path()), "the user's new file\n");
        EXPECT_TRUE(file.recovery_empty());
        break;
    }
  }
}

// What happens after a writer was killed, before the next locked step judges its record.
enum class After {
  Nothing,
  EditTruncateAndWrite,  // an editor that keeps the inode (nano), a program's writeFileSync
  EditAppend,            // >>
  EditOneByte,           // a same-length edit in place
  EditByRename,          // an editor that saves a new file over the name
  NameBecomesLink,
  NameBecomesFolder,
  WriterPidAlive,        // the record's writer pid in use again (a pid namespace, a reboot)
  RecordCut,
  RecordByteFlipped,
  RecordUnreadable,
};
struct AfterCase {
  After after;
  const char* name;
};
constexpr AfterCase kAfters[] = {
    {After::Nothing, "nothing"},
    {After::EditTruncateAndWrite, "user edits in place (truncate and write)"},
    {After::EditAppend, "user appends"},
    {After::EditOneByte, "user changes one byte in place"},
    {After::EditByRename, "user edits by rename"},
    {After::NameBecomesLink, "name becomes a link"},
    {After::NameBecomesFolder, "name becomes a folder"},
    {After::WriterPidAlive, "the writer's pid is alive again"},
    {After::RecordCut, "record cut"},
    {After::RecordByteFlipped, "record with one byte flipped"},
    {After::RecordUnreadable, "record unreadable"},
};
bool damages_record(After a) {
  return a == After::RecordCut || a == After::RecordByteFlipped || a == After::RecordUnreadable;
}

// Does `after` to the file (or its record); returns what the file must hold after the next
// locked step, nullopt where it is "the whole old or new content".
std::optional<std::string> do_after(After after, const UserFile& file, const fs::path& home, const fs::path& data,
                                    std::vector<pid_t>& holders) {
  const fs::path& path = file.path();
  const std::string edit = "# the user's edit, made after the kill\nmodel = \"mine\"\n";
  switch (after) {
    case After::Nothing:
      return std::nullopt;
    case After::EditTruncateAndWrite: {
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, edit.data(), edit.size()), static_cast<ssize_t>(edit.size()));
      ::close(fd);
      return edit;
    }
    case After::EditAppend: {
      std::string now = test::read_file(path);
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, edit.data(), edit.size()), static_cast<ssize_t>(edit.size()));
      ::close(fd);
      return now + edit;
    }
    case After::EditOneByte: {
      std::string now = test::read_file(path);
      if (now.empty()) return std::nullopt;
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(now.size() / 2)), 1);
      ::close(fd);
      now[now.size() / 2] = 'X';
      return now;
    }
    case After::EditByRename: {
      test::write_file(home / "saved-by-editor", edit);
      fs::rename(home / "saved-by-editor", path);
      return edit;
    }
    case After::NameBecomesLink:
      test::write_file(home / "elsewhere.toml", edit);
      fs::remove(path);
      fs::create_symlink(home / "elsewhere.toml", path);
      return edit;
    case After::NameBecomesFolder:
      fs::remove(path);
      fs::create_directory(path);
      return std::string("(a folder)");
    case After::WriterPidAlive:
      for (const fs::path& r : records_in(data)) {
        pid_t alive = ::fork();
        if (alive == 0) {
          ::pause();
          ::_exit(0);
        }
        holders.push_back(alive);
        fs::rename(r, r.parent_path() / fmt::format("{}-{}", alive, r.filename().string()));
      }
      return std::nullopt;
    case After::RecordCut:
    case After::RecordByteFlipped:
    case After::RecordUnreadable: {
      const std::string now = test::read_file(path);
      for (const fs::path& r : records_in(data)) {
        std::string bytes = test::read_file(r);
        if (after == After::RecordCut) bytes.resize(bytes.size() / 2);
        if (after == After::RecordByteFlipped) bytes[bytes.size() * 3 / 4] ^= 0x20;
        if (after == After::RecordUnreadable) {
          fs::remove(r);
          fs::create_symlink("/nonexistent-record-target", r);
        } else {
          test::write_file(r, bytes);
        }
      }
      return now;
    }
  }
  return std::nullopt;
}

// A writer of a user's file killed at each system call that changes the file or its record,
// then each thing a user or another program may do before the next locked step, then that
// step (the start-up restore). Every edit made after the kill is still there, no record
// outlives a judgement unless it cannot be judged, and one that cannot is named with its file.
TEST_F(WriteFaults, AfterAKillTheNextStepKeepsEveryEditAndPutsBackOnlyATornFile) {
  const std::string strace = found_in_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  Tmpfs disk(root_ / "disk", "4m");
  ASSERT_TRUE(disk.mounted);
  const fs::path home = disk.where / "home", data = disk.where / "data";
  test::ScopedEnv env(std::string(DATA_DIR_ENV), data.string());
  const fs::path log = disk.where / "strace.log";
  int torn_cells = 0, record_cells = 0;
  for (const Write& write : kWrites) {
    for (const char* syscall : {"pwrite64", "ftruncate", "fallocate", "fsync", "fchmod"}) {
      for (int when = 1; when < 8; ++when) {
        UserFile file(home, data, kShapes[1], write);
        ASSERT_TRUE(file.ready()) << file.why_not();
        const Injected r = run_injected(strace, log, syscall, "signal=KILL", when, file);
        if (!r.hit) break;
        // What the kill left, so that each cell starts from it: the file's content and mode
        // (its inode stays reachable through its other name), and the records.
        const fs::path other_name = home / "dotfiles-config.toml";
        const std::string left_bytes = test::read_file(file.path());
        const unsigned left_mode = identity_of(file.path()).mode;
        std::map<fs::path, std::string> left_records;
        for (const fs::path& rec : records_in(data)) left_records[rec] = test::read_file(rec);
        const bool torn = file.check().rfind("FAIL", 0) == 0;
        for (const AfterCase& a : kAfters) {
          SCOPED_TRACE(fmt::format("{}, killed at {} call {}, then {}", write.name, syscall, when, a.name));
          if (left_records.empty() && a.after != After::Nothing) break;  // nothing to judge
          struct stat by_name {}, by_other {};
          if (::lstat(file.path().c_str(), &by_name) != 0 || ::lstat(other_name.c_str(), &by_other) != 0 ||
              by_name.st_ino != by_other.st_ino) {
            fs::remove_all(file.path());
            fs::create_hard_link(other_name, file.path());
          }
          test::write_file(other_name, left_bytes);
          ASSERT_EQ(::chmod(other_name.c_str(), left_mode), 0);
          fs::remove_all(write_recovery_folder(data));
          fs::create_directories(write_recovery_folder(data));
          for (const auto& [rec, bytes] : left_records) test::write_file(rec, bytes);
          record_cells += !left_records.empty();
          torn_cells += torn;

          std::vector<pid_t> holders;
          const std::optional<std::string> want = do_after(a.after, file, home, data, holders);
          ASSERT_TRUE(run_restore());
          for (pid_t p : holders) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
          }
          if (damages_record(a.after)) {
            // Not judged: nothing written, the record stays and is named with its file.
            EXPECT_EQ(test::read_file(file.path()), *want);
            const auto waiting = waiting_recovery_records(data);
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_EQ(waiting[0].file,
                      a.after == After::RecordUnreadable ? std::string(RECORD_FILE_UNKNOWN) : file.path().string());
            // Sign-out leaves none.
            forget_interrupted_writes(data);
            EXPECT_TRUE(file.recovery_empty());
            continue;
          }
          if (want) {
            if (a.after == After::NameBecomesFolder)
              EXPECT_TRUE(fs::is_directory(file.path()));
            else
              EXPECT_EQ(test::read_file(file.path()), *want) << "an edit made after the kill was lost";
          } else {
            const std::string now = file.check();
            EXPECT_NE(now.rfind("FAIL", 0), 0u) << now;
          }
          EXPECT_TRUE(file.recovery_empty());
          EXPECT_TRUE(waiting_recovery_records(data).empty());
        }
      }
    }
  }
  // The table reached the states that matter: records left, files torn.
  EXPECT_GT(record_cells, 20);
  EXPECT_GT(torn_cells, 10);
}

// The start-up restore with `action` injected at every `syscall` it makes.
bool run_restore_injected(const std::string& strace, const fs::path& log, const std::string& syscall,
                          const std::string& action) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    const std::string trace = "trace=" + syscall, inject = fmt::format("inject={}:{}", syscall, action);
    ::execl(strace.c_str(), strace.c_str(), "-qq", "-o", log.c_str(), "-e", trace.c_str(), "-e", inject.c_str(),
            ORVANE_USER_WRITE_CHILD, "restore", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A put-back whose mode cannot be set (another owner's file: fchmod answers EPERM) still puts
// the content back where the mode is the same, and one that fails leaves a record that never
// reverts what the user writes afterwards.
TEST(WriteRecovery, AFailedPutBackNeverRevertsALaterEdit) {
  const std::string strace = found_in_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  // Shorter, so that a kill before the cut leaves the file torn.
  for (const Write& write : {Write{"shrinks, mode kept", 6000, 1000, std::nullopt}, kWrites[1]}) {
    SCOPED_TRACE(write.name);
    test::TempDir tmp;
    test::ScopedEnv data(std::string(DATA_DIR_ENV), (tmp / "data").string());
    UserFile file(tmp / "home", tmp / "data", kShapes[1], write);
    ASSERT_TRUE(file.ready());
    const Injected r = run_injected(strace, tmp / "strace.log", "ftruncate", "signal=KILL", 1, file);
    ASSERT_TRUE(r.killed);
    ASSERT_EQ(file.check().rfind("FAIL", 0), 0u);
    ASSERT_TRUE(run_restore_injected(strace, tmp / "strace.log", "fchmod", "error=EPERM"));
    const bool mode_changed = write.mode.has_value();
    // The same mode: nothing to set, the content is back. A changed one: the record waits.
    EXPECT_EQ(file.check() == "old", !mode_changed) << file.check();
    EXPECT_EQ(waiting_recovery_records(tmp / "data").size(), mode_changed ? 1u : 0u);
    const std::string edit = "# the user's edit\n";
    test::write_file(file.path(), edit);
    ASSERT_TRUE(run_restore());
    EXPECT_EQ(test::read_file(file.path()), edit) << "the record put its original back over a later edit";
    EXPECT_TRUE(file.recovery_empty());
  }
}

// The writer strace runs, once it shows (strace forks short-lived children of its own first).
pid_t tracee_of(pid_t strace_pid) {
  const std::string child = fs::path(ORVANE_USER_WRITE_CHILD).filename().string();
  for (;;) {
    std::istringstream children(test::read_file(fmt::format("/proc/{}/task/{}/children", strace_pid, strace_pid)));
    for (pid_t pid = 0; children >> pid;) {
      const std::string cmdline = test::read_file(fmt::format("/proc/{}/cmdline", pid));
      if (cmdline.find(child) != std::string::npos && cmdline.find("strace") == std::string::npos) return pid;
    }
    int status = 0;
    if (::waitpid(strace_pid, &status, WNOHANG) != 0) return -1;
    ::sched_yield();
  }
}

// Whether strace saw its tracee stop for the injected SIGSTOP (it writes so to its log); false
// once strace is gone without that.
bool wait_stopped(pid_t strace_pid, const fs::path& log) {
  for (;;) {
    if (test::read_file(log).find("--- stopped by SIGSTOP ---") != std::string::npos) return true;
    int status = 0;
    if (::waitpid(strace_pid, &status, WNOHANG) != 0) return false;
    ::sched_yield();
  }
}

// A write stopped at the last system call before its re-check, the file edited meanwhile,
// then let go: the edit stays and the write answers that the file changed. In place, the
// rewrite reads through its own descriptor after the record and the reserve; a replacement
// reads the file again just before its rename (after the temporary file is synced and named).
TEST(WriteRecovery, AnEditJustBeforeTheWriteIsNeverWrittenOver) {
  const std::string strace = found_in_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh --test installs it)";
  struct Case {
    const char* name;
    const Shape& shape;
    const char* stop_at;
    bool as_read;
  };
  const Case cases[] = {
      {"in place, stopped at the reserve", kShapes[1], "fallocate", false},
      {"in place as read, stopped at the reserve", kShapes[1], "fallocate", true},
      {"replacement as read, stopped at naming the synced file", kShapes[0], "linkat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::ScopedEnv data(std::string(DATA_DIR_ENV), (tmp / "data").string());
    UserFile file(tmp / "home", tmp / "data", c.shape, kWrites[0]);
    ASSERT_TRUE(file.ready());
    test::write_file(tmp / "as-read", test::read_file(file.path()));
    std::vector<std::string> argv = {strace, "-qq", "-o", (tmp / "strace.log").string(), "-e",
                                     std::string("trace=") + c.stop_at, "-e",
                                     fmt::format("inject={}:signal=STOP:when=1", c.stop_at), ORVANE_USER_WRITE_CHILD,
                                     c.as_read ? "asread" : "write", file.path().string(),
                                     file.new_content_file().string()};
    if (c.as_read) argv.push_back((tmp / "as-read").string());
    const fs::path out = tmp / "child.out";
    pid_t pid = spawn_into(argv, out);
    const pid_t writer = tracee_of(pid);
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(wait_stopped(pid, tmp / "strace.log"));
    const std::string edit = "# saved by the user while the write was on its way\n";
    {
      int fd = ::open(file.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, edit.data(), edit.size()), static_cast<ssize_t>(edit.size()));
      ::close(fd);
    }
    ::kill(writer, SIGCONT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    std::string said = test::read_file(out);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the write answered ok over an edit: " << said;
    EXPECT_NE(said.find(CHANGED_SINCE_READ), std::string::npos) << said;
    EXPECT_EQ(test::read_file(file.path()), edit);
    EXPECT_TRUE(file.recovery_empty());
  }
}

// One shape of the file, one fault injected in turn at every system call of its write.
class WriteFaultAtEachCall : public WriteFaults,
                             public ::testing::WithParamInterface<std::tuple<size_t, const char*>> {};

TEST_P(WriteFaultAtEachCall, LeavesTheFileWholeAfterTheWriteOrTheNextStart) {
  sweep(root_, kShapes[std::get<0>(GetParam())], std::get<1>(GetParam()));
}

std::string cell_name(const ::testing::TestParamInfo<std::tuple<size_t, const char*>>& info) {
  static const char* const kShapeNames[] = {"Plain", "HardLink", "AclAndXattr", "OtherGroup"};
  const std::string action = std::get<1>(info.param);
  return std::string(kShapeNames[std::get<0>(info.param)]) +
         (action == "signal=KILL" ? "Kill" : action == "error=EIO" ? "Eio" : "Enospc");
}

INSTANTIATE_TEST_SUITE_P(ShapesAndFaults, WriteFaultAtEachCall,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kShapes)),
                                            ::testing::Values("signal=KILL", "error=EIO", "error=ENOSPC")),
                         cell_name);

}  // namespace
}  // namespace orvane
