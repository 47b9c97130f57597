// Realistic tool homes through one switch-on and switch-off. Each row says what the switch
// changes: for most homes nothing at all once switched off.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::SwitchSandbox;
using test::file_or_none;
namespace fs = std::filesystem;

using test::GATEWAY;

// After switch-on: auth.json left as it was, or replaced by the placeholder file.
enum class AuthOn { Untouched, Seeded };

// After switch-off: the file as before, gone, or the given text.
struct After {
  enum { Same, Absent, Text } kind = Same;
  std::string text;
};
const After SAME{};
const After ABSENT{After::Absent, {}};
After text(std::string t) { return {After::Text, std::move(t)}; }

std::optional<std::string> expected_after(const After& after, const std::optional<std::string>& before) {
  switch (after.kind) {
    case After::Same: return before;
    case After::Absent: return std::nullopt;
    case After::Text: return after.text;
  }
  return std::nullopt;
}

const std::string SEEDED = R"({"OPENAI_API_KEY":")" + std::string(CODEX_STUB_KEY) + "\"}\n";

struct CodexHome {
  std::string name;
  std::optional<std::string> config;
  std::optional<std::string> auth;
  AuthOn auth_on;
  After config_off;
  After auth_off;
};

const std::string EVERYDAY = R"(# Codex settings
model = "gpt-5-codex"   # the default model
model_reasoning_effort = 'high'
approval_policy = "on-request"
tui = { notifications = true, animations = false }

[projects."/home/ana/src/orvane"]
trust_level = "trusted"

[mcp_servers.docs]
command = "npx"
args = [
  "-y",        # always the latest
  "@acme/docs-mcp",
]

[profiles.fast]
model = "gpt-5-mini"
)";

// The user's own endpoint keys stand last at the top level, where switch-off puts them back.
const std::string OWN_ENDPOINT_LAST = R"(model = "gpt-5"
model_provider = "corp"
openai_base_url = "https://relay.corp.example/v1"   # the team's relay

[model_providers.corp]
name = "Corp relay"
base_url = "https://relay.corp.example/v1"
env_key = "CORP_RELAY_KEY"
)";

const std::string OWN_ENDPOINT_FIRST = R"(# my provider
model_provider = "azure"  # chosen at work
model = "gpt-5"

# my own endpoint
openai_base_url = "https://proxy.corp.example/v1" # corp

approval_policy = "never"

[model_providers.azure]
name = "Azure"
base_url = "https://corp.openai.azure.com/openai"
env_key = "AZURE_OPENAI_API_KEY"
)";
// Switch-off appends the two keys after the other top-level entries, without the comment
// lines that stood above them.
const std::string OWN_ENDPOINT_FIRST_AFTER = R"(model = "gpt-5"

approval_policy = "never"
model_provider = "azure"  # chosen at work
openai_base_url = "https://proxy.corp.example/v1" # corp

[model_providers.azure]
name = "Azure"
base_url = "https://corp.openai.azure.com/openai"
env_key = "AZURE_OPENAI_API_KEY"
)";

const std::string PROFILES = R"(profile = "work"   # picked per machine

# keys of the same names inside tables are not the switch's
[profiles.work]
model_provider = "azure"
model = "gpt-5"
openai_base_url = "https://inner.example/v1"

[projects."/srv/app"]
trust_level = "trusted"
)";

// A local model server on the loopback address, in the shape of the proxy's own URL.
const std::string OWN_LOCAL_SERVER = R"(model = "qwen2.5-coder"
model_provider = "lmstudio"
openai_base_url = "http://127.0.0.1:1234/v1"

[model_providers.lmstudio]
name = "LM Studio"
base_url = "http://localhost:1234/v1"
)";

const std::vector<CodexHome>& codex_homes() {
  static const std::vector<CodexHome> homes = {
      {"nothing there yet", std::nullopt, std::nullopt, AuthOn::Seeded, ABSENT, ABSENT},
      {"everyday settings, own API key", EVERYDAY, "{\n  \"OPENAI_API_KEY\": \"sk-user-own-0001\"\n}\n",
       AuthOn::Untouched, SAME, SAME},
      {"own endpoint and provider, signed in with tokens", OWN_ENDPOINT_LAST,
       R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"eyJ.a.b","access_token":"eyJ.c.d"},"last_refresh":"2025-06-01T10:00:00Z"})",
       AuthOn::Untouched, SAME, SAME},
      {"own endpoint at the top, blank auth.json", OWN_ENDPOINT_FIRST, " \n\t\n", AuthOn::Seeded,
       text(OWN_ENDPOINT_FIRST_AFTER), SAME},
      {"profiles and projects, auth.json without credentials", PROFILES,
       "{\n  \"OPENAI_API_KEY\": \"\",\n  \"tokens\": {},\n  \"note\": \"x\"\n}\n", AuthOn::Seeded, SAME, SAME},
      {"model only, CRLF line ends, no auth.json", "model = \"o4-mini\"\r\nhide_agent_reasoning = true\r\n",
       std::nullopt, AuthOn::Seeded, SAME, ABSENT},
      {"empty config.toml, own API key", "", R"({"OPENAI_API_KEY":"sk-user-own-0002"})", AuthOn::Untouched,
       SAME, SAME},
      {"own local model server on 127.0.0.1", OWN_LOCAL_SERVER, std::nullopt, AuthOn::Seeded, SAME, ABSENT},
  };
  return homes;
}

TEST(SwitchCorpus, CodexHomesComeBackAsTheUserHadThem) {
  for (const CodexHome& c : codex_homes()) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    if (c.config) test::write_file(box.config, *c.config);
    if (c.auth) test::write_file(box.auth, *c.auth);
    auto claude_before = test::tree(box.claude_home);

    AppState on = box.codex_on(GATEWAY);
    EXPECT_TRUE(on.codex.active);
    EXPECT_EQ(on.codex.base_url, GATEWAY);
    EXPECT_TRUE(codex_is_switched_on(box.config));
    EXPECT_EQ(managed_codex_url(box.config), std::string(LOCAL_PROXY_URL));
    EXPECT_EQ(read_model_provider(test::read_file(box.config)), std::nullopt);
    EXPECT_EQ(file_or_none(box.auth), c.auth_on == AuthOn::Seeded ? SEEDED : c.auth);
    EXPECT_TRUE(fs::exists(box.skill / "SKILL.md"));
    // The original holds exactly what the switch replaced.
    ASSERT_TRUE(on.codex.original.has_value());
    EXPECT_EQ(on.codex.original->config_toml, c.config);
    EXPECT_EQ(on.codex.original->auth_json, c.auth_on == AuthOn::Seeded ? c.auth : std::nullopt);
    EXPECT_EQ(on.codex.original->previous_model_provider, c.config ? read_model_provider(*c.config) : std::nullopt);
    EXPECT_EQ(box.state(), on) << "the answer is the saved state";

    AppState off = box.codex_off();
    EXPECT_EQ(off.codex, CodexToolState{});
    EXPECT_EQ(file_or_none(box.config), expected_after(c.config_off, c.config));
    EXPECT_EQ(file_or_none(box.auth), expected_after(c.auth_off, c.auth));
    EXPECT_FALSE(fs::exists(box.skill)) << "the image skill goes with the switch";
    EXPECT_EQ(test::tree(box.claude_home), claude_before) << "Claude Code's home is not Codex's business";
  }
}

struct ClaudeHome {
  std::string name;
  std::optional<std::string> settings;
  After off;
};

const std::vector<ClaudeHome>& claude_homes() {
  static const std::vector<ClaudeHome> homes = {
      {"no settings.json", std::nullopt, ABSENT},
      {"settings without env", R"J({
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls:*)"
    ]
  }
}
)J",
       SAME},
      // The overrides stand last in env, in the order switch-off puts them back.
      {"other env members and model overrides", R"({
  "env": {
    "DISABLE_AUTOUPDATER": "1",
    "ANTHROPIC_MODEL": "claude-opus-4-1",
    "ANTHROPIC_DEFAULT_SONNET_MODEL": "claude-sonnet-4-5",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "claude-haiku-4-5"
  },
  "model": "sonnet",
  "includeCoAuthoredBy": false
}
)",
       SAME},
      {"an earlier relay of the user's own, in place", R"({
  "env": {
    "ANTHROPIC_AUTH_TOKEN": "sk-ant-user-relay",
    "HTTPS_PROXY": "http://10.0.0.1:3128",
    "ANTHROPIC_BASE_URL": "https://relay.user.example"
  },
  "model": "opus"
}
)",
       SAME},
      {"an override in the middle of env", R"({
  "env": {
    "ANTHROPIC_MODEL": "claude-opus-4-1",
    "FOO": "1",
    "BAR": "2"
  }
}
)",
       // A removed member's place is taken by the last one, and the override is appended.
       text(R"({
  "env": {
    "BAR": "2",
    "FOO": "1",
    "ANTHROPIC_MODEL": "claude-opus-4-1"
  }
}
)")},
      {"a compact file written by hand", R"({"env":{"FOO":"1"},"theme":"dark"})",
       text("{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}\n")},
  };
  return homes;
}

TEST(SwitchCorpus, ClaudeCodeHomesComeBackAsTheUserHadThem) {
  for (const ClaudeHome& c : claude_homes()) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    if (c.settings) {
      test::write_file(box.settings, *c.settings);
      fs::permissions(box.settings, fs::perms(0664));
    }
    test::write_file(box.claude_home / "CLAUDE.md", "Answer briefly.\n");
    test::write_file(box.config, "model = \"gpt-5\"\n");
    auto codex_before = test::read_file(box.config);

    AppState on = box.claude_on(GATEWAY);
    EXPECT_TRUE(on.claude.active);
    EXPECT_EQ(on.claude.base_url, GATEWAY);
    EXPECT_TRUE(claude_is_switched_on(box.settings));
    Json live = Json::parse(test::read_file(box.settings));
    EXPECT_EQ(live["env"]["ANTHROPIC_BASE_URL"], GATEWAY);
    EXPECT_EQ(live["env"]["ANTHROPIC_AUTH_TOKEN"], test::CLAUDE_KEY);
    for (std::string_view name : CLAUDE_MODEL_OVERRIDES) EXPECT_FALSE(live["env"].contains(name)) << name;
    Json before = c.settings ? Json::parse(*c.settings) : Json::object();
    EXPECT_EQ(live.value("model", Json()), before.value("model", Json())) << "the top-level model stays";
    EXPECT_EQ(fs::status(box.settings).permissions(), fs::perms(0600)) << "the key is not for other users";
    ASSERT_TRUE(on.claude.original.has_value());
    EXPECT_EQ(on.claude.original->file_existed, c.settings.has_value());
    EXPECT_EQ(box.state(), on);

    AppState off = box.claude_off();
    EXPECT_EQ(off.claude, ClaudeToolState{});
    EXPECT_EQ(file_or_none(box.settings), expected_after(c.off, c.settings));
    if (fs::exists(box.settings)) {
      EXPECT_EQ(fs::status(box.settings).permissions(), fs::perms(0600)) << "and stays so";
    }
    EXPECT_EQ(test::read_file(box.claude_home / "CLAUDE.md"), "Answer briefly.\n");
    EXPECT_EQ(test::read_file(box.config), codex_before);
  }
}

// A file that already holds this switch's own values (a switch-on that ended before state.json
// was saved) is not taken for the user's: switch-off then removes the two members.
TEST(SwitchCorpus, ClaudeLeftoverOfAnUnsavedSwitchOnIsNotKeptAsTheUsers) {
  SwitchSandbox box;
  const std::string leftover = "{\n  \"env\": {\n    \"FOO\": \"1\",\n    \"ANTHROPIC_BASE_URL\": \"" + GATEWAY +
                               "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + test::CLAUDE_KEY + "\"\n  }\n}\n";
  test::write_file(box.settings, leftover);
  AppState on = box.claude_on(GATEWAY);
  EXPECT_FALSE(on.claude.original.has_value());
  box.claude_off();
  EXPECT_EQ(test::read_file(box.settings), "{\n  \"env\": {\n    \"FOO\": \"1\"\n  }\n}\n");
}

}  // namespace
}  // namespace orvane
