/*
 * Drives the scan and the fix of conflicting environment variables over a throwaway home and etc
 * tree, and compares lists, files, backups and logs with exact expectations. Most tests follow one
 * path: write start-up files, scan them, hand the list to remove_env_conflicts, then scan or read
 * the files again. Where the effect on a shell matters, real bash and zsh login shells are run
 * before and after the fix and their environments compared. A table of start-up files feeds the
 * broadest of these comparisons. The store's roots are state of the whole process, so the fixture
 * sets them before each test body and resets them afterwards.
 */
#include "tools/env_conflicts.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/env_store.h"
#include "platform/linux/stand_in_service_manager.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Both scopes of the store and the data folder under one temporary folder, and no session bus.
class EnvConflicts : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and the paths and the data folder's
  // variable below are all built from this one, so it has to stay first.
  test::TempDir root;
  fs::path home = root / "home";
  fs::path config = root / "home/.config";
  fs::path etc = root / "etc";
  fs::path data = root / "data";
  // The fix writes its backups under this folder, in "env-backups", so pointing the variable into
  // the tree keeps them away from the real data folder and lets the tests compute their paths.
  test::ScopedEnv data_env{"ORVANE_DATA_DIR", data.string()};
  // With this and the runtime folder both unset, a desktop session that happens to run the tests
  // is not asked to forget variables. Tests that want a service manager set the address again to
  // that of their own private bus.
  test::ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv run_env{"XDG_RUNTIME_DIR", std::nullopt};

  // Runs once the members are built, so the three roots are already known. Without it the scans
  // would look at the files of whoever runs the tests, and the fixes would edit them.
  void SetUp() override { platform::set_env_store_roots(platform::EnvStoreRoots{home, config, etc}); }
  void TearDown() override { platform::set_env_store_roots(std::nullopt); }

  // Builds the "{file}:{line}" form of source_path; lines count from 1.
  std::string at(const fs::path& file, int line) { return file.string() + ":" + std::to_string(line); }

  // Two separate scans joined, with the codex variables first, so the list is in store order only
  // within each tool. Tests use it before a fix as the list to remove and after it to count what
  // is left.
  std::vector<EnvConflict> both_tools() {
    auto list = scan_env_conflicts("codex");
    auto claude = scan_env_conflicts("claude");
    list.insert(list.end(), claude.begin(), claude.end());
    return list;
  }

  // The environment a fresh login shell of this home gets.
  std::string login_env() {
    // env -i empties the environment, so apart from HOME and PATH what the shell prints comes from
    // start-up files or from the shell itself. HOME makes bash read the temporary home's files.
    auto run = platform::run_to_end({"env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "bash", "-l", "-c", "env"}, "");
    EXPECT_TRUE(run);
    // A shell that could not be started has already failed the test above; the empty text merely
    // lets the caller go on to its own checks.
    return run ? run->output : "";
  }

  Json read_json(const fs::path& p) { return Json::parse(test::read_file(p)); }
};

// The expected order is that of the store, not of writing: environment.d files by name (10-first
// before 20-tools, though written after it), then .profile, .bashrc and .zshrc, then the machine's
// files.
TEST_F(EnvConflicts, FindsByPatternInAnyCaseInEveryKindOfFileUserFirst) {
  // The lower-case name must match, since the pattern is compared with the upper-cased name, but
  // it is reported as spelled here. PATH_X contains no pattern and must stay out of the list.
  test::write_file(config / "environment.d/20-tools.conf", "openai_api_key=sk-lower\nPATH_X=1\n");
  test::write_file(config / "environment.d/10-first.conf", "MY_OPENAI_BASE=https://a.example\n");
  test::write_file(home / ".profile", "export OPENAI_API_KEY=\"sk-profile\"\n");
  test::write_file(home / ".bashrc", "if true; then\n  export OPENAI_ORG=org-1\nfi\nANTHROPIC_MODEL=m\n");
  test::write_file(home / ".zshrc", "export OpenAI_Project=p\n");
  test::write_file(etc / "environment", "OPENAI_API_KEY=\"sk-machine\"\nORVANE_REMOTE_URL=https://r.example\n");
  // The pattern may be any part of the name, so ORVANE_REMOTE_URL_OLD is a conflict for "orvane"
  // as well.
  test::write_file(etc / "environment.d/90-x.conf", "ORVANE_REMOTE_URL_OLD=1\n");

  const std::vector<EnvConflict> codex = {
      {"MY_OPENAI_BASE", "https://a.example", "user", at(config / "environment.d/10-first.conf", 1)},
      {"openai_api_key", "sk-lower", "user", at(config / "environment.d/20-tools.conf", 1)},
      {"OPENAI_API_KEY", "sk-profile", "user", at(home / ".profile", 1)},
      {"OPENAI_ORG", "org-1", "user", at(home / ".bashrc", 2)},
      {"OpenAI_Project", "p", "user", at(home / ".zshrc", 1)},
      {"OPENAI_API_KEY", "sk-machine", "machine", at(etc / "environment", 1)},
  };
  EXPECT_EQ(scan_env_conflicts("codex"), codex);
  EXPECT_EQ(scan_env_conflicts("Codex"), codex);
  EXPECT_EQ(scan_env_conflicts("claude"),
            (std::vector<EnvConflict>{{"ANTHROPIC_MODEL", "m", "user", at(home / ".bashrc", 4)}}));
  EXPECT_EQ(scan_env_conflicts("ORVANE"),
            (std::vector<EnvConflict>{{"ORVANE_REMOTE_URL", "https://r.example", "machine", at(etc / "environment", 2)},
                                      {"ORVANE_REMOTE_URL_OLD", "1", "machine", at(etc / "environment.d/90-x.conf", 1)}}));
  EXPECT_TRUE(scan_env_conflicts("gemini").empty());
  // Compared as text rather than as parsed JSON, which also pins the order of the keys.
  EXPECT_EQ(env_conflict_to_json(codex[0]).dump(),
            R"({"varName":"MY_OPENAI_BASE","varValue":"https://a.example","sourceType":"user","sourcePath":")" +
                at(config / "environment.d/10-first.conf", 1) + "\"}");
}

TEST_F(EnvConflicts, FixTakesTheVariablesOutOfALoginShellAndBacksUpWhatItRemoved) {
  // Debian's own shape: ~/.profile reads ~/.bashrc.
  test::write_file(home / ".profile", "if [ -f \"$HOME/.bashrc\" ]; then\n  . \"$HOME/.bashrc\"\nfi\nexport OPENAI_BASE_URL=https://old.example\n");
  const std::string bashrc =
      "# mine\n"
      "export OPENAI_API_KEY=\"sk-top\"\n"
      "case $- in *i*) export OPENAI_ORG=org-i ;; esac\n"
      "cat >/dev/null <<EOF\nANTHROPIC_API_KEY=in-heredoc\nEOF\n"
      "export ANTHROPIC_BASE_URL=https://x.example # trailing\n"
      "export PATH=\"$HOME/bin:$PATH\"\n";
  test::write_file(home / ".bashrc", bashrc);
  // An unusual mode and, below, a foreign owner: an edit that put a newly made file in place
  // without carrying them over would show up in the stat further down. Giving a file to another
  // owner needs root rights.
  ASSERT_EQ(::chmod((home / ".bashrc").c_str(), 0640), 0);
  ASSERT_EQ(::chown((home / ".bashrc").c_str(), 1234, 1234), 0);
  const std::string before = login_env();
  // Shows that the variables do reach a login shell through .profile and .bashrc; otherwise their
  // absence after the fix would prove nothing.
  ASSERT_NE(before.find("OPENAI_API_KEY=sk-top"), std::string::npos) << before;
  ASSERT_NE(before.find("ANTHROPIC_BASE_URL=https://x.example"), std::string::npos);

  // One from .profile (OPENAI_BASE_URL) and four from .bashrc (OPENAI_API_KEY, OPENAI_ORG,
  // ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL). PATH matches no pattern.
  const auto list = both_tools();
  ASSERT_EQ(list.size(), 5u);
  auto fixed = remove_env_conflicts(list);
  ASSERT_TRUE(fixed) << fixed.error();

  const std::string after = login_env();
  // OPENAI_ORG isn't among these because its case arm runs only in an interactive shell, and
  // login_env starts one that is not.
  for (const char* gone : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL"})
    EXPECT_EQ(after.find(gone), std::string::npos) << gone << " in\n" << after;
  EXPECT_NE(after.find("PATH="), std::string::npos);
  for (const char* file : {".profile", ".bashrc"}) {
    // bash -n parses the file without running it, so this catches an edit that leaves an
    // unfinished block or quote.
    auto check = platform::run_to_end({"bash", "-n", (home / file).string()}, "");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->exit.code, 0) << file << ": " << check->output;
  }
  struct stat st{};
  ASSERT_EQ(::stat((home / ".bashrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);

  // Only the two inner lines are left, reported and untouched.
  EXPECT_EQ(fixed->kept.size(), 2u);
  // A fresh scan no longer counts the commented lines, so exactly the two that were kept turn up
  // again.
  EXPECT_EQ(both_tools().size(), 2u);
  const std::string rc = test::read_file(home / ".bashrc");
  const size_t note = rc.find("# mine\n# Orvane turned the next line off on ");
  ASSERT_NE(note, std::string::npos) << rc;
  // 44 is the length of the text searched for: 7 for "# mine" with its newline and 37 for the
  // start of the note. The next 19 characters are the date and time.
  const std::string when = rc.substr(note + 44, 19);  // "2026-12-16 10:15:00"
  EXPECT_TRUE(when[4] == '-' && when[7] == '-' && when[10] == ' ' && when[13] == ':' && when[16] == ':') << when;
  // The note names the backup folder, not the file, and the old line follows directly below it
  // behind "# ", otherwise unchanged.
  EXPECT_NE(rc.find(" UTC (backup in " + (data / "env-backups").string() + ")\n# export OPENAI_API_KEY=\"sk-top\"\n"),
            std::string::npos) << rc;
  EXPECT_NE(rc.find("case $- in *i*) export OPENAI_ORG=org-i ;; esac\n"), std::string::npos);
  EXPECT_NE(rc.find("\nANTHROPIC_API_KEY=in-heredoc\n"), std::string::npos);

  // The backup: exactly the lines taken out, in a 0600 file in a 0700 folder, no final newline.
  const fs::path backup = fixed->backup_path;
  EXPECT_EQ(backup.parent_path(), data / "env-backups");
  EXPECT_EQ(backup.filename().string(), "env-backup-" + fixed->timestamp + ".json");
  ASSERT_EQ(::stat(backup.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = test::read_file(backup);
  EXPECT_EQ(bytes.back(), '}');
  Json saved = Json::parse(bytes);
  EXPECT_EQ(saved["backupPath"], backup.string());
  EXPECT_EQ(saved["conflicts"].size(), 5u);
  std::vector<std::string> removed;
  for (const Json& r : saved["removed"]) removed.push_back(r["sourcePath"].get<std::string>() + " " + r["line"].get<std::string>());
  EXPECT_EQ(removed, (std::vector<std::string>{at(home / ".profile", 4) + " export OPENAI_BASE_URL=https://old.example",
                                               at(home / ".bashrc", 2) + " export OPENAI_API_KEY=\"sk-top\"",
                                               at(home / ".bashrc", 7) + " export ANTHROPIC_BASE_URL=https://x.example # trailing"}));
  EXPECT_EQ(saved["kept"].size(), 2u);
  // The reply and the backup file must agree in everything but the session fields, so those three
  // are dropped before the two are compared.
  Json reply = env_fix_result_to_json(*fixed);
  reply.erase("sessionStillSet");
  reply.erase("sessionNotice");
  reply.erase("sessionManagerAnswered");
  EXPECT_EQ(reply, saved);

  // A retry of the same list finds the values gone: nothing to do, and no failure.
  auto again = remove_env_conflicts(list);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->removed.empty());
  // Both fixes may well run within the same second, and the timestamp has no finer part, so the
  // name can't depend on it alone. If the paths were equal, the retry would overwrite the only
  // copy of the removed lines.
  EXPECT_NE(again->backup_path, fixed->backup_path);
  EXPECT_TRUE(fs::exists(fixed->backup_path));
}

TEST_F(EnvConflicts, EntriesThePageMadeUpAreListedAndNotActedOn) {
  test::write_file(home / ".bashrc", "export OPENAI_API_KEY=sk-1\nexport PATH=/bin\n");
  // The same text as in the store's file, so only the location tells the two apart.
  test::write_file(root / "elsewhere/.bashrc", "export OPENAI_API_KEY=sk-1\n");
  const std::string rc = test::read_file(home / ".bashrc");
  // Each entry is wrong in one way. The first four name something that no fresh scan finds, by
  // file, variable, scope or kind of source. The fifth names a real file and variable but a value
  // that is not there, which counts as a variable already gone.
  const std::vector<EnvConflict> made_up = {
      {"OPENAI_API_KEY", "sk-1", "user", at(root / "elsewhere/.bashrc", 1)},  // not a file of the store
      {"PATH", "/bin", "user", at(home / ".bashrc", 2)},                      // not a conflicting variable
      {"OPENAI_API_KEY", "sk-1", "machine", at(home / ".bashrc", 1)},         // wrong scope
      {"OPENAI_API_KEY", "sk-1", "registry", "HKEY_CURRENT_USER\\Environment"},
      {"OPENAI_API_KEY", "sk-other", "user", at(home / ".bashrc", 1)},        // not the value there
  };
  auto fixed = remove_env_conflicts(made_up);
  ASSERT_TRUE(fixed) << fixed.error();
  // The fifth entry is neither ignored nor removed: its file and variable are known, and there is
  // nothing left to do for its value.
  EXPECT_EQ(fixed->ignored, (std::vector<EnvConflict>(made_up.begin(), made_up.begin() + 4)));
  EXPECT_TRUE(fixed->removed.empty());
  EXPECT_EQ(test::read_file(home / ".bashrc"), rc);
  EXPECT_EQ(test::read_file(root / "elsewhere/.bashrc"), "export OPENAI_API_KEY=sk-1\n");
  // The backup keeps the list as it was passed, entries that were not acted on included.
  EXPECT_EQ(read_json(fixed->backup_path)["conflicts"].size(), made_up.size());
}

TEST_F(EnvConflicts, AValueThatIsNotUtf8IsShownReadablyAndStillRemoved) {
  test::write_file(config / "environment.d/a.conf", "OPENAI_API_KEY=sk-\xff\xfe\n");
  auto list = scan_env_conflicts("codex");
  ASSERT_EQ(list.size(), 1u);
  // The bytes 0xff and 0xfe can't occur in UTF-8, so each is replaced by U+FFFD, whose encoding is
  // EF BF BD.
  EXPECT_EQ(list[0].var_value, "sk-\xEF\xBF\xBD\xEF\xBF\xBD");
  // The list now carries the replaced text, not the file's bytes. The fix must therefore compare
  // values in their shown form, or it would take this one for already gone.
  auto fixed = remove_env_conflicts(list);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->removed.size(), 1u);
  // dump throws on text that isn't valid UTF-8, so the removed line's text has to be made readable
  // too, not only the value.
  EXPECT_NO_THROW(env_fix_result_to_json(*fixed).dump());
  EXPECT_TRUE(scan_env_conflicts("codex").empty());
}

TEST_F(EnvConflicts, AnEmptyListStillWritesABackup) {
  auto fixed = remove_env_conflicts({});
  ASSERT_TRUE(fixed) << fixed.error();
  // Pins the exact bytes of a backup: the key order, an indent of two, empty arrays written as [],
  // no session fields and no newline at the end.
  EXPECT_EQ(test::read_file(fixed->backup_path),
            "{\n  \"backupPath\": \"" + fixed->backup_path + "\",\n  \"timestamp\": \"" + fixed->timestamp +
                "\",\n  \"conflicts\": [],\n  \"removed\": [],\n  \"ignored\": [],\n  \"kept\": []\n}");
}

// The page words the session's facts; the system's own words go only to the log.
TEST_F(EnvConflicts, WithoutAServiceManagerTheResultSaysWhatTheSessionStillHas) {
  // One variable in each kind of file, to tell apart what the session holds from what only shells
  // read.
  test::write_file(config / "environment.d/50-ai.conf", "ANTHROPIC_BASE_URL=https://x.example\n");
  test::write_file(home / ".bashrc", "export ANTHROPIC_MODEL=m\n");
  ::testing::internal::CaptureStderr();
  auto fixed = remove_env_conflicts(scan_env_conflicts("claude"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->removed.size(), 2u);
  EXPECT_TRUE(scan_env_conflicts("claude").empty());
  // Only environment.d feeds the session; a shell file's variable lives in the shells.
  EXPECT_EQ(fixed->session_still_set, (std::vector<std::string>{"ANTHROPIC_BASE_URL"}));
  // The field has three states. False means that a manager was asked and none answered; nullopt,
  // which would fail here, means that none was asked.
  EXPECT_EQ(fixed->session_manager_answered, false);
  ASSERT_TRUE(fixed->session_notice);
  EXPECT_EQ(*fixed->session_notice,
            "the running session still has ANTHROPIC_BASE_URL until you log out and back in (no service manager answered)");
  // The whole captured text is compared, and the capture also spans the scan, so neither call may
  // log anything else.
  EXPECT_EQ(log, "fix_env_conflicts: the session still has ANTHROPIC_BASE_URL: no session bus\n");
  const Json reply = env_fix_result_to_json(*fixed);
  EXPECT_EQ(reply["sessionStillSet"], Json::array({"ANTHROPIC_BASE_URL"}));
  EXPECT_EQ(reply["sessionManagerAnswered"], false);

  // A manager that answers but refuses: the page says so, the log has its words.
  platform::test::PrivateSessionBus session;
  session.start_manager(/*refuse=*/true);
  // Takes precedence over the fixture's unset address from here on, so this second fix reaches the
  // manager started above.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
  // The variable in .bashrc was commented out by the first fix, so this one is the only conflict
  // left and the only name in the notice.
  test::write_file(config / "environment.d/50-ai.conf", "ANTHROPIC_MODEL=m2\n");
  ::testing::internal::CaptureStderr();
  auto refused = remove_env_conflicts(scan_env_conflicts("claude"));
  const std::string refusal = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << refused.error();
  // True although the manager refused: the field tells whether there was an answer, not whether
  // the variables were forgotten.
  EXPECT_EQ(refused->session_manager_answered, true);
  EXPECT_EQ(*refused->session_notice,
            "the running session still has ANTHROPIC_MODEL until you log out and back in (the service manager refused)");
  // The manager's own words, "Access denied", appear in the log only; the notice above has the
  // short form without them.
  EXPECT_EQ(refusal, "fix_env_conflicts: the session still has ANTHROPIC_MODEL: the service manager refused: Access denied\n");
}

// The way without complaint: the manager takes the request, so nothing is reported as still set
// and there is no notice.
TEST_F(EnvConflicts, ARunningServiceManagerForgetsTheVariablesTakenOutOfEnvironmentD) {
  platform::test::PrivateSessionBus session;
  session.start_manager();
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
  test::write_file(config / "environment.d/50-ai.conf", "ANTHROPIC_BASE_URL=https://x.example\nANTHROPIC_MODEL=m\n");
  test::write_file(etc / "environment.d/60-ai.conf", "ANTHROPIC_MODEL=m\n");
  auto list = scan_env_conflicts("claude");
  list.pop_back();  // the machine's stays
  // Only the user's file is edited, yet ANTHROPIC_MODEL is among the names to forget even though
  // the machine's file still sets it.
  auto fixed = remove_env_conflicts(list);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_FALSE(fixed->session_notice);
  EXPECT_TRUE(fixed->session_still_set.empty());
  EXPECT_EQ(fixed->session_manager_answered, true);
  // Both names go to the manager in a single call, not one call for each variable.
  EXPECT_EQ(session.unset_calls(),
            (std::vector<std::vector<std::string>>{{"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}}));
}

// A FIFO in place of a start-up file is never opened: the scan goes on and logs which file
// it left out, and a fix that names the file fails with its name and why. Each call runs
// in a thread that a writer can free, should it ever block on the FIFO.
TEST_F(EnvConflicts, AFifoInPlaceOfAStartUpFileIsNamedNotWaitedFor) {
  test::write_file(home / ".profile", "export OPENAI_API_KEY=sk-1\n");
  const fs::path fifo = home / ".bashrc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs a call in its own thread and returns its result. If it is still running after 60 seconds,
  // the test is marked failed and the FIFO is opened for writing and closed again, which lets a
  // blocked reader's open return and then see end of file. Without that, get() would wait for
  // ever.
  auto within = [&](auto call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      ADD_FAILURE() << "blocked on the FIFO";
      // O_NONBLOCK keeps this thread from blocking in its turn: when nobody has the FIFO open for
      // reading, open fails at once, which is why the descriptor is checked before it is closed.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    return done.get();
  };

  ::testing::internal::CaptureStderr();
  const auto found = within([] { return scan_env_conflicts("codex"); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The variable from .profile is still listed; one file that can't be read doesn't end the scan.
  EXPECT_EQ(found, (std::vector<EnvConflict>{{"OPENAI_API_KEY", "sk-1", "user", at(home / ".profile", 1)}}));
  EXPECT_EQ(log, "detect_env_conflicts: " + fifo.string() + " is not read: not a regular file (FIFO)\n");

  // The page's list from before the FIFO took the file's place.
  const std::vector<EnvConflict> list = {found[0], {"OPENAI_API_KEY", "sk-1", "user", at(fifo, 1)}};
  // The second entry names the FIFO itself. An entry for a file that could not be read must not
  // pass for a value already gone, so the fix has to fail.
  auto fixed = within([&] { return remove_env_conflicts(list); });
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error(), "open " + fifo.string() + ": not a regular file (FIFO)");
  // As any failure: what came before it in the store's order is done, with its backup.
  EXPECT_NE(test::read_file(home / ".profile").find("# export OPENAI_API_KEY=sk-1\n"), std::string::npos);
  // The failed fix must not have put a regular file in the FIFO's place either.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A user without the right to write /etc: the user's variables go, then the machine's
// file fails with the administrator text. Run as that user in a child process.
TEST_F(EnvConflicts, AMachineFileTheUserMayNotWriteFailsAfterTheUserVariables) {
  test::write_file(home / ".bashrc", "export OPENAI_API_KEY=sk-1\n");
  test::write_file(etc / "environment", "OPENAI_API_KEY=sk-1\n");
  const auto list = scan_env_conflicts("codex");
  ASSERT_EQ(list.size(), 2u);
  // Root is not held back by permission bits, so under root the child has to become another user.
  // Any other caller can't switch users and takes write access away from its own etc folder
  // instead.
  const bool root_user = ::geteuid() == 0;
  const uid_t nobody = 65534;
  // Lets the child's user pass through the temporary folder to the files below it.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  if (root_user) {
    // The child's user gets the home, its .bashrc and the data folder, so it can edit the one and
    // write the backup in the other, while etc stays with root. The data folder must exist before
    // it is given away; creating it again on each pass does nothing.
    for (const fs::path& p : {home, home / ".bashrc", data}) {
      fs::create_directories(data);
      ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
    }
  } else {
    ASSERT_EQ(::chmod(etc.c_str(), 0555), 0);
  }

  // Carries the text of the child's result back, since the child's memory is a copy and an exit
  // status has no room for it.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit code 3 tells a failed switch from a failed fix, which still exits with 0. The
    // child leaves through _exit so that no destructor runs in it; the temporary folder belongs to
    // the parent.
    if (root_user && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    auto fixed = remove_env_conflicts(list);
    std::string text = fixed ? "ok" : fixed.error();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // The parent has closed its own writing end, so read returns 0 once the child is gone. Reading
  // before waitpid also means that the child can't get stuck on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives the write bit back, without which the entries of etc couldn't be deleted when the
  // temporary folder is cleaned up.
  if (!root_user) ::chmod(etc.c_str(), 0755);
  // Says only that the child ran to its end; whether the fix worked is in the text it sent.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(text, "open " + (etc / "environment").string() + " (admin required): Permission denied (os error 13)");
  EXPECT_NE(test::read_file(home / ".bashrc").find("\n# export OPENAI_API_KEY=sk-1\n"), std::string::npos);
  EXPECT_EQ(test::read_file(etc / "environment"), "OPENAI_API_KEY=sk-1\n");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(data / "env-backups")) backups.push_back(e.path());
  // One backup from a fix that failed: it is written even so, and holds just the user's line,
  // because the machine's was never taken out.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_json(backups[0])["removed"].size(), 1u);
}

// --- what a fix may change in a shell start-up file ---

// The environment a fresh login shell exports, by name; the names the shell sets afresh
// on every run are left out (no start-up file below sets one of them).
const char* const kShellOwnNames[] = {"PWD", "OLDPWD", "SHLVL", "_"};

// Returns what a login shell over this home exports, as name and value. The home reaches sh as $1,
// so its path needs no quoting inside the command. zsh is also started with -i, because it reads
// .zshrc only when interactive; bash needs just -l.
std::map<std::string, std::string> login_environment(const fs::path& home, std::string_view shell) {
  // Only the shell's standard output: env -0 writes there, the shell's complaints go elsewhere.
  const std::string cmd = shell == "zsh" ? "exec env -i HOME=\"$1\" zsh -l -i -c 'env -0' 2>/dev/null"
                                         : "exec env -i HOME=\"$1\" bash -l -c 'env -0' 2>/dev/null";
  auto run = platform::run_to_end({"sh", "-c", cmd, "sh", home.string()}, "");
  EXPECT_TRUE(run && run->exit.code == 0) << shell;
  std::map<std::string, std::string> env;
  if (!run) return env;
  size_t pos = 0;
  while (pos < run->output.size()) {
    // env -0 ends each entry with a NUL, so values that contain newlines, which several of the
    // table's files export on purpose, stay in one piece. If the last NUL is absent, the rest of
    // the output is taken as the entry, and pos then passes the end and stops the loop.
    size_t end = run->output.find('\0', pos);
    if (end == std::string::npos) end = run->output.size();
    const std::string entry = run->output.substr(pos, end - pos);
    pos = end + 1;
    // Splits at the first '=', since a value may contain more of them.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (std::find(std::begin(kShellOwnNames), std::end(kShellOwnNames), name) != std::end(kShellOwnNames)) continue;
    env[name] = entry.substr(eq + 1);
  }
  return env;
}

// One start-up setup and the outcome expected of a fix. Variables are told apart by name alone, so
// a case uses each name for one purpose and no line numbers have to be kept up to date in the
// table. A variable that is found must appear in either removed or kept.
struct StartupCase {
  const char* what;
  std::string shell;  // "bash" or "zsh"
  std::vector<std::pair<std::string, std::string>> files;  // name in the home, text
  std::set<std::string> removed;                           // the variables the fix takes out
  std::set<std::pair<std::string, std::string>> kept;      // name and reason code
};

// The text after a fix: the text before, each removed line commented out under our note.
std::string commented(std::string_view before, const std::set<size_t>& lines, std::string_view note) {
  std::string out;
  // no is the number of the current line, from 1 as in source_path, and is raised in the lookup
  // below.
  size_t pos = 0, no = 0;
  while (pos < before.size()) {
    size_t nl = before.find('\n', pos);
    size_t next = nl == std::string_view::npos ? before.size() : nl + 1;
    std::string_view whole = before.substr(pos, next - pos);
    // "\r\n" has to be tried first, because such a line also ends with "\n" and its carriage
    // return would then count as text.
    std::string_view end = whole.ends_with("\r\n") ? "\r\n" : whole.ends_with("\n") ? "\n" : "";
    std::string_view text = whole.substr(0, whole.size() - end.size());
    if (lines.count(++no)) {
      // The note takes over the line end of the line it stands above. A last line without one
      // still needs a newline between note and line, but gets none after it: "export X=1" at the
      // end of a file becomes the note, a newline and "# export X=1".
      out.append("# ").append(note).append(end.empty() ? "\n" : end);
      out.append("# ").append(text).append(end);
    } else {
      out.append(whole);
    }
    pos = next;
  }
  return out;
}

// Each case puts conflicts at top level and inside some construct, with the reason code expected
// for the latter. The W_ variables and PATH are witnesses that an edit would disturb. In the first
// case, commenting out the export after "[ -f ... ] &&" would make the next command, the PATH
// export, the right side of the &&, and PATH would be lost wherever that file doesn't exist. Hence
// "continues_list". The bash and zsh cases overlap because the shells differ, for example in
// whether "}" closes a group when it is not the first word of a command.
const StartupCase kStartupCases[] = {
    {"lists and pipelines over lines", "bash",
     {{".profile", "[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n"},
      {".bashrc",
       "[ -f \"$HOME/.work-laptop\" ] &&\n"
       "    export OPENAI_BASE_URL=https://llm.corp.example/v1\n"
       "export PATH=\"$HOME/.local/bin:$PATH\"\n"
       "true ||\n  export OPENAI_ORG=org-or\nexport W_OR=1\n"
       "echo hi |\n  export OPENAI_PIPE=p\nexport W_PIPE=1\n"
       "echo hi |&\n  export OPENAI_PIPE_ERR=p\nexport W_PIPE_ERR=1\n"
       "true &&   # a comment after the operator\n\n  # and a line of its own\n  export ANTHROPIC_GAP=g\nexport W_GAP=1\n"
       "false || true; export W_DONE=1\n"
       "export OPENAI_API_KEY=sk-top\n"}},
     {"OPENAI_API_KEY"},
     {{"OPENAI_BASE_URL", "continues_list"}, {"OPENAI_ORG", "continues_list"}, {"OPENAI_PIPE", "continues_list"},
      {"OPENAI_PIPE_ERR", "continues_list"}, {"ANTHROPIC_GAP", "continues_list"}}},
    {"ANSI-C and locale quotes", "bash",
     {{".bash_profile",
       "MSG=$'line1\\'\nexport OPENAI_BASE_URL=https://corp/v1\n'\nexport MSG\n"
       "ESC=$'a\\\\'\nexport OPENAI_AFTER_ANSI=1\n"
       "LOC=$\"one\nexport ANTHROPIC_IN_LOCALE=1\n\"\nexport ESC LOC\n"
       "export OPENAI_ANSI_VALUE=$'sk-\\x41'\n"}},
     {"OPENAI_AFTER_ANSI"},
     {{"OPENAI_BASE_URL", "continued_line"}, {"ANTHROPIC_IN_LOCALE", "continued_line"},
      {"OPENAI_ANSI_VALUE", "not_simple"}}},
    {"here-documents of each kind", "bash",
     {{".profile",
       "IFS= read -r -d '' HD1 <<EOF\nexport OPENAI_IN_HD1=1\nEOF\n"
       "IFS= read -r -d '' HD2 <<'EOF'\nexport OPENAI_IN_HD2=$HOME\nEOF\n"
       "IFS= read -r -d '' HD3 <<\"END\"\nexport OPENAI_IN_HD3=1\nEND\n"
       "IFS= read -r -d '' HD4 <<\\END\nANTHROPIC_IN_HD4=1\nEND\n"
       "IFS= read -r -d '' HD5 <<-EOF\n\texport OPENAI_IN_HD5=1\n\tEOF\n"
       "IFS= read -r -d '' HD6 <<A; IFS= read -r -d '' HD7 <<B\nexport OPENAI_IN_A=1\nA\nexport OPENAI_IN_B=1\nB\n"
       "IFS= read -r -d '' HD8 <<EOF\nEOF\r\nexport OPENAI_AFTER_CR=1\nEOF\n"
       "IFS= read -r -d '' HD9 <<EOF |\nexport OPENAI_PIPED=1\nEOF\n  export OPENAI_AFTER_PIPED_HD=1\n"
       "export HD1 HD2 HD3 HD4 HD5 HD6 HD7 HD8\n"
       "export OPENAI_TOP=1\n"}},
     {"OPENAI_TOP"},
     {{"OPENAI_IN_HD1", "here_document"}, {"OPENAI_IN_HD2", "here_document"}, {"OPENAI_IN_HD3", "here_document"},
      {"ANTHROPIC_IN_HD4", "here_document"}, {"OPENAI_IN_HD5", "here_document"}, {"OPENAI_IN_A", "here_document"},
      {"OPENAI_IN_B", "here_document"}, {"OPENAI_AFTER_CR", "here_document"}, {"OPENAI_PIPED", "here_document"},
      {"OPENAI_AFTER_PIPED_HD", "continues_list"}}},
    {"if, case, loops, functions, groups", "bash",
     {{".profile",
       "if [ -n \"$HOME\" ]; then\n  export OPENAI_IN_IF=1\nelif true; then\n  export OPENAI_IN_ELIF=1\nelse\n"
       "  export OPENAI_IN_ELSE=1\nfi\n"
       "case \"$HOME\" in\n  /*) export ANTHROPIC_IN_CASE=1 ;;\n  (*) export ANTHROPIC_IN_CASE2=1 ;;\nesac\n"
       "for x in 1 2; do\n  export OPENAI_IN_FOR=$x\ndone\n"
       "while false; do\n  export OPENAI_IN_WHILE=1\ndone\nuntil true; do\n  export OPENAI_IN_UNTIL=1\ndone\n"
       "setup() {\n  export OPENAI_IN_FN=1\n}\nfunction setup2 {\n  export OPENAI_IN_FN2=1\n}\nsetup\n"
       "{\n  export OPENAI_IN_GROUP=1\n}\n(\n  export OPENAI_IN_SUBSHELL=1\n)\n"
       "(( n = 1 << 2 ))\nexport W_ARITH=$n\n"
       "export OPENAI_AFTER_BLOCKS=1\n"}},
     {"OPENAI_AFTER_BLOCKS"},
     {{"OPENAI_IN_IF", "in_block"}, {"OPENAI_IN_ELIF", "in_block"}, {"OPENAI_IN_ELSE", "in_block"},
      {"ANTHROPIC_IN_CASE", "in_block"}, {"ANTHROPIC_IN_CASE2", "in_block"}, {"OPENAI_IN_FOR", "in_block"},
      {"OPENAI_IN_WHILE", "in_block"}, {"OPENAI_IN_UNTIL", "in_block"}, {"OPENAI_IN_FN", "in_block"},
      {"OPENAI_IN_FN2", "in_block"}, {"OPENAI_IN_GROUP", "in_block"}, {"OPENAI_IN_SUBSHELL", "in_block"}}},
    {"quotes and substitutions over lines", "bash",
     {{".profile",
       "Q1='first\nexport OPENAI_IN_SQ=1\n'\n"
       "Q2=\"say \\\"hi\nexport OPENAI_IN_DQ=1\n\"\n"
       "Q3=`echo \"a\nexport OPENAI_IN_BQ=1\"`\n"
       "Q4=$(echo b\nexport OPENAI_IN_SUB=1\n)\n"
       "Q5=$(case x in\nx) echo c ;;\nesac\nexport OPENAI_IN_SUB_CASE=1\n)\n"
       "Q6=$(: <<EOF\na)\nexport OPENAI_IN_SUB_HD=1\nEOF\necho d)\n"
       "Q7=${UNSET_VAR:-'}\nexport OPENAI_IN_BRACE=1\n'}\n"
       "Q8=\"${UNSET_VAR:-'}'}\"\nexport OPENAI_AFTER_DQ_BRACE=1\n"
       "export Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8\n"}},
     {"OPENAI_AFTER_DQ_BRACE"},
     {{"OPENAI_IN_SQ", "continued_line"}, {"OPENAI_IN_DQ", "continued_line"}, {"OPENAI_IN_BQ", "continued_line"},
      {"OPENAI_IN_SUB", "continued_line"}, {"OPENAI_IN_SUB_CASE", "continued_line"},
      {"OPENAI_IN_SUB_HD", "here_document"}, {"OPENAI_IN_BRACE", "continued_line"}}},
    {"continued lines, several names, commands after", "bash",
     {{".profile",
       "export OPENAI_A=1 \\\n  W_CONT=2\n"
       "export OPENAI_LIST=1 W_LIST=2\n"
       "export ANTHROPIC_SEMI=1; export W_SEMI=1\n"
       "OPENAI_CMD=1 true\n"
       "export OPENAI_SIMPLE=\"value with spaces\" # trailing comment\n"
       "export W_AFTER=1\n"}},
     {"OPENAI_SIMPLE"},
     {{"OPENAI_A", "not_simple"}, {"OPENAI_LIST", "not_simple"}, {"ANTHROPIC_SEMI", "not_simple"},
      {"OPENAI_CMD", "not_simple"}}},
    {"CRLF line ends", "bash",
     {{".profile", "export OPENAI_CR=sk\r\nexport W_CR=2\r\nIFS= read -r -d '' HD <<EOF\r\nOPENAI_IN_CR_HD=1\r\nEOF\r\n"
                   "export HD\r\n"}},
     {"OPENAI_CR"},
     {{"OPENAI_IN_CR_HD", "here_document"}}},
    {"no line end after the last line", "bash",
     {{".bash_profile", "export W_NL=1\nexport OPENAI_LAST_LINE=1"}}, {"OPENAI_LAST_LINE"}, {}},
    {"a file the shell rejects", "bash",
     {{".profile", "export OPENAI_Y=1\nexport W=1\nfi\n"}}, {}, {{"OPENAI_Y", "syntax_check"}}},
    {"keywords with a carriage return are no keywords", "bash",
     {{".profile", "if true; then\r\n  export OPENAI_X=1\r\nfi\r\nexport OPENAI_Y=1\r\n"}},
     {},
     {{"OPENAI_X", "in_block"}, {"OPENAI_Y", "in_block"}}},
    {"a backquote command inside a double-quoted string", "bash",
     {{".profile",
       "X=\"`echo \"a\nexport OPENAI_BASE_URL=https://inside.example/v1\n\"`\"\nexport X\n"
       "Y=\"${UNSET_VAR:-`echo \"b\nexport OPENAI_IN_BRACE_BQ=1\n\"`}\"\nexport Y\n"
       "export OPENAI_AFTER_BQ=1\n"}},
     {"OPENAI_AFTER_BQ"},
     {{"OPENAI_BASE_URL", "continued_line"}, {"OPENAI_IN_BRACE_BQ", "continued_line"}}},
    {"braces and keywords that are only words", "bash",
     {{".profile",
       "unused() {\n  : }\n  export OPENAI_AFTER_WORD_BRACE=1\n}\n"
       "{\n  : }\n  export ANTHROPIC_IN_GROUP=1\n}\n"
       "f2() { A=1 }\n  export OPENAI_AFTER_ASSIGNED_BRACE=1\n}\n"
       "f3() { >/dev/null }\n  export OPENAI_AFTER_REDIRECTED_BRACE=1\n}\n"
       "if true; then >/dev/null fi\n  export OPENAI_AFTER_REDIRECTED_FI=1\nfi\n"
       "for x in } done; do :; done\n"
       "A=(if fi {)\nexport OPENAI_AFTER_ARRAY=1\n"
       "N=$[1+\nOPENAI_IN_ARITH=2]\nexport N\n"
       "case x in\n  {) : ;;\n  if|fi) : ;;\nesac\nexport OPENAI_AFTER_CASE=1\n"
       "export OPENAI_TOP_AFTER_BRACES=1\n"}},
     {"OPENAI_AFTER_ARRAY", "OPENAI_AFTER_CASE", "OPENAI_TOP_AFTER_BRACES"},
     {{"OPENAI_AFTER_WORD_BRACE", "in_block"}, {"ANTHROPIC_IN_GROUP", "in_block"},
      {"OPENAI_AFTER_ASSIGNED_BRACE", "in_block"}, {"OPENAI_AFTER_REDIRECTED_BRACE", "in_block"},
      {"OPENAI_AFTER_REDIRECTED_FI", "in_block"}, {"OPENAI_IN_ARITH", "continued_line"}}},
    {"zsh: .zshenv", "zsh",
     {{".zshenv",
       "[[ -f $HOME/.work-laptop ]] &&\n  export OPENAI_BASE_URL=https://llm.corp.example/v1\n"
       "export PATH=\"$HOME/.local/bin:$PATH\"\n"
       "print -r -- hi |\n  export OPENAI_PIPE=1\nexport W_PIPE=1\n"
       "MSG=$'a\\'\nexport ANTHROPIC_IN_ANSI=1\n'\nexport MSG\n"
       "IFS= read -r -d '' HD <<EOF\nEOF\r\nexport OPENAI_IN_HD=1\nEOF\nexport HD\n"
       "if true; then\n  export OPENAI_IN_IF=1\nfi\n"
       "f() {\n  export OPENAI_IN_FN=1\n}\n"
       "export OPENAI_TOP=1\n"}},
     {"OPENAI_TOP"},
     {{"OPENAI_BASE_URL", "continues_list"}, {"OPENAI_PIPE", "continues_list"}, {"ANTHROPIC_IN_ANSI", "continued_line"},
      {"OPENAI_IN_HD", "here_document"}, {"OPENAI_IN_IF", "in_block"}, {"OPENAI_IN_FN", "in_block"}}},
    {"zsh: .zshrc", "zsh",
     {{".zshrc",
       "true ||\n  export OPENAI_ORG=o\nexport W_OR=1\n"
       "true |&\n  export OPENAI_PIPE_ERR=1\nexport W_PIPE_ERR=1\n"
       "Q=\"${UNSET_VAR:-x}\nexport ANTHROPIC_IN_DQ=1\n\"\nexport Q\n"
       "IFS= read -r -d '' HD <<-'EOF'\n\texport OPENAI_IN_HD=1\n\tEOF\nexport HD\n"
       "for x in 1; do\n  export OPENAI_IN_FOR=$x\ndone\n"
       "export OPENAI_SIMPLE='sk-zsh' # comment\n"
       "export W_LAST=1"}},
     {"OPENAI_SIMPLE"},
     {{"OPENAI_ORG", "continues_list"}, {"OPENAI_PIPE_ERR", "continues_list"}, {"ANTHROPIC_IN_DQ", "continued_line"},
      {"OPENAI_IN_HD", "here_document"}, {"OPENAI_IN_FOR", "in_block"}}},
    {"zsh: repeat and foreach, a brace anywhere, a condition over lines", "zsh",
     {{".zshrc",
       "repeat 1 do\n  export OPENAI_IN_REPEAT=1\ndone\n"
       "foreach x (a)\n  export OPENAI_IN_FOREACH=$x\nend\n"
       "foreach y in b\n  export ANTHROPIC_IN_FOREACH_IN=$y\nend\n"
       "X=\"`print -r -- \"a\nexport ANTHROPIC_IN_BQ_DQ=1\n\"`\"\nexport X\n"
       "[[ -z\nOPENAI_IN_COND=1\n]] || export W_COND=1\n"
       "f() { print -r -- a }\nexport OPENAI_AFTER_ZSH_BRACE=1\n"
       "if true; then >/dev/null fi\nexport OPENAI_AFTER_ZSH_FI=1\n"
       "Q=\"${UNSET_VAR:-it's}\"\nexport OPENAI_AFTER_ZSH_QUOTE=1\nexport Q\n"
       "B=${UNSET_VAR:-{}\nexport ANTHROPIC_IN_NESTED_BRACE=1\n}\nexport B\n"
       "export OPENAI_TOP=1\n"}},
     {"OPENAI_AFTER_ZSH_BRACE", "OPENAI_AFTER_ZSH_FI", "OPENAI_AFTER_ZSH_QUOTE", "OPENAI_TOP"},
     {{"OPENAI_IN_REPEAT", "in_block"}, {"OPENAI_IN_FOREACH", "in_block"}, {"ANTHROPIC_IN_FOREACH_IN", "in_block"},
      {"ANTHROPIC_IN_BQ_DQ", "continued_line"}, {"OPENAI_IN_COND", "in_block"},
      {"ANTHROPIC_IN_NESTED_BRACE", "continued_line"}}},
    {"zsh: a typical .zshrc", "zsh",
     {{".zshrc",
       "export ZSH=\"$HOME/.oh-my-zsh\"\nplugins=(\n  git\n  docker\n)\n"
       "[[ -f $ZSH/oh-my-zsh.sh ]] && source $ZSH/oh-my-zsh.sh\n"
       "typeset -U path\npath=(~/bin $path)\nzstyle ':completion:*' matcher-list 'm:{a-z}={A-Za-z}'\n"
       "if [[ -n $SSH_CONNECTION ]]; then\n  export EDITOR='vim'\nelse\n  export EDITOR='nvim'\nfi\n"
       "mkcd() { mkdir -p \"$1\" && cd \"$1\" }\nfunction gcm { git commit -m \"$*\" }\nalias ll='ls -lh'\n"
       "for f in ~/.zsh/*.zsh(N); do source $f; done\n"
       "case $OSTYPE in\n  (darwin*) export BROWSER=open ;;\n  (*) export BROWSER=xdg-open ;;\nesac\n"
       "export OPENAI_API_KEY=sk-zshrc\n"
       "export ANTHROPIC_BASE_URL=\"https://api.example/v1\" # work\n"}},
     {"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"},
     {}},
    {"zsh: a form the lexer does not follow keeps every line", "zsh",
     {{".zshenv",
       "export OPENAI_BEFORE_SHORT_LOOP=1\n"
       "for f (a) print -r -- $f >/dev/null\n"
       "export OPENAI_AFTER_SHORT_LOOP=1\n"}},
     {},
     {{"OPENAI_BEFORE_SHORT_LOOP", "unplaced"}, {"OPENAI_AFTER_SHORT_LOOP", "in_block"}}},
};

// For every start-up file of the table the fix changes the login shell's environment only
// by the variables it reports as removed, and the file's bytes only by the lines it
// comments out and our notes above them.
TEST_F(EnvConflicts, AFixChangesALoginShellOnlyByTheVariablesItRemoves) {
  ASSERT_EQ(::access("/usr/bin/zsh", X_OK), 0) << "zsh is one of the test packages";
  for (const StartupCase& c : kStartupCases) {
    SCOPED_TRACE(c.what);
    // Clears the files of the case before, so a .bashrc or .zshenv left behind can't take part in
    // this one.
    fs::remove_all(home);
    fs::create_directories(home);
    for (const auto& [name, text] : c.files) {
      // Guards the comparison: an assignment to a name that login_environment leaves out would go
      // unnoticed. The character before the name must not belong to a name, so "OLDPWD=" isn't
      // taken for "PWD=".
      for (const char* own : kShellOwnNames)
        ASSERT_FALSE(std::regex_search(text, std::regex(std::string("(^|[^A-Za-z0-9_])") + own + "=")))
            << name << " sets " << own << ", which the comparison leaves out";
      test::write_file(home / name, text);
    }
    const auto before = login_environment(home, c.shell);
    ASSERT_EQ(login_environment(home, c.shell), before) << "a login shell gives the same environment each time";

    // Everything that both scans find is handed over, including the lines expected to stay; the
    // fix has to sort them out by itself.
    auto fixed = remove_env_conflicts(both_tools());
    ASSERT_TRUE(fixed) << fixed.error();
    std::set<std::string> removed;
    std::map<std::string, std::set<size_t>> lines;  // by file
    for (const EnvRemovedLine& r : fixed->removed) {
      removed.insert(r.conflict.var_name);
      // The last colon, because the path before it could contain one as well. The number after it
      // refers to the file before the fix, which is how commented() counts.
      const size_t colon = r.conflict.source_path.rfind(':');
      lines[r.conflict.source_path.substr(0, colon)].insert(std::stoul(r.conflict.source_path.substr(colon + 1)));
    }
    std::set<std::pair<std::string, std::string>> kept;
    for (const EnvKeptLine& k : fixed->kept) kept.insert({k.conflict.var_name, k.reason_code});
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(kept, c.kept);

    const auto after = login_environment(home, c.shell);
    std::set<std::string> names;
    // Names from both sides, so that a variable which exists only after the fix is looked at too.
    for (const auto* env : {&before, &after})
      for (const auto& [name, value] : *env) names.insert(name);
    for (const std::string& name : names) {
      if (removed.count(name)) {
        EXPECT_FALSE(after.count(name)) << name << " was reported removed";
        continue;
      }
      // For a variable not reported as removed, being absent on either side is as much a failure
      // as a changed value; this also covers the conflicts that were kept.
      auto b = before.find(name), a = after.find(name);
      EXPECT_TRUE(b != before.end() && a != after.end() && b->second == a->second)
          << name << ": " << (b == before.end() ? "(unset)" : b->second) << " became "
          << (a == after.end() ? "(unset)" : a->second);
    }

    for (const auto& [name, text] : c.files) {
      const std::string now = test::read_file(home / name);
      // For a file without removed lines the lookup gives an empty set, and then the file has to
      // be unchanged to the byte.
      const auto& done = lines[(home / name).string()];
      if (done.empty()) {
        EXPECT_EQ(now, text) << name;
        continue;
      }
      // The time in the note can't be known beforehand, so the first note is read out of the file
      // and expected above every other removed line; one fix writes the same text each time.
      const size_t at = now.find("# Orvane turned the next line off on ");
      ASSERT_NE(at, std::string::npos) << now;
      // Starts 2 past the "# ", which commented() adds itself, and stops before the newline. In a
      // CRLF file the carriage return is still attached and is dropped next.
      std::string note = now.substr(at + 2, now.find('\n', at) - at - 2);
      if (note.ends_with('\r')) note.pop_back();
      EXPECT_EQ(now, commented(text, done, note)) << name;
    }
  }
}

// What one check reads is bounded in bytes and time over all its files, hard links to one
// file included; the files left out are named with the reason, and past ENV_CONFLICTS_SHOWN
// the variables are counted, not listed. The clock is the test's.
TEST_F(EnvConflicts, TheCheckReadsWithinOneBudgetAndSaysWhatItLeftOut) {
  const std::string line = "OPENAI_BASE_URL=https://x.example\n";
  // As many whole lines as fit into the given size. A line has 34 bytes, so 300 KiB (307,200)
  // gives 9,035 lines or 307,190 bytes.
  auto lines_of = [&](size_t bytes) {
    std::string text;
    while (text.size() + line.size() <= bytes) text += line;
    return text;
  };
  const fs::path envd = config / "environment.d";
  auto bytes_out = [](uint64_t limit) { return fmt::format(fmt::runtime(ENV_LEFT_OUT_BYTES), limit); };
  // make writes the files when the case's turn comes, after those of the case before have been
  // cleared. A budget_seconds of 0 selects ENV_CHECK_BUDGET with a clock that stands still.
  struct Case {
    std::string name;
    std::function<void()> make;
    uint64_t budget_bytes;
    int budget_seconds;           // the clock moves a second at each look
    size_t listed, more;
    std::vector<std::pair<std::string, std::string>> not_read;  // file, reason
  };
  // Lines in one file, and so variables in it, as each line sets one. Three files of 9,035 make
  // 27,105 variables, of which 200 are listed and 26,905 only counted.
  const size_t per_300k = lines_of(300 << 10).size() / line.size();
  // 3 << 19 bytes are 1.5 MiB, or 46,260 lines. One such file fits into the check's 2 MiB and a
  // second no longer does.
  const size_t per_1_5m = lines_of(3 << 19).size() / line.size();
  std::vector<Case> cases = {
      {"three small files, within the budget",
       [&] {
         test::write_file(envd / "a.conf", line);
         test::write_file(home / ".bashrc", "export " + line);
         test::write_file(etc / "environment", line);
       },
       1 << 20, 1000, 3, 0, {}},
      {"five names of one file: three within the budget, two past it",
       [&] {
         test::write_file(envd / "1.conf", lines_of(300 << 10));
         // Hard links are files of their own to the check, and each is charged in full: three
         // times 307,190 bytes stay below 1 MiB, and a fourth would go past it.
         for (const char* n : {"2.conf", "3.conf", "4.conf", "5.conf"}) fs::create_hard_link(envd / "1.conf", envd / n);
       },
       1 << 20, 1000, ENV_CONFLICTS_SHOWN, 3 * per_300k - ENV_CONFLICTS_SHOWN,
       {{(envd / "4.conf").string(), bytes_out(1 << 20)}, {(envd / "5.conf").string(), bytes_out(1 << 20)}}},
      {"a file larger than the whole budget, then a small one",
       [&] {
         // The big file is left out whole, with none of its variables listed, and uses up nothing:
         // the small file after it is still read.
         test::write_file(envd / "big.conf", lines_of(2 << 20));
         test::write_file(home / ".bashrc", "export " + line);
       },
       1 << 20, 1000, 1, 0, {{(envd / "big.conf").string(), bytes_out(1 << 20)}}},
      {"past the time: the second file is left out",
       [&] {
         // With two seconds allowed and a clock that moves on by one at each look, time is left
         // for the first file but not for the second. The reason gives the limit in milliseconds,
         // hence 2000.
         test::write_file(envd / "a.conf", line);
         test::write_file(envd / "b.conf", line);
       },
       1 << 20, 2, 1, 0,
       {{(envd / "b.conf").string(), fmt::format(fmt::runtime(ENV_LEFT_OUT_TIME), 2000)}}},
      {"the check's own budget: five names of a 1.5 MiB file",
       [&] {
         test::write_file(envd / "1.conf", lines_of(3 << 19));
         for (const char* n : {"2.conf", "3.conf", "4.conf", "5.conf"}) fs::create_hard_link(envd / "1.conf", envd / n);
       },
       ENV_CHECK_BUDGET.bytes, 0, ENV_CONFLICTS_SHOWN, per_1_5m - ENV_CONFLICTS_SHOWN,
       {{(envd / "2.conf").string(), bytes_out(ENV_CHECK_BUDGET.bytes)},
        {(envd / "3.conf").string(), bytes_out(ENV_CHECK_BUDGET.bytes)},
        {(envd / "4.conf").string(), bytes_out(ENV_CHECK_BUDGET.bytes)},
        {(envd / "5.conf").string(), bytes_out(ENV_CHECK_BUDGET.bytes)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store. remove doesn't complain about a file that isn't there,
    // as in the first case.
    fs::remove_all(envd);
    fs::create_directories(envd);
    fs::remove(home / ".bashrc");
    fs::remove(etc / "environment");
    fs::create_directories(etc);
    c.make();
    // Shared, because the clock is a callable that may be copied along with the budget; copies
    // with a counter each would no longer show one common time.
    auto ticks = std::make_shared<int>(0);
    ReadBudget budget{c.budget_bytes, std::chrono::seconds(c.budget_seconds)};
    if (c.budget_seconds == 0) {
      budget = ENV_CHECK_BUDGET;
      // A clock that stands still takes the time limit out of this case, so a slow machine can't
      // change which files are left out and only the bytes count.
      budget.clock = [] { return std::chrono::steady_clock::time_point(); };  // stopped
    } else {
      budget.clock = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds((*ticks)++)); };
    }
    EnvScan scan = scan_env_conflicts_within("codex", budget);
    EXPECT_EQ(scan.conflicts.size(), c.listed);
    EXPECT_EQ(scan.more, c.more);
    std::vector<std::pair<std::string, std::string>> not_read;
    // EnvNotRead has no comparison of its own, so its fields are turned into pairs.
    for (const auto& n : scan.not_read) not_read.emplace_back(n.path, n.reason);
    EXPECT_EQ(not_read, c.not_read);
  }
}

// The fix costs the size of the file, not its lines times the list: a start-up file that
// a script grew by one export line per run, fixed from what the check listed and from a
// list naming every line. The bound is for a hang (the quadratic fix took minutes here).
TEST_F(EnvConflicts, AFixOfTensOfThousandsOfLinesIsLinear) {
  const size_t count = 40'000;
  const std::string line = "export OPENAI_BASE_URL=https://old.example";
  std::string bashrc;
  for (size_t i = 0; i < count; ++i) bashrc += line + "\n";
  for (bool every_line : {false, true}) {
    SCOPED_TRACE(every_line ? "a list naming every line" : "the list the check gives");
    // Written anew for each pass, since the pass before has turned every line into a comment.
    test::write_file(home / ".bashrc", bashrc);
    std::vector<EnvConflict> list;
    if (every_line) {
      for (size_t i = 0; i < count; ++i)
        list.push_back(
            {"OPENAI_BASE_URL", "https://old.example", "user", at(home / ".bashrc", static_cast<int>(i + 1))});
    } else {
      list = scan_env_conflicts("codex");
      // The check lists 200 of the 40,000 lines, but the fix is expected to take out all of them:
      // they set the same variable to the same value, and a single one left over would still put
      // it into the shell.
      ASSERT_EQ(list.size(), ENV_CONFLICTS_SHOWN);
    }
    // Run in a thread so that the wait can be given a limit. The future of std::async waits for
    // its thread when destroyed, so after a timeout the failure is reported first and the test
    // ends only when the fix does.
    auto fixing = std::async(std::launch::async, [&] { return remove_env_conflicts(list); });
    ASSERT_EQ(fixing.wait_for(std::chrono::minutes(5)), std::future_status::ready) << "the fix hangs";
    auto fixed = fixing.get();
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(fixed->removed.size(), count);
    EXPECT_TRUE(fixed->kept.empty());
    EXPECT_TRUE(scan_env_conflicts("codex").empty());
    const std::string after = test::read_file(home / ".bashrc");
    // Each line became two, the note and the commented text, so 40,000 newlines have to be 80,000
    // now.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), static_cast<long>(2 * count));
  }
}

}  // namespace
}  // namespace orvane
