// `orvane-invoke diagnostic_dump` over the built tool, on a real home in a temporary folder.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun run(const std::string& cmd) {
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(InvokeDiagnosticDump, AnswersTheReportOfTheRealHome) {
  test::TempDir root;
  const fs::path home = root / "home";
  const std::string key = "sk-ant-oat01-Ww3Ee5Rr7Tt9Yy1Uu3Ii5Oo7";
  test::write_file(home / ".claude" / "settings.json",
                   R"({"env": {"ANTHROPIC_BASE_URL": "https://gw.test", "ANTHROPIC_AUTH_TOKEN": ")" + key + "\"}}\n");
  test::write_file(home / ".codex" / "config.toml", "model = \"gpt-5\"\n");
  test::write_file(home / ".bashrc", "export ANTHROPIC_API_KEY=" + key + "\n");
  test::write_file(home / ".local" / "share" / "VelmoraDeduzi" / "secret-claude", key + "\n");
  // The real resolution: HOME, the default data folder under it, the default tool homes.
  std::string cmd = "env -i HOME=" + quoted(home.string()) + " PATH=/nonexistent " + quoted(ORVANE_INVOKE_BIN) +
                    " diagnostic_dump < /dev/null";
  ToolRun r = run(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.out.starts_with("ok ")) << r.out;
  std::string report = nlohmann::json::parse(r.out.substr(3)).get<std::string>();
  EXPECT_TRUE(report.starts_with("Orvane Radazo diagnostic dump\nGenerated: ")) << report;
  EXPECT_NE(report.find("\nApp version: 2.0.2\n"), std::string::npos);
  EXPECT_EQ(test::section_titles(report).size(), 12u);
  auto state = test::section_lines(report, "Orvane app state");
  EXPECT_NE(std::find(state.begin(), state.end(), "API key stored (claude): yes"), state.end()) << report;
  EXPECT_NE(std::find(state.begin(), state.end(),
                      "Claude write target: " + (home / ".claude" / "settings.json").string()),
            state.end());
  auto settings = test::section_lines(report, "~/.claude/settings.json");
  EXPECT_NE(std::find(settings.begin(), settings.end(), "    ANTHROPIC_AUTH_TOKEN: sk-ant\u20265Oo7"), settings.end())
      << report;
  EXPECT_EQ(report.find(key.substr(10, 8)), std::string::npos);
  // Nothing was written: no data folder file appeared, state.json included.
  EXPECT_FALSE(fs::exists(home / ".local" / "share" / "VelmoraDeduzi" / "state.json"));
}

}  // namespace
}  // namespace orvane
