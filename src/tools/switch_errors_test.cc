// The switches' refusals and failures, what they leave behind, and the two bodies that mostly
// do nothing: switch-off of a tool that is off, and dismissing an empty drift notice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "core/atomic_file.h"
#include "platform/bounded_file.h"
#include "proxy/proxy_server.h"
#include "tests/support/immutable_file.h"
#include "tools/lifecycle.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::stamp;
using test::Immutable;
using test::SwitchSandbox;
namespace fs = std::filesystem;

using test::GATEWAY;

using Call = std::function<Result<Json, std::string>()>;

Call codex_on() {
  return [] {
    test::hold_proxy_port_lock();
    return deduzi_codex_on(GATEWAY, SwitchSandbox::state_reply);
  };
}
Call claude_on() { return [] { return deduzi_claude_on(GATEWAY, SwitchSandbox::state_reply); }; }
Call codex_off() { return [] { return deduzi_codex_off(SwitchSandbox::state_reply); }; }
Call claude_off() { return [] { return deduzi_claude_off(SwitchSandbox::state_reply); }; }

// Files (relative to the sandbox) that differ between two pictures.
std::set<std::string> changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::set<std::string> out;
  for (const auto& [k, v] : a)
    if (auto it = b.find(k); it == b.end() || it->second != v) out.insert(k);
  for (const auto& [k, v] : b)
    if (!a.count(k)) out.insert(k);
  return out;
}

struct ErrorCase {
  std::string name;
  std::function<void(SwitchSandbox&)> prepare;
  Call call;
  // The exact error, given the sandbox (paths are part of it); prefix-only when `prefix`.
  std::function<std::string(const SwitchSandbox&)> error;
  bool prefix = false;
  std::set<std::string> may_change;  // paths the failed call may still have written
};

std::string in(const fs::path& p) { return p.string(); }

// The data folder and the tool homes (the profile folder gets the desktop's own caches).
std::map<std::string, std::string> picture(const SwitchSandbox& box) {
  auto all = test::tree(box.root.path());
  std::erase_if(all, [](const auto& entry) { return entry.first.rfind("profile", 0) == 0; });
  return all;
}

TEST(SwitchErrors, RefusalsAndFailuresLeaveFilesAndStateAlone) {
  const std::string user_config = "model = \"gpt-5\"\n";
  const std::vector<ErrorCase> cases = {
      {"no Codex key", [](SwitchSandbox& b) { fs::remove(b.data / "secret-codex"); }, codex_on(),
       [](auto&) { return std::string("no_codex_key"); }, false, {}},
      {"no Claude key", [](SwitchSandbox& b) { fs::remove(b.data / "secret-claude"); }, claude_on(),
       [](auto&) { return std::string("no_claude_key"); }, false, {}},
      {"a blank Codex key file counts as none", [](SwitchSandbox& b) { test::write_file(b.data / "secret-codex", " \n"); },
       codex_on(), [](auto&) { return std::string("no_codex_key"); }, false, {}},
      {"Codex not installed", [](SwitchSandbox& b) { fs::remove_all(b.home); }, codex_on(),
       [](auto&) { return std::string("codex_not_installed"); }, false, {}},
      {"Claude Code not installed", [](SwitchSandbox& b) { fs::remove_all(b.claude_home); }, claude_on(),
       [](auto&) { return std::string("claude_not_installed"); }, false, {}},
      {"config.toml is not valid TOML",
       [](SwitchSandbox& b) { test::write_file(b.config, "model = \"gpt-5\"\n[profiles\n"); }, codex_on(),
       // Only the proxy is started before config.toml is read; the image skill follows the files.
       [](const SwitchSandbox& b) { return "invalid TOML in " + in(b.config) + ": "; }, true, {}},
      {"settings.json is not JSON", [](SwitchSandbox& b) { test::write_file(b.settings, "{\"env\": {\n"); },
       claude_on(), [](const SwitchSandbox& b) { return "invalid JSON in " + in(b.settings) + ": "; }, true, {}},
      {"settings.json env is not an object",
       [](SwitchSandbox& b) { test::write_file(b.settings, "{\"env\": [\"A=1\"]}\n"); }, claude_on(),
       [](const SwitchSandbox& b) {
         return "invalid JSON in " + in(b.settings) + ": settings.json `env` is not an object";
       }, false, {}},
      {"settings.json is an array", [](SwitchSandbox& b) { test::write_file(b.settings, "[1, 2]\n"); }, claude_on(),
       [](const SwitchSandbox& b) { return "invalid JSON in " + in(b.settings) + ": settings.json root is not an object"; },
       false, {}},
      {"state.json from a newer version",
       [](SwitchSandbox& b) { test::write_file(b.state_file, "{\"schema_version\": 3}\n"); }, codex_on(),
       [](const SwitchSandbox& b) {
         return "invalid JSON in " + in(b.state_file) + ": unsupported state.json schema_version=3";
       }, false, {}},
      {"state.json that does not parse, switch-off",
       [](SwitchSandbox& b) { test::write_file(b.state_file, "{\"schema_version\": 2,"); }, claude_off(),
       [](const SwitchSandbox& b) { return "invalid JSON in " + in(b.state_file) + ": "; }, true, {}},
      {"switch-off while config.toml no longer parses",
       [&](SwitchSandbox& b) {
         test::write_file(b.config, user_config);
         b.codex_on(GATEWAY);
         test::write_file(b.config, test::read_file(b.config) + "[broken\n");
       },
       codex_off(), [](const SwitchSandbox& b) { return "invalid TOML in " + in(b.config) + ": "; }, true, {}},
      {"switch-off while settings.json no longer parses",
       [](SwitchSandbox& b) {
         b.claude_on(GATEWAY);
         test::write_file(b.settings, "{");
       },
       claude_off(), [](const SwitchSandbox& b) { return "invalid JSON in " + in(b.settings) + ": "; }, true, {}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::write_file(box.settings, "{\n  \"model\": \"opus\"\n}\n");
    test::write_file(box.config, user_config);
    // A state.json that must keep its bytes.
    AppState recorded;
    recorded.drift_recovered_tools = {"codex", "claude"};
    recorded.resume_on_launch = {"claude"};
    box.set_state(recorded);
    c.prepare(box);
    auto before = picture(box);

    auto r = c.call();
    ASSERT_FALSE(r.ok());
    const std::string expected = c.error(box);
    if (c.prefix) {
      EXPECT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), expected.size()) << "the reader's own message follows";
    } else {
      EXPECT_EQ(r.error(), expected);
    }
    std::set<std::string> unexpected;
    for (const std::string& p : changed(before, picture(box)))
      if (!c.may_change.count(p)) unexpected.insert(p);
    EXPECT_EQ(unexpected, std::set<std::string>{}) << "written although the call failed";
  }
}

// The state that records the switch is saved before the tool's files change; when the files
// then cannot be written, state.json is put back as it was (or removed again).
TEST(SwitchOn, AToolFileThatCannotBeWrittenPutsTheStateBack) {
  struct Case {
    std::string name;
    bool state_before;
    std::function<fs::path(const SwitchSandbox&)> file;
    Call call;
  } cases[] = {
      {"Codex, first switch-on", false, [](const SwitchSandbox& b) { return b.config; }, codex_on()},
      {"Claude Code, state recorded", true, [](const SwitchSandbox& b) { return b.settings; }, claude_on()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::write_file(box.config, "model = \"gpt-5\"\n");
    test::write_file(box.auth, "{}\n");  // the placeholder would replace it
    test::write_file(box.settings, "{\n  \"model\": \"opus\"\n}\n");
    if (c.state_before) {
      AppState recorded;
      recorded.drift_recovered_tools = {"claude"};
      box.set_state(recorded);
    }
    auto before = picture(box);
    Immutable locked(c.file(box));
    if (!locked.set()) GTEST_SKIP() << "this file system cannot make a file immutable";

    auto r = c.call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("io error on " + in(c.file(box)) + ": ", 0), 0u) << r.error();
    EXPECT_EQ(changed(before, picture(box)), std::set<std::string>{}) << "state.json put back, nothing else written";
  }
}

// The gateway URL the running proxy forwards to, if one runs in this process.
std::optional<std::string> proxy_upstream() {
  std::lock_guard lock(proxy::RUNNING_PROXY.mutex);
  if (!proxy::RUNNING_PROXY.upstream) return std::nullopt;
  return proxy::RUNNING_PROXY.upstream->get();
}

// A valid config.toml of about `bytes` bytes: comment lines and one setting.
std::string big_config(size_t bytes) {
  std::string text = "model = \"gpt-5\"\n";
  const std::string line = "# " + std::string(97, 'z') + "\n";
  while (text.size() < bytes) text += line;
  return text;
}

constexpr char kTooLargeTail[] = " bytes, more than the 33554432 bytes that are read back";

// An original that would make state.json larger than its reader reads is refused before the
// proxy starts or any file is written; the error names the tool's file that is too large (or
// state.json, when the file is not the cause).
TEST(SwitchOn, AStateTooLargeToReadBackIsRefusedBeforeAnythingChanges) {
  const std::string too_large = "too large to switch on: keeping it as the original would make state.json ";
  struct Case {
    std::string name;
    std::function<void(SwitchSandbox&)> prepare;
    bool codex;
    std::string url;
    std::function<std::string(const SwitchSandbox&)> prefix;
  };
  const std::string huge_path(READ_FILE_MAX_BYTES, 'u');
  const Case cases[] = {
      {"config.toml of 9 MiB", [](SwitchSandbox& b) { test::write_file(b.config, big_config(9u << 20)); }, true,
       "https://config-too-large.example.test",
       [&](const SwitchSandbox& b) { return "io error on " + in(b.config) + ": " + too_large; }},
      {"auth.json of 9 MiB that the placeholder replaces",
       [](SwitchSandbox& b) { test::write_file(b.auth, "{\"pad\": \"" + std::string(9u << 20, 'z') + "\"}\n"); }, true,
       "https://auth-too-large.example.test",
       [&](const SwitchSandbox& b) { return "io error on " + in(b.auth) + ": " + too_large; }},
      {"settings.json whose model would fill state.json",
       [](SwitchSandbox& b) {
         // 320 kB, deeply nested: each 1 takes a line of some 200 spaces in state.json.
         std::string ones = "1";
         for (int i = 1; i < 160000; ++i) ones += ",1";
         test::write_file(b.settings, "{\"model\": " + std::string(100, '[') + ones + std::string(100, ']') + "}");
       },
       false, "https://settings-too-large.example.test",
       [&](const SwitchSandbox& b) { return "io error on " + in(b.settings) + ": " + too_large; }},
      {"Codex with a base URL too large for state.json", [](SwitchSandbox&) {}, true,
       "https://huge-codex.example.test/" + huge_path,
       [](const SwitchSandbox& b) { return "io error on " + in(b.state_file) + ": would be "; }},
      {"Claude Code with a base URL too large for state.json", [](SwitchSandbox&) {}, false,
       "https://huge-claude.example.test/" + huge_path,
       [](const SwitchSandbox& b) { return "io error on " + in(b.state_file) + ": would be "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::write_file(box.config, "model = \"gpt-5\"\n");
    test::write_file(box.settings, "{\n  \"model\": \"opus\"\n}\n");
    AppState recorded;
    recorded.resume_on_launch = {"claude"};
    box.set_state(recorded);
    c.prepare(box);
    auto before = picture(box);
    test::hold_proxy_port_lock();
    auto r = c.codex ? deduzi_codex_on(c.url, SwitchSandbox::state_reply)
                     : deduzi_claude_on(c.url, SwitchSandbox::state_reply);
    EXPECT_NE(proxy_upstream(), c.url) << "the proxy was pointed at the gateway";
    if (r.ok()) {
      ADD_FAILURE() << "switched on";
      continue;
    }
    const std::string prefix = c.prefix(box);
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error().substr(0, 300);
    EXPECT_TRUE(r.error().ends_with(kTooLargeTail)) << r.error().substr(0, 300);
    EXPECT_TRUE(changed(before, picture(box)).empty()) << "written although the call was refused";
  }
}

// A config.toml of 2.8 MB (some 36 MB in state.json at one byte per line) switches on and
// off again: the state stays readable and the user's file comes back byte for byte.
TEST(SwitchOn, ALargeConfigTomlSwitchesOnAndOffAgain) {
  SwitchSandbox box;
  const std::string user = big_config(2800000);
  test::write_file(box.config, user);
  // A light answer: the sandbox's own answer copies the whole state once more.
  const SwitchReply active = [](const AppState& s) -> Result<Json, std::string> { return Json(s.codex.active); };
  test::hold_proxy_port_lock();
  auto on = deduzi_codex_on(GATEWAY, active);
  ASSERT_TRUE(on.ok()) << on.error();
  AppState state = box.state();
  EXPECT_TRUE(state.codex.active);
  ASSERT_TRUE(state.codex.original && state.codex.original->config_toml);
  EXPECT_EQ(*state.codex.original->config_toml, user);
  EXPECT_NE(test::read_file(box.config), user);
  auto off = deduzi_codex_off(active);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(test::read_file(box.config), user);
  EXPECT_FALSE(box.state().codex.active);
}

TEST(SwitchOff, AToolOffInStateIsLeftAloneWhateverItsFilesSay) {
  SwitchSandbox box;
  const std::string managed = "openai_base_url = \"" + std::string(LOCAL_PROXY_URL) + "\"" +
                              std::string(MANAGED_COMMENT) + "\n";
  test::write_file(box.config, managed);
  test::write_file(box.settings, R"({"env":{"ANTHROPIC_BASE_URL":"https://gw","ANTHROPIC_AUTH_TOKEN":"k"}})");
  auto before = picture(box);
  EXPECT_EQ(box.codex_off(), AppState{});
  EXPECT_EQ(box.claude_off(), AppState{});
  EXPECT_EQ(picture(box), before) << "nothing read, written or removed; no state.json saved";
}

TEST(SwitchOff, AFailedRestoreKeepsTheSwitchOnAndTheSkill) {
  SwitchSandbox box;
  test::write_file(box.config, "model = \"gpt-5\"\n");
  AppState on = box.codex_on(GATEWAY);
  const std::string managed = test::read_file(box.config);
  test::write_file(box.config, managed + "[broken\n");
  ASSERT_FALSE(deduzi_codex_off(SwitchSandbox::state_reply).ok());
  EXPECT_EQ(box.state(), on);
  EXPECT_TRUE(fs::exists(box.skill / "SKILL.md"));

  // Once the user fixes the file, switch-off goes through with the same original.
  test::write_file(box.config, managed);
  box.codex_off();
  EXPECT_EQ(test::read_file(box.config), "model = \"gpt-5\"\n");
  EXPECT_FALSE(fs::exists(box.skill));
}

// A switch killed between naming its new file and the rename leaves that file, the key among
// its bytes, beside the tool's file. Whatever comes next, another copy's switch-off or a start,
// clears it, also where it leaves the tool's file as the user has it and writes nothing there.
TEST(SwitchOff, AKilledWritersNewFileBesideTheToolsFileGoesWhateverTheFileHolds) {
  enum class Now { TheSwitch, TheUsers };
  enum class Next { SwitchOff, Start };
  struct Case {
    const char* name;
    bool codex;
    Now now;
    bool linked;  // the tool's file is a link into another folder
  } cases[] = {
      {"codex, config.toml holds the switch", true, Now::TheSwitch, false},
      {"codex, config.toml is the user's again", true, Now::TheUsers, false},
      {"codex, config.toml links into the user's dotfiles", true, Now::TheUsers, true},
      {"claude, settings.json holds the switch", false, Now::TheSwitch, false},
      {"claude, settings.json is the user's again", false, Now::TheUsers, false},
      {"claude, settings.json links into the user's dotfiles", false, Now::TheUsers, true},
  };
  for (const Case& c : cases)
    for (Next next : {Next::SwitchOff, Next::Start}) {
      SCOPED_TRACE(std::string(c.name) + (next == Next::Start ? ", then a start" : ", then a switch-off"));
      SwitchSandbox box;
      const std::string user = c.codex ? "model = \"o3\"\n" : "{\n  \"theme\": \"dark\"\n}\n";
      fs::path file = c.codex ? box.config : box.settings;
      if (c.linked) {
        const fs::path real = box.root / "dotfiles" / file.filename();
        test::write_file(real, user);
        fs::create_directories(file.parent_path());
        fs::create_symlink(real, file);
        file = real;
      } else {
        test::write_file(file, user);
      }
      if (c.codex) box.codex_on(GATEWAY);
      else box.claude_on(GATEWAY);
      const std::string switched = test::read_file(file);
      ASSERT_NE(switched, user);
      if (c.now == Now::TheUsers) test::write_file(file, user);
      const fs::path left = file.parent_path() / (std::string(TEMP_FILE_PREFIX) + "999999-Ab12Cd");
      test::write_file(left, switched);
      if (next == Next::Start) boot_reconcile();
      else if (c.codex) box.codex_off();
      else box.claude_off();
      EXPECT_FALSE(fs::exists(left)) << "the killed writer's file, with the switch's bytes, is still there";
      if (c.now == Now::TheUsers || next == Next::SwitchOff) {
        EXPECT_EQ(test::read_file(file), user);
        EXPECT_FALSE(c.codex ? box.state().codex.active : box.state().claude.active);
      }
      // A start that found the switch still there keeps it on: it goes as the user's would.
      if (c.codex ? box.state().codex.active : box.state().claude.active) {
        if (c.codex) box.codex_off();
        else box.claude_off();
      }
    }
}

// A tool file that switch-off cannot read or write (switch-on may already have skipped it)
// never holds the switch-off up: it is left as it is, one line names it, and the other file,
// the state and the skill are done; the next switch-off has nothing left to fail on.
TEST(SwitchOff, AFileItCannotReadIsLeftWithALineAndTheRestIsDone) {
  enum class Odd { Fifo, Folder, TooLarge };
  enum class When { BeforeSwitchOn, WhileOn };
  struct Case {
    const char* name;
    bool codex;
    std::function<fs::path(const SwitchSandbox&)> file;
    When when;
  } cases[] = {
      {"auth.json that switch-on could not read", true, [](const SwitchSandbox& b) { return b.auth; },
       When::BeforeSwitchOn},
      {"auth.json that became unreadable while on", true, [](const SwitchSandbox& b) { return b.auth; }, When::WhileOn},
      {"config.toml that became unreadable while on", true, [](const SwitchSandbox& b) { return b.config; },
       When::WhileOn},
      {"settings.json that became unreadable while on", false, [](const SwitchSandbox& b) { return b.settings; },
       When::WhileOn},
  };
  const std::string user_config = "model = \"gpt-5\"\n";
  for (const Case& c : cases) {
    for (Odd odd : {Odd::Fifo, Odd::Folder, Odd::TooLarge}) {
      for (bool suspend : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (odd == Odd::Fifo ? ", FIFO" : odd == Odd::Folder ? ", folder" : ", too large") +
                     (suspend ? ", suspend at exit" : ", switch-off"));
        SwitchSandbox box;
        test::write_file(box.config, user_config);
        test::write_file(box.auth, "{}\n");  // the placeholder replaces it
        const fs::path file = c.file(box);
        auto make_odd = [&] {
          fs::remove(file);
          if (odd == Odd::Fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
          }
          if (odd == Odd::Folder) fs::create_directories(file / "inner");
          if (odd == Odd::TooLarge) {
            test::write_file(file, "{}\n");
            fs::resize_file(file, READ_FILE_MAX_BYTES + 1);
          }
        };
        if (c.when == When::BeforeSwitchOn) make_odd();
        if (c.codex) box.codex_on(GATEWAY); else box.claude_on(GATEWAY);
        if (c.when == When::WhileOn) make_odd();

        testing::internal::CaptureStderr();
        if (suspend) {
          suspend_tools_on_exit();
        } else {
          auto r = c.codex ? deduzi_codex_off(SwitchSandbox::state_reply) : deduzi_claude_off(SwitchSandbox::state_reply);
          EXPECT_TRUE(r.ok()) << r.error();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string line =
            fmt::format(fmt::runtime(c.codex ? LOG_CODEX_FILE_LEFT : LOG_CLAUDE_FILE_LEFT), "io error on " + file.string() + ": ");
        EXPECT_NE(log.find(line), std::string::npos) << log;
        AppState s = box.state();
        EXPECT_FALSE(s.codex.active || s.claude.active);
        EXPECT_EQ(s.resume_on_launch, suspend ? std::vector<std::string>{c.codex ? "codex" : "claude"}
                                              : std::vector<std::string>{});
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), odd == Odd::Fifo) << "left as it is";
        EXPECT_EQ(S_ISDIR(st.st_mode), odd == Odd::Folder) << "left as it is";
        if (c.codex) {
          if (file != box.config) {
            EXPECT_EQ(test::read_file(box.config), user_config);
          }
          if (file != box.auth) {
            EXPECT_EQ(test::read_file(box.auth), "{}\n");
          }
          EXPECT_FALSE(fs::exists(box.skill));
        }
      }
    }
  }
}

TEST(SwitchSideWork, AForeignSkillFileOnlyCostsALogLine) {
  SwitchSandbox box;
  test::write_file(box.skill / "SKILL.md", "my own skill\n");
  testing::internal::CaptureStderr();
  AppState on = box.codex_on(GATEWAY);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(on.codex.active);
  EXPECT_NE(err.find("image skill not installed (non-fatal): "), std::string::npos) << err;
  EXPECT_EQ(test::read_file(box.skill / "SKILL.md"), "my own skill\n");

  box.codex_off();
  EXPECT_EQ(test::read_file(box.skill / "SKILL.md"), "my own skill\n") << "not ours, not removed";
}

TEST(DismissDriftNotice, EmptiesTheListAndSavesOnlyWhenThereWasOne) {
  SwitchSandbox box;
  auto r = dismiss_drift_notice(SwitchSandbox::state_reply);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(box.state_file)) << "the default state is not written";

  AppState s;
  s.claude.active = true;
  s.drift_recovered_tools = {"codex", "claude"};
  s.resume_on_launch = {"codex"};
  box.set_state(s);
  AppState dismissed = SwitchSandbox::ok(dismiss_drift_notice(SwitchSandbox::state_reply));
  s.drift_recovered_tools.clear();
  EXPECT_EQ(dismissed, s);
  EXPECT_EQ(box.state(), s);

  const auto saved = stamp(box.state_file);
  SwitchSandbox::ok(dismiss_drift_notice(SwitchSandbox::state_reply));
  EXPECT_EQ(stamp(box.state_file), saved) << "an empty list is not saved again";
}

}  // namespace
}  // namespace orvane
