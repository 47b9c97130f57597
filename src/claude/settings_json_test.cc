#include "claude/settings_json.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class SettingsJsonTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir / "settings.json";

  // Switch-on as the switch command does it: capture, then apply.
  ClaudeOriginals switch_on(std::string_view base = "https://gw.example/", std::string_view key = "sk-ant-k") {
    auto originals = capture_claude_originals(path);
    EXPECT_TRUE(originals.ok()) << originals.error().display();
    auto applied = apply_claude_settings(path, base, key);
    EXPECT_TRUE(applied.ok()) << applied.error().display();
    return *originals;
  }
  void switch_off(const ClaudeOriginals& originals) {
    auto restored = restore_claude_settings(path, originals);
    ASSERT_TRUE(restored.ok()) << restored.error().display();
  }
};

// Members before and after the managed ones, overrides mixed in between: every value comes
// back and the order follows the member rules (a removed member's place goes to the last one,
// a member put back comes last).
TEST_F(SettingsJsonTest, SwitchOnThenOffGivesBackValuesInRuleOrder) {
  write_file(path, R"J({
  "permissions": {"allow": ["Bash(ls)"]},
  "env": {"FOO": "1", "ANTHROPIC_MODEL": "opus-x", "ANTHROPIC_BASE_URL": "https://old.example",
          "BAR": 2, "ANTHROPIC_DEFAULT_HAIKU_MODEL": {"id": "h"}, "BAZ": null},
  "model": "sonnet",
  "theme": "dark"
})J");
  ClaudeOriginals originals = switch_on();

  EXPECT_EQ(read_file(path), R"J({
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  },
  "env": {
    "FOO": "1",
    "ANTHROPIC_AUTH_TOKEN": "sk-ant-k",
    "ANTHROPIC_BASE_URL": "https://gw.example/",
    "BAR": 2,
    "BAZ": null
  },
  "model": "sonnet",
  "theme": "dark"
}
)J");
  EXPECT_TRUE(claude_is_switched_on(path));

  switch_off(originals);
  EXPECT_EQ(read_file(path), R"J({
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  },
  "env": {
    "FOO": "1",
    "BAZ": null,
    "ANTHROPIC_BASE_URL": "https://old.example",
    "BAR": 2,
    "ANTHROPIC_MODEL": "opus-x",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": {
      "id": "h"
    }
  },
  "model": "sonnet",
  "theme": "dark"
}
)J");
  EXPECT_FALSE(claude_is_switched_on(path));
}

TEST_F(SettingsJsonTest, ApplyOnMissingFileCreatesOnlyTheGatewayMembers) {
  ClaudeOriginals originals = switch_on("https://gw", "k1");
  EXPECT_FALSE(originals.file_existed);
  EXPECT_FALSE(originals.model_overrides.has_value());
  EXPECT_EQ(read_file(path),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://gw\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"k1\"\n  }\n}\n");
  switch_off(originals);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsJsonTest, CreatedFileKeepsMembersAddedWhileSwitchedOn) {
  ClaudeOriginals originals = switch_on("https://gw", "k1");
  auto root = read_settings(path);
  ASSERT_TRUE(root.ok());
  (*root)["permissions"] = Json::object();
  (*root)["env"]["MY_VAR"] = "x";
  ASSERT_TRUE(write_settings(path, *root).ok());
  switch_off(originals);
  EXPECT_EQ(read_file(path), "{\n  \"env\": {\n    \"MY_VAR\": \"x\"\n  },\n  \"permissions\": {}\n}\n");
}

TEST_F(SettingsJsonTest, CreatedFileThatNoLongerParsesIsKept) {
  ClaudeOriginals originals = switch_on("https://gw", "k1");
  write_file(path, "{\"env\": {");
  auto restored = restore_claude_settings(path, originals);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind, AppError::Kind::Json);
  EXPECT_EQ(read_file(path), "{\"env\": {");
}

TEST_F(SettingsJsonTest, TokenBeforeBaseUrlIsReplacedInPlace) {
  write_file(path, R"J({"env":{"ANTHROPIC_AUTH_TOKEN":"old-k","X":"y","ANTHROPIC_BASE_URL":"https://old"}})J");
  switch_on("https://gw", "new-k");
  EXPECT_EQ(read_file(path),
            "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"new-k\",\n    \"X\": \"y\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://gw\"\n  }\n}\n");
}

// An `env` that switch-on created loses only the switch's two members at switch-off, and goes
// only when nothing the user added meanwhile is left in it.
TEST_F(SettingsJsonTest, FileWithoutEnvGetsBackOnlyWhatWasAddedToEnvMeanwhile) {
  struct Case {
    const char* name;
    std::optional<std::string> added;  // a member of `env` added while switched on
    std::string after;
  } cases[] = {
      {"nothing added", std::nullopt, "{\n  \"model\": \"opus\",\n  \"theme\": \"light\"\n}\n"},
      {"a member added", "DISABLE_TELEMETRY",
       "{\n  \"model\": \"opus\",\n  \"theme\": \"light\",\n  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "{\"model\": \"opus\", \"theme\": \"light\"}");
    ClaudeOriginals originals = switch_on();
    EXPECT_FALSE(originals.env_existed);
    auto root = read_settings(path);
    ASSERT_TRUE(root.ok());
    if (c.added) (*root)["env"][*c.added] = "1";
    (*root)["model"] = "haiku";  // chosen while switched on
    ASSERT_TRUE(write_settings(path, *root).ok());
    switch_off(originals);
    EXPECT_EQ(read_file(path), c.after);
  }
}

TEST_F(SettingsJsonTest, ModelSetWhileOnIsRemovedWhenNoneWasCaptured) {
  write_file(path, "{\"a\": 1, \"env\": {}, \"b\": 2}");
  ClaudeOriginals originals = switch_on();
  auto root = read_settings(path);
  ASSERT_TRUE(root.ok());
  set_json_member(*root, "model", "opus");
  ASSERT_TRUE(write_settings(path, *root).ok());
  switch_off(originals);
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1,\n  \"env\": {},\n  \"b\": 2\n}\n");
}

TEST_F(SettingsJsonTest, NonStringBaseUrlIsNotCapturedAndRemovedOnRestore) {
  write_file(path, R"J({"env":{"ANTHROPIC_BASE_URL":42,"ANTHROPIC_AUTH_TOKEN":""}})J");
  ClaudeOriginals originals = switch_on();
  EXPECT_FALSE(originals.anthropic_base_url.has_value());
  EXPECT_EQ(originals.anthropic_auth_token, std::optional<std::string>(""));
  switch_off(originals);
  EXPECT_EQ(read_file(path), "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"\"\n  }\n}\n");
}

TEST_F(SettingsJsonTest, FileDeletedWhileOnIsWrittenWithRestoredMembersOnly) {
  write_file(path, R"J({"env":{"ANTHROPIC_BASE_URL":"https://mine","ANTHROPIC_MODEL":"m"},"model":"x","other":1})J");
  ClaudeOriginals originals = switch_on();
  fs::remove(path);
  switch_off(originals);
  EXPECT_EQ(read_file(path),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine\",\n    \"ANTHROPIC_MODEL\": \"m\"\n"
            "  },\n  \"model\": \"x\"\n}\n");
}

TEST_F(SettingsJsonTest, RestoreWithoutOriginalsRemovesOnlyTheGatewayMembers) {
  write_file(path, R"J({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_MODEL":"m","ANTHROPIC_AUTH_TOKEN":"t"},"model":"x"})J");
  ASSERT_TRUE(restore_claude_files(dir.path(), std::nullopt).ok());
  EXPECT_EQ(read_file(path), "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"m\"\n  },\n  \"model\": \"x\"\n}\n");

  fs::remove(path);
  ASSERT_TRUE(restore_claude_files(dir.path(), std::nullopt).ok());
  EXPECT_EQ(read_file(path), "{\n  \"env\": {}\n}\n");
}

TEST_F(SettingsJsonTest, SwitchedOnProbe) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {R"J({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t"}})J", true},
      {R"J({"env":{"ANTHROPIC_BASE_URL":" ","ANTHROPIC_AUTH_TOKEN":" "}})J", true},
      {R"J({"env":{"ANTHROPIC_BASE_URL":"","ANTHROPIC_AUTH_TOKEN":"t"}})J", false},
      {R"J({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":1}})J", false},
      {R"J({"env":{"ANTHROPIC_BASE_URL":"u"}})J", false},
      {R"J({"env":"ANTHROPIC_BASE_URL"})J", false},
      {R"J([{"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t"}}])J", false},
      {"{not json", false},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(claude_is_switched_on(path), c.on) << c.text;
  }
  fs::remove(path);
  EXPECT_FALSE(claude_is_switched_on(path));
}

// Each operation on a file it cannot use fails with the Json text and leaves the bytes as
// they were.
TEST_F(SettingsJsonTest, BadFilesFailAndStayUntouched) {
  struct Case {
    const char* text;
    const char* error;  // expected {err}; nullptr for "any parse error"
    bool capture_fails;
  } cases[] = {
      {"{\"env\": {\"A\": 1,}}", nullptr, true},
      {"{\"env\": {\"A\": \"\xff\"}}", nullptr, true},
      {"", nullptr, true},
      {"{\"env\": [1]}", "settings.json `env` is not an object", true},
      {"[1, 2]", "settings.json root is not an object", false},
  };
  ClaudeOriginals had_env;
  had_env.file_existed = had_env.env_existed = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    std::string prefix = "invalid JSON in " + path.string() + ": ";
    auto expect_error = [&](const AppError& e) {
      EXPECT_EQ(e.kind, AppError::Kind::Json);
      std::string text = e.display();
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      if (c.error) EXPECT_EQ(text.substr(prefix.size()), c.error);
      else EXPECT_GT(text.size(), prefix.size());
      EXPECT_EQ(text.find('\n'), std::string::npos);
    };
    auto captured = capture_claude_originals(path);
    EXPECT_EQ(captured.ok(), !c.capture_fails);
    if (!captured.ok()) expect_error(captured.error());
    auto applied = apply_claude_settings(path, "u", "k");
    ASSERT_FALSE(applied.ok());
    expect_error(applied.error());
    auto restored = restore_claude_settings(path, had_env);
    ASSERT_FALSE(restored.ok());
    expect_error(restored.error());
    EXPECT_EQ(read_file(path), c.text);
  }
}

// A put-back given what the switch wrote changes a gateway member only while it holds that:
// one the user changed since stays, and a file that holds neither is left byte for byte (the
// user's values put back already by a switch-off whose state was not saved, then edited).
TEST_F(SettingsJsonTest, PutBackChangesOnlyTheMembersThatHoldTheSwitchsValues) {
  const ClaudeWritten written{"https://gw.example/", "sk-ant-k"};
  const std::string user = R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.mine/","ANTHROPIC_AUTH_TOKEN":"my-relay-token-OLD"}})";
  struct Case {
    const char* name;
    std::string before_off;    // settings.json when the put-back runs
    std::optional<ClaudeWritten> written;
    std::string url, token;    // what env holds after it
    bool untouched;
  };
  const Case cases[] = {
      {"both the switch's", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example/","ANTHROPIC_AUTH_TOKEN":"sk-ant-k"}})",
       written, "https://relay.mine/", "my-relay-token-OLD", false},
      {"the key beside another URL (one a switch-on cut short wrote)",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://gw2.example/","ANTHROPIC_AUTH_TOKEN":"sk-ant-k"}})", written,
       "https://relay.mine/", "my-relay-token-OLD", false},
      {"the user's newer URL and token",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.new/","ANTHROPIC_AUTH_TOKEN":"my-relay-token-NEW"}})", written,
       "https://relay.new/", "my-relay-token-NEW", true},
      {"the user's values, edited since",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.mine/","ANTHROPIC_AUTH_TOKEN":"my-relay-token-NEW"}})", written,
       "https://relay.mine/", "my-relay-token-NEW", true},
      {"a key replaced since beside the gateway",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example/","ANTHROPIC_AUTH_TOKEN":"sk-ant-old"}})", written,
       "https://relay.mine/", "my-relay-token-OLD", false},
      {"without what was written, as before",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.mine/","ANTHROPIC_AUTH_TOKEN":"my-relay-token-NEW"}})",
       std::nullopt, "https://relay.mine/", "my-relay-token-OLD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, user);
    const ClaudeOriginals originals = switch_on("https://gw.example/", "sk-ant-k");
    write_file(path, c.before_off);
    ASSERT_TRUE(restore_claude_settings(path, originals, c.written).ok());
    if (c.untouched) EXPECT_EQ(read_file(path), c.before_off);
    const Json env = Json::parse(read_file(path))["env"];
    EXPECT_EQ(env.value("ANTHROPIC_BASE_URL", ""), c.url);
    EXPECT_EQ(env.value("ANTHROPIC_AUTH_TOKEN", ""), c.token);
    EXPECT_EQ(claude_holds_switch(path, written), false);
  }
}

}  // namespace
}  // namespace orvane
