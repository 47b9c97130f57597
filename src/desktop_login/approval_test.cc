// Storing an approved sign-in: which keys are stored, what is dropped and synced, the e-mail,
// and what a sign-out or a concurrent display-name change does to it.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "core/preferences.h"
#include "desktop_login/sign_in.h"
#include "desktop_login/sign_out.h"
#include "platform/data_protection.h"
#include "tools/switch_fixture.h"
#include "core/sign_out_mark.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::SwitchSandbox;
namespace fs = std::filesystem;

// A sign-in begun now, as login_start begins one: under the sign-out mark as it stands.
PendingTicket fresh_ticket() {
  auto mark = sign_out_mark_now();
  EXPECT_TRUE(mark.ok());
  set_pending_login({"login", "poll-secret", mark.ok() ? *mark : std::string()});
  auto t = pending_login_ticket();
  EXPECT_TRUE(t);
  return t ? *t : PendingTicket{};
}

std::vector<Vendor> stored_or_die(const Result<std::optional<std::vector<Vendor>>, std::string>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok() || !*r) return {};
  return **r;
}

TEST(ApprovedLogin, TrimmedKeysStoredCachesDroppedClaudeSettingsSynced) {
  SwitchSandbox box;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  box.claude_on(GATEWAY);
  for (const char* v : {"claude", "codex"}) test::write_file(box.data / fmt::format("usage.cache.{}.json", v), "{}");
  test::write_file(box.data / "preferences.json", "{\"display_name\": \"Ada\"}");

  auto r = store_approved_login({{"codex", "  "}, {"claude", " \tsk-ant-new-1234\n"}, {"gemini", "x"}},
                                "ada@example.com", fresh_ticket());
  EXPECT_EQ(stored_or_die(r), std::vector<Vendor>{Vendor::Claude});
  const fs::path claude_file = box.data / "secret-claude";
  EXPECT_TRUE(platform::is_protected_blob(test::read_file(claude_file)));
  struct stat st {};
  ASSERT_EQ(::stat(claude_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*load_key(box.data, Vendor::Claude), "sk-ant-new-1234");
  EXPECT_EQ(*load_key(box.data, Vendor::Codex), test::CODEX_KEY) << "a blank key stores nothing";
  EXPECT_FALSE(fs::exists(box.data / "usage.cache.claude.json"));
  EXPECT_TRUE(fs::exists(box.data / "usage.cache.codex.json"));
  auto settings = read_settings(box.settings);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["env"][std::string(ENV_AUTH_TOKEN)], "sk-ant-new-1234");
  EXPECT_EQ(test::read_file(box.data / "preferences.json"),
            "{\n  \"display_name\": \"Ada\",\n  \"account_email\": \"ada@example.com\"\n}\n");
}

// A key with a control character is not stored (the pasted key's rule): the vendors answered
// are those whose keys were, and one line without the key says which one was refused.
TEST(ApprovedLogin, AKeyWithAControlCharacterIsNotStored) {
  struct Case {
    std::string name;
    ApprovalKeys keys;
    std::vector<Vendor> stored;
    std::string lines;
  };
  const std::string refused = "store_approved_login: the {} key from the portal holds a control character and was not stored\n";
  const std::vector<Case> cases = {
      {"CR LF inside", {{"claude", "sk-new\r\nX-Injected: 1"}, {"codex", "sk-codex-ok"}}, {Vendor::Codex},
       fmt::format(fmt::runtime(refused), "claude")},
      {"NUL at the end", {{"claude", "sk-ant-ok"}, {"codex", std::string("sk-new\r\nX-Injected: 1") + '\0'}},
       {Vendor::Claude}, fmt::format(fmt::runtime(refused), "codex")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    box.claude_on(GATEWAY);
    for (const char* v : {"claude", "codex"}) test::write_file(box.data / fmt::format("usage.cache.{}.json", v), "{}");
    testing::internal::CaptureStderr();
    auto r = store_approved_login(c.keys, "ada@example.com", fresh_ticket());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored_or_die(r), c.stored);
    // The key store's own notice, when it makes its master key file, is not this code's line.
    std::string ours;
    for (size_t at = 0, end; at < err.size(); at = end + 1) {
      end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      if (err.compare(at, 21, "store_approved_login:") == 0) ours += err.substr(at, end - at + 1);
    }
    EXPECT_EQ(ours, c.lines);
    for (const auto& [vendor_text, key] : c.keys) {
      const Vendor vendor = vendor_text == "claude" ? Vendor::Claude : Vendor::Codex;
      const bool stored = std::find(c.stored.begin(), c.stored.end(), vendor) != c.stored.end();
      const std::string before = vendor == Vendor::Claude ? test::CLAUDE_KEY : test::CODEX_KEY;
      EXPECT_EQ(*load_key(box.data, vendor), stored ? key : before) << vendor_text;
      EXPECT_EQ(fs::exists(box.data / ("usage.cache." + vendor_text + ".json")), !stored) << vendor_text;
      EXPECT_EQ(err.find(key), std::string::npos);
    }
    auto settings = read_settings(box.settings);
    ASSERT_TRUE(settings.ok());
    const std::string token = (*settings)["env"][std::string(ENV_AUTH_TOKEN)];
    EXPECT_EQ(token, c.keys[0].second == "sk-ant-ok" ? "sk-ant-ok" : test::CLAUDE_KEY);
  }
}

// When every key the portal offered is refused, the approval is a bad answer: nothing is
// stored, dropped, synced or recorded. An approval that offers no key at all still counts.
TEST(ApprovedLogin, AnApprovalWhoseEveryKeyIsRefusedWritesNothing) {
  struct Case {
    std::string name;
    ApprovalKeys keys;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"BEL and DEL", {{"claude", "sk-a\x07" "b"}, {"codex", "sk-c\x7f"}}, true},
      {"the only key offered", {{"codex", "sk-codex\r\nX-Injected: 1"}, {"gemini", "sk-gemini-ok"}}, true},
      {"one refused, the other blank", {{"claude", std::string("sk-ant") + '\0'}, {"codex", "  "}}, true},
      {"only a blank key", {{"codex", " \t "}}, false},
      {"only another vendor's key", {{"gemini", "sk-gemini-ok"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchSandbox box;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    box.claude_on(GATEWAY);
    for (const char* v : {"claude", "codex"}) test::write_file(box.data / fmt::format("usage.cache.{}.json", v), "{}");
    test::write_file(box.data / "preferences.json", "{\"display_name\": \"Ada\"}");
    // Begun first: a data folder with no sign-out mark yet gets one when a sign-in begins.
    const PendingTicket ticket = fresh_ticket();
    const auto data_before = test::tree(box.data);
    const std::string settings_before = test::read_file(box.settings);
    testing::internal::CaptureStderr();
    auto r = store_approved_login(c.keys, "ada@example.com", ticket);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_file(box.settings), settings_before);
    if (!c.refused) {
      EXPECT_EQ(stored_or_die(r), std::vector<Vendor>{});
      EXPECT_EQ(test::read_file(box.data / "preferences.json"),
                "{\n  \"display_name\": \"Ada\",\n  \"account_email\": \"ada@example.com\"\n}\n");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("bad_response:")) << r.error();
    EXPECT_EQ(test::tree(box.data), data_before);
    for (const auto& [vendor, key] : c.keys) {
      EXPECT_EQ(r.error().find(key), std::string::npos);
      EXPECT_EQ(err.find(key), std::string::npos);
    }
  }
}

TEST(ApprovedLogin, TheEmailFollowsTheApprovalAndAnUnreadableFileStays) {
  SwitchSandbox box;
  const fs::path prefs = box.data / "preferences.json";
  test::write_file(prefs, "{\"display_name\": \"Ada\", \"account_email\": \"old@example.com\"}");
  EXPECT_EQ(stored_or_die(store_approved_login({}, std::nullopt, fresh_ticket())), std::vector<Vendor>{});
  EXPECT_EQ(test::read_file(prefs), "{\n  \"display_name\": \"Ada\"\n}\n") << "no e-mail: removed";
  EXPECT_EQ(stored_or_die(store_approved_login({}, "b@example.com", fresh_ticket())), std::vector<Vendor>{});
  EXPECT_EQ(test::read_file(prefs), "{\n  \"display_name\": \"Ada\",\n  \"account_email\": \"b@example.com\"\n}\n");

  // A file that does not parse may hold the user's name: it is left alone, with one line that
  // names the file but not the e-mail, and the sign-in still counts.
  test::write_file(prefs, "{\"display_name\": \"Ada\",");
  testing::internal::CaptureStderr();
  auto r = store_approved_login({{"codex", "sk-codex-new"}}, "c@example.com", fresh_ticket());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored_or_die(r), std::vector<Vendor>{Vendor::Codex});
  EXPECT_EQ(test::read_file(prefs), "{\"display_name\": \"Ada\",");
  EXPECT_NE(err.find("store_approved_login: preferences.json could not be read; the account e-mail was not "
                     "recorded: invalid JSON in " + prefs.string()), std::string::npos) << err;
  EXPECT_EQ(err.find("c@example.com"), std::string::npos);
  EXPECT_EQ(err.find("sk-codex-new"), std::string::npos);
}

TEST(ApprovedLogin, AnApprovalFromBeforeASignOutIsNotStored) {
  SwitchSandbox box;
  PendingTicket before = fresh_ticket();
  ASSERT_TRUE(sign_out(SwitchSandbox::state_reply).ok());
  auto r = store_approved_login({{"claude", "sk-ant-late"}, {"codex", "sk-codex-late"}}, "a@example.com", before);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_FALSE(fs::exists(box.data / "secret-claude"));
  EXPECT_FALSE(fs::exists(box.data / "secret-codex"));
  EXPECT_FALSE(fs::exists(box.data / "preferences.json"));

  // After a plain cancel the approval is stored all the same.
  PendingTicket cancelled = fresh_ticket();
  login_cancel();
  EXPECT_EQ(stored_or_die(store_approved_login({{"codex", "sk-codex-after-cancel"}}, std::nullopt, cancelled)),
            std::vector<Vendor>{Vendor::Codex});
}

// Both writers of preferences.json set only their own field: before each write a writer finds
// its field as it last left it, or the other one dropped it.
TEST(ApprovedLogin, RacingTheDisplayNameNeverLosesEitherField) {
  SwitchSandbox box;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const fs::path prefs = box.data / "preferences.json";
  ASSERT_TRUE(set_display_name("name-0").ok());
  ASSERT_TRUE(stored_or_die(store_approved_login({}, "mail-0", fresh_ticket())).empty());
  const PendingTicket ticket = fresh_ticket();
  constexpr int kRounds = 200;
  auto field = [&](bool email) -> std::optional<std::string> {
    auto p = read_preferences(prefs);
    if (!p.ok() || !*p) return std::nullopt;
    return email ? (**p).account_email : (**p).display_name;
  };
  int lost_email = 0;
  std::thread sign_in([&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (field(true) != "mail-" + std::to_string(i - 1)) ++lost_email;
      auto r = store_approved_login({{"claude", "sk-ant-" + std::to_string(i)}}, "mail-" + std::to_string(i), ticket);
      EXPECT_TRUE(r.ok() && *r);
    }
  });
  int lost_name = 0;
  for (int i = 1; i <= kRounds; ++i) {
    if (field(false) != "name-" + std::to_string(i - 1)) ++lost_name;
    ASSERT_TRUE(set_display_name("name-" + std::to_string(i)).ok());
  }
  sign_in.join();
  EXPECT_EQ(lost_name, 0);
  EXPECT_EQ(lost_email, 0);
  EXPECT_EQ(field(false), "name-" + std::to_string(kRounds));
  EXPECT_EQ(field(true), "mail-" + std::to_string(kRounds));
}

}  // namespace
}  // namespace orvane
