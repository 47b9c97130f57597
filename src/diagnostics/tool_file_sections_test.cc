// The sections on settings.json, .claude.json, config.toml and auth.json.
#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

using test::section_lines;
using Lines = std::vector<std::string>;
constexpr std::string_view kSettings = "~/.claude/settings.json";
constexpr std::string_view kClaudeJson = "~/.claude.json (HOME-level, separate from settings.json)";
constexpr std::string_view kConfig = "~/.codex/config.toml";
constexpr std::string_view kAuth = "~/.codex/auth.json";

TEST(ToolFileSections, ConfigTomlShowsOnlyTheLinesThatChooseAModelProviderOrAddress) {
  struct Case {
    std::string name, content;
    Lines shown;  // after the path line
  };
  const Case cases[] = {
      {"crlf and indents",
       "# top\r\n  model = \"gpt-5\"\r\nmodel_reasoning_effort = \"high\"\r\nmodel=\"x\"\r\n\r\n"
       "#model_provider = \"old\"\r\nmodel_provider = \"gw\" # ours\r\n[model_providers.gw]\r\n"
       "base_url = \"https://api.gw.orvane.test/v1\"\r\nenv_key = \"GW_KEY\"\r\n",
       {"Exists: yes (213 bytes)", "  model = \"gpt-5\"", "  model_provider = \"gw\" # ours", "  [model_providers.gw]",
        "  base_url = \"https://api.gw.orvane.test/v1\""}},
      {"empty", "", {"Exists: yes (0 bytes)"}},
      {"inline provider with a token",
       "model_providers.gw = { name = \"gw\", base_url = \"https://x.test\", experimental_bearer_token = \"abc\" }\n",
       {"Exists: yes (101 bytes)",
        "  model_providers.gw = { name = \"gw\", base_url = \"https://x.test\", experimental_bearer_token = \"***\" }"}},
      {"not utf-8", "model = \"\xff\"\n",
       {"Exists: unreadable (Invalid or incomplete multibyte or wide character (os error 84))"}},
      {"utf-16", std::string("\xff\xfem\0o\0d\0e\0l\0", 12),
       {"Exists: unreadable (Invalid or incomplete multibyte or wide character (os error 84))"}},
  };
  for (const Case& c : cases) {
    test::DumpWorldDir w;
    w.write(w.home / ".codex" / "config.toml", c.content);
    Lines want{"Path: " + (w.home / ".codex" / "config.toml").string()};
    want.insert(want.end(), c.shown.begin(), c.shown.end());
    EXPECT_EQ(section_lines(w.dump(), kConfig), want) << c.name;
  }
}

TEST(ToolFileSections, JsonFilesReportPathExistenceAndSummary) {
  test::DumpWorldDir w;
  w.claude_home_override = w.root / "elsewhere" / ".claude";
  std::string dump = w.dump();
  EXPECT_EQ(section_lines(dump, kSettings),
            (Lines{"Path: " + (w.root / "elsewhere" / ".claude" / "settings.json").string(), "Exists: no"}));
  EXPECT_EQ(section_lines(dump, kClaudeJson), (Lines{"Path: " + (w.home / ".claude.json").string(), "Exists: no"}));

  w.write(w.root / "elsewhere" / ".claude" / "settings.json", "{\"env\": {}, ");
  w.write(w.home / ".claude.json", "{\"primaryApiKey\": \"sk-ant-api03-abcdefghijklmnopqrstuvwxyz\"}");
  std::filesystem::create_directories(w.home / ".codex" / "auth.json");  // a folder in the file's place
  dump = w.dump();
  EXPECT_EQ(section_lines(dump, kSettings),
            (Lines{"Path: " + (w.root / "elsewhere" / ".claude" / "settings.json").string(), "Exists: yes (12 bytes)",
                   "(invalid JSON in " + (w.root / "elsewhere" / ".claude" / "settings.json").string() +
                       ": syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 12)"}));
  EXPECT_EQ(section_lines(dump, kClaudeJson),
            (Lines{"Path: " + (w.home / ".claude.json").string(), "Exists: yes (60 bytes)",
                   "Top-level keys (1): primaryApiKey", "  primaryApiKey: sk-ant\u2026wxyz", "  apiKeyHelper: (not present)",
                   "  oauthAccount: (not present)", "  customApiKeyResponses: (not present)"}));
  EXPECT_EQ(section_lines(dump, kAuth), (Lines{"Path: " + (w.home / ".codex" / "auth.json").string(),
                                               "Exists: unreadable (Is a directory (os error 21))"}));
}

TEST(ToolFileSections, AnUnresolvableCodexHomeGivesOneSectionAndElevenInAll) {
  test::DumpWorldDir w;
  EXPECT_EQ(test::section_titles(w.dump()).size(), 12u);
  w.no_home = true;
  std::string dump = w.dump();
  auto titles = test::section_titles(dump);
  EXPECT_EQ(titles.size(), 11u);
  EXPECT_EQ(section_lines(dump, "~/.codex/"), Lines{"(resolve error: could not locate home directory)"});
  EXPECT_EQ(section_lines(dump, kAuth), Lines{});
  EXPECT_EQ(section_lines(dump, kClaudeJson), Lines{"(no home dir)"});
  EXPECT_EQ(section_lines(dump, kSettings), Lines{"(resolve error: could not locate home directory)"});
}

}  // namespace
}  // namespace orvane
