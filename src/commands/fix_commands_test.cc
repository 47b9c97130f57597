// The commands that find and fix what lies outside the tools' own files: environment
// conflicts, the stale Codex key and the Claude Code installer.
#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "platform/env_store.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Points the environment store at folders under the test's root, so that shell profiles and
// machine-wide files are the test's own. The two variables are those a client uses to find the
// user's session bus; they are scoped with no value so that results do not depend on the session
// running the tests.
class FixCommands : public CommandEnv {
 protected:
  fs::path etc = root / "etc";
  ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv run_env{"XDG_RUNTIME_DIR", std::nullopt};
  void SetUp() override {
    CommandEnv::SetUp();
    platform::set_env_store_roots(platform::EnvStoreRoots{root / "profile", root / "profile/.config", etc});
  }
  // The roots are set through a free function and would outlast this fixture, so they are cleared
  // for whatever test runs next.
  void TearDown() override { platform::set_env_store_roots(std::nullopt); }
};

TEST_F(FixCommands, EnvConflictsRoundTripThroughThePagesShapes) {
  write_file(root / "profile/.bashrc", "export OPENAI_API_KEY=sk-1\n");
  write_file(etc / "environment", "OPENAI_BASE_URL=https://x.example\n");
  // A conflict's source is the file's path, a colon and the line number. Each file has a single
  // line, hence ":1".
  const std::string rc = (root / "profile/.bashrc").string() + ":1";
  const std::string env = (etc / "environment").string() + ":1";

  Json found = ok("detect_env_conflicts", {{"app", "Codex"}});
  // The user's own file is reported before the machine-wide one, and the order in the array is
  // part of the check.
  EXPECT_EQ(found, Json::parse(R"([{"varName":"OPENAI_API_KEY","varValue":"sk-1","sourceType":"user","sourcePath":")" +
                               rc + R"("},{"varName":"OPENAI_BASE_URL","varValue":"https://x.example",)"
                               R"("sourceType":"machine","sourcePath":")" + env + "\"}]"));
  // An app without known variables gives an empty list, not an error.
  EXPECT_EQ(ok("detect_env_conflicts", {{"app", "vim"}}), Json::array());

  // The page may send an entry as an object or as an array of the four texts.
  Json list = Json::array({found[0], Json::array({"OPENAI_BASE_URL", "https://x.example", "machine", env})});
  Json fixed = ok("fix_env_conflicts", {{"conflicts", list}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : fixed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backupPath", "timestamp", "conflicts", "removed", "ignored", "kept",
                                            "sessionStillSet", "sessionNotice", "sessionManagerAnswered"}));
  // The entry sent as an array comes back as an object equal to found[1], so both forms end up in
  // the same shape.
  EXPECT_EQ(fixed["conflicts"], Json::array({found[0], found[1]}));
  EXPECT_EQ(fixed["removed"].size(), 2u);
  EXPECT_TRUE(fs::exists(fixed["backupPath"].get<std::string>()));
  // A fresh scan shows that the lines are really gone from the files, not just listed as removed.
  EXPECT_EQ(ok("detect_env_conflicts", {{"app", "codex"}}), Json::array());
}

TEST_F(FixCommands, StaleCodexKeyIsFoundAndFixed) {
  EXPECT_EQ(ok("detect_stale_codex_auth"), Json(nullptr)) << "no key stored";
  write_file(data / "secret-codex", "sk-gw-key-9876");
  // The key equals the one in secret-codex, which is what makes it stale. Only its last four
  // characters, "9876", are reported to the page.
  const std::string auth = R"({"OPENAI_API_KEY": "sk-gw-key-9876", "tokens": {"id": 1}})";
  write_file(home / "auth.json", auth);
  EXPECT_EQ(ok("detect_stale_codex_auth"),
            (Json{{"authPath", (home / "auth.json").string()}, {"keySuffix", "9876"}}));
  Json fixed = ok("fix_stale_codex_auth");
  ASSERT_TRUE(fixed["backupPath"].is_string()) << fixed.dump();
  EXPECT_EQ(read_file(fixed["backupPath"].get<std::string>()), auth);
  // Just the key is removed. The tokens stay, and the file is written back with two-space
  // indentation and a final newline, while the backup keeps the original bytes.
  EXPECT_EQ(read_file(home / "auth.json"), "{\n  \"tokens\": {\n    \"id\": 1\n  }\n}\n");
  // With nothing left to fix the command still resolves, with a null backup path.
  EXPECT_EQ(ok("fix_stale_codex_auth"), (Json{{"backupPath", nullptr}}));

  write_file(data / "state.json", "{");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(err("detect_stale_codex_auth").rfind("invalid JSON in " + (data / "state.json").string() + ": ", 0), 0u);
}

// Records the events a command sends.
class RecordingShell final : public ShellHandle {
 public:
  std::string window_label() const override { return "main-windows"; }
  // May be called from another thread than the test's, so the list is changed under the lock and
  // the waiter is woken to check it again.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  // Waits until the newest event is the done event, then returns a copy made under the lock. After
  // 20 seconds it returns what has arrived, so a missing event shows up as a failed comparison and
  // not as a hang.
  std::vector<std::pair<std::string, Json>> until_done() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return !events_.empty() && events_.back().first == "claude-install-done";
    });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(FixCommands, InstallRunsThePlansCommandAndReportsThroughTheCallersShell) {
  // Taken from the plan, so the log line and bash's argument are checked against the very text the
  // panel shows.
  const std::string command = ok("claude_install_plan")["command"].get<std::string>();
  auto call_install = [&](std::shared_ptr<RecordingShell> shell) {
    AnswerSlot slot;
    EXPECT_TRUE(invoke_handler(CommandCall{"install_claude_code", Json::object(), shell, slot.responder()}));
    // The slot is local to this lambda, so the answer is awaited and copied out before it goes
    // away.
    return *slot.wait();
  };

  // No shell on PATH: the start fails, and says so in the events too.
  auto shell = std::make_shared<RecordingShell>();
  Answer failed = call_install(shell);
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.value, "Could not start the installer: No such file or directory (os error 2)");
  // The error appears both as the answer and as a log line. The code is null because no process
  // ever ran to give one.
  EXPECT_EQ(shell->until_done(),
            (std::vector<std::pair<std::string, Json>>{{"claude-install-log", "$ " + command},
                                                       {"claude-install-log", failed.value},
                                                       {"claude-install-done", {{"success", false}, {"code", nullptr}}}}));

  // A stand-in for bash shows what the real one is given, without going to the network.
  write_file(bin / "bash", "#!/bin/sh\nprintf '%s\\n' \"$@\"\nexit 7\n");
  // The script must be executable, or it could not be started as bash.
  fs::permissions(bin / "bash", fs::perms::owner_all);
  // A new recorder, because the old one already ends with a done event and until_done would return
  // at once.
  shell = std::make_shared<RecordingShell>();
  Answer started = call_install(shell);
  // The answer tells only that the installer started. Its exit status 7 arrives later, in the done
  // event.
  EXPECT_TRUE(started.resolved);
  EXPECT_EQ(started.value, Json(nullptr));
  // The script prints each argument on its own line, which shows that the whole pipeline reaches
  // bash as one argument after -c.
  EXPECT_EQ(shell->until_done(),
            (std::vector<std::pair<std::string, Json>>{{"claude-install-log", "$ " + command},
                                                       {"claude-install-log", "-o"},
                                                       {"claude-install-log", "pipefail"},
                                                       {"claude-install-log", "-c"},
                                                       {"claude-install-log", command},
                                                       {"claude-install-done", {{"success", false}, {"code", 7}}}}));
}

}  // namespace
}  // namespace orvane::test
