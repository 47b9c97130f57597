#include "tools/env_conflicts.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  test::TempDir root;
  fs::path home = root / "home";
  fs::path config = root / "home/.config";
  fs::path etc = root / "etc";
  fs::path data = root / "data";
  test::ScopedEnv data_env{"ORVANE_DATA_DIR", data.string()};
  test::ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv run_env{"XDG_RUNTIME_DIR", std::nullopt};

  void SetUp() override { platform::set_env_store_roots(platform::EnvStoreRoots{home, config, etc}); }
  void TearDown() override { platform::set_env_store_roots(std::nullopt); }

  std::string at(const fs::path& file, int line) { return file.string() + ":" + std::to_string(line); }

  std::vector<EnvConflict> both_tools() {
    auto list = scan_env_conflicts("codex");
    auto claude = scan_env_conflicts("claude");
    list.insert(list.end(), claude.begin(), claude.end());
    return list;
  }

  // The environment a fresh login shell of this home gets.
  std::string login_env() {
    auto run = platform::run_to_end({"env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "bash", "-l", "-c", "env"}, "");
    EXPECT_TRUE(run);
    return run ? run->output : "";
  }

  Json read_json(const fs::path& p) { return Json::parse(test::read_file(p)); }
};

TEST_F(EnvConflicts, FindsByPatternInAnyCaseInEveryKindOfFileUserFirst) {
  test::write_file(config / "environment.d/20-tools.conf", "openai_api_key=sk-lower\nPATH_X=1\n");
  test::write_file(config / "environment.d/10-first.conf", "MY_OPENAI_BASE=https://a.example\n");
  test::write_file(home / ".profile", "export OPENAI_API_KEY=\"sk-profile\"\n");
  test::write_file(home / ".bashrc", "if true; then\n  export OPENAI_ORG=org-1\nfi\nANTHROPIC_MODEL=m\n");
  test::write_file(home / ".zshrc", "export OpenAI_Project=p\n");
  test::write_file(etc / "environment", "OPENAI_API_KEY=\"sk-machine\"\nORVANE_REMOTE_URL=https://r.example\n");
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
  ASSERT_EQ(::chmod((home / ".bashrc").c_str(), 0640), 0);
  ASSERT_EQ(::chown((home / ".bashrc").c_str(), 1234, 1234), 0);
  const std::string before = login_env();
  ASSERT_NE(before.find("OPENAI_API_KEY=sk-top"), std::string::npos) << before;
  ASSERT_NE(before.find("ANTHROPIC_BASE_URL=https://x.example"), std::string::npos);

  const auto list = both_tools();
  ASSERT_EQ(list.size(), 5u);
  auto fixed = remove_env_conflicts(list);
  ASSERT_TRUE(fixed) << fixed.error();

  const std::string after = login_env();
  for (const char* gone : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL"})
    EXPECT_EQ(after.find(gone), std::string::npos) << gone << " in\n" << after;
  EXPECT_NE(after.find("PATH="), std::string::npos);
  for (const char* file : {".profile", ".bashrc"}) {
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
  EXPECT_EQ(both_tools().size(), 2u);
  const std::string rc = test::read_file(home / ".bashrc");
  const size_t note = rc.find("# mine\n# Orvane turned the next line off on ");
  ASSERT_NE(note, std::string::npos) << rc;
  const std::string when = rc.substr(note + 44, 19);  // "2026-12-16 10:15:00"
  EXPECT_TRUE(when[4] == '-' && when[7] == '-' && when[10] == ' ' && when[13] == ':' && when[16] == ':') << when;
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
  Json reply = env_fix_result_to_json(*fixed);
  reply.erase("sessionStillSet");
  reply.erase("sessionNotice");
  EXPECT_EQ(reply, saved);

  // A retry of the same list finds the values gone: nothing to do, and no failure.
  auto again = remove_env_conflicts(list);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->removed.empty());
  EXPECT_NE(again->backup_path, fixed->backup_path);
  EXPECT_TRUE(fs::exists(fixed->backup_path));
}

TEST_F(EnvConflicts, EntriesThePageMadeUpAreListedAndNotActedOn) {
  test::write_file(home / ".bashrc", "export OPENAI_API_KEY=sk-1\nexport PATH=/bin\n");
  test::write_file(root / "elsewhere/.bashrc", "export OPENAI_API_KEY=sk-1\n");
  const std::string rc = test::read_file(home / ".bashrc");
  const std::vector<EnvConflict> made_up = {
      {"OPENAI_API_KEY", "sk-1", "user", at(root / "elsewhere/.bashrc", 1)},  // not a file of the store
      {"PATH", "/bin", "user", at(home / ".bashrc", 2)},                      // not a conflicting variable
      {"OPENAI_API_KEY", "sk-1", "machine", at(home / ".bashrc", 1)},         // wrong scope
      {"OPENAI_API_KEY", "sk-1", "registry", "HKEY_CURRENT_USER\\Environment"},
      {"OPENAI_API_KEY", "sk-other", "user", at(home / ".bashrc", 1)},        // not the value there
  };
  auto fixed = remove_env_conflicts(made_up);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->ignored, (std::vector<EnvConflict>(made_up.begin(), made_up.begin() + 4)));
  EXPECT_TRUE(fixed->removed.empty());
  EXPECT_EQ(test::read_file(home / ".bashrc"), rc);
  EXPECT_EQ(test::read_file(root / "elsewhere/.bashrc"), "export OPENAI_API_KEY=sk-1\n");
  EXPECT_EQ(read_json(fixed->backup_path)["conflicts"].size(), made_up.size());
}

TEST_F(EnvConflicts, AValueThatIsNotUtf8IsShownReadablyAndStillRemoved) {
  test::write_file(config / "environment.d/a.conf", "OPENAI_API_KEY=sk-\xff\xfe\n");
  auto list = scan_env_conflicts("codex");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].var_value, "sk-\xEF\xBF\xBD\xEF\xBF\xBD");
  auto fixed = remove_env_conflicts(list);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->removed.size(), 1u);
  EXPECT_NO_THROW(env_fix_result_to_json(*fixed).dump());
  EXPECT_TRUE(scan_env_conflicts("codex").empty());
}

TEST_F(EnvConflicts, AnEmptyListStillWritesABackup) {
  auto fixed = remove_env_conflicts({});
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(test::read_file(fixed->backup_path),
            "{\n  \"backupPath\": \"" + fixed->backup_path + "\",\n  \"timestamp\": \"" + fixed->timestamp +
                "\",\n  \"conflicts\": [],\n  \"removed\": [],\n  \"ignored\": [],\n  \"kept\": []\n}");
}

TEST_F(EnvConflicts, WithoutAServiceManagerTheResultSaysWhatTheSessionStillHas) {
  test::write_file(config / "environment.d/50-ai.conf", "ANTHROPIC_BASE_URL=https://x.example\n");
  test::write_file(home / ".bashrc", "export ANTHROPIC_MODEL=m\n");
  auto fixed = remove_env_conflicts(scan_env_conflicts("claude"));
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->removed.size(), 2u);
  EXPECT_TRUE(scan_env_conflicts("claude").empty());
  // Only environment.d feeds the session; a shell file's variable lives in the shells.
  EXPECT_EQ(fixed->session_still_set, (std::vector<std::string>{"ANTHROPIC_BASE_URL"}));
  ASSERT_TRUE(fixed->session_notice);
  EXPECT_EQ(*fixed->session_notice,
            "the running session still has ANTHROPIC_BASE_URL until you log out and back in (no session bus)");
}

TEST_F(EnvConflicts, ARunningServiceManagerForgetsTheVariablesTakenOutOfEnvironmentD) {
  platform::test::PrivateSessionBus session;
  session.start_manager();
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
  test::write_file(config / "environment.d/50-ai.conf", "ANTHROPIC_BASE_URL=https://x.example\nANTHROPIC_MODEL=m\n");
  test::write_file(etc / "environment.d/60-ai.conf", "ANTHROPIC_MODEL=m\n");
  auto list = scan_env_conflicts("claude");
  list.pop_back();  // the machine's stays
  auto fixed = remove_env_conflicts(list);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_FALSE(fixed->session_notice);
  EXPECT_TRUE(fixed->session_still_set.empty());
  EXPECT_EQ(session.unset_calls(),
            (std::vector<std::vector<std::string>>{{"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}}));
}

// A user without the right to write /etc: the user's variables go, then the machine's
// file fails with the administrator text. Run as that user in a child process.
TEST_F(EnvConflicts, AMachineFileTheUserMayNotWriteFailsAfterTheUserVariables) {
  test::write_file(home / ".bashrc", "export OPENAI_API_KEY=sk-1\n");
  test::write_file(etc / "environment", "OPENAI_API_KEY=sk-1\n");
  const auto list = scan_env_conflicts("codex");
  ASSERT_EQ(list.size(), 2u);
  const bool root_user = ::geteuid() == 0;
  const uid_t nobody = 65534;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  if (root_user) {
    for (const fs::path& p : {home, home / ".bashrc", data}) {
      fs::create_directories(data);
      ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
    }
  } else {
    ASSERT_EQ(::chmod(etc.c_str(), 0555), 0);
  }

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (root_user && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    auto fixed = remove_env_conflicts(list);
    std::string text = fixed ? "ok" : fixed.error();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!root_user) ::chmod(etc.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(text, "open " + (etc / "environment").string() + " (admin required): Permission denied (os error 13)");
  EXPECT_NE(test::read_file(home / ".bashrc").find("\n# export OPENAI_API_KEY=sk-1\n"), std::string::npos);
  EXPECT_EQ(test::read_file(etc / "environment"), "OPENAI_API_KEY=sk-1\n");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(data / "env-backups")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_json(backups[0])["removed"].size(), 1u);
}

}  // namespace
}  // namespace orvane
