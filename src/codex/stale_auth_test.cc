/*
 * Drives the search for a leftover key and its repair against real files in a temporary folder,
 * with the data folder set through an environment variable and the Codex home handed in by a
 * resolver. The fixture stores a key and the tests lay out auth.json as a plain, symbolically
 * linked or hard-linked file. They then compare the exact bytes left behind, the backup and the
 * returned result. The table tests reset auth.json before each row, so a row does not depend on
 * the one before.
 */
#include "codex/stale_auth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/state_file.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The JSON literals below repeat this value, and the expected key suffix "abcd" is its last four
// characters, so all of them must change together.
constexpr const char* kKey = "sk-gw-0123456789abcd";

class StaleAuth : public ::testing::Test {
 protected:
  // Members are initialised in the order declared: the paths build on root, and data_env needs
  // data to be set already.
  test::TempDir root;
  fs::path data = root / "data";
  fs::path home = root / "codex";
  fs::path auth = home / "auth.json";
  test::ScopedEnv data_env{"ORVANE_DATA_DIR", data.string()};
  CodexHomeResolver resolver = [this]() -> Result<fs::path> { return home; };

  void SetUp() override {
    // The stored key ends in a newline and the JSON strings do not. The comparison is byte for
    // byte, so the stale rows pass only if loading the key drops it.
    test::write_file(data / "secret-codex", std::string(kKey) + "\n");
    fs::create_directories(home);
  }
  // Tests that never call this run without a state.json and rely on that counting as switched off.
  void set_active(bool on) {
    AppState state;
    state.codex.active = on;
    ASSERT_TRUE(save_state(data / "state.json", state));
  }
  // A missing folder sets ec and yields an empty list instead of throwing. Directory order is
  // unspecified, hence the sort.
  std::vector<fs::path> backups() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "auth-backups", ec)) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(StaleAuth, FindsAndFixesOnlyTheStoredKeyWhileTheSwitchIsOff) {
  // Shared by the first and last rows, so only the switch differs between them: off, the key is
  // cut out; on, the same bytes must survive.
  const std::string with_tokens =
      R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": {"id_token": "t"}, "last_refresh": "x", "mode": 1})";
  struct Case {
    const char* what;
    std::optional<std::string> auth;  // nullopt: no auth.json
    bool active;
    bool stale;
    std::optional<std::string> after;  // auth.json after the fix; nullopt: deleted (or never there)
  };
  const Case cases[] = {
      // The removed member's place goes to the last one.
      {"stored key with tokens", with_tokens, false, true,
       "{\n  \"mode\": 1,\n  \"tokens\": {\n    \"id_token\": \"t\"\n  },\n  \"last_refresh\": \"x\"\n}\n"},
      {"stored key, tokens null", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": null})", false, true,
       std::nullopt},
      {"stored key, no tokens", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd"})", false, true, std::nullopt},
      {"another key", R"({"OPENAI_API_KEY": "sk-other"})", false, false, R"({"OPENAI_API_KEY": "sk-other"})"},
      {"the key with spaces", R"({"OPENAI_API_KEY": " sk-gw-0123456789abcd"})", false, false,
       R"({"OPENAI_API_KEY": " sk-gw-0123456789abcd"})"},
      {"no auth.json", std::nullopt, false, false, std::nullopt},
      {"invalid JSON", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd",)", false, false,
       R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd",)"},
      {"not an object", R"(["sk-gw-0123456789abcd"])", false, false, R"(["sk-gw-0123456789abcd"])"},
      {"switch on", with_tokens, true, false, with_tokens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, an earlier row's backup would break both the check for exactly one backup and
    // the check that no folder was made.
    fs::remove_all(data / "auth-backups");
    fs::remove(auth);
    if (c.auth) test::write_file(auth, *c.auth);
    set_active(c.active);

    auto found = find_stale_codex_auth(resolver);
    ASSERT_TRUE(found) << found.error().display();
    if (c.stale) {
      ASSERT_TRUE(*found);
      EXPECT_EQ(stale_codex_auth_to_json(**found), (Json{{"authPath", auth.string()}, {"keySuffix", "abcd"}}));
    } else {
      EXPECT_FALSE(*found);
    }

    // The repair also runs on rows with nothing stale, where it must succeed, return null and
    // leave auth.json as it was.
    auto fixed = repair_stale_codex_auth(resolver);
    ASSERT_TRUE(fixed) << fixed.error().display();
    if (c.after)
      EXPECT_EQ(test::read_file(auth), *c.after);
    else
      EXPECT_FALSE(fs::exists(auth));
    if (!c.stale) {
      EXPECT_EQ(stale_auth_fix_result_to_json(*fixed).dump(), R"({"backupPath":null})");
      EXPECT_FALSE(fs::exists(data / "auth-backups")) << "nothing to fix makes no folder";
      continue;
    }
    ASSERT_TRUE(fixed->backup_path);
    EXPECT_EQ(backups(), (std::vector<fs::path>{*fixed->backup_path}));
    EXPECT_EQ(test::read_file(*fixed->backup_path), *c.auth) << "the backup holds the bytes as they were";
    struct stat st{};
    ASSERT_EQ(::stat(fixed->backup_path->c_str(), &st), 0);
    // The backup still holds the key, so the file and its folder must be open to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data / "auth-backups").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto again = find_stale_codex_auth(resolver);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

// An auth.json that is a link to a dotfile kept elsewhere: the key must leave that file, and
// the link stays the user's.
TEST_F(StaleAuth, ALinkedFileLosesTheKeyAndKeepsItsLink) {
  struct Case {
    const char* what;
    std::string target;                // the linked file's bytes
    std::optional<std::string> after;  // the linked file after the fix; nullopt: deleted
  };
  // The "tokens null" row differs from a plain file, which would be deleted. Here the path is
  // linked and the document still holds a member after the key goes, so the target is rewritten.
  const Case cases[] = {
      {"only the key", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd"})", std::nullopt},
      {"the key and other members", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "last_refresh": "x"})",
       "{\n  \"last_refresh\": \"x\"\n}\n"},
      {"tokens null", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": null})", "{\n  \"tokens\": null\n}\n"},
      {"tokens", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": {"a": 1}})",
       "{\n  \"tokens\": {\n    \"a\": 1\n  }\n}\n"},
  };
  const fs::path dotfiles = root / "dotfiles" / "codex";
  const fs::path target = dotfiles / "auth.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data / "auth-backups");
    // Removes the link and not its target, which also works when the row before deleted the target
    // and left the link dangling.
    fs::remove(auth);
    test::write_file(target, c.target);
    // A relative link, as a dotfile manager makes them.
    fs::create_symlink(fs::relative(target, home), auth);

    auto found = find_stale_codex_auth(resolver);
    ASSERT_TRUE(found && *found);
    auto fixed = repair_stale_codex_auth(resolver);
    ASSERT_TRUE(fixed) << fixed.error().display();
    ASSERT_TRUE(fixed->backup_path);
    EXPECT_EQ(test::read_file(*fixed->backup_path), c.target);
    EXPECT_TRUE(fs::is_symlink(auth)) << "the link is kept";
    std::error_code ec;
    // Compares the path stored in the link, so a link recreated with an absolute path would fail
    // too.
    EXPECT_EQ(fs::read_symlink(auth, ec), fs::relative(target, home));
    if (c.after) {
      EXPECT_EQ(test::read_file(target), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    auto again = find_stale_codex_auth(resolver);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

// A hard-linked auth.json is one file under two names: the key leaves both, the file keeps
// its inode and mode, and one with nothing else left is emptied rather than deleted (deleting
// one name would leave the key under the other).
TEST_F(StaleAuth, AHardLinkedFileLosesTheKeyUnderEveryName) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string after;
  } cases[] = {
      {"only the key", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd"})", "{}\n"},
      {"tokens null", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": null})", "{\n  \"tokens\": null\n}\n"},
      {"tokens", R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": {"a": 1}})",
       "{\n  \"tokens\": {\n    \"a\": 1\n  }\n}\n"},
  };
  const fs::path other = root / "dotfiles-auth.json";
  // Backups pile up across these rows, so each check goes by the returned path and not by the
  // folder's content.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(auth);
    // Both names must go: create_hard_link fails if the second one still exists.
    fs::remove(other);
    test::write_file(auth, c.bytes);
    ASSERT_EQ(::chmod(auth.c_str(), 0640), 0);
    fs::create_hard_link(auth, other);
    struct stat before {};
    ASSERT_EQ(::stat(auth.c_str(), &before), 0);

    auto fixed = repair_stale_codex_auth(resolver);
    ASSERT_TRUE(fixed) << fixed.error().display();
    ASSERT_TRUE(fixed->backup_path);
    EXPECT_EQ(test::read_file(*fixed->backup_path), c.bytes);
    struct stat after {};
    ASSERT_EQ(::stat(other.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The inode alone proves little, since the other name would keep it even if auth.json were
    // replaced by a new file. A count of 2 shows that both names still share one file.
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(test::read_file(auth), c.after);
    EXPECT_EQ(test::read_file(other), c.after);
  }
}

// The invalid state.json and the failing resolver would each surface as an error, so an empty
// success shows that the lookup stopped at the missing key.
TEST_F(StaleAuth, WithoutAStoredKeyNothingElseIsRead) {
  fs::remove(data / "secret-codex");
  test::write_file(data / "state.json", "not json");
  CodexHomeResolver no_home = []() -> Result<fs::path> { return AppError::no_home(); };
  auto found = find_stale_codex_auth(no_home);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(*found);

  // With a key, a state.json that cannot be read is the error.
  test::write_file(data / "secret-codex", kKey);
  // state.json still holds "not json", and it is loaded before the home is resolved.
  auto broken = find_stale_codex_auth(resolver);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, AppError::Kind::Json);
}

// Back-to-back repairs usually get the same time stamp, so the second backup needs a different
// name. The differing tokens would reveal an overwritten first backup.
TEST_F(StaleAuth, TwoFixesInOneSecondKeepBothBackups) {
  const std::string first = R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": {"a": 1}})";
  const std::string second = R"({"OPENAI_API_KEY": "sk-gw-0123456789abcd", "tokens": {"b": 2}})";
  test::write_file(auth, first);
  auto one = repair_stale_codex_auth(resolver);
  // Puts the key back; otherwise the second repair would find nothing stale and return no backup
  // path.
  test::write_file(auth, second);
  auto two = repair_stale_codex_auth(resolver);
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->backup_path && two->backup_path);
  EXPECT_NE(*one->backup_path, *two->backup_path);
  EXPECT_EQ(test::read_file(*one->backup_path), first);
  EXPECT_EQ(test::read_file(*two->backup_path), second);
  EXPECT_EQ(backups().size(), 2u);
}

}  // namespace
}  // namespace orvane
