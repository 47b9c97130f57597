// Runs the real orvane-invoke binary against a data folder and tool homes in a
// temporary folder.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class OrvaneInvoke : public ::testing::Test {
 protected:
  test::TempDir root;
  std::filesystem::path data = root / "data";
  test::ScopedEnv data_env{"ORVANE_DATA_DIR", data.string()};
  test::ScopedEnv home_env{"ORVANE_TEST_HOME", (root / "home").string()};
  test::ScopedEnv path_env{"PATH", (root / "bin").string()};
  test::ScopedEnv profile_env{"HOME", (root / "profile").string()};
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", (root / "npm").string()};

  void SetUp() override { std::filesystem::create_directories(data); }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    test::write_file(root / "stdin", input);
    std::string cmd = quoted(ORVANE_INVOKE_BIN);
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " < " + quoted((root / "stdin").string());
    Outcome r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
};

TEST_F(OrvaneInvoke, GetStatusPrintsTheStatusObjectWithKeysInOrder) {
  Outcome r = run({"get_status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"(ok {"has_key":false,"key_suffix":null,"keys":{"claude":null,"codex":null},"account_email":null,)"
            R"("codex":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("claude":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("drift_recovered_tools":[]})"
            "\n");
}

TEST_F(OrvaneInvoke, GetStatusReportsStoredStateKeysAndAccount) {
  test::write_file(data / "state.json", R"({"schema_version": 2,
    "codex": {"active": true, "active_since": "2026-05-06T07:08:09Z", "base_url": "https://gw.example"},
    "claude": {"active": false}, "drift_recovered_tools": ["claude"]})");
  test::write_file(data / "secret-claude", "sk-ant-XYZ1\n");
  test::write_file(data / "secret-codex", "sk-9876");
  test::write_file(data / "preferences.json", R"({"account_email": "ada@example.com"})");
  std::filesystem::create_directories(root / "home" / ".claude");
  Outcome r = run({"get_status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"(ok {"has_key":true,"key_suffix":"9876","keys":{"claude":"XYZ1","codex":"9876"},)"
            R"("account_email":"ada@example.com",)"
            R"("codex":{"installed":true,"active":true,"base_url":"https://gw.example","active_since":"2026-05-06T07:08:09Z"},)"
            R"("claude":{"installed":true,"active":false,"base_url":null,"active_since":null},)"
            R"("drift_recovered_tools":["claude"]})"
            "\n");
}

TEST_F(OrvaneInvoke, RunsOneCallPerLineInOneProcess) {
  Outcome r = run({}, R"({"cmd": "app_version"}
{"cmd": "get_status ", "args": {}}
{"cmd": "set_display_name", "args": {"name": 5}}
{"cmd": "set_display_name", "args": {"name": "  Ada  "}}

{"cmd": "get_display_name", "args": {}}
not json
{"cmd": "set_avatar", "args": {"bytes": [1, 2]}}
)");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok \"2.0.2\"\n"
            "err Command get_status  not found\n"
            "err invalid args `name` for command `set_display_name`: invalid type: integer `5`, expected a string\n"
            "ok null\n"
            "ok \"Ada\"\n"
            "err a line must be a JSON object {\"cmd\": \"...\", \"args\": {...}}\n"
            "err avatar is not a PNG (bad magic bytes)\n");
}

TEST_F(OrvaneInvoke, OneCallFromTheCommandLine) {
  Outcome ok = run({"set_display_name", R"({"name": "Bo"})"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "ok null\n");
  EXPECT_NE(test::read_file(data / "preferences.json").find("\"Bo\""), std::string::npos);

  Outcome unknown = run({"deduzi_codex_toggle", R"({"baseUrl": "https://gw"})"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "err Command deduzi_codex_toggle not found\n");

  Outcome usage = run({"get_status", "{oops"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

}  // namespace
}  // namespace orvane
