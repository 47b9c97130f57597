// The real Codex CLI against the stand-in gateway of tests/e2e. Runs under
// tests/e2e/run_tool.sh (ctest: codex_real_tool), which gives it a loopback-only network and
// the gateway; skipped elsewhere.
#include <cstdlib>

#include <gtest/gtest.h>

#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "tests/support/real_tools.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test::gateway_log_mark;
using test::run_shell;
using test::shell_quoted;

TEST(RealCodex, SwitchedOnConfigReachesTheGatewayAndSwitchOffGivesTheFileBack) {
  const char* base = std::getenv("STAND_IN_BASE_URL");
  const char* log = std::getenv("STAND_IN_LOG");
  if (base == nullptr || log == nullptr) GTEST_SKIP() << "needs the stand-in gateway of tests/e2e/run_tool.sh";
  const fs::path e2e = ORVANE_E2E_DIR;
  if (!fs::exists(e2e / "node_modules" / ".bin" / "codex")) GTEST_SKIP() << "tools not installed: npm ci in tests/e2e";

  test::TempDir dir;
  const fs::path home = dir / "codex", scratch = dir / "scratch", cwd = dir / "cwd";
  fs::create_directories(scratch);
  fs::create_directories(cwd);
  // The user's own provider points at a closed port: the turn only reaches the gateway when
  // switch-on really took it out of play.
  const std::string user_config =
      "# my settings\nmodel = \"gpt-5-codex\"\nmodel_provider = \"corp\"   # work\n\n"
      "[model_providers.corp]\nname = \"Corp\"\nbase_url = \"http://127.0.0.1:9/v1\"\n\n"
      "[projects." + toml_string(cwd.string()) + "]\ntrust_level = \"trusted\"\n";
  test::write_file(home / "config.toml", user_config);

  auto snapshot = apply_codex_deduzi(home, std::string(base) + "/v1");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().display();
  ASSERT_TRUE(codex_is_switched_on(home / "config.toml"));

  const std::string check = "python3 " + shell_quoted(e2e / "e2e_check.py");
  const std::string mark = gateway_log_mark(check, log);
  const std::string out = (dir / "codex.out").string(), err = (dir / "codex.err").string();
  int rc = run_shell("e2e_dir=" + shell_quoted(e2e) + " bash -c '. \"$e2e_dir/tools.sh\" && codex_turn \"$0\" \"$1\" \"$2\" \"$3\" \"$4\"" +
               " && expect_marker codex 0 \"$3\" \"$4\" \"$CODEX_MARKER\"' " + shell_quoted(home) + " " + shell_quoted(scratch) +
               " " + shell_quoted(cwd) + " '" + out + "' '" + err + "'");
  ASSERT_EQ(rc, 0) << test::read_file(err);
  EXPECT_EQ(run_shell(check + " request '" + log + "' --from " + mark + " --method POST --path /v1/responses --auth 'Bearer " +
                std::string(CODEX_STUB_KEY) + "'"),
            0);

  ASSERT_TRUE(restore_codex_files(home, *snapshot).ok());
  EXPECT_EQ(test::read_file(home / "config.toml"), user_config);
  EXPECT_FALSE(fs::exists(home / "auth.json"));
}

}  // namespace
}  // namespace orvane
