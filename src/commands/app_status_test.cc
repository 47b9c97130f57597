#include "commands/app_status.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "core/state_file.h"
#include "proxy/proxy_server.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/proxy_port_lock.h"
#include "tools/lifecycle.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class Status : public test::CommandEnv {
 protected:
  void key(const std::string& file, const std::string& text) { test::write_file(data / file, text); }
  void make_executable(const std::string& name) {
    test::write_file(bin / name, "#!/bin/sh\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  AppStatus status() {
    auto s = get_status();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? *s : AppStatus{};
  }
};

TEST_F(Status, EmptyDataFolderGivesTheDefaultObjectWithAllKeysInOrder) {
  EXPECT_EQ(ok("get_status").dump(),
            R"({"has_key":false,"key_suffix":null,"keys":{"claude":null,"codex":null},"account_email":null,)"
            R"("codex":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("claude":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("drift_recovered_tools":[]})");
  EXPECT_FALSE(fs::exists(data / "state.json")) << "a missing state is not written";
}

TEST_F(Status, KeySuffixesFollowTheStoredKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> claude, codex, suffix;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt, std::nullopt},
      {"claude only", {{"secret-claude", "sk-ant-abcd1234\n"}}, "1234", std::nullopt, "1234"},
      {"both: codex wins", {{"secret-claude", "sk-aaaa1111"}, {"secret-codex", "sk-bbbb2222"}}, "1111", "2222", "2222"},
      {"legacy file only", {{"secret", "  sk-legacy9876  "}}, "9876", "9876", "9876"},
      {"short key", {{"secret-codex", "abc"}}, std::nullopt, "abc", "abc"},
      {"unicode", {{"secret-codex", "key-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91x"}}, std::nullopt,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91x", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91x"},
      {"blank vendor file falls back to legacy", {{"secret-codex", " \n\t"}, {"secret", "sk-old0000"}}, "0000",
       "0000", "0000"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    for (const auto& [file, text] : c.files) key(file, text);
    AppStatus s = status();
    EXPECT_EQ(s.keys.claude, c.claude) << c.name;
    EXPECT_EQ(s.keys.codex, c.codex) << c.name;
    EXPECT_EQ(s.key_suffix, c.suffix) << c.name;
    EXPECT_EQ(s.has_key, c.suffix.has_value()) << c.name;
  }
}

TEST_F(Status, CopiesTheRecordedSwitchesAndTheDriftList) {
  test::write_file(data / "state.json", R"({
  "schema_version": 2,
  "codex": {"active": true, "active_since": "2026-03-04T05:06:07.120Z", "base_url": "https://gw.example/v1"},
  "claude": {"active": false, "base_url": "https://old.example"},
  "drift_recovered_tools": ["claude", "codex"]
})");
  Json j = ok("get_status");
  EXPECT_EQ(j["codex"].dump(),
            R"({"installed":false,"active":true,"base_url":"https://gw.example/v1","active_since":"2026-03-04T05:06:07.120Z"})");
  EXPECT_EQ(j["claude"].dump(), R"({"installed":false,"active":false,"base_url":"https://old.example","active_since":null})");
  EXPECT_EQ(j["drift_recovered_tools"].dump(), R"(["claude","codex"])");
}

// Codex on at the last exit, and at this start another program holds the proxy's port: the
// resume fails, the list is emptied, and the status carries the drift notice with the reason.
TEST_F(Status, AResumeThatFailedIsShownWithItsReason) {
  test::hold_proxy_port_lock();
  key("secret-codex", "sk-codex-key-0001");
  std::filesystem::create_directories(home);
  AppState s;
  s.resume_on_launch = {"codex"};
  ASSERT_TRUE(save_state(data / "state.json", s).ok());
  const int other = test::listen_on_loopback(proxy::PROXY_PORT);
  ASSERT_GE(other, 0);
  resume_tools_on_launch();
  ::close(other);

  Json status = ok("get_status");
  EXPECT_FALSE(status["codex"]["active"].get<bool>());
  EXPECT_EQ(status["drift_recovered_tools"], Json::array({"codex"}));
  const std::string reason = status["drift_reasons"].value("codex", "");
  EXPECT_TRUE(reason.starts_with("local proxy error: ")) << reason;
  EXPECT_NE(reason.find("Address already in use"), std::string::npos) << reason;
  auto state = load_state(data / "state.json");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->resume_on_launch.empty()) << "not tried again at the next start";
  // Dismissed like any drift notice; then the status is as it always was.
  ok("dismiss_drift_notice");
  EXPECT_FALSE(ok("get_status").contains("drift_reasons"));
}

TEST_F(Status, AccountEmailComesFromPreferencesAndItsTroubleIsSilent) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {R"({"display_name": "Ada", "account_email": "ada@example.com"})", "ada@example.com"},
      {R"({"display_name": "Ada"})", std::nullopt},
      {"{broken", std::nullopt},
      {R"({"account_email": 42})", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [content, email] : cases) {
    fs::remove(data / "preferences.json");
    if (content) test::write_file(data / "preferences.json", *content);
    EXPECT_EQ(status().account_email, email) << content.value_or("<missing>");
  }
}

TEST_F(Status, InstalledLooksAtTheHomesAndTheSearchPathNow) {
  EXPECT_FALSE(status().codex.installed);
  EXPECT_FALSE(status().claude.installed);

  make_executable("codex");  // found along PATH while the home is missing
  EXPECT_TRUE(status().codex.installed);
  EXPECT_FALSE(status().claude.installed);
  fs::remove(bin / "codex");

  fs::create_directories(home / ".claude");  // creates the Codex home too
  AppStatus s = status();
  EXPECT_TRUE(s.codex.installed);
  EXPECT_TRUE(s.claude.installed);
  fs::remove_all(home);

  // Claude Code's own installer leaves it in .local/bin beside its (missing) home.
  test::write_file(home / ".local" / "bin" / "claude", "");
  EXPECT_TRUE(status().claude.installed);
  fs::remove_all(home);

  make_executable("claude");
  s = status();
  EXPECT_TRUE(s.claude.installed);
  EXPECT_FALSE(s.codex.installed);
}

TEST_F(Status, UnreadableStateFailsWithoutPartialStatusAndWithoutRewriting) {
  const fs::path state = data / "state.json";
  struct Case {
    const char* content;
    const char* contains;
  };
  const Case cases[] = {
      {"{\"schema_version\": 2, \"codex\": ", ""},
      {R"({"schema_version": 3, "codex": {"active": false}, "claude": {"active": false}})",
       "unsupported state.json schema_version=3"},
  };
  for (const Case& c : cases) {
    test::write_file(state, c.content);
    std::string text = err("get_status");
    EXPECT_TRUE(text.starts_with("invalid JSON in " + state.string() + ": ")) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(test::read_file(state), c.content) << "the file is left as it was";
  }
}

TEST_F(Status, AKeyFileThatCannotBeReadFailsTheStatus) {
  // Claude's key is found first; the unreadable Codex file still ends the call.
  key("secret-claude", "sk-ant-1111");
  fs::create_directories(data / "secret-codex");
  std::string text = err("get_status");
  EXPECT_TRUE(text.starts_with("io error on " + (data / "secret-codex").string() + ": ")) << text;
  auto suffixes = load_key_suffixes();
  ASSERT_FALSE(suffixes.ok());
  EXPECT_EQ(suffixes.error(), text);
}

TEST_F(Status, BuildStatusUsesTheGivenSuffixesOnly) {
  key("secret-codex", "sk-file-ffff");  // must not be read by build_status
  AppState state;
  state.claude.active = true;
  state.claude.base_url = "https://gw.example";
  state.drift_recovered_tools = {"codex"};
  AppStatus s = build_status(state, KeySuffixes{});
  EXPECT_FALSE(s.has_key);
  EXPECT_EQ(s.key_suffix, std::nullopt);
  EXPECT_EQ(s.keys, KeySuffixes{});
  EXPECT_TRUE(s.claude.active);
  EXPECT_EQ(s.claude.base_url, "https://gw.example");
  EXPECT_EQ(s.drift_recovered_tools, std::vector<std::string>{"codex"});

  s = build_status(state, KeySuffixes{"cccc", std::nullopt});
  EXPECT_TRUE(s.has_key);
  EXPECT_EQ(s.key_suffix, "cccc");
}

TEST_F(Status, ActiveSinceKeepsTheFewestExactFractionDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.5Z", "2026-03-04T05:06:07.500Z"},
      {"2026-03-04T05:06:07.000123Z", "2026-03-04T05:06:07.000123Z"},
      {"2026-03-04T05:06:07.000000001Z", "2026-03-04T05:06:07.000000001Z"},
      {"2026-03-04T07:06:07+02:00", "2026-03-04T05:06:07Z"},
  };
  for (const auto& [stored, shown] : cases) {
    test::write_file(data / "state.json", std::string(R"({"schema_version": 2, "codex": {"active": true, "active_since": ")") +
                                              stored + R"("}, "claude": {"active": false}})");
    EXPECT_EQ(ok("get_status")["codex"]["active_since"], shown) << stored;
  }
}

}  // namespace
}  // namespace orvane
