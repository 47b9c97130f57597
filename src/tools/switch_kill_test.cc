// A switch killed at any moment (SIGKILL, a crash, a power cut) never costs the user a file:
// whatever the kill interrupted, switching off gives the user's own files back.
#include <algorithm>

#include <gtest/gtest.h>

#include "tools/kill_loop.h"

namespace orvane {
namespace {

using test::SwitchSandbox;

// Every restore path at once: model and provider put back into config.toml (the provider
// last among the top-level keys, where switch-off puts it back), a credential-less
// auth.json that the placeholder replaces, and env members and a model override in
// settings.json.
void write_user_files(const SwitchSandbox& box) {
  test::write_file(box.config, R"(# my settings
model = "gpt-5-codex"   # the default
approval_policy = "on-request"
model_provider = "corp"

[model_providers.corp]
name = "Corp"
base_url = "https://relay.corp.example/v1"
)");
  test::write_file(box.auth, "{\n  \"OPENAI_API_KEY\": null,\n  \"last_refresh\": \"2025-06-01T10:00:00Z\"\n}\n");
  test::write_file(box.settings, R"({
  "env": {
    "DISABLE_AUTOUPDATER": "1",
    "ANTHROPIC_MODEL": "claude-opus-4-1"
  },
  "model": "sonnet"
})");
}

TEST(SwitchKillLoop, AKilledSwitchNeverCostsTheUsersFiles) {
  SwitchSandbox box;
  write_user_files(box);
  const int rounds = 300;
  auto report = test::run_kill_loop(box, rounds);
  EXPECT_EQ(report.rounds, rounds);
  // The kills landed all over the cycle (the kills right after each step alone make this
  // so, on any machine), and some cut a step short.
  EXPECT_GT(report.codex_on_at_kill, rounds / 10);
  EXPECT_GT(report.claude_on_at_kill, rounds / 10);
  EXPECT_GT(report.both_off_at_kill, rounds / 50);
  EXPECT_GT(report.inside_a_step, 0);
}

// The same kills, but each followed by a real next start (the start-up reconcile, resume
// and the port migration, in a process of their own) before the switch-offs.
TEST(SwitchKillLoop, TheNextStartRepairsWhatAKillLeft) {
  SwitchSandbox box;
  write_user_files(box);
  const int rounds = 200;
  auto report = test::run_kill_loop(box, rounds, [&](int) {
    test::run_child_to_end("startup", box.root / "startup.log");
    test::expect_every_file_parses(box);
    auto listed = box.state().drift_recovered_tools;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a drift is listed once";
  });
  EXPECT_EQ(report.rounds, rounds);
  EXPECT_GT(report.codex_on_at_kill, rounds / 10);
  EXPECT_GT(report.claude_on_at_kill, rounds / 10);
  EXPECT_GT(report.inside_a_step, 0);
}

}  // namespace
}  // namespace orvane
