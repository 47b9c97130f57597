// Every writer of a user's file over the faults a write meets: a full disk (no free page, one
// free page so that the write runs out halfway), a read-only disk, an I/O error on the file,
// and a kill at each system call on the file followed by a start. The homes are a small tmpfs
// of their own; each writer runs as the application does, in a process of its own, and each
// cell is held to the same rules against the same writer run without a fault:
// - every name of the file holds the whole old or the whole new content, and the file keeps
//   its mode, owner, group, ACL and extended attributes (or has the ones the writer gives it);
// - an answer of success means the file holds the new content, and an error names the file;
// - while the state says a tool is off, nothing a switch writes is left in its files, and a
//   file holding a switch's text has that switch on in the state, with its original;
// - once the fault is gone, the writer's next step (switch-off, or the same fix again) leaves
//   the home exactly as that writer leaves it without a fault.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "codex/image_skill.h"
#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "proxy/proxy_server.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::SwitchSandbox;
namespace fs = std::filesystem;

constexpr gid_t kOtherGroup = 65534;
constexpr size_t kPage = 4096;
constexpr size_t kDiskBytes = 512 * 1024;

enum class Shape { Plain, HardLink, AclXattr, OtherGroup };
struct ShapeName {
  Shape shape;
  const char* name;
};
constexpr ShapeName kShapes[] = {
    {Shape::Plain, "plain"},
    {Shape::HardLink, "hard link"},
    {Shape::AclXattr, "ACL and extended attribute"},
    {Shape::OtherGroup, "other group"},
};

enum class Fault { None, Full, OnePage, ReadOnly, Eio, Kill };
struct FaultName {
  Fault fault;
  const char* name;
};
constexpr FaultName kFaults[] = {
    {Fault::Full, "full disk"},
    {Fault::OnePage, "one free page"},
    {Fault::ReadOnly, "read-only disk"},
    {Fault::Eio, "I/O error"},
};

// Text of more than a page, so that one free page runs out in the middle of the write.
std::string padding() { return std::string(6000, 'p'); }

struct Writer {
  const char* name;
  std::function<fs::path(const SwitchSandbox&)> file;
  std::string user_bytes;
  std::vector<std::string> setup;     // steps before the fault
  std::string step;                   // the step the fault hits
  std::vector<std::string> recovery;  // after the fault is gone
  const char* tool = nullptr;         // the switch whose text the file gets, if any
  bool answers = true;                // the step's line says how it went
  unsigned mode = 0644;
  std::function<void(SwitchSandbox&)> prepare = nullptr;
  // An answer of success means the new content (the placeholder's seeding is best effort).
  bool ok_means_new = true;
};

fs::path profile(const SwitchSandbox& b) { return b.home / "profile"; }

std::vector<Writer> writers() {
  const std::string config = "model = \"o3\"\n# " + padding() + "\napproval_policy = \"never\"\n";
  const std::string settings =
      "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"notes\": \"" + padding() + "\",\n  \"theme\": \"dark\"\n}\n";
  const std::string auth = "{\"OPENAI_API_KEY\": null, \"notes\": \"" + padding() + "\"}\n";
  const std::string managed = "model = \"o3\"\n# " + padding() + "\nopenai_base_url = \"" + std::string(LOCAL_PROXY_URL) +
                              "\"" + std::string(MANAGED_COMMENT) + "\n";
  const std::string stale = std::string("{\"OPENAI_API_KEY\": \"") + test::CODEX_KEY +
                            "\", \"tokens\": {\"id_token\": \"t\"}, \"notes\": \"" + padding() + "\"}\n";
  const std::string bashrc =
      "alias ll='ls -l'\n# " + padding() + "\nexport OPENAI_BASE_URL=https://old-relay.example/v1\nexport EDITOR=vi\n";
  const std::string skill = "an older skill, " + std::string(SKILL_MARKER) + "\n" + padding() + "\n";
  auto cfg = [](const SwitchSandbox& b) { return b.config; };
  auto ath = [](const SwitchSandbox& b) { return b.auth; };
  auto set = [](const SwitchSandbox& b) { return b.settings; };
  auto plain_config = [config](SwitchSandbox& b) { test::write_file(b.config, config); };
  return {
      {"codex on", cfg, config, {}, "codex-on", {"codex-off"}, "codex"},
      {"codex off", cfg, config, {"codex-on"}, "codex-off", {"codex-off"}, "codex"},
      {"codex on (auth.json)", ath, auth, {}, "codex-on", {"codex-off"}, "codex", true, 0600, plain_config, false},
      {"codex off (auth.json)", ath, auth, {"codex-on"}, "codex-off", {"codex-off"}, "codex", true, 0600, plain_config},
      {"claude on", set, settings, {}, "claude-on", {"claude-off"}, "claude", true, 0600},
      {"claude off", set, settings, {"claude-on"}, "claude-off", {"claude-off"}, "claude", true, 0600},
      {"sign-out (codex)", cfg, config, {"codex-on"}, "sign-out", {"codex-off"}, "codex"},
      {"sign-out (claude)", set, settings, {"claude-on"}, "sign-out", {"claude-off"}, "claude", true, 0600},
      {"suspend at exit (codex)", cfg, config, {"codex-on"}, "suspend", {"codex-off"}, "codex", false},
      {"suspend at exit (claude)", set, settings, {"claude-on"}, "suspend", {"claude-off"}, "claude", false, 0600},
      {"resume at start (codex)", cfg, config, {"codex-on", "suspend"}, "resume", {"codex-off"}, "codex", false},
      {"resume at start (claude)", set, settings, {"claude-on", "suspend"}, "resume", {"claude-off"}, "claude", false,
       0600},
      {"start-up reconcile", cfg, managed, {}, "reconcile", {"reconcile"}, nullptr, false},
      {"stale-key fix", ath, stale, {}, "stale-fix", {"stale-fix"}, nullptr, true, 0600},
      {"environment fix", [](const SwitchSandbox& b) { return profile(b) / ".bashrc"; }, bashrc, {}, "env-fix",
       {"env-fix"}},
      {"image skill", [](const SwitchSandbox& b) { return b.skill / SKILL_MD_FILE; }, skill, {}, "skill", {"skill"}},
  };
}

// The homes' own small disk, over the sandbox's home folder.
class Disk {
 public:
  explicit Disk(fs::path at) : at_(std::move(at)) {
    const std::string options = fmt::format("size={},mode=0755", kDiskBytes);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Disk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  bool mounted() const { return mounted_; }

  // Fills the disk but `pages` free pages.
  void fill(size_t pages) {
    const fs::path filler = at_ / ".filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(kPage, 'f');
    off_t size = 0;
    while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) size += kPage;
    ASSERT_GE(size, static_cast<off_t>(pages * kPage));
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(pages * kPage)), 0);
    ::close(fd);
  }
  void read_only(bool on) {
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr), 0) << errno;
  }
  void clear() {
    std::error_code ec;
    fs::remove(at_ / ".filler", ec);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The other name of a hard-linked file: the user's dotfiles checkout on the same disk.
fs::path other_name(const SwitchSandbox& box, const fs::path& file) {
  return box.home / "dotfiles" / file.filename();
}

// The kernel's form of an access ACL: the mode's entries, one more user and a mask.
std::string access_acl(unsigned mode, uint32_t user, uint16_t perm) {
  std::string out;
  auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto entry = [&](uint16_t tag, uint16_t p, uint32_t id) {
    out.append(reinterpret_cast<const char*>(&tag), 2);
    out.append(reinterpret_cast<const char*>(&p), 2);
    put32(id);
  };
  const uint32_t none = 0xffffffffu;
  put32(2);  // version
  entry(0x01, (mode >> 6) & 7, none);  // owner
  entry(0x02, perm, user);
  entry(0x04, (mode >> 3) & 7, none);  // group
  entry(0x10, ((mode >> 3) & 7) | perm, none);  // mask
  entry(0x20, mode & 7, none);  // others
  return out;
}

void make_shape(const SwitchSandbox& box, const fs::path& file, Shape shape, const std::string& bytes, unsigned mode) {
  fs::create_directories(file.parent_path());
  test::write_file(file, bytes);
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  switch (shape) {
    case Shape::Plain: break;
    case Shape::HardLink:
      fs::create_directories(other_name(box, file).parent_path());
      fs::create_hard_link(file, other_name(box, file));
      break;
    case Shape::AclXattr: {
      // A reader the ACL grants, and a note of the user's desktop in an attribute.
      const std::string acl = access_acl(mode, 65534, 4);
      ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << errno;
      const std::string note = "the user's tag";
      ASSERT_EQ(::setxattr(file.c_str(), "user.note", note.data(), note.size(), 0), 0) << errno;
      break;
    }
    case Shape::OtherGroup: ASSERT_EQ(::chown(file.c_str(), 0, kOtherGroup), 0); break;
  }
}

// What the user knows the file by besides its bytes: kind, mode, owner, group, names, ACL and
// extended attributes.
std::string identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  std::ostringstream out;
  out << (S_ISREG(st.st_mode) ? "file" : "other") << " mode " << std::oct << (st.st_mode & 07777) << std::dec
      << " owner " << st.st_uid << ":" << st.st_gid << " names " << st.st_nlink;
  char names[4096];
  ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
  std::vector<std::string> list;
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) list.emplace_back(names + i);
  std::sort(list.begin(), list.end());
  for (const std::string& name : list) {
    char value[4096];
    ssize_t len = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
    out << " " << name << "=";
    for (ssize_t i = 0; i < len; ++i) out << fmt::format("{:02x}", static_cast<unsigned char>(value[i]));
  }
  return out.str();
}

// A file's bytes with what differs from one sandbox to the next (its folder, the time in the
// environment fix's note) put in words, so that two runs compare.
std::string bytes_of(const SwitchSandbox& box, const fs::path& file) {
  std::string text = test::read_file(file);
  const std::string root = box.root.path().string();
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<sandbox>");
  static const std::regex time(R"(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?Z?)");
  return std::regex_replace(text, time, "<time>");
}

// Every file under the homes (their bytes) but the disk filler.
std::map<std::string, std::string> picture(const SwitchSandbox& box) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(box.home); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".filler" || !it->is_regular_file()) continue;
    out[it->path().lexically_relative(box.home).string()] = bytes_of(box, it->path());
  }
  return out;
}

// The end of a text, where a cut write shows.
std::string tail(const std::string& text) { return text.size() > 300 ? "..." + text.substr(text.size() - 300) : text; }

// The files two pictures differ in.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [rel, bytes] : a)
    if (!b.count(rel) || b.at(rel) != bytes)
      out += rel + ":\n  now " + tail(bytes) + "\n  expected " + (b.count(rel) ? tail(b.at(rel)) : "absent") + "\n";
  for (const auto& [rel, bytes] : b)
    if (!a.count(rel)) out += rel + ": absent, expected " + tail(bytes) + "\n";
  return out;
}

struct ChildRun {
  std::vector<std::string> answers;
  std::string log;
  bool killed = false;
};

// switch_child's steps, under strace when `trace` has its arguments.
ChildRun run(const SwitchSandbox& box, const std::vector<std::string>& steps, std::vector<std::string> trace = {}) {
  test::TempDir out;
  const fs::path stdout_file = out / "stdout", stderr_file = out / "stderr";
  const std::string roots =
      profile(box).string() + ":" + (profile(box) / ".config").string() + ":" + (box.root / "etc").string();
  std::vector<std::string> args;
  if (!trace.empty()) {
    args = {"/usr/bin/strace", "-qq", "-f", "-o", (out / "trace").string()};
    args.insert(args.end(), trace.begin(), trace.end());
    args.push_back("--");
  }
  args.insert(args.end(), {ORVANE_SWITCH_CHILD, "run"});
  args.insert(args.end(), steps.begin(), steps.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  test::ScopedEnv env("SWITCH_CHILD_ENV_ROOTS", roots);
  const int out_fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    _exit(126);
  }
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun r;
  // strace ends as its tracee did: killed by the signal it was given.
  r.killed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  if (!r.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "switch_child ended with " << status;
  }
  std::istringstream lines(test::read_file(stdout_file));
  for (std::string line; std::getline(lines, line);) r.answers.push_back(line);
  r.log = test::read_file(stderr_file);
  if (fs::exists(out / "trace")) r.log += "\n--- trace\n" + test::read_file(out / "trace");
  return r;
}

// The system calls on the user's file (by either name) that a write makes or may make.
constexpr const char* kWriteCalls =
    "write,pwrite64,pwritev,pwritev2,ftruncate,fallocate,fsync,fdatasync,fchmod,fchown,rename,renameat,renameat2,"
    "unlink,unlinkat,fsetxattr,setxattr";

std::vector<std::string> on_file(const SwitchSandbox& box, const fs::path& file, Shape shape) {
  std::vector<std::string> args = {"-P", file.string()};
  if (shape == Shape::HardLink) args.insert(args.end(), {"-P", other_name(box, file).string()});
  return args;
}

// What a cell starts from: the sandbox, the disk, the file in its shape, the setup steps done.
struct Cell {
  SwitchSandbox box;
  std::unique_ptr<Disk> disk;
  fs::path file;
  std::string old_bytes;
  std::string old_identity;
};

std::unique_ptr<Cell> start_cell(const Writer& w, Shape shape) {
  auto cell = std::make_unique<Cell>();
  SwitchSandbox& box = cell->box;
  cell->disk = std::make_unique<Disk>(box.home);
  EXPECT_TRUE(cell->disk->mounted());
  fs::create_directories(box.claude_home);
  fs::create_directories(profile(box) / ".config");
  fs::create_directories(box.root / "etc");
  if (w.prepare) w.prepare(box);
  cell->file = w.file(box);
  make_shape(box, cell->file, shape, w.user_bytes, w.mode);
  if (!w.setup.empty()) {
    ChildRun setup = run(box, w.setup);
    for (const std::string& a : setup.answers) EXPECT_EQ(a.find(" error"), std::string::npos) << a << setup.log;
  }
  cell->old_bytes = bytes_of(box, cell->file);
  cell->old_identity = identity(cell->file);
  return cell;
}

// The writer's step without a fault: what it leaves, and what its recovery steps then leave.
struct Control {
  std::string new_bytes, new_identity;
  std::map<std::string, std::string> final_picture;
  std::string final_identity;
};

Control control(const Writer& w, Shape shape) {
  auto cell = start_cell(w, shape);
  Control c;
  ChildRun step = run(cell->box, {w.step});
  if (w.answers) {
    EXPECT_EQ(step.answers.size(), 1u);
    for (const std::string& a : step.answers) EXPECT_EQ(a.find(" error"), std::string::npos) << a << step.log;
  }
  c.new_bytes = bytes_of(cell->box, cell->file);
  c.new_identity = identity(cell->file);
  run(cell->box, w.recovery);
  c.final_picture = picture(cell->box);
  c.final_identity = identity(cell->file);
  return c;
}

bool holds_switch_text(const std::string& bytes) {
  for (const std::string& text : test::switch_texts())
    if (bytes.find(text) != std::string::npos) return true;
  return false;
}

// The rules every cell is held to right after its fault (after the start, for a kill).
void check_after_fault(const Writer& w, const Cell& cell, const Control& c, const ChildRun& step, Shape shape) {
  const std::string now = bytes_of(cell.box, cell.file);
  EXPECT_TRUE(now == cell.old_bytes || now == c.new_bytes) << "a part of a write:\n" << tail(now) << "\n" << step.log;
  if (shape == Shape::HardLink) {
    EXPECT_EQ(bytes_of(cell.box, other_name(cell.box, cell.file)), now) << "the other name";
  }
  const std::string id = identity(cell.file);
  EXPECT_TRUE(id == cell.old_identity || id == c.new_identity)
      << id << "\nwas " << cell.old_identity << "\nor   " << c.new_identity;
  if (w.answers && !step.killed && !step.answers.empty()) {
    const std::string& answer = step.answers.back();
    if (answer.find(" error") == std::string::npos) {
      if (w.ok_means_new || now != cell.old_bytes) {
        EXPECT_EQ(tail(now), tail(c.new_bytes)) << "answered " << answer;
      }
    } else {
      EXPECT_EQ(answer.find(TEMP_FILE_PREFIX), std::string::npos) << answer;
    }
  }
  if (!w.tool) return;
  AppState s = cell.box.state();
  const bool on = std::string_view(w.tool) == "codex" ? s.codex.active : s.claude.active;
  const bool has_original =
      std::string_view(w.tool) == "codex" ? s.codex.original.has_value() : s.claude.original.has_value();
  if (holds_switch_text(now)) {
    EXPECT_TRUE(on && has_original) << "the file holds the switch while the state has no original of it";
  }
  if (!s.codex.active && !s.claude.active) {
    for (const auto& [rel, bytes] : picture(cell.box)) {
      if (rel.find(std::string(SKILLS_FOLDER)) != std::string::npos) continue;
      EXPECT_FALSE(holds_switch_text(bytes)) << rel << " holds a switch's text while both are off";
    }
  }
}

// Once the fault is gone: the recovery steps leave what they leave without a fault.
void check_recovered(const Writer& w, const Cell& cell, const Control& c, Shape shape) {
  ChildRun again = run(cell.box, w.recovery);
  for (const std::string& a : again.answers) EXPECT_EQ(a.find(" error"), std::string::npos) << a << again.log;
  const auto now = picture(cell.box);
  EXPECT_TRUE(now == c.final_picture) << differences(now, c.final_picture) << again.log;
  // (a switch-on that never happened leaves the file's mode as it was, where one that did drops
  // the group's bits of a file with the key)
  const std::string id = identity(cell.file);
  EXPECT_TRUE(id == c.final_identity || id == cell.old_identity) << id << "\nexpected " << c.final_identity;
  if (shape == Shape::HardLink) {
    EXPECT_EQ(bytes_of(cell.box, other_name(cell.box, cell.file)), bytes_of(cell.box, cell.file));
  }
  AppState s = cell.box.state();
  if (w.tool) {
    EXPECT_FALSE(s.codex.active || s.claude.active);
  }
}

// What a fault table's process needs: root for a disk of its own, strace, the proxy's port not
// served here. The mounts stay in this process's own view of the folders (where it may have one).
// Only a Codex switch serves the proxy's port; the other writers run beside other tests.
void set_up_fault_process(bool serves_port) {
  if (::geteuid() != 0) GTEST_SKIP() << "a disk of its own needs root to be mounted";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  {
    std::lock_guard lock(proxy::RUNNING_PROXY.mutex);
    if (proxy::RUNNING_PROXY.upstream) GTEST_SKIP() << "this process already serves the proxy port";
  }
  if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (serves_port) test::hold_proxy_port_lock();
}

// One writer per test, so that the writers' tables run side by side.
class SwitchFaults : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    set_up_fault_process(std::string_view(writers().at(GetParam()).name).find("codex") != std::string_view::npos);
  }
};

TEST_P(SwitchFaults, EveryFaultOfTheDiskOverEveryShapeOfTheUsersFile) {
  const Writer w = writers().at(GetParam());
  {
    for (const ShapeName& sn : kShapes) {
      SCOPED_TRACE(std::string(w.name) + ", " + sn.name);
      const Control c = control(w, sn.shape);
      for (const FaultName& fn : kFaults) {
        SCOPED_TRACE(fn.name);
        // A file replaced by rename has no write of its own for the error to hit: the full
        // disk's cells are its failing writes.
        if (fn.fault == Fault::Eio && sn.shape == Shape::Plain) continue;
        auto cell = start_cell(w, sn.shape);
        std::vector<std::string> trace;
        switch (fn.fault) {
          case Fault::Full: cell->disk->fill(0); break;
          case Fault::OnePage: cell->disk->fill(1); break;
          case Fault::ReadOnly: cell->disk->read_only(true); break;
          case Fault::Eio:
            // (a file replaced by rename has no write of its own to fail: the full disk covers it)
            trace = on_file(cell->box, cell->file, sn.shape);
            trace.insert(trace.end(), {"-e", "trace=write,pwrite64,pwritev,pwritev2,fsync,fdatasync", "-e",
                                       "inject=write,pwrite64,pwritev,pwritev2,fsync,fdatasync:error=EIO:when=1"});
            break;
          default: break;
        }
        const ChildRun step = run(cell->box, {w.step}, trace);
        check_after_fault(w, *cell, c, step, sn.shape);
        if (fn.fault == Fault::ReadOnly) cell->disk->read_only(false);
        cell->disk->clear();
        check_recovered(w, *cell, c, sn.shape);
      }
    }
  }
}

// A kill at each system call the writer makes on the user's file, then a start.
class SwitchKills : public SwitchFaults {};

TEST_P(SwitchKills, AKillAtEachCallOnTheUsersFileThenAStart) {
  const Writer w = writers().at(GetParam());
  {
    for (const ShapeName& sn : kShapes) {
      // A file of another group or with an ACL is rewritten as a hard-linked or a plain one
      // is: the same calls, which the disk's faults try on every shape.
      if (sn.shape == Shape::OtherGroup || sn.shape == Shape::AclXattr) continue;
      SCOPED_TRACE(std::string(w.name) + ", " + sn.name);
      const Control c = control(w, sn.shape);
      // Where the calls are: one run that only watches.
      std::vector<std::pair<std::string, int>> calls;
      {
        auto cell = start_cell(w, sn.shape);
        std::vector<std::string> trace = on_file(cell->box, cell->file, sn.shape);
        trace.insert(trace.end(), {"-e", std::string("trace=") + kWriteCalls});
        const ChildRun watched = run(cell->box, {w.step}, trace);
        std::map<std::string, int> seen;
        std::istringstream lines(watched.log.substr(watched.log.find("--- trace\n")));
        for (std::string line; std::getline(lines, line);) {
          // "[PID ]name(args...": the call's name.
          const size_t to = line.find('(');
          if (to == std::string::npos) continue;
          const size_t space = line.rfind(' ', to);
          const size_t from = space == std::string::npos ? 0 : space + 1;
          const std::string name = line.substr(from, to - from);
          if (name.empty()) continue;
          if (std::string_view(kWriteCalls).find(name) == std::string_view::npos) continue;
          calls.emplace_back(name, ++seen[name]);
        }
      }
      for (const auto& [name, nth] : calls) {
        SCOPED_TRACE(fmt::format("killed at {} #{}", name, nth));
        auto cell = start_cell(w, sn.shape);
        std::vector<std::string> trace = on_file(cell->box, cell->file, sn.shape);
        trace.insert(trace.end(), {"-e", "trace=" + name, "-e", fmt::format("inject={}:signal=KILL:when={}", name, nth)});
        ChildRun step = run(cell->box, {w.step}, trace);
        EXPECT_TRUE(step.killed) << step.log;
        run(cell->box, {"start"});
        check_after_fault(w, *cell, c, step, sn.shape);
        check_recovered(w, *cell, c, sn.shape);
      }
    }
  }
}

std::string param_name(const testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (char c : std::string(writers().at(info.param).name))
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

// Sign-out, suspend and resume write through the switch-off and switch-on bodies: the same
// calls as those writers', killed there.
std::vector<size_t> writers_of_their_own() {
  std::vector<size_t> out;
  for (size_t i = 0; i < writers().size(); ++i) {
    const std::string_view name = writers()[i].name;
    if (!name.starts_with("sign-out") && !name.starts_with("suspend") && !name.starts_with("resume")) out.push_back(i);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, SwitchFaults, testing::Range<size_t>(0, writers().size()), param_name);
INSTANTIATE_TEST_SUITE_P(EveryWriter, SwitchKills, testing::ValuesIn(writers_of_their_own()), param_name);

// ---- What happens after the fault, before the next step ----------------------------------
// The writers that put a tool's file back (switch-off, the exit step, sign-out), over the
// faults of the data folder and the home and a kill at each call on state.json or the tool's
// file, each followed by one thing that happens before the next step: nothing, the user
// editing the file (in place, by rename), the name becoming a link or a folder, another copy
// switching off or signing out, the data folder becoming full. The next step is a start and
// the user's switch-off; each cell is held to:
// - an answer of error to a fault of the data folder or the home names it, and leaves the
//   tool's file as it was;
// - every edit the user made after the fault is still there after the next step;
// - while the state says a tool is off, nothing a switch writes is left in its files, and
//   once signed out nothing of it is left in the data folder (no account e-mail without a key);
// - no tool is listed as turned off outside the application (a drift without its reason);
// - once the data folder has room again, the switch-off answers ok and leaves nothing behind.
namespace after_fault {

const std::string kRelayUrl = "https://relay.mine.example";
constexpr const char* kEmail = "user@corp.example";

std::string codex_user_file() {
  return "model = \"o3\"\nmodel_provider = \"corp\"\napproval_policy = \"on-request\"\n\n[model_providers.corp]\n"
         "name = \"Corp\"\nbase_url = \"https://relay.corp.example/v1\"\n";
}
std::string claude_user_file() {
  return "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + kRelayUrl +
         "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"my-relay-token-OLD\",\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}\n";
}

struct Leaver {
  const char* name;
  const char* tool;
  const char* step;
};
constexpr Leaver kLeavers[] = {
    {"codex off", "codex", "codex-off"},           {"claude off", "claude", "claude-off"},
    {"suspend codex", "codex", "suspend"},         {"suspend claude", "claude", "suspend"},
    {"sign-out codex", "codex", "sign-out"},       {"sign-out claude", "claude", "sign-out"},
};

enum class After { Nothing, EditInPlace, EditByRename, Link, Folder, OtherOff, OtherSignOut, DataFull };
struct AfterName {
  After after;
  const char* name;
};
constexpr AfterName kAfters[] = {
    {After::Nothing, "nothing"},
    {After::EditInPlace, "the user edits in place"},
    {After::EditByRename, "the user edits by rename"},
    {After::Link, "the name becomes a link"},
    {After::Folder, "the name becomes a folder"},
    {After::OtherOff, "another copy switches off"},
    {After::OtherSignOut, "another copy signs out"},
    {After::DataFull, "the data folder becomes full"},
};

enum class Hit { DataFull, DataReadOnly, HomeFull, HomeReadOnly, Kill };
struct Fault {
  Hit hit;
  std::string name;
  std::string call;  // for a kill: the call and its number among those on the two files
  int nth = 0;
};

struct Box {
  SwitchSandbox box;
  std::unique_ptr<Disk> home, data;
  const Leaver* leaver = nullptr;
  bool codex() const { return std::string_view(leaver->tool) == "codex"; }
  fs::path file() const { return codex() ? box.config : box.settings; }
  std::string off_step() const { return codex() ? "codex-off" : "claude-off"; }
};

std::unique_ptr<Box> start_box(const Leaver& l) {
  auto b = std::make_unique<Box>();
  b->leaver = &l;
  SwitchSandbox& box = b->box;
  b->home = std::make_unique<Disk>(box.home);
  b->data = std::make_unique<Disk>(box.data);
  EXPECT_TRUE(b->home->mounted() && b->data->mounted());
  // The data disk hides what the sandbox put there.
  test::write_file(box.data / "secret-codex", test::CODEX_KEY);
  test::write_file(box.data / "secret-claude", test::CLAUDE_KEY);
  test::write_file(box.data / std::string(PREFERENCES_FILE), std::string("{\"account_email\": \"") + kEmail + "\"}\n");
  fs::create_directories(box.claude_home);
  fs::create_directories(profile(box) / ".config");
  fs::create_directories(box.root / "etc");
  if (b->codex()) test::write_file(box.config, codex_user_file());
  else test::write_file(box.settings, claude_user_file());
  ChildRun on = run(box, {b->codex() ? "codex-on" : "claude-on"});
  for (const std::string& a : on.answers) EXPECT_EQ(a.find(" error"), std::string::npos) << a << on.log;
  return b;
}

// What must still be in the file after the next step, for the edits made.
struct Edit {
  std::vector<std::string> kept;
  std::vector<std::string> gone;
};

// The user's own edit: a line or member of theirs, and their newer relay token or provider
// where the file holds theirs again.
Edit edit(const Box& b, bool by_rename) {
  const fs::path file = b.file();
  std::string text = test::read_file(file);
  Edit e;
  if (b.codex()) {
    text += "# edited after the fault\n";
    e.kept.push_back("# edited after the fault\n");
    if (const size_t at = text.find("model_provider = \"corp\""); at != std::string::npos) {
      text.replace(at, std::string_view("model_provider = \"corp\"").size(), "model_provider = \"other\"");
      e.kept.push_back("model_provider = \"other\"");
      e.gone.push_back("model_provider = \"corp\"");
    }
  } else {
    Json j = Json::parse(text);
    j["theme"] = "light";
    e.kept.push_back("\"theme\": \"light\"");
    if (j["env"].value("ANTHROPIC_BASE_URL", "") == kRelayUrl) {
      j["env"]["ANTHROPIC_AUTH_TOKEN"] = "my-relay-token-NEW";
      e.kept.push_back("my-relay-token-NEW");
      e.gone.push_back("my-relay-token-OLD");
    }
    text = j.dump(2) + "\n";
  }
  if (by_rename) {
    const fs::path tmp = file.parent_path() / ".edit.tmp";
    test::write_file(tmp, text);
    fs::rename(tmp, file);
  } else {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  return e;
}

std::string answer_of(const ChildRun& r) { return r.answers.empty() ? std::string("(none)") : r.answers.back(); }
bool is_error(const std::string& answer) { return answer.find(" error") != std::string::npos; }

// Every regular file under `root` that holds a switch's text, but the skill and, while
// signed in, the stored keys.
std::vector<std::string> leftovers(const fs::path& root, bool keys_too) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename() == ".filler") continue;
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel.find(std::string(SKILLS_FOLDER)) != std::string::npos) continue;
    if (!keys_too && rel.starts_with("secret-")) continue;
    if (holds_switch_text(test::read_file(it->path()))) out.push_back(rel);
  }
  return out;
}

bool signed_in(const Box& b) {
  return fs::exists(b.box.data / "secret-codex") || fs::exists(b.box.data / "secret-claude");
}

// The rules that hold whatever happened: nothing of a switch where the state says off.
void check_truth(const Box& b, const std::string& when) {
  SCOPED_TRACE(when);
  const AppState s = b.box.state();
  if (!s.codex.active && !s.claude.active) {
    EXPECT_EQ(leftovers(b.box.home, false), std::vector<std::string>{}) << "a switch's text while both are off";
  }
  // (read from the file: a sign-out under way is finished by the next start)
  const bool signing_out = fs::exists(b.box.state_file) &&
                           Json::parse(test::read_file(b.box.state_file)).value("signing_out", false);
  // (A tool still on keeps its record, gateway URL and all, for its switch-off to be finished.)
  if (!signed_in(b) && !signing_out && !s.codex.active && !s.claude.active) {
    EXPECT_EQ(leftovers(b.box.data, true), std::vector<std::string>{}) << "a switch's text while signed out";
    const std::string prefs = test::read_file(b.box.data / std::string(PREFERENCES_FILE));
    EXPECT_EQ(prefs.find(kEmail), std::string::npos) << "the e-mail without a key";
  }
  for (const std::string& tool : s.drift_recovered_tools) {
    const bool told = std::any_of(s.drift_reasons.begin(), s.drift_reasons.end(),
                                  [&](const auto& r) { return r.first == tool; });
    EXPECT_TRUE(told) << tool << " is said to be turned off outside the application";
  }
}

void check_edit(const Box& b, const Edit& e, const std::string& log) {
  const std::string now = test::read_file(b.file());
  for (const std::string& k : e.kept) EXPECT_NE(now.find(k), std::string::npos) << "lost the edit " << k << ":\n" << now << log;
  for (const std::string& g : e.gone) EXPECT_EQ(now.find(g), std::string::npos) << g << " written over the edit:\n" << now << log;
}

// The kill points: each call that makes a write of the step's take effect (the renames over
// state.json, the tool's file, the preferences, the mark, and the deletions of the keys). A
// kill at a temporary file's write or sync leaves what a kill at its rename leaves, so these
// stand for them. (strace's -P does not see a rename's target, hence no path filter.)
constexpr const char* kCommitCalls = "rename,renameat,renameat2,unlink,unlinkat";

std::vector<std::string> trace_on(const Box&) { return {}; }

std::vector<Fault> kill_points(const Leaver& l) {
  auto b = start_box(l);
  std::vector<std::string> trace = trace_on(*b);
  trace.insert(trace.end(), {"-e", std::string("trace=") + kCommitCalls});
  const ChildRun watched = run(b->box, {l.step}, trace);
  std::vector<Fault> out;
  std::map<std::string, int> seen;
  std::istringstream lines(watched.log.substr(watched.log.find("--- trace\n")));
  for (std::string line; std::getline(lines, line);) {
    const size_t to = line.find('(');
    if (to == std::string::npos) continue;
    const size_t space = line.rfind(' ', to);
    const std::string name = line.substr(space == std::string::npos ? 0 : space + 1, to - (space == std::string::npos ? 0 : space + 1));
    if (name.empty() || std::string_view(kCommitCalls).find(name) == std::string_view::npos) continue;
    const int nth = ++seen[name];
    out.push_back({Hit::Kill, fmt::format("a kill at {} #{}", name, nth), name, nth});
  }
  EXPECT_FALSE(out.empty()) << watched.log;
  return out;
}

std::vector<Fault> faults(const Leaver& l) {
  std::vector<Fault> out = {{Hit::DataFull, "data folder full"},
                            {Hit::DataReadOnly, "data folder read-only"},
                            {Hit::HomeFull, "home full"},
                            {Hit::HomeReadOnly, "home read-only"}};
  for (Fault& k : kill_points(l)) out.push_back(std::move(k));
  return out;
}

void run_cell(const Leaver& l, const Fault& f, After after) {
  auto b = start_box(l);
  SwitchSandbox& box = b->box;
  const std::string before = test::read_file(b->file());
  std::vector<std::string> trace;
  switch (f.hit) {
    case Hit::DataFull: b->data->fill(0); break;
    case Hit::DataReadOnly: b->data->read_only(true); break;
    case Hit::HomeFull: b->home->fill(0); break;
    case Hit::HomeReadOnly: b->home->read_only(true); break;
    case Hit::Kill:
      trace = trace_on(*b);
      trace.insert(trace.end(), {"-e", "trace=" + f.call, "-e", fmt::format("inject={}:signal=KILL:when={}", f.call, f.nth)});
      break;
  }
  const ChildRun step = run(box, {l.step}, trace);
  const std::string answer = answer_of(step);
  if (f.hit == Hit::Kill) {
    EXPECT_TRUE(step.killed) << step.log;
  } else if (std::string_view(l.step) != "suspend") {
    const bool data = f.hit == Hit::DataFull || f.hit == Hit::DataReadOnly;
    if (is_error(answer)) {
      EXPECT_NE(answer.find((data ? box.data : box.home).string()), std::string::npos) << "the answer names the folder";
    }
    if (data) {
      EXPECT_TRUE(is_error(answer)) << answer;
      EXPECT_EQ(test::read_file(b->file()), before) << "changed although its intent was not saved\n" << step.log;
    }
  }
  if (f.hit == Hit::DataReadOnly) b->data->read_only(false);
  if (f.hit == Hit::HomeReadOnly) b->home->read_only(false);
  b->data->clear();
  b->home->clear();
  check_truth(*b, "after the fault");

  Edit e;
  switch (after) {
    case After::Nothing: break;
    case After::EditInPlace: e = edit(*b, false); break;
    case After::EditByRename: e = edit(*b, true); break;
    case After::Link: {
      const fs::path target = box.home / "dotfiles" / b->file().filename();
      fs::create_directories(target.parent_path());
      fs::rename(b->file(), target);
      fs::create_symlink(target, b->file());
      e = edit(*b, false);
      break;
    }
    case After::Folder:
      fs::remove(b->file());
      fs::create_directory(b->file());
      break;
    case After::OtherOff: run(box, {b->off_step()}); break;
    case After::OtherSignOut: run(box, {"sign-out"}); break;
    case After::DataFull: b->data->fill(0); break;
  }

  // The next step: a start, then the user's switch-off.
  const ChildRun start = run(box, {"start"});
  check_truth(*b, "after the start");
  const ChildRun off = run(box, {b->off_step()});
  const std::string log = "\n" + step.log + start.log + off.log;
  if (after == After::Folder) {
    EXPECT_TRUE(fs::is_directory(b->file())) << log;
  } else {
    check_edit(*b, e, log);
  }
  check_truth(*b, "after the switch-off" + log);
  if (!is_error(answer_of(off))) {
    const AppState s = box.state();
    EXPECT_FALSE(b->codex() ? s.codex.active : s.claude.active) << "switch-off answered ok while on" << log;
  }
  if (after == After::DataFull) {
    b->data->clear();
    const ChildRun again = run(box, {b->off_step()});
    EXPECT_FALSE(is_error(answer_of(again))) << answer_of(again) << again.log;
    check_edit(*b, e, log + again.log);
    check_truth(*b, "once the data folder has room again");
  }
  const AppState s = box.state();
  EXPECT_FALSE(s.codex.active || s.claude.active) << log;
}

class SwitchAfterFault : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { set_up_fault_process(std::string_view(kLeavers[GetParam()].tool) == "codex"); }
};

TEST_P(SwitchAfterFault, EveryFaultThenWhatHappensBeforeTheNextStep) {
  const Leaver& l = kLeavers[GetParam()];
  for (const Fault& f : faults(l)) {
    for (const AfterName& an : kAfters) {
      SCOPED_TRACE(fmt::format("{}, {}, then {}", l.name, f.name, an.name));
      run_cell(l, f, an.after);
    }
  }
}

std::string leaver_name(const testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (char c : std::string(kLeavers[info.param].name))
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryLeaver, SwitchAfterFault, testing::Range<size_t>(0, std::size(kLeavers)), leaver_name);

}  // namespace after_fault

}  // namespace
}  // namespace orvane
