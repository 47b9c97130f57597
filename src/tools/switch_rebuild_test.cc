// Switch-on a second time: what the comparison of state.json with the live file decides, the
// drift line it prints, and what it leaves alone.
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/config_toml.h"
#include "tests/support/mock_http_server.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::Stamp;
using test::stamp;
using test::SwitchSandbox;
namespace fs = std::filesystem;

using test::GATEWAY;

// The lines of a capture that a switch writes.
std::vector<std::string> switch_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("deduzi_", 0) == 0 || line.rfind("image skill", 0) == 0) lines.push_back(line);
  return lines;
}

// Runs `call` and returns the switch's lines on standard error.
std::vector<std::string> logged(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return switch_lines(testing::internal::GetCapturedStderr());
}

std::string codex_drift(std::string_view label, std::string_view strategy) {
  return "deduzi_codex_on: drift case " + std::string(label) + "; rebuilding via " + std::string(strategy);
}
std::string claude_drift(std::string_view label, std::string_view strategy) {
  return "deduzi_claude_on: drift case " + std::string(label) + "; rebuilding via " + std::string(strategy);
}

const char* const LABEL_B = "B (external revert: backup \xE2\x9C\x93, live \xE2\x9C\x97)";
const char* const LABEL_C = "C (backup lost: backup \xE2\x9C\x97, live \xE2\x9C\x93)";
const char* const LABEL_D = "D (full mismatch: backup \xE2\x9C\x97, live \xE2\x9C\x97)";
const char* const OLDER_SHAPE = "deduzi_codex_on: managed config is in an older shape; rewriting";

TEST(RebuildStrategy, DecisionTableOfBothSwitchOns) {
  using S = RebuildStrategy;
  struct Row {
    bool on, original, live;
    S strategy;
  } rows[] = {
      {true, true, true, S::Idempotent},           {true, true, false, S::RebuildFreshSnapshot},
      {true, false, true, S::RebuildKeepingBackup}, {true, false, false, S::RebuildFreshSnapshot},
      {false, true, true, S::RebuildKeepingBackup}, {false, true, false, S::RebuildFreshSnapshot},
      {false, false, true, S::RebuildKeepingBackup}, {false, false, false, S::RebuildFreshSnapshot},
  };
  for (const Row& r : rows)
    EXPECT_EQ(choose_strategy(r.on, r.original, r.live), r.strategy) << r.on << r.original << r.live;
  EXPECT_EQ(drift_case_label(true, true), "no drift");
  EXPECT_EQ(drift_case_label(true, false), LABEL_B);
  EXPECT_EQ(drift_case_label(false, true), LABEL_C);
  EXPECT_EQ(drift_case_label(false, false), LABEL_D);
}

// A real gateway behind the real proxy: which one a request through 127.0.0.1:18737 reaches.
struct Gateway {
  test::MockHttpServer server{test::MockHttpServer::fixed(200, {{"content-type", "application/json"}}, "{}")};
};

void request_through_proxy() {
  test::RawHttpClient client(18737);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:18737\r\nConnection: close\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->message.status, 200);
}

TEST(CodexSwitchOnAgain, SameUrlRewritesNothingButStillServes) {
  SwitchSandbox box;
  Gateway gw;
  test::write_file(box.config, "model = \"gpt-5\"\n");
  test::write_file(box.auth, "{\"OPENAI_API_KEY\":\"sk-user-own\"}\n");
  AppState first = box.codex_on(gw.server.base_url());
  const Stamp config = stamp(box.config), auth = stamp(box.auth), state = stamp(box.state_file);
  fs::remove_all(box.skill);

  AppState second;
  EXPECT_EQ(logged([&] { second = box.codex_on(gw.server.base_url()); }), std::vector<std::string>{});
  EXPECT_EQ(second, first) << "Idempotent: active_since, original and base_url as they were";
  EXPECT_EQ(stamp(box.config), config);
  EXPECT_EQ(stamp(box.auth), auth);
  EXPECT_EQ(stamp(box.state_file), state) << "state.json is not saved again";
  EXPECT_TRUE(fs::exists(box.skill / "SKILL.md")) << "the image skill is installed again";
  request_through_proxy();
  ASSERT_EQ(gw.server.requests().size(), 1u);
  EXPECT_EQ(gw.server.requests()[0].header("authorization"), std::string("Bearer ") + test::CODEX_KEY);
}

TEST(CodexSwitchOnAgain, NewUrlRepointsTheProxyAndSavesOnlyTheUrl) {
  SwitchSandbox box;
  Gateway a, b;
  test::write_file(box.config, "model = \"gpt-5\"\n");
  AppState first = box.codex_on(a.server.base_url());
  const Stamp config = stamp(box.config), auth = stamp(box.auth);

  AppState second = box.codex_on(b.server.base_url());
  EXPECT_EQ(second.codex.base_url, b.server.base_url());
  EXPECT_EQ(second.codex.active_since, first.codex.active_since);
  EXPECT_EQ(second.codex.original, first.codex.original);
  EXPECT_EQ(box.state(), second);
  EXPECT_EQ(stamp(box.config), config);
  EXPECT_EQ(stamp(box.auth), auth);
  request_through_proxy();
  EXPECT_EQ(a.server.requests().size(), 0u);
  EXPECT_EQ(b.server.requests().size(), 1u);
}

TEST(ClaudeSwitchOnAgain, SameUrlRewritesNothingEvenWithANewKey) {
  SwitchSandbox box;
  test::write_file(box.settings, "{\n  \"model\": \"opus\"\n}\n");
  AppState first = box.claude_on(GATEWAY);
  const Stamp settings = stamp(box.settings), state = stamp(box.state_file);
  test::write_file(box.data / "secret-claude", "sk-ant-newer-key-9999");

  AppState second;
  EXPECT_EQ(logged([&] { second = box.claude_on(GATEWAY); }), std::vector<std::string>{});
  EXPECT_EQ(second, first);
  EXPECT_EQ(stamp(box.settings), settings) << "the key sync writes a new key, not switch-on";
  EXPECT_EQ(stamp(box.state_file), state);
}

TEST(ClaudeSwitchOnAgain, NewUrlRewritesTheSettingsAndTheUrl) {
  SwitchSandbox box;
  AppState first = box.claude_on(GATEWAY);
  AppState second = box.claude_on("https://other-gateway.example.test");
  EXPECT_EQ(second.claude.base_url, "https://other-gateway.example.test");
  EXPECT_EQ(second.claude.active_since, first.claude.active_since);
  EXPECT_EQ(second.claude.original, first.claude.original);
  EXPECT_EQ(box.state(), second);
  Json live = Json::parse(test::read_file(box.settings));
  EXPECT_EQ(live["env"]["ANTHROPIC_BASE_URL"], "https://other-gateway.example.test");
  EXPECT_EQ(live["env"]["ANTHROPIC_AUTH_TOKEN"], test::CLAUDE_KEY);
}

// A first switch-on, then something changes behind its back, then switch-on again.
struct DriftCase {
  std::string name;
  std::string user_file;                                    // before the first switch-on
  std::function<void(SwitchSandbox&, AppState&)> drift;     // edits the files and the state
  std::vector<std::string> lines;                           // what the second switch-on logs
  std::function<void(const SwitchSandbox&, const AppState& first, const AppState& second)> check;
};

void drop_codex_original(SwitchSandbox&, AppState& s) { s.codex.original.reset(); }
void drop_claude_original(SwitchSandbox&, AppState& s) { s.claude.original.reset(); }

TEST(CodexSwitchOnAgain, DriftPicksItsStrategyAndSaysSo) {
  const std::string edited = "model = \"gpt-5-mini\"\nsandbox_mode = \"read-only\"\n";
  const std::vector<DriftCase> cases = {
      {"B: the user reverted the file and changed the model", "model = \"gpt-5\"\napproval_policy = \"never\"\n",
       [&](SwitchSandbox& box, AppState&) { test::write_file(box.config, edited); },
       {codex_drift(LABEL_B, "RebuildFreshSnapshot")},
       [](const SwitchSandbox&, const AppState&, const AppState& second) {
         ASSERT_TRUE(second.codex.original.has_value());
         // The edited file is the new original, with the model the user had before the switch.
         EXPECT_EQ(second.codex.original->config_toml, "model = \"gpt-5\"\nsandbox_mode = \"read-only\"\n");
       }},
      {"B: the first original had no model", "approval_policy = \"never\"\n",
       [&](SwitchSandbox& box, AppState&) { test::write_file(box.config, edited); },
       {codex_drift(LABEL_B, "RebuildFreshSnapshot")},
       [](const SwitchSandbox&, const AppState&, const AppState& second) {
         ASSERT_TRUE(second.codex.original.has_value());
         EXPECT_EQ(second.codex.original->config_toml, "sandbox_mode = \"read-only\"\n");
       }},
      {"C: the original was lost, the file is still managed", "model = \"gpt-5\"\n", drop_codex_original,
       {codex_drift(LABEL_C, "RebuildKeepingBackup")},
       [](const SwitchSandbox&, const AppState&, const AppState& second) {
         EXPECT_FALSE(second.codex.original.has_value()) << "an absent original stays absent";
       }},
      {"D: original lost and file reverted", "model = \"gpt-5\"\n",
       [&](SwitchSandbox& box, AppState& s) {
         s.codex.original.reset();
         test::write_file(box.config, edited);
       },
       {codex_drift(LABEL_D, "RebuildFreshSnapshot")},
       [&](const SwitchSandbox&, const AppState&, const AppState& second) {
         ASSERT_TRUE(second.codex.original.has_value());
         EXPECT_EQ(second.codex.original->config_toml, edited);
       }},
      {"managed URL with another port", "model = \"gpt-5\"\n",
       [](SwitchSandbox& box, AppState&) {
         std::string t = test::read_file(box.config);
         t.replace(t.find("18737"), 5, "18000");
         test::write_file(box.config, t);
       },
       {OLDER_SHAPE, codex_drift("no drift", "RebuildKeepingBackup")},
       [](const SwitchSandbox& box, const AppState& first, const AppState& second) {
         EXPECT_EQ(second.codex.original, first.codex.original);
         EXPECT_EQ(managed_codex_url(box.config), std::string(LOCAL_PROXY_URL));
       }},
      {"the older managed block is still in the file", "model = \"gpt-5\"\n",
       [](SwitchSandbox& box, AppState&) {
         test::write_file(box.config, test::read_file(box.config) + std::string(LEGACY_BLOCK_BEGIN) +
                                          "\n[model_providers.gateway]\nname = \"gateway\"\n" +
                                          std::string(LEGACY_BLOCK_END) + "\n");
       },
       {OLDER_SHAPE, codex_drift("no drift", "RebuildKeepingBackup")},
       [](const SwitchSandbox& box, const AppState& first, const AppState& second) {
         EXPECT_EQ(second.codex.original, first.codex.original);
         EXPECT_FALSE(has_legacy_managed_block(box.config));
       }},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::write_file(box.config, c.user_file);
    AppState first = box.codex_on(GATEWAY);
    AppState drifted = first;
    c.drift(box, drifted);
    box.set_state(drifted);

    AppState second;
    EXPECT_EQ(logged([&] { second = box.codex_on(GATEWAY); }), c.lines);
    EXPECT_TRUE(codex_is_switched_on(box.config));
    EXPECT_TRUE(second.codex.active);
    EXPECT_GT(*second.codex.active_since, *first.codex.active_since) << "a rebuild is a new switch-on";
    EXPECT_EQ(box.state(), second);
    c.check(box, first, second);
  }
}

// Drift B takes a fresh snapshot, which cannot see a file the switch already replaced or the
// user deleted: the older original's copy is kept, so switch-off gives the user's file back.
TEST(CodexSwitchOnAgain, AFreshSnapshotKeepsTheUsersFilesItCannotSee) {
  const std::string user_config = "model = \"gpt-5\"\n";
  const std::string user_auth = "{\"OPENAI_API_KEY\": \"\", \"last_refresh\": \"2025-06-01\"}\n";
  const std::string signed_in = "{\"tokens\": {\"access_token\": \"eyJ.a.b\"}}\n";
  struct Row {
    std::string name;
    std::function<void(SwitchSandbox&)> drift;
    std::optional<std::string> config_after, auth_after;
  } rows[] = {
      {"config.toml deleted while on", [](SwitchSandbox& box) { fs::remove(box.config); }, user_config, user_auth},
      {"config.toml reverted, auth.json still the placeholder",
       [&](SwitchSandbox& box) { test::write_file(box.config, user_config); }, user_config, user_auth},
      {"signed in to Codex meanwhile: the new auth.json is the user's",
       [&](SwitchSandbox& box) {
         test::write_file(box.config, user_config);
         test::write_file(box.auth, signed_in);
       },
       user_config, signed_in},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SwitchSandbox box;
    test::write_file(box.config, user_config);
    test::write_file(box.auth, user_auth);
    box.codex_on(GATEWAY);
    r.drift(box);
    EXPECT_EQ(logged([&] { box.codex_on(GATEWAY); }), std::vector<std::string>{codex_drift(LABEL_B, "RebuildFreshSnapshot")});
    box.codex_off();
    EXPECT_EQ(test::file_or_none(box.config), r.config_after);
    EXPECT_EQ(test::file_or_none(box.auth), r.auth_after);
  }
}

TEST(ClaudeSwitchOnAgain, DriftPicksItsStrategyAndSaysSo) {
  const std::string user = "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"model\": \"opus\"\n}\n";
  const std::string reverted = "{\n  \"env\": {\n    \"FOO\": \"2\"\n  }\n}\n";
  const std::vector<DriftCase> cases = {
      {"B: the user put the file back", user,
       [&](SwitchSandbox& box, AppState&) { test::write_file(box.settings, reverted); },
       {claude_drift(LABEL_B, "RebuildFreshSnapshot")},
       [](const SwitchSandbox&, const AppState&, const AppState& second) {
         ASSERT_TRUE(second.claude.original.has_value());
         EXPECT_TRUE(second.claude.original->env_existed);
         EXPECT_EQ(second.claude.original->top_level_overrides, Json::object()) << "captured afresh: no model";
       }},
      {"C: the original was lost, the file is still managed", user, drop_claude_original,
       {claude_drift(LABEL_C, "RebuildKeepingBackup")},
       [](const SwitchSandbox&, const AppState&, const AppState& second) {
         EXPECT_FALSE(second.claude.original.has_value());
       }},
      {"D: original lost and file reverted", user,
       [&](SwitchSandbox& box, AppState& s) {
         s.claude.original.reset();
         test::write_file(box.settings, reverted);
       },
       {claude_drift(LABEL_D, "RebuildFreshSnapshot")},
       [](const SwitchSandbox&, const AppState&, const AppState& second) {
         ASSERT_TRUE(second.claude.original.has_value());
         EXPECT_EQ(second.claude.original->top_level_overrides, Json::object());
       }},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::write_file(box.settings, c.user_file);
    AppState first = box.claude_on(GATEWAY);
    AppState drifted = first;
    c.drift(box, drifted);
    box.set_state(drifted);

    AppState second;
    EXPECT_EQ(logged([&] { second = box.claude_on(GATEWAY); }), c.lines);
    EXPECT_TRUE(claude_is_switched_on(box.settings));
    EXPECT_GT(*second.claude.active_since, *first.claude.active_since);
    EXPECT_EQ(box.state(), second);
    c.check(box, first, second);
  }
}

TEST(SwitchOn, OnlyARebuildOfTheSameToolClearsItsDriftEntry) {
  SwitchSandbox box;
  test::write_file(box.config, "model = \"gpt-5\"\n");
  AppState s = box.codex_on(GATEWAY);
  s.drift_recovered_tools = {"codex", "claude", "Codex", "codex"};
  box.set_state(s);

  EXPECT_EQ(box.codex_on(GATEWAY).drift_recovered_tools, (std::vector<std::string>{"codex", "claude", "Codex", "codex"}))
      << "a refresh leaves the list alone";
  EXPECT_EQ(box.claude_on(GATEWAY).drift_recovered_tools, (std::vector<std::string>{"codex", "Codex", "codex"}));
  test::write_file(box.config, "model = \"gpt-5\"\n");  // reverted: the next switch-on rebuilds
  EXPECT_EQ(box.codex_on(GATEWAY).drift_recovered_tools, std::vector<std::string>{"Codex"});
}

TEST(CarryPriorModelForward, TheRecordedSnapshotGetsThePriorModel) {
  struct Row {
    std::string name;
    std::optional<std::string> prior, snapshot, expected;
    std::string line;  // prefix of the one line logged, or none
  } rows[] = {
      {"prior model replaces the snapshot's, in place", "model = \"gpt-5\"\n", "model = \"o3\"   # mine\nx = 1\n",
       "model = \"gpt-5\"   # mine\nx = 1\n", ""},
      {"no prior model removes the snapshot's", "x = 1\n", "model = \"o3\"\nx = 2\n", "x = 2\n", ""},
      {"prior does not parse", "model = [\n", "model = \"o3\"\n", "model = \"o3\"\n",
       "deduzi_codex_on: prior snapshot unparseable, leaving the model alone: "},
      {"no prior config.toml", std::nullopt, "model = \"o3\"\n", "model = \"o3\"\n", ""},
      {"no snapshot config.toml", "model = \"gpt-5\"\n", std::nullopt, std::nullopt, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CodexOriginals snapshot{std::nullopt, r.snapshot, std::nullopt};
    CodexOriginals prior{"{}", r.prior, "corp"};
    auto lines = logged([&] { carry_prior_model_forward(snapshot, prior); });
    EXPECT_EQ(snapshot.config_toml, r.expected);
    EXPECT_EQ(snapshot.auth_json, std::nullopt) << "only config_toml changes";
    if (r.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(r.line, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), r.line.size()) << "the parse error follows";
    }
  }
  // A prior model is added to a snapshot that has none.
  CodexOriginals snapshot{std::nullopt, "x = 1\n", std::nullopt};
  carry_prior_model_forward(snapshot, CodexOriginals{std::nullopt, "model = \"gpt-5\"\n", std::nullopt});
  auto model = read_codex_model(*snapshot.config_toml);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(*model, "gpt-5");
}

}  // namespace
}  // namespace orvane
