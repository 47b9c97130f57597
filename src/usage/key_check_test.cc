// The key check: the vendor a model list marks, pasted keys against the stand-in gateway, and
// the legacy key filed at start.
#include "usage/key_check.h"

#include <fmt/format.h>

#include <functional>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "core/text.h"
#include "platform/data_protection.h"
#include "remote/client_config.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/stand_in.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::SwitchSandbox;
namespace fs = std::filesystem;

constexpr char kCodexKey[] = "sk-codex-pasted-1111";
constexpr char kClaudeKey[] = "sk-ant-pasted-2222";
constexpr char kInvalidKey[] = "sk-refused-3333";
constexpr char kBothKey[] = "sk-both-4444";      // the stand-in gives an unknown key both lists
constexpr char kNeitherKey[] = "sk-neither-5555";

// A user's machine (both old keys stored, Claude Code switched on) and the gateway.
struct GatewaySandbox : SwitchSandbox {
  test::StandIn gateway{{{"gateway", true}}};
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  GatewaySandbox() {
    gateway.add_keys({{kCodexKey, {{"vendor", "codex"}}}, {kClaudeKey, {{"vendor", "claude"}}},
                      {kInvalidKey, {{"vendor", "invalid"}}}});
    gateway.add_rule({{"path", "/v1/models"}, {"key", kNeitherKey},
                      {"json", {{"data", {{{"id", "o3"}}, {{"id", "text-embedding-3"}}}}}}});
    for (const char* v : {"claude", "codex"}) test::write_file(data / fmt::format("usage.cache.{}.json", v), "{}");
    test::write_file(data / "secret", "sk-legacy-kept");
  }
  std::string base() const { return gateway.base_url(); }
  std::string token_in_settings() const {
    auto v = read_settings(settings);
    return v.ok() && v->contains("env") ? (*v)["env"].value(std::string(ENV_AUTH_TOKEN), std::string()) : "";
  }
};

TEST(ClassifyModelIds, PrefixesDecideOneVendorAlone) {
  struct Case {
    std::vector<std::string> ids;
    KeyVendor vendor;
  };
  const Case cases[] = {
      {{"gpt-4o", "o3"}, KeyVendor::Codex},
      {{"GPT-4o", "text-embedding-3", "chatgpt-4o"}, KeyVendor::Codex},
      {{"Claude-3-Opus"}, KeyVendor::Claude},
      {{"claude"}, KeyVendor::Claude},
      {{"claude-sonnet", "gpt-4o"}, KeyVendor::Unrecognized},
      {{}, KeyVendor::Unrecognized},
      {{"", "gp", "claud", "o3", " gpt-4o"}, KeyVendor::Unrecognized},
      // Only ASCII capitals fold: a full-width G is no match.
      {{"\xEF\xBC\xA7PT-4"}, KeyVendor::Unrecognized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    EXPECT_EQ(classify_model_ids(c.ids), c.vendor);
  }
}


TEST(ValidateAndSaveApiKey, StoredUnderItsVendorOrRefusedWithNothingStored) {
  struct Case {
    std::string pasted;
    std::string answer;            // the vendor, or the rejection text (a prefix for decode faults)
    std::string claude_token;      // in settings.json afterwards
  };
  const std::string old_claude = test::CLAUDE_KEY;
  const std::vector<Case> cases = {
      {std::string(" \t") + kCodexKey + "\n", "codex", old_claude},
      {kClaudeKey, "claude", kClaudeKey},
      {kBothKey, "unrecognized_key", old_claude},
      {kNeitherKey, "unrecognized_key", old_claude},
      {kInvalidKey, "invalid_api_key", old_claude},
      {" \n\t", "invalid_api_key", old_claude},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    GatewaySandbox box;
    box.claude_on(test::GATEWAY);
    const auto before = test::tree(box.data);
    auto r = validate_and_save_api_key(box.base(), c.pasted);
    const std::string answer = r.ok() ? std::string(vendor_name(*r)) : r.error();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(box.token_in_settings(), c.claude_token);
    auto after = test::tree(box.data);
    if (!r.ok()) {
      after.erase(".sign-out");  // the sign-out mark the check began under, made for the first check
      EXPECT_EQ(after, before) << "a refused key stores nothing";
      continue;
    }
    const std::string trimmed(trim_unicode(c.pasted));
    EXPECT_EQ(save_key_result_to_json(*r).dump(), "{\"vendor\":\"" + answer + "\"}");
    EXPECT_TRUE(platform::is_protected_blob(after["secret-" + answer]));
    EXPECT_EQ(*load_key(box.data, *r), trimmed);
    EXPECT_FALSE(after.count("usage.cache." + answer + ".json")) << "the new key's usage is fetched anew";
    // The other vendor's files and the legacy file are not touched.
    const std::string other = answer == "codex" ? "claude" : "codex";
    EXPECT_EQ(after["secret-" + other], before.at("secret-" + other));
    EXPECT_EQ(after["usage.cache." + other + ".json"], "{}");
    EXPECT_EQ(after["secret"], "sk-legacy-kept");
  }
  // The blank key sent nothing; every other case exactly one listing, under the trimmed key.
}

TEST(ValidateAndSaveApiKey, TheRequestAndTheGatewaysFaults) {
  GatewaySandbox box;
  // One or two trailing slashes make the same request, with the trimmed key.
  for (std::string base : {box.base() + "/", box.base() + "//"})
    EXPECT_EQ(validate_and_save_api_key(base, std::string(kCodexKey) + " ").value(), Vendor::Codex);
  for (const auto& r : box.gateway.requests()) {
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kCodexKey);
  }
  const size_t sent = box.gateway.requests().size();
  EXPECT_EQ(validate_and_save_api_key(box.base(), "   ").error(), "invalid_api_key");
  EXPECT_EQ(box.gateway.requests().size(), sent) << "a blank key is never sent";

  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"404", {{"status", 404}}, "endpoint_missing"},
      {"503", {{"status", 503}}, "server_error:503"},
      {"data null", {{"json", {{"data", nullptr}}}}, "bad_response:decode: "},
      {"an entry without id", {{"json", {{"data", {{{"object", "model"}}}}}}}, "bad_response:decode: missing field `id`"},
      {"not JSON", {{"body", "<html>"}}, "bad_response:decode: "},
      {"an empty object", {{"json", nlohmann::json::object()}}, "unrecognized_key"},
      {"an empty list", {{"json", {{"data", nlohmann::json::array()}}}}, "unrecognized_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = c.rule;
    rule["path"] = "/v1/models";
    rule["times"] = 1;
    box.gateway.add_rule(rule);
    auto r = validate_and_save_api_key(box.base(), "sk-any-key");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  EXPECT_EQ(validate_and_save_api_key("", kCodexKey).error(), "network_unreachable");
}

TEST(ClassifyLegacyKey, FiledDroppedOrKeptWithItsLine) {
  const test::ClosedPort closed;
  const std::string unavailable = "classify_legacy_key: gateway unavailable (";
  struct Case {
    std::string name;
    std::string legacy;
    std::function<void(GatewaySandbox&)> prepare;
    std::optional<std::string> base;  // instead of the stand-in's
    bool legacy_stays;
    std::string codex_after, claude_after;  // key of each vendor file afterwards ("" for none)
    std::string line;                       // the start of the one line, "" for none
  };
  const std::vector<Case> cases = {
      {"a Codex key", kCodexKey, {}, {}, false, kCodexKey, "", ""},
      {"a Claude key", kClaudeKey, {}, {}, false, "", kClaudeKey, ""},
      {"its vendor already holds a key", kCodexKey,
       [](GatewaySandbox& b) { test::write_file(b.data / "secret-codex", "sk-codex-newer"); }, {}, false,
       "sk-codex-newer", "", ""},
      {"refused by the gateway", kInvalidKey, {}, {}, false, "", "", ""},
      // Refused before sending: the gateway never judged it, so it stays.
      {"a key that cannot be sent", "sk-legacy\x07" "bell", {}, {}, true, "", "",
       "classify_legacy_key: the legacy key holds a control character and cannot be sent; it is kept\n"},
      {"models of both vendors", kBothKey, {}, {}, true, "", "", ""},
      {"no such endpoint", kCodexKey,
       [](GatewaySandbox& b) { b.gateway.add_rule({{"path", "/v1/models"}, {"status", 404}}); }, {}, true, "", "",
       unavailable + "endpoint_missing); will retry\n"},
      {"the gateway cannot be reached", kCodexKey, {},
       "https://127.0.0.1:" + std::to_string(closed.port()), true, "", "", "usage: transport error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewaySandbox box;
    for (const char* f : {"secret-codex", "secret-claude"}) fs::remove(box.data / f);
    test::write_file(box.data / "secret", c.legacy + "\n");
    if (c.prepare) c.prepare(box);
    testing::internal::CaptureStderr();
    classify_legacy_key(c.base.value_or(box.base()));
    std::string err = testing::internal::GetCapturedStderr();
    // The key store's own notice when it makes its master key file is not this code's line.
    const std::string notice = "key store: no Secret Service; master key kept in " + (box.data / ".master-key").string() + "\n";
    if (auto at = err.find(notice); at != std::string::npos) err.erase(at, notice.size());
    EXPECT_EQ(fs::exists(box.data / "secret"), c.legacy_stays);
    if (c.legacy_stays) EXPECT_EQ(test::read_file(box.data / "secret"), c.legacy + "\n") << "left as it was";
    auto key_of = [&](Vendor v) { return read_key_file(secret_path(box.data, v)).value().value_or(""); };
    EXPECT_EQ(key_of(Vendor::Codex), c.codex_after);
    EXPECT_EQ(key_of(Vendor::Claude), c.claude_after);
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    if (c.base) EXPECT_NE(err.find(unavailable + "network_unreachable); will retry\n"), std::string::npos) << err;
    if (c.line.empty()) EXPECT_EQ(err, "");
    EXPECT_EQ(err.find(c.legacy), std::string::npos) << "the key never reaches the log";
  }
}

// The start-up task probes the cached configuration's gateway only when it passes the trust
// rule; an untrusted cached address never sees the key.
TEST(LegacyKeyBootTask, UsesATrustedCachedGatewayOnly) {
  GatewaySandbox box;
  test::StandIn other{{{"other", true}}};
  auto cache = [&](const std::string& base_url) {
    CachedClientConfig record;
    record.config.base_url = base_url;
    record.fetched_at = utc_now();
    record.source_url = base_url + "/clients/orvane.json";
    ASSERT_TRUE(write_own_json_file(box.data / "client-config.cache.json", cached_client_config_to_json(record)).ok());
  };
  test::write_file(box.data / "secret", std::string(kClaudeKey) + "\n");
  fs::remove(box.data / "secret-claude");

  for (const std::string& untrusted : {other.base_url("other"), "http" + box.base().substr(5)}) {
    SCOPED_TRACE(untrusted);
    cache(untrusted);
    testing::internal::CaptureStderr();
    legacy_key_boot_task();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(box.data / "secret"));
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(box.gateway.requests().empty());

  cache(box.base());
  legacy_key_boot_task();
  EXPECT_FALSE(fs::exists(box.data / "secret"));
  EXPECT_EQ(*load_key(box.data, Vendor::Claude), kClaudeKey);
  ASSERT_EQ(box.gateway.requests().size(), 1u);
  EXPECT_EQ(box.gateway.requests()[0].path, "/v1/models");
}

}  // namespace
}  // namespace orvane
