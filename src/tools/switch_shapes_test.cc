// Every writer of a user's file over every shape that file can have: the writer runs as the
// application does, in a process of its own (as another user where the file is to be one it
// cannot read), and each pair is held to the same rules: the answer says what happened, the
// file is the same kind of thing with the same names, mode and owner, what the user wrote is
// kept, and nothing the switch wrote (a key, the placeholder, the loopback URL) is left
// anywhere under the homes. A shape a writer refuses is refused before anything changes.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "codex/image_skill.h"
#include "platform/bounded_file.h"
#include "proxy/proxy_server.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::SwitchSandbox;
namespace fs = std::filesystem;

// The user the writer runs as where the file must be one it cannot read.
constexpr uid_t kOtherUser = 65534;

enum class Shape { Plain, Link, Chain, Dangling, HardLink, Unreadable, Fifo, Folder, TooLarge };

struct ShapeName {
  Shape shape;
  const char* name;
};
constexpr ShapeName kShapes[] = {
    {Shape::Plain, "plain"},           {Shape::Link, "symbolic link"},  {Shape::Chain, "chain of links"},
    {Shape::Dangling, "dangling link"}, {Shape::HardLink, "hard link"}, {Shape::Unreadable, "unreadable"},
    {Shape::Fifo, "FIFO"},             {Shape::Folder, "folder"},       {Shape::TooLarge, "too large"},
};
// The shapes no writer reads: each writer refuses them, or leaves them with a line.
bool odd(Shape s) { return s == Shape::Unreadable || s == Shape::Fifo || s == Shape::Folder || s == Shape::TooLarge; }

// What a writer does with a file it can read, and how it answers one it cannot.
enum class OnOdd {
  Refused,      // the first step's answer is an error naming the file, and nothing changed
  LeftAndSaid,  // every step answers ok, a line names the file, the rest is done
  NotSeen,      // every step answers ok, the file is not one the writer looks at
};

struct Writer {
  const char* name;
  std::function<fs::path(const SwitchSandbox&)> file;  // the user's file it writes
  std::string user_bytes;                              // what that file holds
  std::vector<std::string> steps;                      // switch_child's steps
  OnOdd on_odd;
  // Checks what a readable file holds afterwards; by default exactly the user's bytes.
  std::function<void(const std::string& after)> check_after;
  std::function<void(SwitchSandbox&)> prepare;  // more of the machine (state, other files)
  // The steps' answers on a readable file, one line each.
  std::vector<std::string> answers;
  // The answers where the writer finds no file to act on (a dangling link, or a file it does
  // not look at); the same as `answers` when empty.
  std::vector<std::string> nothing_answers = {};
  unsigned mode = 0644;  // the user's file's mode (a file that holds a key stays owner-only)
};

std::string bashrc_text() { return "alias ll='ls -l'\nexport OPENAI_BASE_URL=https://old-relay.example/v1\n"; }

std::string managed_config() {
  return "model = \"o3\"\nopenai_base_url = \"" + std::string(LOCAL_PROXY_URL) + "\"" + std::string(MANAGED_COMMENT) +
         "\n";
}

std::vector<Writer> writers() {
  const std::string user_config = "model = \"o3\"\napproval_policy = \"never\"\n";
  const std::string user_settings = "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}\n";
  auto config = [](const SwitchSandbox& b) { return b.config; };
  auto auth = [](const SwitchSandbox& b) { return b.auth; };
  auto settings = [](const SwitchSandbox& b) { return b.settings; };
  auto plain_config = [user_config](SwitchSandbox& b) { test::write_file(b.config, user_config); };
  return {
      {"codex on, off", config, user_config, {"codex-on", "codex-off"}, OnOdd::Refused, nullptr, nullptr,
       {"codex-on ok", "codex-off ok"}},
      {"codex on, off (auth.json)", auth, "{\"OPENAI_API_KEY\": null}\n", {"codex-on", "codex-off"},
       OnOdd::LeftAndSaid, nullptr, plain_config, {"codex-on ok", "codex-off ok"}},
      {"claude on, off", settings, user_settings, {"claude-on", "claude-off"}, OnOdd::Refused, nullptr, nullptr,
       {"claude-on ok", "claude-off ok"}, {}, 0600},
      {"suspend at exit (codex)", config, user_config, {"codex-on", "suspend"}, OnOdd::Refused, nullptr, nullptr,
       {"codex-on ok", "suspend ok"}},
      {"suspend at exit (auth.json)", auth, "{}\n", {"codex-on", "suspend"}, OnOdd::LeftAndSaid, nullptr,
       plain_config, {"codex-on ok", "suspend ok"}},
      {"suspend at exit (claude)", settings, user_settings, {"claude-on", "suspend"}, OnOdd::Refused, nullptr, nullptr,
       {"claude-on ok", "suspend ok"}, {}, 0600},
      {"start-up reconcile", config, managed_config(), {"reconcile"}, OnOdd::NotSeen,
       [](const std::string& after) { EXPECT_EQ(after, "model = \"o3\"\n"); }, nullptr, {"reconcile ok"}},
      {"stale-key fix", auth,
       std::string("{\"OPENAI_API_KEY\": \"") + test::CODEX_KEY + "\", \"tokens\": {\"id_token\": \"t\"}}\n",
       {"stale-fix"}, OnOdd::Refused,
       [](const std::string& after) { EXPECT_EQ(after, "{\n  \"tokens\": {\n    \"id_token\": \"t\"\n  }\n}\n"); },
       nullptr, {"stale-fix ok backup"}, {"stale-fix ok nothing"}},
      {"environment fix", [](const SwitchSandbox& b) { return b.root / "profile" / ".bashrc"; }, bashrc_text(),
       {"env-fix"}, OnOdd::NotSeen,
       [](const std::string& after) {
         EXPECT_EQ(after.rfind("alias ll='ls -l'\n", 0), 0u) << after;
         EXPECT_EQ(after.find("\nexport OPENAI_BASE_URL"), std::string::npos) << after;
         EXPECT_NE(after.find("# export OPENAI_BASE_URL=https://old-relay.example/v1\n"), std::string::npos) << after;
       },
       nullptr, {"env-fix ok removed 1"}, {"env-fix ok nothing"}},
      {"image skill", [](const SwitchSandbox& b) { return b.skill / SKILL_MD_FILE; },
       "an older skill, " + std::string(SKILL_MARKER) + "\n", {"skill"}, OnOdd::Refused,
       [](const std::string& after) { EXPECT_EQ(after.find("an older skill"), std::string::npos); }, nullptr,
       {"skill ok"}},
  };
}

// Where a link of the user's leads: their dotfiles checkout.
fs::path dotfile(const SwitchSandbox& box, const fs::path& file) { return box.root / "dotfiles" / file.filename(); }

// Gives `file` the shape; the bytes are what a readable shape holds.
void make_shape(const SwitchSandbox& box, const fs::path& file, Shape shape, const std::string& bytes, unsigned mode) {
  fs::create_directories(file.parent_path());
  fs::create_directories(box.root / "dotfiles");
  const fs::path target = dotfile(box, file);
  switch (shape) {
    case Shape::Plain: test::write_file(file, bytes); break;
    case Shape::Link:
      test::write_file(target, bytes);
      fs::create_symlink(target, file);
      break;
    case Shape::Chain:
      test::write_file(target, bytes);
      fs::create_symlink(target.filename(), box.root / "dotfiles" / "hop");
      fs::create_symlink(box.root / "dotfiles" / "hop", file);
      break;
    case Shape::Dangling: fs::create_symlink(target, file); break;
    case Shape::HardLink:
      test::write_file(target, bytes);
      fs::create_hard_link(target, file);
      break;
    case Shape::Unreadable:
      // Another owner's file that only it could read: the writer runs as another user.
      test::write_file(file, bytes);
      ASSERT_EQ(::chmod(file.c_str(), 0000), 0);
      break;
    case Shape::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case Shape::Folder: fs::create_directories(file / "inner"); break;
    case Shape::TooLarge:
      test::write_file(file, bytes);
      fs::resize_file(file, READ_FILE_MAX_BYTES + 1);  // sparse: nothing is written past the bytes
      break;
  }
  if (shape == Shape::Plain || shape == Shape::Link || shape == Shape::Chain || shape == Shape::HardLink ||
      shape == Shape::TooLarge) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
}

// The file as its user knows it: the kind of entry, where a link leads, and what the file it
// leads to is (its names when it has more than one, mode, owner); not its content.
std::string identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  std::ostringstream out;
  if (S_ISLNK(st.st_mode)) {
    out << "link to " << fs::read_symlink(p).string() << ", ";
    if (::stat(p.c_str(), &st) != 0) return out.str() + "dangling";
  }
  out << (S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "folder" : S_ISFIFO(st.st_mode) ? "fifo" : "other");
  out << " mode " << std::oct << (st.st_mode & 07777) << std::dec << " owner " << st.st_uid << ":" << st.st_gid;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) out << " inode " << st.st_ino << " names " << st.st_nlink;
  return out.str();
}

// Every entry under the sandbox but the data folder: links as their text, folders as "<dir>",
// FIFOs as "<fifo>", files as their bytes (a huge one by its size).
std::map<std::string, std::string> picture(const SwitchSandbox& box) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(box.root.path()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // The profile folder also gets the desktop's own caches: only the start-up file is the user's.
    if (p == box.data || (p.parent_path() == box.root / "profile" && p.filename() != ".bashrc")) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = p.lexically_relative(box.root.path()).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode))
      out[rel] = "link:" + fs::read_symlink(p).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "<dir>";
    else if (S_ISFIFO(st.st_mode))
      out[rel] = "<fifo>";
    else if (st.st_size > (1 << 20))
      out[rel] = "<" + std::to_string(st.st_size) + " bytes>";
    else if ((st.st_mode & 0444) == 0)
      out[rel] = "<unreadable " + std::to_string(st.st_size) + " bytes>";
    else
      out[rel] = test::read_file(p);
  }
  return out;
}

// The state the pictures leave out is compared apart: state.json's bytes.
std::optional<std::string> state_bytes(const SwitchSandbox& box) { return test::file_or_none(box.state_file); }

// The texts a switch writes that must not outlive it.
struct ChildRun {
  std::vector<std::string> answers;  // one line per step
  std::string log;                   // standard error
};

// Gives the sandbox to `uid` except the file that is to stay another owner's.
void give_to(const fs::path& root, uid_t uid, const fs::path& keep) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path() != keep) {
      ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
    }
}

// The steps in switch_child, as `uid` when given; its output lands outside the sandbox.
ChildRun run_steps(const SwitchSandbox& box, const std::vector<std::string>& steps, std::optional<uid_t> uid) {
  test::TempDir out;
  const fs::path stdout_file = out / "stdout", stderr_file = out / "stderr";
  const std::string roots = (box.root / "profile").string() + ":" + (box.root / "profile" / ".config").string() + ":" +
                            (box.root / "etc").string();
  std::vector<std::string> args = {ORVANE_SWITCH_CHILD, "run"};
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
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) _exit(125);
    ::execv(argv[0], argv.data());
    _exit(126);
  }
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "switch_child ended with " << status;
  ChildRun run;
  std::istringstream lines(test::read_file(stdout_file));
  for (std::string line; std::getline(lines, line);) run.answers.push_back(line);
  run.log = test::read_file(stderr_file);
  return run;
}

TEST(SwitchShapes, EveryWriterOverEveryShapeOfTheUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  {
    // The writers' processes serve the port themselves; ctest runs this test in a process of its own.
    std::lock_guard lock(proxy::RUNNING_PROXY.mutex);
    if (proxy::RUNNING_PROXY.upstream) GTEST_SKIP() << "this process already serves the proxy port";
  }
  test::hold_proxy_port_lock();
  for (const Writer& w : writers()) {
    for (const ShapeName& sn : kShapes) {
      SCOPED_TRACE(std::string(w.name) + ", " + sn.name);
      SwitchSandbox box;
      fs::create_directories(box.root / "etc");
      if (w.prepare) w.prepare(box);
      const fs::path file = w.file(box);
      make_shape(box, file, sn.shape, w.user_bytes, w.mode);
      const std::string identity_before = identity(file);
      const auto picture_before = picture(box);
      const auto state_before = state_bytes(box);
      std::optional<uid_t> as;
      if (sn.shape == Shape::Unreadable) {
        give_to(box.root.path(), kOtherUser, file);
        as = kOtherUser;
      }

      const ChildRun run = run_steps(box, w.steps, as);

      if (sn.shape == Shape::Dangling && w.steps[0] == "skill") {
        // The skill stays installed where the link leads; the link is as the user made it.
        EXPECT_EQ(identity(file).rfind(identity_before.substr(0, identity_before.find(", ")), 0), 0u);
      } else {
        EXPECT_EQ(identity(file), identity_before) << "the same kind of thing, with its names, mode and owner";
      }
      const bool readable = !odd(sn.shape);
      const bool nothing = sn.shape == Shape::Dangling || (!readable && w.on_odd == OnOdd::NotSeen);
      const auto& answers = nothing && !w.nothing_answers.empty() ? w.nothing_answers : w.answers;
      if (readable || w.on_odd != OnOdd::Refused) {
        EXPECT_EQ(run.answers, answers) << run.log;
      } else {
        ASSERT_FALSE(run.answers.empty());
        EXPECT_NE(run.answers[0].find(" error: io error on " + file.string() + ": "), std::string::npos)
            << run.answers[0];
        EXPECT_EQ(picture(box), picture_before) << "refused before anything changed";
        EXPECT_EQ(state_bytes(box), state_before);
      }
      if (!readable && w.on_odd == OnOdd::LeftAndSaid) {
        const std::string line = fmt::format(LOG_CODEX_FILE_LEFT, "io error on " + file.string() + ": ");
        EXPECT_NE(run.log.find(line), std::string::npos) << run.log;
      }

      // What the user wrote is kept: the file they had (where a link leads, under every name).
      if (readable && sn.shape != Shape::Dangling) {
        const std::string after = test::read_file(file);
        if (w.check_after)
          w.check_after(after);
        else
          EXPECT_EQ(after, w.user_bytes);
        if (sn.shape == Shape::HardLink) {
          EXPECT_EQ(test::read_file(dotfile(box, file)), after) << "the other name";
        }
      }
      if (sn.shape == Shape::Dangling && w.steps[0] != "skill") {
        EXPECT_FALSE(fs::exists(dotfile(box, file))) << "nothing left where the link leads";
      }
      // Both switches are off again, whatever the file's shape.
      if (w.steps.size() > 1) {
        AppState s = box.state();
        EXPECT_FALSE(s.codex.active || s.claude.active);
      }
      for (const auto& [rel, bytes] : picture(box)) {
        if (rel.find(std::string(SKILLS_FOLDER)) != std::string::npos) continue;  // the skill's own text
        for (const std::string& text : test::switch_texts())
          EXPECT_EQ(bytes.find(text), std::string::npos) << rel << " still holds " << text;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
