// A switch-off the user asks for is the last word: a tool that an exit's suspend recorded in
// resume_on_launch (this copy's or another's on the same data folder) leaves the list, so the
// next start does not switch it on again; suspend still records what it switched off.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/lifecycle.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::stamp;
using test::SwitchSandbox;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

struct ResumeCase {
  const char* what;
  Names on_before_suspend;  // the tools switched on when the other copy quits
  Names on_again;           // switched on again here after that
  const char* off;          // the tool the user switches off here
  Names listed_after;       // resume_on_launch after that switch-off
};

const ResumeCase CASES[] = {
    {"codex suspended, then switched off here", {"codex"}, {}, "codex", {}},
    {"claude suspended, then switched off here", {"claude"}, {}, "claude", {}},
    {"codex suspended, on again here, then off", {"codex"}, {"codex"}, "codex", {}},
    {"claude suspended, on again here, then off", {"claude"}, {"claude"}, "claude", {}},
    {"both suspended, codex switched off here", {"codex", "claude"}, {}, "codex", {"claude"}},
    {"both suspended, claude switched off here", {"codex", "claude"}, {}, "claude", {"codex"}},
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.what; }

class SwitchOffForgetsResume : public testing::TestWithParam<ResumeCase> {};

TEST_P(SwitchOffForgetsResume, AndTheNextStartLeavesItOff) {
  const ResumeCase& c = GetParam();
  SwitchSandbox box;
  auto on = [&](const std::string& tool) { tool == "codex" ? box.codex_on(GATEWAY) : box.claude_on(GATEWAY); };
  for (const auto& tool : c.on_before_suspend) on(tool);
  // The other copy's exit: suspend switches off what is on and records it.
  suspend_tools_on_exit();
  EXPECT_EQ(box.state().resume_on_launch, c.on_before_suspend);
  for (const auto& tool : c.on_again) on(tool);

  const AppState answered = std::string(c.off) == "codex" ? box.codex_off() : box.claude_off();
  EXPECT_EQ(answered.resume_on_launch, c.listed_after);
  const AppState saved = box.state();
  EXPECT_EQ(saved.resume_on_launch, c.listed_after);
  EXPECT_FALSE(std::string(c.off) == "codex" ? saved.codex.active : saved.claude.active);

  // The next start switches on only what is still listed.
  test::hold_proxy_port_lock();
  resume_tools_on_launch();
  const AppState started = box.state();
  EXPECT_TRUE(started.resume_on_launch.empty());
  for (const char* tool : {"codex", "claude"}) {
    bool listed = std::find(c.listed_after.begin(), c.listed_after.end(), tool) != c.listed_after.end();
    EXPECT_EQ(std::string(tool) == "codex" ? started.codex.active : started.claude.active, listed) << tool;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SwitchOffForgetsResume, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ResumeCase>& i) { return "case" + std::to_string(i.index); });

// With nothing to forget, a switch-off of a tool that is off still writes nothing.
TEST(SwitchOffForgetsResume, NothingListedAndOffWritesNothing) {
  SwitchSandbox box;
  AppState s;
  s.resume_on_launch = {"claude"};
  box.set_state(s);
  const auto before = stamp(box.state_file);
  EXPECT_EQ(box.codex_off().resume_on_launch, Names{"claude"});
  EXPECT_EQ(stamp(box.state_file), before);
}

// A home the user deleted between an exit and the next start is not made again by the resume:
// the tool stays off, the drift notice says why, and the home this start names is left alone.
TEST(ResumeIntoDeletedHome, FailsWithAReasonAndCreatesNothing) {
  for (const char* tool : {"codex", "claude"}) {
    SCOPED_TRACE(tool);
    SwitchSandbox box;
    const bool codex = std::string(tool) == "codex";
    test::write_file(box.config, "model = \"o3\"\n");
    // Switched on in another home, which the exit switched off and recorded.
    const fs::path other = box.root / "other-home";
    fs::create_directories(other / ".claude");
    {
      test::ScopedEnv env("ORVANE_TEST_HOME", other.string());
      codex ? box.codex_on(GATEWAY) : box.claude_on(GATEWAY);
      suspend_tools_on_exit();
    }
    fs::remove_all(other);
    const auto homes_before = test::tree(box.home);

    test::hold_proxy_port_lock();
    resume_tools_on_launch();

    EXPECT_FALSE(fs::exists(other)) << "the deleted home is made again";
    EXPECT_EQ(test::tree(box.home), homes_before) << "the home this start names is left alone";
    const AppState s = box.state();
    EXPECT_FALSE(s.codex.active || s.claude.active);
    ASSERT_EQ(s.drift_reasons.size(), 1u);
    EXPECT_EQ(s.drift_reasons[0].first, tool);
    EXPECT_NE(s.drift_reasons[0].second.find((codex ? other : other / ".claude").string()), std::string::npos)
        << s.drift_reasons[0].second;
    EXPECT_NE(s.drift_reasons[0].second.find("no longer exists"), std::string::npos) << s.drift_reasons[0].second;
    EXPECT_TRUE(s.resume_on_launch.empty());
  }
}

}  // namespace
}  // namespace orvane
