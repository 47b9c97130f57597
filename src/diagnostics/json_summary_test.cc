#include "diagnostics/json_summary.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

std::vector<std::string> summary(const std::string& content, std::vector<std::string_view> keys) {
  Report r;
  write_json_summary(r, "/h/.claude/settings.json", content, keys);
  return lines_of(r.text());
}

struct Case {
  std::string content;
  std::vector<std::string_view> keys;
  std::vector<std::string> lines;
};

TEST(JsonSummary, ReportsListedKeysWithSecretsMasked) {
  const std::string k40 = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123";
  const Case cases[] = {
      {R"({"apiKey": ")" + k40 + R"(", "theme": "dark"})",
       {"apiKey", "apiKeyHelper"},
       {"Top-level keys (2): apiKey, theme", "  apiKey: sk-ant\u20260123", "  apiKeyHelper: (not present)"}},
      {R"({"env": {"ANTHROPIC_BASE_URL": "https://gw.test", "ANTHROPIC_AUTH_TOKEN": ")" + k40 +
           R"(", "MAX_TOKENS_X": 8, "DISABLE": true}})",
       {"env"},
       {"Top-level keys (1): env", "  env: (object, 4 keys)", "    ANTHROPIC_BASE_URL: https://gw.test",
        "    ANTHROPIC_AUTH_TOKEN: sk-ant\u20260123", "    MAX_TOKENS_X: (number, 1 digits)", "    DISABLE: (true)"}},
      // A credential under a name that does not say so.
      {R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "Authorization: Bearer abc123", "HDRS": {"Authorization": "Bearer x"},
                   "PROXY_URL": "http://u:pw@p:1", "https_proxy": "u:pw@p:1"}})",
       {"env"},
       {"Top-level keys (1): env", "  env: (object, 4 keys)", "    ANTHROPIC_CUSTOM_HEADERS: Authorization: Bearer ***",
        "    HDRS: (object, 1 keys)", "    PROXY_URL: http://***@p:1", "    https_proxy: ***@p:1"}},
      // Headers with no scheme word, one per line of the value (a line feed is shown escaped).
      {R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "Authorization: hunter2pass\nX-Auth: s3cr3tvalue"}})",
       {"env"},
       {"Top-level keys (1): env", "  env: (object, 1 keys)",
        "    ANTHROPIC_CUSTOM_HEADERS: Authorization: ***\\nX-Auth: ***"}},
      {R"({"tokens": {"id_token": "x", "refresh_token": "y"}, "OPENAI_API_KEY": null, "TOLVEX_OAI_KEY": [1, 2]})",
       {"OPENAI_API_KEY", "tokens", "TOLVEX_OAI_KEY"},
       {"Top-level keys (3): tokens, OPENAI_API_KEY, TOLVEX_OAI_KEY", "  OPENAI_API_KEY: (null)",
        "  tokens: (object, 2 keys)", "  TOLVEX_OAI_KEY: (array, 2 items)"}},
      {R"({"tokens": ["eyJhbGciOi"], "other": [], "flag": null})",
       {"tokens", "other", "flag"},
       {"Top-level keys (3): tokens, other, flag", "  tokens: (array, 1 items)", "  other: ([])", "  flag: (null)"}},
      {R"({"oauthAccount": {"emailAddress": "jane@example.com"}})",
       {"oauthAccount"},
       {"Top-level keys (1): oauthAccount", "  oauthAccount: present (email: j\u2026@example.com)"}},
      {R"({"oauthAccount": {"emailAddress": "@example.com"}})", {"oauthAccount"},
       {"Top-level keys (1): oauthAccount", "  oauthAccount: present (email: ***)"}},
      {R"({"oauthAccount": {"emailAddress": "nobody"}})", {"oauthAccount"},
       {"Top-level keys (1): oauthAccount", "  oauthAccount: present (email: ***)"}},
      {R"({"oauthAccount": {"uuid": "1"}})", {"oauthAccount"},
       {"Top-level keys (1): oauthAccount", "  oauthAccount: present (email: (no email field))"}},
      {"{}", {"apiKey"}, {"Top-level keys (0): ", "  apiKey: (not present)"}},
      {"[1, 2]", {"apiKey"}, {"(root is not an object)"}},
      {"", {"apiKey"}, {"(invalid JSON in /h/.claude/settings.json: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0)"}},
      // The strict reader's words: no quote of the text it last read, which may be a key.
      {R"({"apiKey": sk-ant-abcdefghijklmnop})", {"apiKey"},
       {"(invalid JSON in /h/.claude/settings.json: syntax error while parsing value - invalid literal at line 1 column 12)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.content, c.keys), c.lines) << c.content;
}

TEST(JsonSummary, NonUtf8AndUtf16ContentIsInvalidJson) {
  auto bad = summary("{\"apiKey\": \"\xff\xfe\"}", {"apiKey"});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("(invalid JSON in /h/.claude/settings.json: ")) << bad[0];
  std::string utf16("\xff\xfe{\0}\0", 6);
  auto wide = summary(utf16, {"apiKey"});
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_TRUE(wide[0].starts_with("(invalid JSON in ")) << wide[0];
}

TEST(PresenceLine, FollowsLinksAndSaysAbsentForAnythingThatCannotBeExamined) {
  test::TempDir dir;
  test::write_file(dir / "there", "x");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  Report r;
  write_presence_line("a", dir / "there", r);
  write_presence_line("b", dir / "dangling", r);
  write_presence_line("c", dir / "there" / "below", r);
  EXPECT_EQ(lines_of(r.text()), (std::vector<std::string>{"a: " + (dir / "there").string() + " (present)",
                                                          "b: " + (dir / "dangling").string() + " (absent)",
                                                          "c: " + (dir / "there" / "below").string() + " (absent)"}));
}

}  // namespace
}  // namespace orvane
