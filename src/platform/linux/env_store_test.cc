/*
 * Checks that assignments in shell start-up and environment files are found with the right value,
 * line and editability, and that chosen ones are commented out without harm to the rest. Parse
 * tests feed text straight to parse_env_file. The fixture tests write real files under a temporary
 * folder, call plan_env_removal, look at its removed, kept and absent lists, then pass the plan to
 * commit_env_removal and read the file back. A plan stands for the content it was made from, so a
 * file changed before the commit needs a new plan.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/env_store.h"
#include "tests/support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Stands outside the unnamed namespaces because GoogleTest finds PrintTo by argument-dependent
// lookup, which does not search an unnamed namespace nested in the type's own.
void PrintTo(EnvKeepReason r, std::ostream* os) { *os << env_keep_reason_code(r); }

namespace {

struct Found {
  std::string name, value;
  size_t line;
  bool editable;
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.name << "=" << f.value << "@" << f.line << (f.editable ? "" : " (kept)");
}

std::vector<Found> found(std::string_view text, EnvFileKind kind) {
  std::vector<Found> out;
  for (const auto& a : parse_env_file(text, kind)) out.push_back({a.name, a.value, a.line, a.editable});
  return out;
}

// A start-up file is read in the dialect of the shell that reads it: zsh ends the
// function at its last word, bash does not.
TEST(EnvStoreParse, EachStartupFileIsReadByItsOwnShell) {
  const std::string text = "f() { echo a }\nexport A=1\n";
  EXPECT_EQ(found(text, EnvFileKind::ZshStartup), (std::vector<Found>{{"A", "1", 2, true}}));
  EXPECT_EQ(found(text, EnvFileKind::BashStartup), (std::vector<Found>{{"A", "1", 2, false}}));
}

TEST(EnvStoreParse, EnvironmentFiles) {
  // environment.d knows no "export"; /etc/environment does. Quotes are taken off.
  EXPECT_EQ(found("# c\nA=1\nB = 2\nC=\"x y\"\n; D=4\nexport E=5\nF=a\\\nG=7\n", EnvFileKind::EnvironmentD),
            (std::vector<Found>{{"A", "1", 2, true}, {"C", "x y", 4, true}, {"F", "a\\", 7, false}, {"G", "7", 8, false}}));
  EXPECT_EQ(found("export E=5\nH='q'\nI=\"open\nJ=2\"\nK=3\n", EnvFileKind::PamEnvironment),
            (std::vector<Found>{{"E", "5", 1, true}, {"H", "q", 2, true}, {"I", "\"open", 3, false},
                                {"J", "2\"", 4, false}, {"K", "3", 5, true}}));
}

class EnvStoreFiles : public ::testing::Test {
 protected:
  test::TempDir root;
  // Must come after root, whose path its initializer reads: members are initialised in declaration
  // order.
  EnvStoreRoots roots{root / "home", root / "config", root / "etc"};
};

// The files are created out of order, so the expected list shows the sorting: 10-a before 20-b,
// and user files before the machine's. notes.txt, without the .conf ending, is absent, and so is
// 60-same.conf, which leads to the .profile already listed.
TEST_F(EnvStoreFiles, ListsTheFilesOfBothScopesInReadingOrder) {
  for (const char* f : {"home/.zshrc", "home/.bashrc", "home/.profile", "home/.bash_profile", "home/.zshenv",
                        "config/environment.d/20-b.conf", "config/environment.d/10-a.conf",
                        "config/environment.d/notes.txt", "etc/environment", "etc/environment.d/50-x.conf"})
    test::write_file(root / f, "A=1\n");
  // Read once however many names lead to it.
  fs::create_symlink(root / "home/.profile", root / "etc/environment.d/60-same.conf");
  std::vector<std::string> names;
  for (const auto& f : env_store_files(roots))
    names.push_back(fs::relative(f.path, root.path()).string() + (f.scope == EnvScope::User ? " u" : " m"));
  EXPECT_EQ(names, (std::vector<std::string>{"config/environment.d/10-a.conf u", "config/environment.d/20-b.conf u",
                                             "home/.profile u", "home/.bash_profile u", "home/.bashrc u",
                                             "home/.zshenv u", "home/.zshrc u", "etc/environment m",
                                             "etc/environment.d/50-x.conf m"}));
}

TEST_F(EnvStoreFiles, RewriteCommentsOutInOnePassAndKeepsModeAndOwner) {
  const fs::path rc = root / "home/.bashrc";
  test::write_file(rc, "A=1\r\nexport B=2\nif x; then\n  B=2\nfi\nB=3\nA=1");
  ASSERT_EQ(::chmod(rc.c_str(), 0640), 0);
  ASSERT_EQ(::chown(rc.c_str(), 4321, 4322), 0);
  EnvStoreFile file{rc, EnvScope::User, EnvFileKind::BashStartup};

  auto plan = plan_env_removal(file, {{"A", "1"}, {"B", "2"}, {"Z", "9"}}, "note");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->removal.removed.size(), 3u);
  EXPECT_EQ(plan->removal.removed[0].line, 1u);
  EXPECT_EQ(plan->removal.removed[1].line, 7u);  // every A=1 goes
  EXPECT_EQ(plan->removal.removed[2].text, "export B=2");
  // B=2 is the only command in the if body; with it commented out, bash would reject the file.
  ASSERT_EQ(plan->removal.kept.size(), 1u);  // the one inside the if
  EXPECT_EQ(plan->removal.kept[0].line, 4u);
  ASSERT_EQ(plan->removal.absent.size(), 1u);
  EXPECT_EQ(test::read_file(rc).substr(0, 3), "A=1") << "planning writes nothing";

  ASSERT_TRUE(commit_env_removal(*plan));
  // Each note takes the line end of the line it explains, CRLF above the first A=1 and LF above
  // the export; the last line still has no newline.
  EXPECT_EQ(test::read_file(rc),
            "# note\r\n# A=1\r\n# note\n# export B=2\nif x; then\n  B=2\nfi\nB=3\n# note\n# A=1");
  struct stat st{};
  ASSERT_EQ(::stat(rc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  auto check = run_to_end({"bash", "-n", rc.string()}, "");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->exit.code, 0) << check->output;
}

// A rewrite that renamed a new file over home/.profile would replace the link and leave
// dotfiles/profile with the old line; the two checks at the end guard against that.
TEST_F(EnvStoreFiles, ALinkedFileIsRewrittenWhereItLives) {
  const fs::path real = root / "dotfiles/profile";
  test::write_file(real, "OPENAI_X=1\n");
  fs::create_directories(root / "home");
  fs::create_symlink(real, root / "home/.profile");
  auto plan = plan_env_removal({root / "home/.profile", EnvScope::User, EnvFileKind::BashStartup}, {{"OPENAI_X", "1"}}, "n");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(commit_env_removal(*plan));
  EXPECT_TRUE(fs::is_symlink(root / "home/.profile"));
  EXPECT_EQ(test::read_file(real), "# n\n# OPENAI_X=1\n");
}

// A line another program adds between the plan and the write is not lost: the write finds the
// file changed and refuses, leaving it as that program made it; planned again, it goes through.
TEST_F(EnvStoreFiles, AFileChangedAfterThePlanIsNotWrittenStale) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard link" : "single name");
    const fs::path rc = root / "home/.bashrc";
    fs::remove(root / "dotfiles/.bashrc");
    test::write_file(rc, "X=0\nexport OPENAI_X=1\n");
    if (hard_link) {
      fs::create_directories(root / "dotfiles");
      fs::create_hard_link(rc, root / "dotfiles/.bashrc");
    }
    const EnvStoreFile file{rc, EnvScope::User, EnvFileKind::BashStartup};
    auto plan = plan_env_removal(file, {{"OPENAI_X", "1"}}, "n");
    ASSERT_TRUE(plan);
    // The hard-linked pass needs this folder: a file with several names is rewritten in place, and
    // its original must have somewhere to be kept meanwhile.
    plan->recovery_folder = root / "data" / "write-recovery";
    {
      std::ofstream append(rc, std::ios::app);
      append << "export PATH=$HOME/bin:$PATH\n";
    }
    auto stale = commit_env_removal(*plan);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().step, EnvStoreError::Step::Changed);
    EXPECT_NE(stale.error().detail.find(rc.string()), std::string::npos) << stale.error().detail;
    EXPECT_EQ(test::read_file(rc), "X=0\nexport OPENAI_X=1\nexport PATH=$HOME/bin:$PATH\n");

    // The refused plan still stands for the old content; a second one reads the file with the PATH
    // line in it and so keeps that line.
    auto again = plan_env_removal(file, {{"OPENAI_X", "1"}}, "n");
    ASSERT_TRUE(again);
    again->recovery_folder = root / "data" / "write-recovery";
    ASSERT_TRUE(commit_env_removal(*again));
    EXPECT_EQ(test::read_file(rc), "X=0\n# n\n# export OPENAI_X=1\nexport PATH=$HOME/bin:$PATH\n");
  }
}

// A start-up file with more than one name is one file: the export leaves every name, and the
// file keeps its inode, mode and owner. Any of the store's kinds of file alike.
TEST_F(EnvStoreFiles, AHardLinkedFileLosesTheLineUnderEveryName) {
  struct Case {
    const char* name;
    EnvFileKind kind;
  } cases[] = {{"home/.bashrc", EnvFileKind::BashStartup},
               {"home/.zshrc", EnvFileKind::ZshStartup},
               {"config/environment.d/10-a.conf", EnvFileKind::EnvironmentD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / c.name;
    const fs::path other = root / "dotfiles" / fs::path(c.name).filename();
    test::write_file(file, "X=0\nOPENAI_X=1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    fs::create_directories(other.parent_path());
    fs::create_hard_link(file, other);
    // Taken before the rewrite and compared through the other name afterwards: the same inode with
    // two links shows that neither name was split off, as renaming a new file into place would do.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    auto plan = plan_env_removal({file, EnvScope::User, c.kind}, {{"OPENAI_X", "1"}}, "n");
    ASSERT_TRUE(plan);
    EXPECT_FALSE(commit_env_removal(*plan)) << "no place for the original: not rewritten in place";
    EXPECT_EQ(test::read_file(other), "X=0\nOPENAI_X=1\n");
    plan->recovery_folder = root / "data" / "write-recovery";
    ASSERT_TRUE(commit_env_removal(*plan));
    EXPECT_TRUE(fs::is_empty(plan->recovery_folder)) << "the original's copy goes once the rewrite is whole";
    struct stat after {};
    ASSERT_EQ(::stat(other.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
    EXPECT_EQ(test::read_file(file), "X=0\n# n\n# OPENAI_X=1\n");
    EXPECT_EQ(test::read_file(other), "X=0\n# n\n# OPENAI_X=1\n");
  }
}

TEST_F(EnvStoreFiles, AShellFileTheShellAlreadyRejectsIsNotEdited) {
  const fs::path rc = root / "home/.bashrc";
  const std::string text = "A=1\nif\n";
  test::write_file(rc, text);
  auto plan = plan_env_removal({rc, EnvScope::User, EnvFileKind::BashStartup}, {{"A", "1"}}, "n");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->removal.removed.empty());
  ASSERT_EQ(plan->removal.kept.size(), 1u);
  EXPECT_EQ(plan->removal.kept[0].reason, EnvKeepReason::SyntaxCheck);
  ASSERT_TRUE(commit_env_removal(*plan));
  EXPECT_EQ(test::read_file(rc), text);
}

// The owner's missing write bit decides, not whether we could write anyway (as root).
TEST_F(EnvStoreFiles, AFileItsOwnerMadeReadOnlyIsNotRewritten) {
  for (EnvFileKind kind : {EnvFileKind::BashStartup, EnvFileKind::EnvironmentD}) {
    const fs::path file = root / "home/.profile";
    const std::string text = "export OPENAI_X=1\nOPENAI_Y=2\n";
    test::write_file(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    auto plan = plan_env_removal({file, EnvScope::User, kind}, {{"OPENAI_X", "1"}, {"OPENAI_Y", "2"}}, "n");
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->removal.removed.empty());
    // The export line is no assignment to environment.d, so there only OPENAI_Y can be kept; bash
    // sees both lines.
    ASSERT_EQ(plan->removal.kept.size(), kind == EnvFileKind::BashStartup ? 2u : 1u);
    for (const auto& k : plan->removal.kept) EXPECT_EQ(k.reason, EnvKeepReason::ReadOnly) << k.name;
    ASSERT_TRUE(commit_env_removal(*plan));
    EXPECT_EQ(test::read_file(file), text);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    fs::remove(file);
  }
}

// The shell checks a private copy in a file: a pipe it reads one byte at a time. A stand-in
// shell first on PATH says what it was given and how the copy was kept.
TEST_F(EnvStoreFiles, TheSyntaxCheckReadsAPrivateCopyThatIsGoneAfterwards) {
  const fs::path bin = root / "bin", seen = root / "seen", tmp = root / "tmp";
  fs::create_directories(tmp);
  // The script appends to the seen file its first argument, the word file in place of the second
  // one's changing path, the modes of the copy's folder and of the copy, then the copy's text. It
  // exits 0, so the check passes.
  test::write_file(bin / "bash",
                   "#!/bin/sh\n"
                   "{ echo \"args: $1 ${2:+file}\"\n"
                   "  [ -n \"$2\" ] && stat -c 'modes: %a' \"$(dirname \"$2\")\" \"$2\" && cat \"$2\"; } >>\"" +
                       seen.string() + "\"\nexit 0\n");
  ASSERT_EQ(::chmod((bin / "bash").c_str(), 0755), 0);
  // The system folders stay behind bin, since the script itself needs stat, dirname and cat.
  orvane::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  orvane::test::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path rc = root / "home/.bashrc";
  test::write_file(rc, "export OPENAI_X=sk-1\n");
  auto plan = plan_env_removal({rc, EnvScope::User, EnvFileKind::BashStartup}, {{"OPENAI_X", "sk-1"}}, "n");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->removal.removed.size(), 1u);
  // The shell runs twice, both times during planning: first on the file as it stands, then on the
  // text with the line commented out.
  EXPECT_EQ(test::read_file(seen),
            "args: -n file\nmodes: 700\nmodes: 600\nexport OPENAI_X=sk-1\n"
            "args: -n file\nmodes: 700\nmodes: 600\n# n\n# export OPENAI_X=sk-1\n");
  EXPECT_TRUE(fs::is_empty(tmp)) << "the copies are removed";
}

// A shell first on PATH that never gives its verdict fails the check in bounded time, with
// all it started: the file stays as it was and the lines are kept for that reason.
TEST_F(EnvStoreFiles, AShellThatHangsOrFloodsFailsTheSyntaxCheck) {
  // An endless yes fills the output; an empty TERM trap leaves only a signal that cannot be caught
  // to end the shell; and an exit 0 on TERM must not pass for a verdict, as the shell was already
  // being stopped.
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"sleeps", "while :; do sleep 1; done"},
      {"prints without end", "exec yes"},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done"},
      {"answers 0 when told to end", "trap 'exit 0' TERM; while :; do sleep 1; done"},
  };
  const fs::path bin = root / "bin";
  orvane::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(bin / "bash", std::string("#!/bin/sh\n") + c.body + "\n");
    ASSERT_EQ(::chmod((bin / "bash").c_str(), 0755), 0);
    const fs::path rc = root / "home/.bashrc";
    const std::string text = "export OPENAI_X=1\n";
    test::write_file(rc, text);
    auto plan = plan_env_removal({rc, EnvScope::User, EnvFileKind::BashStartup}, {{"OPENAI_X", "1"}}, "n");
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->removal.removed.empty());
    ASSERT_EQ(plan->removal.kept.size(), 1u);
    EXPECT_EQ(plan->removal.kept[0].reason, EnvKeepReason::SyntaxCheck);
    ASSERT_TRUE(commit_env_removal(*plan));
    EXPECT_EQ(test::read_file(rc), text);
  }
}

}  // namespace
}  // namespace orvane::platform
