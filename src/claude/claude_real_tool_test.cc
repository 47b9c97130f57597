// The real Claude Code against the stand-in gateway of tests/e2e. Runs under
// tests/e2e/run_tool.sh (ctest: claude_real_tool), which gives it a loopback-only network and
// the gateway; skipped elsewhere.
#include <cstdlib>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "tests/support/real_tools.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test::gateway_log_mark;
using test::run_shell;
using test::shell_quoted;

TEST(RealClaude, SwitchedOnSettingsReachTheGatewayAndSwitchOffGivesTheValuesBack) {
  const char* base = std::getenv("STAND_IN_BASE_URL");
  const char* log = std::getenv("STAND_IN_LOG");
  if (base == nullptr || log == nullptr) GTEST_SKIP() << "needs the stand-in gateway of tests/e2e/run_tool.sh";
  const fs::path e2e = ORVANE_E2E_DIR;
  if (!fs::exists(e2e / "node_modules" / ".bin" / "claude")) GTEST_SKIP() << "tools not installed: npm ci in tests/e2e";

  test::TempDir dir;
  const fs::path home = dir / "home", cwd = dir / "cwd";
  const fs::path settings = home / ".claude" / "settings.json";
  fs::create_directories(cwd);
  // The user's own base URL points at a closed port and a model override is set: the turn
  // only reaches the gateway, without the override, when switch-on really replaced them.
  test::write_file(settings, R"J({"permissions": {"allow": ["Bash(ls)"]},
 "env": {"FOO": "1", "ANTHROPIC_MODEL": "user-model-x", "ANTHROPIC_BASE_URL": "http://127.0.0.1:9"},
 "model": "claude-sonnet-4-5"})J");
  const std::string key = "sk-ant-configs-test-key";
  auto originals = capture_claude_originals(settings);
  ASSERT_TRUE(originals.ok()) << originals.error().display();
  ASSERT_TRUE(apply_claude_settings(settings, base, key).ok());

  const std::string check = "python3 " + shell_quoted(e2e / "e2e_check.py");
  const std::string mark = gateway_log_mark(check, log);
  const std::string out = (dir / "claude.out").string(), err = (dir / "claude.err").string();
  int rc = run_shell("e2e_dir=" + shell_quoted(e2e) + " bash -c '. \"$e2e_dir/tools.sh\" && claude_turn \"$0\" \"$1\" \"$2\" \"$3\"" +
               " && expect_marker claude 0 \"$2\" \"$3\" \"$CLAUDE_MARKER\"' " + shell_quoted(home) + " " + shell_quoted(cwd) + " '" +
               out + "' '" + err + "'");
  ASSERT_EQ(rc, 0) << test::read_file(err);
  EXPECT_EQ(run_shell(check + " request '" + log + "' --from " + mark + " --method POST --path /v1/messages --auth 'Bearer " + key +
                "' --model-not user-model-x"),
            0);

  ASSERT_TRUE(restore_claude_settings(settings, *originals).ok());
  EXPECT_EQ(test::read_file(settings), R"J({
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  },
  "env": {
    "FOO": "1",
    "ANTHROPIC_BASE_URL": "http://127.0.0.1:9",
    "ANTHROPIC_MODEL": "user-model-x"
  },
  "model": "claude-sonnet-4-5"
}
)J");
}

}  // namespace
}  // namespace orvane
