// A start-up step in one process while another copy of the application switches: each step's
// read-modify-write of state.json holds the state lock, so whatever the interleaving, the
// state and the tool files agree afterwards and the other copy's switch stands.
//
// Process A runs a start-up step and is held (through ORVANE_TEST_HOLD) right inside its
// read-modify-write; process B then runs a switch. Once B has either finished or is waiting
// for the state lock, A goes on. Nothing here waits for a moment, only for these states.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/config_toml.h"
#include "tests/support/flock_wait.h"
#include "tools/kill_loop.h"

namespace orvane {
namespace {

using test::SwitchSandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto SAFETY_NET = 120s;  // only against a hung child; the test waits for states

const std::string USER_CONFIG = "model = \"gpt-5\"\napproval_policy = \"never\"\n";
const std::string USER_SETTINGS = "{\n  \"env\": {\n    \"FOO\": \"1\"\n  }\n}\n";

using test::waits_for_lock;

bool wait_for_file(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + SAFETY_NET;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Waits until B has ended (its status then in `status`) or waits for the state lock.
bool wait_ended_or_blocked(pid_t pid, const fs::path& lock_file, int& status, bool& ended) {
  const auto give_up = std::chrono::steady_clock::now() + SAFETY_NET;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return ended = true;
    if (waits_for_lock(pid, lock_file)) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
}

struct Race {
  std::string name;
  std::string held_step;   // process A's start-up step
  std::string hold_point;  // where A is held
  std::string switch_step;  // process B's switch
  std::function<void(SwitchSandbox&)> prepare;
  std::function<void(const SwitchSandbox&)> check;
};

void prepare_by(const SwitchSandbox& box, const std::string& step) {
  test::Child child = test::start_child("step", box.root / "prepare.log", step);
  ASSERT_GT(child.pid, 0);
  int status = test::reap(child, false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step << ": " << test::read_file(box.root / "prepare.log");
}

TEST(StartupRace, AStartUpStepAndASwitchInAnotherProcessNeverDisagree) {
  test::hold_proxy_port_lock();  // the children's Codex switch-on starts the proxy on its port
  const Race races[] = {
      {"start-up reconcile saving a drift, while Claude Code is switched on", "boot_reconcile", "boot_reconcile",
       "claude_on",
       [](SwitchSandbox& b) {
         prepare_by(b, "codex_on");
         test::write_file(b.config, USER_CONFIG);  // restored by hand: a drift to save
       },
       [](const SwitchSandbox& b) {
         AppState s = b.state();
         EXPECT_TRUE(s.claude.active);
         EXPECT_TRUE(claude_is_switched_on(b.settings));
         EXPECT_FALSE(s.codex.active);
         EXPECT_EQ(s.drift_recovered_tools, std::vector<std::string>{"codex"});
       }},
      {"resume clearing its list, while Claude Code is switched on", "resume", "resume_clear", "claude_on",
       [](SwitchSandbox& b) {
         AppState s;
         s.resume_on_launch = {"unknown-tool"};
         b.set_state(s);
       },
       [](const SwitchSandbox& b) {
         AppState s = b.state();
         EXPECT_TRUE(s.claude.active);
         EXPECT_TRUE(claude_is_switched_on(b.settings));
         EXPECT_TRUE(s.resume_on_launch.empty());
       }},
      {"resume, held before switching Claude Code on, while Claude Code is switched off", "resume", "resume_tool",
       "claude_off",
       [](SwitchSandbox& b) {
         AppState s;
         s.resume_on_launch = {"claude"};
         b.set_state(s);
       },
       [](const SwitchSandbox& b) {
         AppState s = b.state();
         EXPECT_FALSE(s.claude.active) << "the user's switch-off stands";
         EXPECT_EQ(test::read_file(b.settings), USER_SETTINGS);
         EXPECT_TRUE(s.resume_on_launch.empty());
         EXPECT_TRUE(s.drift_recovered_tools.empty()) << "a tool the user took off is no resume failure";
       }},
      {"resume, held before switching Codex on, while Codex is switched off", "resume", "resume_tool", "codex_off",
       [](SwitchSandbox& b) {
         AppState s;
         s.resume_on_launch = {"codex"};
         b.set_state(s);
       },
       [](const SwitchSandbox& b) {
         AppState s = b.state();
         EXPECT_FALSE(s.codex.active) << "the user's switch-off stands";
         EXPECT_EQ(test::read_file(b.config), USER_CONFIG);
         EXPECT_TRUE(s.resume_on_launch.empty());
         EXPECT_TRUE(s.drift_recovered_tools.empty());
       }},
      {"port migration, while Codex is switched off", "migrate", "migrate", "codex_off",
       [](SwitchSandbox& b) {
         prepare_by(b, "codex_on");
         std::string t = test::read_file(b.config);
         t.replace(t.find("18737"), 5, "18000");
         test::write_file(b.config, t);
       },
       [](const SwitchSandbox& b) {
         AppState s = b.state();
         EXPECT_FALSE(s.codex.active) << "the user's switch-off stands";
         EXPECT_FALSE(codex_is_switched_on(b.config));
         EXPECT_EQ(test::read_file(b.config), USER_CONFIG);
       }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    SwitchSandbox box;
    test::write_file(box.config, USER_CONFIG);
    test::write_file(box.settings, USER_SETTINGS);
    race.prepare(box);
    const fs::path hold = box.root / "hold";
    fs::create_directories(hold);
    const fs::path log_a = box.root / "a.log", log_b = box.root / "b.log";

    test::Child a;
    {
      test::ScopedEnv held("ORVANE_TEST_HOLD", race.hold_point + "=" + hold.string());
      a = test::start_child("step", log_a, race.held_step);
    }
    ASSERT_GT(a.pid, 0);
    ASSERT_TRUE(wait_for_file(hold / (race.hold_point + ".reached"))) << test::read_file(log_a);

    test::Child b = test::start_child("step", log_b, race.switch_step);
    ASSERT_GT(b.pid, 0);
    int b_status = 0;
    bool b_ended = false;
    ASSERT_TRUE(wait_ended_or_blocked(b.pid, box.data / ".state.lock", b_status, b_ended));
    test::write_file(hold / (race.hold_point + ".go"), "");

    int a_status = test::reap(a, false);
    EXPECT_TRUE(WIFEXITED(a_status) && WEXITSTATUS(a_status) == 0) << test::read_file(log_a);
    if (!b_ended) {
      b_status = test::reap(b, false);
    } else {
      ::close(b.out);
    }
    EXPECT_TRUE(WIFEXITED(b_status) && WEXITSTATUS(b_status) == 0) << test::read_file(log_b);
    race.check(box);
    // Whatever the interleaving: what state.json says is what the files say.
    AppState s = box.state();
    EXPECT_EQ(s.codex.active, codex_is_switched_on(box.config));
    EXPECT_EQ(s.claude.active, claude_is_switched_on(box.settings));
  }
}

}  // namespace
}  // namespace orvane
