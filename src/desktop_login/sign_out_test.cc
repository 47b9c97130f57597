// Sign-out through the real switch commands: both tools come back byte for byte, the keys,
// the sign-in in progress and the e-mail are forgotten, and a failure loses no original.
#include "desktop_login/sign_out.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codex/codex_files.h"
#include "core/key_store.h"
#include "desktop_login/pending_login.h"
#include "platform/bounded_file.h"
#include "tests/support/mock_http_server.h"
#include "tools/lifecycle.h"
#include "tools/switch_fixture.h"
#include "usage/key_check.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::SwitchSandbox;
namespace fs = std::filesystem;

// The files (not folders) under a tool home.
std::map<std::string, std::string> files(const fs::path& root) {
  auto all = test::tree(root);
  std::erase_if(all, [](const auto& e) { return e.second == "<dir>"; });
  return all;
}

struct UserMachine : SwitchSandbox {
  UserMachine() {
    test::write_file(config, "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"\n\n[profiles.fast]\nmodel = \"o3\"\n");
    test::write_file(auth, "{\"OPENAI_API_KEY\": \"sk-users-own\"}\n");
    // In the pretty form, with the member order a restore writes: byte for byte afterwards.
    test::write_file(settings,
                     "{\n  \"env\": {\n    \"X\": \"1\",\n    \"ANTHROPIC_MODEL\": \"opus\"\n  },\n  \"model\": \"opus\"\n}\n");
    test::write_file(data / "preferences.json", "{\"display_name\": \"Ada\", \"account_email\": \"ada@example.com\"}");
    test::write_file(data / "secret", "sk-legacy");
  }
  fs::path prefs() const { return data / "preferences.json"; }
};

TEST(SignOut, BothToolsBackKeysAndAccountForgottenNameKept) {
  UserMachine box;
  const auto home_before = files(box.home);
  box.codex_on(GATEWAY);
  box.claude_on(GATEWAY);
  ASSERT_NE(files(box.home), home_before);
  AppState s = box.state();
  s.drift_recovered_tools = {"codex"};
  s.resume_on_launch = {"claude"};
  box.set_state(s);
  set_pending_login({"login-1", "poll-secret"});

  auto r = sign_out(SwitchSandbox::state_reply);
  ASSERT_TRUE(r.ok()) << r.error();
  AppState expected;  // nothing comes back on at the next start: the list is the account's too
  EXPECT_EQ(SwitchSandbox::ok(r), expected);
  EXPECT_EQ(box.state(), expected);

  EXPECT_EQ(files(box.home), home_before) << "both homes as before switch-on";
  for (const char* f : {"secret-codex", "secret-claude", "secret"}) EXPECT_FALSE(fs::exists(box.data / f)) << f;
  EXPECT_EQ(pending_login_ticket(), std::nullopt);
  EXPECT_EQ(test::read_file(box.prefs()), "{\n  \"display_name\": \"Ada\"\n}\n");
}

TEST(SignOut, NothingToUndoWritesNothing) {
  SwitchSandbox box;
  fs::remove(box.data / "secret-codex");
  fs::remove(box.data / "secret-claude");
  auto r = sign_out(SwitchSandbox::state_reply);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(SwitchSandbox::ok(r), AppState{});
  auto written = test::tree(box.data);
  std::erase_if(written, [](const auto& e) { return e.first.starts_with(".") && e.first.ends_with(".lock"); });
  // Only the sign-out's mark, which voids work begun before it in any process.
  ASSERT_EQ(written.size(), 1u) << "no file written but the mark";
  EXPECT_EQ(written.begin()->first, ".sign-out");
  EXPECT_EQ(written.begin()->second.size(), 33u);
}

TEST(SignOut, AFailedRestoreStopsThereAndLosesNoOriginal) {
  UserMachine box;
  const std::string user_settings = test::read_file(box.settings);
  box.codex_on(GATEWAY);
  box.claude_on(GATEWAY);
  const AppState on = box.state();
  test::write_file(box.settings, "{\"env\": ");  // Claude Code's file no longer parses
  set_pending_login({"login-2", "poll-secret"});

  auto r = sign_out(SwitchSandbox::state_reply);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("invalid JSON in " + box.settings.string() + ": ", 0), 0u) << r.error();
  // Codex was restored and saved as off before Claude Code was tried; Claude Code stays on
  // with the original it had.
  AppState after = box.state();
  EXPECT_FALSE(after.codex.active);
  EXPECT_EQ(after.claude, on.claude);
  EXPECT_EQ(test::read_file(box.config), "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"\n\n[profiles.fast]\nmodel = \"o3\"\n");
  for (const char* f : {"secret-codex", "secret-claude", "secret"}) EXPECT_TRUE(fs::exists(box.data / f)) << f;
  ASSERT_TRUE(pending_login_ticket());
  EXPECT_NE(test::read_file(box.prefs()).find("ada@example.com"), std::string::npos);

  // Once the user mends the file, a second sign-out finishes with the user's own settings.
  test::write_file(box.settings, "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + GATEWAY +
                                     "\", \"ANTHROPIC_AUTH_TOKEN\": \"" + test::CLAUDE_KEY + "\", \"X\": \"1\"}, \"model\": \"opus\"}");
  ASSERT_TRUE(sign_out(SwitchSandbox::state_reply).ok());
  EXPECT_EQ(nlohmann::json::parse(test::read_file(box.settings)), nlohmann::json::parse(user_settings));
  EXPECT_EQ(pending_login_ticket(), std::nullopt);
}

// An auth.json that switch-on could not read (what a sign-in run as root leaves, a folder, a
// FIFO, a file too large to read) is left as it is with one line: the sign-out still restores
// the rest and forgets the keys.
TEST(SignOut, AnAuthFileSwitchOnCouldNotReadDoesNotKeepTheKeys) {
  const std::function<void(const fs::path&)> shapes[] = {
      [](const fs::path& p) { fs::create_directories(p / "inner"); },
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) {
        test::write_file(p, "{}");
        fs::resize_file(p, READ_FILE_MAX_BYTES + 1);
      },
  };
  for (const auto& shape : shapes) {
    UserMachine box;
    const std::string user_config = test::read_file(box.config);
    fs::remove(box.auth);
    shape(box.auth);
    box.codex_on(GATEWAY);
    box.claude_on(GATEWAY);

    testing::internal::CaptureStderr();
    auto r = sign_out(SwitchSandbox::state_reply);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(log.find(fmt::format(LOG_CODEX_FILE_LEFT, "io error on " + box.auth.string() + ": ")), std::string::npos)
        << log;
    EXPECT_EQ(box.state(), AppState{});
    EXPECT_EQ(test::read_file(box.config), user_config);
    for (const char* f : {"secret-codex", "secret-claude", "secret"}) EXPECT_FALSE(fs::exists(box.data / f)) << f;
  }
}

// A preferences.json that does not parse may hold the user's name: it counts as no
// preferences, is never written over, and does not make every later sign-out fail.
TEST(SignOut, APreferencesFileThatDoesNotParseIsNoPreferences) {
  SwitchSandbox box;
  const fs::path prefs = box.data / "preferences.json";
  const std::string broken = "{\"display_name\": \"Ada\", \"account_email\": ";
  test::write_file(prefs, broken);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    test::write_file(box.data / "secret-codex", test::CODEX_KEY);
    set_pending_login({"login-3", "poll-secret"});
    testing::internal::CaptureStderr();
    auto r = sign_out(SwitchSandbox::state_reply);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("invalid JSON in " + prefs.string() + ": "), std::string::npos) << err;
    EXPECT_EQ(test::read_file(prefs), broken) << "never overwritten";
    EXPECT_FALSE(fs::exists(box.data / "secret-codex"));
    EXPECT_EQ(pending_login_ticket(), std::nullopt);
  }
}

// One that cannot be read at all is the sign-out's error, found before anything is changed.
// A file sign-out would stop at (preferences.json, the sign-out mark) standing as a folder is
// found before anything is restored or deleted.
TEST(SignOut, AFileItWouldStopAtStopsItBeforeAnythingChanges) {
  for (const char* name : {"preferences.json", ".sign-out", ".preferences.lock"}) {
    SCOPED_TRACE(name);
    UserMachine box;
    box.codex_on(GATEWAY);
    box.claude_on(GATEWAY);
    const AppState on = box.state();
    const auto home_on = files(box.home);
    fs::remove(box.data / name);
    fs::create_directory(box.data / name);
    set_pending_login({"login-4", "poll-secret"});

    auto r = sign_out(SwitchSandbox::state_reply);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("io error on " + (box.data / name).string() + ": ", 0), 0u) << r.error();
    EXPECT_EQ(box.state(), on);
    EXPECT_EQ(files(box.home), home_on);
    for (const char* f : {"secret-codex", "secret-claude", "secret"}) EXPECT_TRUE(fs::exists(box.data / f)) << f;
    EXPECT_TRUE(pending_login_ticket());
    clear_pending_login();
    if (std::string_view(name) != "preferences.json") {
      EXPECT_NE(test::read_file(box.prefs()).find("ada@example.com"), std::string::npos);
    }
  }
}

// Tools an exit switched off and listed for the next start: a sign-out takes them off the list,
// and the next start neither switches them on nor tells of a failure to.
TEST(SignOut, ToolsListedForTheNextStartStayOffAfterItAndNoFailureIsShown) {
  UserMachine box;
  box.codex_on(GATEWAY);
  box.claude_on(GATEWAY);
  suspend_tools_on_exit();
  ASSERT_EQ(box.state().resume_on_launch, (std::vector<std::string>{"codex", "claude"}));

  auto r = sign_out(SwitchSandbox::state_reply);
  ASSERT_TRUE(r.ok()) << r.error();
  AppState after = box.state();
  EXPECT_TRUE(after.resume_on_launch.empty());
  EXPECT_FALSE(after.codex.switched);
  EXPECT_FALSE(after.claude.switched);

  resume_tools_on_launch();
  AppState next = box.state();
  EXPECT_FALSE(next.codex.active);
  EXPECT_FALSE(next.claude.active);
  EXPECT_TRUE(next.drift_recovered_tools.empty()) << "no resume failure after a sign-out";
}

// A pasted key whose check was under way when the user signed out is not stored, nor written
// into Claude Code's settings: the gateway holds its answer until the sign-out has answered.
TEST(SignOut, APastedKeyStillBeingCheckedIsNotStoredAfterIt) {
  SwitchSandbox box;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  box.claude_on(GATEWAY);
  const std::string pasted = "sk-ant-pasted-during-sign-out-5e6f";
  std::promise<void> arrived, release;
  std::future<void> first_request = arrived.get_future();
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> requests{0};
  test::MockHttpServer gateway([&](const test::HttpMessage&, test::MockConnection& conn) {
    if (requests++ == 0) {
      arrived.set_value();
      released.wait();
    }
    conn.respond(200, {{"Content-Type", "application/json"}}, R"({"data": [{"id": "claude-sonnet"}]})");
  });
  Result<Vendor, std::string> checked = fail(std::string("never answered"));
  std::thread paste;
  // However the test ends, the gateway lets go and the paste is waited for.
  struct LetGo {
    std::promise<void>& release;
    std::thread& paste;
    bool done = false;
    void now() {
      if (!done) release.set_value();
      done = true;
    }
    ~LetGo() {
      now();
      if (paste.joinable()) paste.join();
    }
  } let_go{release, paste};

  paste = std::thread([&] { checked = validate_and_save_api_key(gateway.base_url(), pasted); });
  ASSERT_EQ(first_request.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the check never asked";
  auto out = sign_out(SwitchSandbox::state_reply);
  let_go.now();
  paste.join();
  ASSERT_TRUE(out.ok()) << out.error();

  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "signed_out");
  EXPECT_FALSE(fs::exists(box.data / "secret-claude"));
  EXPECT_EQ(*load_key(box.data, Vendor::Claude), std::nullopt);
  EXPECT_EQ(test::read_file(box.settings).find(pasted), std::string::npos);

  // A check begun after the sign-out stores its key as usual.
  EXPECT_EQ(validate_and_save_api_key(gateway.base_url(), pasted).value(), Vendor::Claude);
  EXPECT_EQ(*load_key(box.data, Vendor::Claude), pasted);
}

}  // namespace
}  // namespace orvane
