// The header and the section "Orvane app state".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

using test::section_lines;
constexpr std::string_view kTitle = "Orvane app state";

class AppStateSection : public ::testing::Test {
 protected:
  test::DumpWorldDir w;
  std::string claude_target() const { return "Claude write target: " + (w.home / ".claude" / "settings.json").string(); }
  std::string codex_target() const { return "Codex write target dir: " + (w.home / ".codex").string(); }
  std::vector<std::string> lines() const { return section_lines(w.dump(), kTitle); }
};

TEST_F(AppStateSection, HeaderHasTheFixedLinesAndTheTimeWithANumericOffset) {
  std::string dump = w.dump();
  EXPECT_TRUE(dump.starts_with("Orvane Radazo diagnostic dump\n"
                               "Generated: 2026-03-04T05:06:07.250+00:00\n"
                               "App version: 2.0.2\n"
                               "Platform: linux (unix) \u2014 arch "))
      << dump.substr(0, 200);
  EXPECT_NE(dump.find("\n\n=== Orvane app state ===\n"), std::string::npos);
  EXPECT_TRUE(dump.ends_with("\n\n"));
}

TEST_F(AppStateSection, NoStateFileReadsAsTheDefaultState) {
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "schema_version: 2", "Claude active: false", "Codex active: false",
                         "Drift auto-recovered: (none)", claude_target(), codex_target(),
                         "API key stored (claude): NO \u2014 switching claude on returns `no_claude_key` before "
                         "touching any file",
                         "API key stored (codex): NO \u2014 switching codex on returns `no_codex_key` before touching "
                         "any file",
                         "Effective base_url: https://api.gw.orvane.test (from baked fallback)"}));
}

TEST_F(AppStateSection, StateLinesMaskTheSavedTokenAndListDriftInOrder) {
  struct Case {
    std::string token;
    std::string shown;
  };
  for (const Case& c : {Case{"tok-12chars!", "\u2026ars!"}, Case{"short", "***"},
                        Case{"sk-ant-oat01-abcdefghijklmnopqrstuv", "sk-ant\u2026stuv"}}) {
    w.write(w.data / "state.json", R"({"schema_version": 2,
      "codex": {"active": true, "base_url": "https://api.gw.orvane.test"},
      "claude": {"active": true, "active_since": "2026-01-02T03:04:05Z", "base_url": "https://api.gw.orvane.test",
                 "original": {"anthropic_base_url": "https://old.test", "anthropic_auth_token": ")" + c.token + R"(",
                              "env_existed": true, "file_existed": false}},
      "drift_recovered_tools": ["codex", "claude"]})");
    auto l = lines();
    ASSERT_GE(l.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 10),
              (std::vector<std::string>{
                  "schema_version: 2", "Claude active: true", "Claude base_url (state): https://api.gw.orvane.test",
                  "Claude active_since: 2026-01-02T03:04:05+00:00", "Claude original.file_existed: false",
                  "Claude original.env_existed: true", "Claude original.anthropic_base_url: https://old.test",
                  "Claude original.anthropic_auth_token: " + c.shown, "Codex active: true",
                  "Codex base_url (state): https://api.gw.orvane.test"}))
        << c.token;
    EXPECT_EQ(l[10],
              "Drift auto-recovered: codex, claude \u2014 this tool WAS on and was reset at boot; the user is being "
              "shown the \"toggle ON to re-enable\" banner");
  }
}

TEST_F(AppStateSection, AnOlderStateFileIsReportedConvertedButNotWrittenBack) {
  const std::string older = R"({"active": true, "base_url": "https://api.gw.orvane.test"})";
  w.write(w.data / "state.json", older);
  auto l = lines();
  EXPECT_EQ(l[0], "schema_version: 2");
  EXPECT_EQ(l[2], "Codex active: true");
  EXPECT_EQ(l[3], "Codex base_url (state): https://api.gw.orvane.test");
  EXPECT_EQ(test::read_file(w.data / "state.json"), older);
}

TEST_F(AppStateSection, FailuresBecomeLinesOfTheSection) {
  struct Case {
    std::string name;
    std::function<void(test::DumpWorldDir&)> make;
    std::vector<std::pair<size_t, std::string>> expect;  // line index, text
  };
  const Case cases[] = {
      {"no data folder", [](auto& w) { w.no_data_dir = true; },
       {{0, "(failed to load state.json: could not locate home directory)"},
        {3, "API key stored (claude): (unreadable: could not locate home directory)"},
        {4, "API key stored (codex): (unreadable: could not locate home directory)"},
        {5, "Effective base_url: https://api.gw.orvane.test (from baked fallback)"}}},
      {"invalid state", [](auto& w) { w.write(w.data / "state.json", "{\"schema_version\": 2, \"codex\": 5}"); },
       {{0, "(failed to load state.json: invalid JSON in " + (w.data / "state.json").string() +
                ": invalid type: integer `5`, expected struct ToolState)"}}},
      {"newer state", [](auto& w) { w.write(w.data / "state.json", "{\"schema_version\": 3}"); },
       {{0, "(failed to load state.json: invalid JSON in " + (w.data / "state.json").string() +
                ": unsupported state.json schema_version=3)"}}},
      {"no home", [](auto& w) { w.no_home = true; },
       {{4, "Claude write target: (resolve error: could not locate home directory)"},
        {5, "Codex write target dir: (resolve error: could not locate home directory)"}}},
  };
  for (const Case& c : cases) {
    test::DumpWorldDir fresh;
    c.make(fresh);
    auto l = section_lines(fresh.dump(), kTitle);
    for (const auto& [i, text] : c.expect) {
      ASSERT_LT(i, l.size()) << c.name;
      // Paths in the expectations were made with the fixture's own folder; compare the tails.
      std::string got = l[i];
      std::string want = text;
      if (want.find(w.data.string()) != std::string::npos)
        want.replace(want.find(w.data.string()), w.data.string().size(), fresh.data.string());
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

TEST_F(AppStateSection, KeyLinesSayYesNoOrWhyTheKeyCannotBeRead) {
  test::write_file(w.data / "secret-claude", "  sk-ant-claude-key-0001\n");
  auto l = lines();
  EXPECT_EQ(l[6], "API key stored (claude): yes");
  EXPECT_EQ(l[7],
            "API key stored (codex): NO \u2014 switching codex on returns `no_codex_key` before touching any file");

  // The legacy file counts for a vendor without its own file.
  test::write_file(w.data / "secret", "legacy-key-value");
  EXPECT_EQ(lines()[7], "API key stored (codex): yes");

  // A protected file that is damaged, and a FIFO in a key file's place.
  test::write_file(w.data / "secret-codex", std::string("\x89ORVKEY\n\x01", 9));
  std::filesystem::remove(w.data / "secret-claude");
  ASSERT_EQ(::mkfifo((w.data / "secret-claude").c_str(), 0600), 0);
  l = lines();
  EXPECT_EQ(l[6], "API key stored (claude): (unreadable: io error on " + (w.data / "secret-claude").string() +
                      ": not a regular file (FIFO))");
  EXPECT_EQ(l[7], "API key stored (codex): (unreadable: io error on " + (w.data / "secret-codex").string() +
                      ": the protected data is damaged)");
}

TEST_F(AppStateSection, EffectiveBaseUrlComesFromAValidCacheAndIsWarnedWhenUntrusted) {
  auto cache = [](const std::string& base_url) {
    return R"({"config": {"schema_version": 1, "base_url": ")" + base_url +
           R"("}, "fetched_at": "2026-01-01T00:00:00Z", "source_url": "https://api.gw.orvane.test/clients/orvane.json"})";
  };
  const std::string warning =
      "  ^ WARNING: not one of our domains \u2014 run the in-app repair, which clears this cache";
  struct Case {
    std::string file;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {cache("https://eu.gw.orvane.test"), {"Effective base_url: https://eu.gw.orvane.test (from remote-config cache)"}},
      {cache("https://evil.example"), {"Effective base_url: https://evil.example (from remote-config cache)", warning}},
      {cache("https://user:pw@evil.example"),
       {"Effective base_url: https://***@evil.example (from remote-config cache)", warning}},
      {"{not json", {"Effective base_url: https://api.gw.orvane.test (from baked fallback)"}},
      {R"({"config": {}})", {"Effective base_url: https://api.gw.orvane.test (from baked fallback)"}},
  };
  for (const Case& c : cases) {
    w.write(w.data / "client-config.cache.json", c.file);
    auto l = lines();
    EXPECT_EQ(std::vector<std::string>(l.end() - c.tail.size(), l.end()), c.tail) << c.file;
  }
}

// A kept original that cannot be judged is named, with the file it is for, at the section's end.
TEST_F(AppStateSection, ARecoveryRecordThatCannotBeJudgedIsNamedWithItsFile) {
  const std::filesystem::path folder = w.data / "write-recovery";
  const std::string file = (w.home / ".codex" / "config.toml").string();
  w.write(folder / "AAAAcut", "velmora-recovery 2\npath " + std::to_string(file.size()) + "\n" + file + "\ndev");
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "Recovery record left: " + (folder / "AAAAcut").string() + " (for " + file +
                          "): damaged (cut short, or changed since it was written)");
}

}  // namespace
}  // namespace orvane
