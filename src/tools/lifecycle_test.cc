// The switches across a start and an exit: the start-up reconcile, suspend, resume, the port
// migration and the removal of the older skill folder, on real files in a sandbox.
#include "tools/lifecycle.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "codex/image_skill.h"
#include "core/build_config.h"
#include "proxy/proxy_server.h"
#include "tests/support/mock_http_server.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::file_or_none;
using test::GATEWAY;
using test::stamp;
using test::SwitchSandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines these steps (and the switch bodies they call) write.
std::vector<std::string> logged(const std::function<void()>& call) {
  // gtest allows one stderr capture at a time, so `call` must not start another. What is left
  // after the prefix filter can be compared exactly: stray output from elsewhere does not fail a
  // test.
  testing::internal::CaptureStderr();
  call();
  std::istringstream in(testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    for (const char* prefix : {"boot reconcile", "proxy:", "resume on launch", "migrate_proxy_port", "suspend on exit",
                               "legacy image skill", "deduzi_", "image skill"})
      if (line.rfind(prefix, 0) == 0) {
        // `rfind(prefix, 0) == 0` is a starts-with test; a prefix found further along in a line
        // does not count.
        lines.push_back(line);
        break;
      }
  return lines;
}

// Top-level keys and no table, so a case can append another key, as the drift case does with
// `sandbox_mode`, and it still belongs to the top level of the TOML.
const std::string USER_CONFIG = "model = \"gpt-5\"\napproval_policy = \"never\"\n";
const std::string USER_AUTH = "{\"OPENAI_API_KEY\": null}\n";
// Has an `env` object of its own but no ANTHROPIC names in it, so writing this text over
// switched-on settings is what the Claude drift looks like.
const std::string USER_SETTINGS = "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"model\": \"opus\"\n}\n";

const char* const CODEX_DRIFT = "boot reconcile: codex.active=true but config.toml has no marker; auto-recovering";
const char* const CLAUDE_DRIFT =
    "boot reconcile: claude.active=true but settings.json has no ANTHROPIC env vars; auto-recovering";
const char* const CODEX_STRIP = "boot reconcile: codex.active=false but config.toml has marker; stripping silently";

// A sandbox with the user's three files, both tools switched on the way a process that then
// died would leave them (files and state.json; no proxy of this process).
SwitchSandbox* switched_on_and_died(SwitchSandbox& box, const std::string& base_url = GATEWAY) {
  // The user's files have to be in place before the switch-on, because the originals kept in the
  // state are read from them.
  test::write_file(box.config, USER_CONFIG);
  test::write_file(box.auth, USER_AUTH);
  test::write_file(box.settings, USER_SETTINGS);
  AppState s;
  // config.toml gets the local proxy's URL, while `base_url` goes only into the state: that is
  // where a restarted proxy learns which gateway to forward to.
  auto codex = apply_codex_deduzi(box.home, LOCAL_PROXY_URL);
  EXPECT_TRUE(codex.ok());
  s.codex = CodexToolState{true, utc_now(), base_url, *codex};
  // Captured before the settings are applied; the other way round, the snapshot would hold the
  // switched-on values and a later restore would give those back.
  auto claude = capture_claude_originals(box.settings);
  EXPECT_TRUE(claude.ok());
  // Claude's settings get `base_url` itself, with no local proxy in between.
  EXPECT_TRUE(apply_claude_settings(box.settings, base_url, test::CLAUDE_KEY).ok());
  s.claude = ClaudeToolState{true, utc_now(), base_url, *claude};
  box.set_state(s);
  // The caller's own box, not a new one: nothing to free.
  return &box;
}

TEST(BootReconcile, ASwitchStillInForceGetsItsProxyBackAndNothingIsWritten) {
  test::hold_proxy_port_lock();
  test::MockHttpServer gateway(test::MockHttpServer::fixed(200, {}, "from the gateway"));
  SwitchSandbox box;
  switched_on_and_died(box, gateway.base_url());
  // Taken after the setup has written its state, so a difference below can come from the reconcile
  // alone.
  const auto saved = stamp(box.state_file);
  EXPECT_EQ(logged(boot_reconcile), std::vector<std::string>{});
  EXPECT_EQ(stamp(box.state_file), saved);

  // Connecting to the fixed port shows that something listens there again; the body checked below
  // shows that it forwards to the recorded base URL, since the mock gateway alone answers with
  // that text.
  test::RawHttpClient client(proxy::PROXY_PORT);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:18737\r\n\r\n"));
  auto answer = client.read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message.body, "from the gateway");
}

TEST(BootReconcile, WhatItFindsAndWhatItDoes) {
  // Cases where Codex stays on start the proxy: another process on its port would add lines.
  test::hold_proxy_port_lock();
  struct Case {
    std::string name;
    std::function<void(SwitchSandbox&)> prepare;
    // The starts of the expected lines, in order; messages that go on with a path are cut before
    // it, because the sandbox's path differs from run to run.
    std::vector<std::string> lines;
    std::function<void(const SwitchSandbox&, const AppState& before)> check;
  };
  const Case cases[] = {
      {"Codex restored by hand", [](SwitchSandbox& b) {
         // Replacing the whole config.toml drops the marker while the state still says active. The
         // added `sandbox_mode` line tells the user's edit apart from the stored original.
         switched_on_and_died(b);
         test::write_file(b.config, USER_CONFIG + "sandbox_mode = \"read-only\"\n");
       },
       {CODEX_DRIFT},
       [](const SwitchSandbox& b, const AppState& before) {
         AppState s = b.state();
         // The entire Codex record goes back to its default, originals included, not just the
         // `active` flag; Claude's record, which has not drifted, must stay equal.
         EXPECT_EQ(s.codex, CodexToolState{});
         EXPECT_EQ(s.claude, before.claude);
         EXPECT_EQ(s.drift_recovered_tools, std::vector<std::string>{"codex"});
         EXPECT_EQ(test::read_file(b.config), USER_CONFIG + "sandbox_mode = \"read-only\"\n") << "the user's edit";
         // A switch-off cut short left the placeholder: it is the user's auth.json again.
         EXPECT_EQ(file_or_none(b.auth), USER_AUTH);
       }},
      {"both drifted, codex listed before", [](SwitchSandbox& b) {
         switched_on_and_died(b);
         test::write_file(b.config, USER_CONFIG);
         test::write_file(b.settings, USER_SETTINGS);
         AppState s = b.state();
         // With "codex" already listed and both tools drifting, the expected list is "codex",
         // "claude": a name found again is not added a second time, and the new one goes to the
         // end.
         s.drift_recovered_tools = {"codex"};  // the same drift found at an earlier start
         b.set_state(s);
       },
       {CODEX_DRIFT, CLAUDE_DRIFT},
       [](const SwitchSandbox& b, const AppState&) {
         AppState s = b.state();
         EXPECT_FALSE(s.codex.active);
         EXPECT_EQ(s.claude, ClaudeToolState{});
         EXPECT_EQ(s.drift_recovered_tools, (std::vector<std::string>{"codex", "claude"}));
       }},
      {"managed Codex file left while off", [](SwitchSandbox& b) {
         switched_on_and_died(b);
         AppState s = b.state();
         // Clearing the record also discards the originals, so the strip has to get the user's
         // text back from the managed file alone.
         s.codex = CodexToolState{};
         b.set_state(s);
       },
       {CODEX_STRIP},
       [](const SwitchSandbox& b, const AppState& before) {
         EXPECT_FALSE(codex_is_switched_on(b.config));
         EXPECT_EQ(test::read_file(b.config), "model = \"gpt-5\"\napproval_policy = \"never\"\n");
         // Equal to the state before, so this cleanup is not recorded as drift.
         EXPECT_EQ(b.state(), before);
       }},
      {"the user's own local server while off", [](SwitchSandbox& b) {
         // A loopback address in `openai_base_url` is not enough to count as managed: without the
         // marker the file must come through byte for byte.
         test::write_file(b.config, "openai_base_url = \"http://127.0.0.1:1234/v1\"\n");
       },
       {},
       [](const SwitchSandbox& b, const AppState&) {
         EXPECT_EQ(test::read_file(b.config), "openai_base_url = \"http://127.0.0.1:1234/v1\"\n");
       }},
      {"config.toml no longer parses: the switch and its originals stay", [](SwitchSandbox& b) {
         switched_on_and_died(b);
         // An array that never closes. A file that cannot be parsed does not prove the marker is
         // gone, so it must not be treated as drift, which would throw the originals away.
         test::write_file(b.config, "model = [\n");
       },
       {"boot reconcile: codex left as it is, originals kept: invalid TOML in "},
       [](const SwitchSandbox& b, const AppState& before) { EXPECT_EQ(b.state(), before); }},
      {"settings.json no longer parses", [](SwitchSandbox& b) {
         switched_on_and_died(b);
         // Cut off in the middle of an object, as a half-finished edit would leave it; again the
         // state has to stay whole, with the switch on.
         test::write_file(b.settings, "{\"env\": ");
       },
       {"boot reconcile: claude left as it is, originals kept: invalid JSON in "},
       [](const SwitchSandbox& b, const AppState& before) { EXPECT_EQ(b.state(), before); }},
      {"state.json from a newer version", [](SwitchSandbox& b) {
         test::write_file(b.state_file, "{\"schema_version\": 3}\n");
       },
       {"boot reconcile: skipped, state.json could not be read: invalid JSON in "},
       [](const SwitchSandbox& b, const AppState&) {
         // Neither rewritten nor replaced by a default state, which would lose whatever the newer
         // program keeps there.
         EXPECT_EQ(test::read_file(b.state_file), "{\"schema_version\": 3}\n");
       }},
      {"first start: no state.json", [](SwitchSandbox&) {}, {},
       [](const SwitchSandbox& b, const AppState&) { EXPECT_FALSE(fs::exists(b.state_file)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so files and state of one case do not reach the next.
    SwitchSandbox box;
    c.prepare(box);
    // Read after `prepare` and before the reconcile. When the load fails, as with the newer
    // schema, `before` is an empty state, and that case's check ignores it.
    auto loaded = load_state(box.state_file);
    AppState before = loaded.ok() ? *loaded : AppState{};
    auto lines = logged(boot_reconcile);
    // An ASSERT, since the loop below indexes `c.lines` by the position in `lines`; a mismatch
    // ends the test here, and the remaining cases do not run.
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    c.check(box, before);
  }
}

TEST(SuspendOnExit, BothToolsOffAndRememberedThenResumedInOrder) {
  test::hold_proxy_port_lock();
  SwitchSandbox box;
  test::write_file(box.config, USER_CONFIG);
  test::write_file(box.auth, USER_AUTH);
  test::write_file(box.settings, USER_SETTINGS);
  box.codex_on(GATEWAY);
  box.claude_on(GATEWAY);

  EXPECT_EQ(logged(suspend_tools_on_exit), std::vector<std::string>{});
  // config.toml and auth.json must return byte for byte, but settings.json is compared as parsed
  // JSON, so its layout may change.
  EXPECT_EQ(test::read_file(box.config), USER_CONFIG);
  EXPECT_EQ(test::read_file(box.auth), USER_AUTH);
  EXPECT_EQ(Json::parse(test::read_file(box.settings)), Json::parse(USER_SETTINGS));
  EXPECT_FALSE(fs::exists(box.skill));
  AppState off = box.state();
  EXPECT_FALSE(off.codex.active);
  EXPECT_FALSE(off.claude.active);
  EXPECT_EQ(off.resume_on_launch, (std::vector<std::string>{"codex", "claude"}));

  // Nothing on: nothing written, the list stays for the next start.
  const auto saved = stamp(box.state_file);
  // A second suspend finds both tools off. If it saved an empty list, the next start would have
  // nothing to resume.
  suspend_tools_on_exit();
  EXPECT_EQ(stamp(box.state_file), saved);

  // Runs on the state that the suspend left, so this is the full way through an exit and the next
  // start.
  EXPECT_EQ(logged(resume_tools_on_launch), std::vector<std::string>{});
  AppState on = box.state();
  EXPECT_TRUE(on.codex.active);
  EXPECT_TRUE(on.claude.active);
  // No cached configuration: the built-in gateway, not the base URL switched off.
  EXPECT_EQ(on.codex.base_url, std::string(DEFAULT_GATEWAY_BASE_URL));
  EXPECT_EQ(on.claude.base_url, std::string(DEFAULT_GATEWAY_BASE_URL));
  // The order of the switch-ons is read from their recorded times; the comparison is strict, so
  // two equal times would fail.
  EXPECT_LT(*on.codex.active_since, *on.claude.active_since) << "codex first";
  EXPECT_TRUE(on.resume_on_launch.empty());
  EXPECT_EQ(on.codex.original->config_toml, USER_CONFIG) << "a fresh snapshot of the restored files";
  // The state alone could claim a switch that never reached the files, so the files are asked too.
  EXPECT_TRUE(codex_is_switched_on(box.config));
  EXPECT_TRUE(claude_is_switched_on(box.settings));
}

TEST(SuspendOnExit, AFailedRestoreKeepsThatToolOnAndOutOfTheList) {
  test::hold_proxy_port_lock();
  SwitchSandbox box;
  test::write_file(box.config, USER_CONFIG);
  box.codex_on(GATEWAY);
  box.claude_on(GATEWAY);
  // An unclosed table header makes the file invalid TOML while the managed text before it stays,
  // so Codex's restore fails on parsing.
  test::write_file(box.config, test::read_file(box.config) + "[broken\n");
  auto lines = logged(suspend_tools_on_exit);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("suspend on exit: codex off failed: invalid TOML in " + box.config.string(), 0), 0u);
  AppState s = box.state();
  // Codex is handled first and fails, yet Claude still goes off: one failure does not end the
  // suspend. Codex keeps its originals, so a later switch-off can still restore the file.
  EXPECT_TRUE(s.codex.active);
  EXPECT_TRUE(s.codex.original.has_value());
  EXPECT_FALSE(s.claude.active);
  EXPECT_EQ(s.resume_on_launch, std::vector<std::string>{"claude"});
}

TEST(ResumeOnLaunch, FailuresAndUnknownNamesAreLoggedAndTheListIsEmptied) {
  SwitchSandbox box;
  // Without this key file the Codex switch-on ends with `no_codex_key`.
  fs::remove(box.data / "secret-codex");
  AppState s;
  // Names are matched by case: "Codex" is unknown and skipped, and the "codex" after it is still
  // tried.
  s.resume_on_launch = {"Codex", "codex"};
  box.set_state(s);
  EXPECT_EQ(logged(resume_tools_on_launch),
            (std::vector<std::string>{"resume on launch: unknown tool Codex, skipping",
                                      "resume on launch: codex failed: no_codex_key"}));
  AppState shown;  // the failure is in the drift notice
  shown.drift_recovered_tools = {"codex"};
  shown.drift_reasons = {{"codex", "no_codex_key"}};
  // Compares the whole state: Codex is off without originals, the list is empty, and the unknown
  // name has not entered the drift notice.
  EXPECT_EQ(box.state(), shown);
}

// A restart starts the new process while the old one still holds the proxy's port.
TEST(ResumeOnLaunch, RetriesWhileThePortIsStillHeld) {
  test::hold_proxy_port_lock();
  SwitchSandbox box;
  AppState s;
  s.resume_on_launch = {"codex"};
  box.set_state(s);
  // Stands in for the old process: a listener on the proxy's port makes the first tries to bind
  // fail.
  const int old = test::listen_on_loopback(proxy::PROXY_PORT);
  // Checked before the thread exists: returning early with a thread not yet joined would terminate
  // the process.
  ASSERT_GE(old, 0);
  std::thread ends([old] {
    // Longer than several waits of 200 ms and well inside the 5000 ms limit: tries at about 0,
    // 200, 400 and 600 ms fail, and one soon after 800 ms can succeed.
    std::this_thread::sleep_for(800ms);
    ::close(old);
  });
  auto lines = logged(resume_tools_on_launch);
  ends.join();
  // Tries that fail while the port is held are silent; a line is expected only when resume gives
  // up.
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_TRUE(box.state().codex.active);
  EXPECT_TRUE(proxy::proxy_running());
}

TEST(MigrateProxyPort, OlderShapesAreRewrittenKeepingTheOriginal) {
  test::hold_proxy_port_lock();
  struct Case {
    std::string name;
    std::function<std::string(const std::string& managed)> older;
    bool rewritten;
  } cases[] = {
      {"another local port",
       [](std::string t) { return t.replace(t.find("18737"), 5, "18000"); }, true},
      {"the older managed block",
       [](const std::string& t) {
         // The current managed text stays and the older block is added behind it, so the rewrite
         // has to remove that block as well as keep the URL right.
         return t + std::string(LEGACY_BLOCK_BEGIN) + "\n# older\n" + std::string(LEGACY_BLOCK_END) + "\n";
       },
       true},
      {"the older gateway provider",
       [](const std::string&) {
         // Drops the managed text altogether; this shape is known by its provider table.
         // `model_provider` comes before the table header, or it would belong to the table.
         return USER_CONFIG + "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"http://127.0.0.1:18737/v1\"\n";
       },
       true},
      {"current shape", [](const std::string& t) { return t; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::write_file(box.config, USER_CONFIG);
    // `on` keeps the originals as first captured; the file is aged afterwards, so a migration that
    // took a new snapshot would store the managed text as the user's.
    AppState on = box.codex_on(GATEWAY);
    test::write_file(box.config, c.older(test::read_file(box.config)));
    const auto before = stamp(box.config);
    migrate_proxy_port();
    AppState after = box.state();
    EXPECT_EQ(after.codex.original, on.codex.original) << "the stored original is kept";
    // Checks both directions: the three older shapes must be written again, and a file in the
    // current shape must not be touched.
    EXPECT_EQ(stamp(box.config) != before, c.rewritten);
    EXPECT_EQ(managed_codex_url(box.config), std::string(LOCAL_PROXY_URL));
    EXPECT_FALSE(has_legacy_managed_block(box.config));
    EXPECT_FALSE(has_older_gateway_shape(box.config));
    box.codex_off();
    EXPECT_EQ(test::read_file(box.config), USER_CONFIG) << "and switch-off gives the user's file back";
  }
}

// A switch made with CODEX_HOME and CLAUDE_HOME set (a start from a terminal), then a start
// without them (from the desktop's menu, or after a crash): every later step acts on the homes
// the switch was made in, and the environment's homes are left as they are.
TEST(OtherHome, EveryStepActsOnTheHomeTheSwitchWasMadeIn) {
  test::hold_proxy_port_lock();
  // The user already has a provider of their own here, so a switch-off that merely removed keys,
  // instead of restoring the originals, would be noticed.
  const std::string alt_config = "model_provider = \"mine\"\n\n[model_providers.mine]\nbase_url = \"https://relay.mine.example/v1\"\n";
  const std::string alt_settings =
      "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://relay.mine.example\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"my-own-relay-token\"\n  }\n}\n";
  struct Case {
    std::string name;
    std::function<void()> steps;  // run in the start without the variables
    bool on_at_end;               // the switches are on again in the recorded homes
  } cases[] = {
      {"the start-up reconcile, then switch-off",
       [] {
         auto lines = logged(boot_reconcile);
         // Inside a lambda a failed ASSERT leaves just the lambda: it protects the indexing below,
         // and the case then goes on to the checks after `steps`.
         ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
         EXPECT_EQ(lines[0].rfind("boot reconcile: codex was switched on in ", 0), 0u) << lines[0];
         EXPECT_EQ(lines[1].rfind("boot reconcile: claude was switched on in ", 0), 0u) << lines[1];
         EXPECT_TRUE(deduzi_codex_off(SwitchSandbox::state_reply).ok());
         EXPECT_TRUE(deduzi_claude_off(SwitchSandbox::state_reply).ok());
       },
       false},
      {"suspend at exit", [] { suspend_tools_on_exit(); }, false},
      {"suspend at exit, then resume at the next start", [] {
         // Resume runs when the tools are already off and the variables are gone, and still has to
         // land in `alt` and `calt`, not in the homes of this start.
         suspend_tools_on_exit();
         resume_tools_on_launch();
       },
       true},
      {"a switch-on while on stays in the recorded home", [] {
         EXPECT_TRUE(deduzi_codex_on(GATEWAY, SwitchSandbox::state_reply).ok());
         EXPECT_TRUE(deduzi_claude_on(GATEWAY, SwitchSandbox::state_reply).ok());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    const fs::path alt = box.root / "alt", calt = box.root / "calt";
    // The homes in use when no variable names another; they hold ordinary user files, so that a
    // step going to the wrong place would change something.
    const fs::path default_codex = box.root / "profile" / ".codex", default_claude = box.root / "profile" / ".claude";
    test::write_file(alt / "config.toml", alt_config);
    test::write_file(calt / "settings.json", alt_settings);
    test::write_file(default_codex / "config.toml", USER_CONFIG);
    test::write_file(default_claude / "settings.json", USER_SETTINGS);
    {
      // The variables last until the closing brace, so the two switch-ons see them and the later
      // steps do not.
      test::ScopedEnv no_test_home("ORVANE_TEST_HOME", std::nullopt);
      test::ScopedEnv codex_home("CODEX_HOME", alt.string());
      test::ScopedEnv claude_home("CLAUDE_HOME", calt.string());
      box.codex_on(GATEWAY);
      box.claude_on(GATEWAY);
    }
    // Asserted first: if the switch-ons had gone elsewhere, the checks below would say nothing
    // about the recorded homes.
    ASSERT_TRUE(codex_is_switched_on(alt / "config.toml"));
    ASSERT_TRUE(claude_is_switched_on(calt / "settings.json"));
    // Taken between the switch-ons and the steps, and compared at the very end, after the last
    // switch-off.
    const auto default_files = std::make_pair(test::tree(default_codex), test::tree(default_claude));
    {
      test::ScopedEnv no_test_home("ORVANE_TEST_HOME", std::nullopt);
      c.steps();
    }
    AppState s = box.state();
    EXPECT_TRUE(s.drift_recovered_tools.empty()) << "a switch in another home is no drift";
    EXPECT_EQ(s.codex.active, c.on_at_end);
    EXPECT_EQ(s.claude.active, c.on_at_end);
    if (c.on_at_end) {
      EXPECT_TRUE(codex_is_switched_on(alt / "config.toml"));
      EXPECT_TRUE(claude_is_switched_on(calt / "settings.json"));
      // Switches off the cases that end switched on, so that the restore checks below hold for all
      // four.
      EXPECT_TRUE(deduzi_codex_off(SwitchSandbox::state_reply).ok());
      EXPECT_TRUE(deduzi_claude_off(SwitchSandbox::state_reply).ok());
    }
    EXPECT_EQ(test::read_file(alt / "config.toml"), alt_config) << "the user's provider is back";
    EXPECT_EQ(Json::parse(test::read_file(calt / "settings.json")), Json::parse(alt_settings))
        << "the user's own relay and token are back";
    EXPECT_EQ(std::make_pair(test::tree(default_codex), test::tree(default_claude)), default_files)
        << "the homes of this start were never the switch's";
  }
}

// A resume that fails leaves the tool off, as before, and says so in the drift notice with
// the reason, until a switch-on of that tool or a dismissal.
TEST(ResumeOnLaunch, AFailedResumeIsInTheDriftNoticeWithItsReason) {
  test::hold_proxy_port_lock();
  struct Case {
    std::string name;
    std::function<void(SwitchSandbox&)> prepare;
    std::string tool;
    std::string reason_starts;
  } cases[] = {
      {"no Codex key", [](SwitchSandbox& b) { fs::remove(b.data / "secret-codex"); }, "codex", "no_codex_key"},
      {"Claude Code not installed", [](SwitchSandbox& b) { fs::remove_all(b.claude_home); fs::remove_all(b.home); },
       "claude", "claude_not_installed"},
      {"settings.json does not parse", [](SwitchSandbox& b) { test::write_file(b.settings, "{\"env\": "); },
       "claude", "invalid JSON in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    c.prepare(box);
    AppState s;
    s.resume_on_launch = {c.tool};
    // The other tool is listed beforehand, so the order can be checked: for "codex" the list goes
    // from "claude" to "claude", "codex", and for "claude" the other way round.
    s.drift_recovered_tools = {"claude"};
    if (c.tool == "claude") s.drift_recovered_tools = {"codex"};
    box.set_state(s);
    resume_tools_on_launch();
    AppState after = box.state();
    EXPECT_TRUE(after.resume_on_launch.empty()) << "the list is emptied all the same";
    // The size is asserted because the next line reads index 1.
    ASSERT_EQ(after.drift_recovered_tools.size(), 2u);
    EXPECT_EQ(after.drift_recovered_tools[1], c.tool) << "added after what was listed";
    // One reason for two listed tools: the name listed beforehand came without one and gets none.
    ASSERT_EQ(after.drift_reasons.size(), 1u);
    EXPECT_EQ(after.drift_reasons[0].first, c.tool);
    EXPECT_EQ(after.drift_reasons[0].second.rfind(c.reason_starts, 0), 0u) << after.drift_reasons[0].second;
    ASSERT_TRUE(dismiss_drift_notice(SwitchSandbox::state_reply).ok());
    // The dismissal clears names and reasons together, and an otherwise empty state shows that the
    // failed switch-on left no record of its own.
    EXPECT_EQ(box.state(), AppState{});
  }
}

TEST(LegacyImageSkill, RemovedFromBothHomesLeavingForeignFiles) {
  SwitchSandbox box;
  // Files carrying this marker are the ones the removal may delete; notes.md below has none.
  const std::string marked = "# " + std::string(SKILL_MARKER) + "\n";
  for (const fs::path& home : {box.home, box.claude_home}) {
    test::write_file(home / "skills" / "orvane-image" / "SKILL.md", marked);
    test::write_file(home / "skills" / "orvane-image" / "orvane_image.py", marked);
  }
  test::write_file(box.claude_home / "skills" / "orvane-image" / "notes.md", "mine\n");
  EXPECT_EQ(logged(remove_legacy_image_skills), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(box.home / "skills" / "orvane-image"));
  // Only the skill's own folder goes: its parent stays, even when nothing is left in it.
  EXPECT_TRUE(fs::exists(box.home / "skills"));
  // The marked files are gone here too, but the folder has to stay because the user's file is
  // still inside.
  EXPECT_EQ(test::tree(box.claude_home / "skills"),
            (std::map<std::string, std::string>{{"orvane-image", "<dir>"}, {"orvane-image/notes.md", "mine\n"}}));
}

}  // namespace
}  // namespace orvane
