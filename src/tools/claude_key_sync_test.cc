// The Claude key sync against real switched files: it writes only while state.json says on and
// the live settings.json still points at the gateway, and every refusal is one line.
#include "tools/claude_key_sync.h"

#include <functional>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::SwitchSandbox;
namespace fs = std::filesystem;

constexpr char kNewKey[] = "sk-ant-new-after-sign-in-Z9y8";

std::string env_member(const fs::path& settings, std::string_view name) {
  auto v = read_settings(settings);
  EXPECT_TRUE(v.ok());
  if (!v.ok() || !v->contains("env") || !(*v)["env"].contains(name)) return "<none>";
  return (*v)["env"][std::string(name)].get<std::string>();
}

std::string sync_and_capture(const SwitchSandbox& box) {
  testing::internal::CaptureStderr();
  sync_claude_key_if_active(box.data, kNewKey);
  return testing::internal::GetCapturedStderr();
}

TEST(ClaudeKeySync, WhileOnTheNewKeyReplacesTheOldAndModelOverridesGo) {
  SwitchSandbox box;
  test::write_file(box.settings, R"({"env": {"ANTHROPIC_MODEL": "opus", "KEEP": "1"}, "model": "opus"})");
  AppState on = box.claude_on(GATEWAY);
  const auto original = box.state();
  // A model override added while the switch was on is removed by the sync as well.
  auto v = read_settings(box.settings);
  ASSERT_TRUE(v.ok());
  (*v)["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL"] = "x";
  ASSERT_TRUE(write_settings(box.settings, *v).ok());

  EXPECT_EQ(sync_and_capture(box), "");
  EXPECT_EQ(env_member(box.settings, ENV_AUTH_TOKEN), kNewKey);
  EXPECT_EQ(env_member(box.settings, ENV_BASE_URL), GATEWAY);
  EXPECT_EQ(env_member(box.settings, "ANTHROPIC_DEFAULT_OPUS_MODEL"), "<none>");
  EXPECT_EQ(env_member(box.settings, "KEEP"), "1");
  EXPECT_EQ(box.state(), original) << "the sync saves nothing to state.json";

  // Switch-off still gives the user's own file back.
  box.claude_off();
  EXPECT_EQ(env_member(box.settings, ENV_AUTH_TOKEN), "<none>");
  EXPECT_EQ(env_member(box.settings, "ANTHROPIC_MODEL"), "opus");
  (void)on;
}

TEST(ClaudeKeySync, RefusesAndLeavesTheFileAlone) {
  struct Case {
    std::string name;
    std::function<void(SwitchSandbox&)> prepare;  // from a Claude Code switched on
    std::string line;                             // expected on standard error ("" for none)
  };
  const std::vector<Case> cases = {
      {"switched off", [](SwitchSandbox& b) { b.claude_off(); }, ""},
      {"the user took the file off the gateway by hand",
       [](SwitchSandbox& b) { test::write_file(b.settings, "{\"env\": {\"ANTHROPIC_BASE_URL\": \"\"}}\n"); },
       "sync_claude_key_if_active: settings.json no longer points at the gateway; left as it is\n"},
      {"settings.json no longer parses", [](SwitchSandbox& b) { test::write_file(b.settings, "{\"env\":"); },
       "sync_claude_key_if_active: settings.json no longer points at the gateway; left as it is\n"},
      {"no base URL recorded",
       [](SwitchSandbox& b) {
         AppState s = b.state();
         s.claude.base_url.reset();
         b.set_state(s);
       },
       "sync_claude_key_if_active: claude active but base_url missing in state.json; skipping\n"},
      {"state.json unreadable", [](SwitchSandbox& b) { test::write_file(b.state_file, "{\"schema_version\": 9}"); },
       "sync_claude_key_if_active: state load failed: invalid JSON in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    box.claude_on(GATEWAY);
    c.prepare(box);
    const auto before = test::tree(box.root.path());
    const std::string err = sync_and_capture(box);
    if (c.line.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.line.empty() ? 0 : 1) << err;
    EXPECT_EQ(err.find(kNewKey), std::string::npos) << "the key never reaches the log";
    EXPECT_EQ(test::tree(box.root.path()), before);
  }
}

}  // namespace
}  // namespace orvane
