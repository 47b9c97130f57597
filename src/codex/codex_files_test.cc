/*
 * Drives the switch-on and switch-off of a Codex home on real files in a temporary folder and
 * compares the bytes they leave behind. The CodexOriginals that switch-on returns links the two
 * halves: a test may edit or delete files in between, then hands it to restore_codex_files.
 * Passing no snapshot takes the other route, which removes only what can be recognised as managed.
 * Cases with a config.toml that cannot be parsed check that the error comes before anything is
 * written.
 */
#include "codex/codex_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex/config_toml.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The exact bytes of a seeded auth.json, final newline included, since the tests compare whole
// files with it.
const std::string SEEDED = "{\"OPENAI_API_KEY\":\"" + std::string(CODEX_STUB_KEY) + "\"}\n";

// GoogleTest builds a new fixture for each test, so no files carry over between tests; loops
// inside one test have to clear the home themselves.
class CodexFilesTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  test::TempDir dir;
  // Only a path: the fixture does not create the folder, which the missing-home test relies on.
  fs::path home = dir / "codex-home";
  fs::path config = home / "config.toml";
  fs::path auth = home / "auth.json";

  // Uses EXPECT because ASSERT needs a function returning void. After a failure it returns an
  // empty snapshot, so the test goes on without reading a value that is not there.
  CodexOriginals switch_on() {
    auto snapshot = apply_codex_deduzi(home, LOCAL_PROXY_URL);
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().display();
    return snapshot.ok() ? *snapshot : CodexOriginals{};
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked failed but carries on
  // with its next line.
  void switch_off(const std::optional<CodexOriginals>& snapshot) {
    auto restored = restore_codex_files(home, snapshot);
    ASSERT_TRUE(restored.ok()) << restored.error().display();
  }
};

TEST(CodexStubKey, IsAFixedPlaceholderOfTheKeyShape) {
  EXPECT_EQ(CODEX_STUB_KEY.size(), 29u);
  EXPECT_TRUE(CODEX_STUB_KEY.starts_with("sk-"));
  // 19 bytes before the key, 29 of key and 3 after it (quote, brace, newline) make 51.
  EXPECT_EQ(SEEDED.size(), 51u);
}

TEST_F(CodexFilesTest, FullCycleOnAUsersHome) {
  const std::string user_config =
      "# my provider\nmodel_provider = \"azure\"\nmodel = \"gpt-5\"\n\n[model_providers.azure]\nname = \"Azure\"\n";
  write_file(config, user_config);
  CodexOriginals snapshot = switch_on();
  EXPECT_EQ(snapshot.config_toml, user_config);
  EXPECT_EQ(snapshot.previous_model_provider, std::optional<std::string>("azure"));
  EXPECT_FALSE(snapshot.auth_json.has_value());
  EXPECT_TRUE(codex_is_switched_on(config));
  EXPECT_EQ(read_file(auth), SEEDED);

  switch_off(snapshot);
  // Not byte for byte: switch-on removed the model_provider line together with the comment above
  // it. Switch-off takes the saved value and sets it as a new key, so it lands after model, and "#
  // my provider" does not return.
  EXPECT_EQ(read_file(config),
            "model = \"gpt-5\"\nmodel_provider = \"azure\"\n\n[model_providers.azure]\nname = \"Azure\"\n");
  EXPECT_FALSE(fs::exists(auth));
}

TEST_F(CodexFilesTest, SwitchOnIntoAMissingHomeAndBack) {
  CodexOriginals snapshot = switch_on();
  EXPECT_FALSE(snapshot.config_toml.has_value());
  EXPECT_EQ(read_file(config), "openai_base_url = \"http://127.0.0.1:18737/v1\"" + std::string(MANAGED_COMMENT) + "\n");
  // The snapshot has no config_toml, meaning switch-on created the file. Once the managed line is
  // out nothing remains, so the file is deleted rather than left empty.
  switch_off(snapshot);
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(auth));
}

TEST_F(CodexFilesTest, CreatedConfigKeepsWhatTheUserAddedMeanwhile) {
  CodexOriginals snapshot = switch_on();
  // The table goes last because a bare key written after a table header would belong to that
  // table. With these lines present the cleaned text is not blank, so the created file stays.
  write_file(config, read_file(config) + "model = \"o3\"\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n");
  switch_off(snapshot);
  EXPECT_EQ(read_file(config), "model = \"o3\"\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n");
}

TEST_F(CodexFilesTest, ConfigDeletedWhileOnIsWrittenBackByteForByte) {
  // Single quotes, extra spaces, CRLF endings and a two-byte UTF-8 character would each show up if
  // the text were rendered anew instead of written from the saved bytes.
  const std::string user_config = "model = 'x'   # spaced\r\n# caf\xc3\xa9\r\n";
  write_file(config, user_config);
  CodexOriginals snapshot = switch_on();
  fs::remove(config);
  switch_off(snapshot);
  EXPECT_EQ(read_file(config), user_config);
}

// A config.toml that is not UTF-8 is refused whole, with the file and the offset of the first
// bad byte, and nothing is written: switching on, and switching off a file edited while on.
TEST_F(CodexFilesTest, InvalidUtf8IsRefusedWithItsOffsetAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::string text;
    size_t offset;
  };
  const Case cases[] = {
      {"a Latin-1 byte", "# caf\xe9\nmodel = \"m\"\n", 5},
      {"a sequence cut short", "model = \"m\" # \xe2\x82\n", 14},
      {"an overlong form", "# \xc0\xaf\n", 2},
      {"a surrogate", "model = \"\xed\xa0\x80\"\n", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offsets count from zero and name the first byte of the bad sequence: in the cut-short case
    // that is 14, where \xe2 stands, not 16, where the continuation is missing.
    const std::string want = "invalid TOML in " + config.string() + ": not valid UTF-8 at byte offset " +
                             std::to_string(c.offset) + "; nothing was written";
    fs::remove_all(home);
    write_file(config, c.text);
    auto on = apply_codex_deduzi(home, LOCAL_PROXY_URL);
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error().display(), want);
    EXPECT_EQ(read_file(config), c.text);
    EXPECT_FALSE(fs::exists(auth));

    // Switch-on was refused, so the snapshot is made by hand. The loop then takes both routes,
    // with and without a snapshot, over the same bad file.
    CodexOriginals snapshot;
    snapshot.config_toml = "model = \"o\"\n";
    for (const std::optional<CodexOriginals>& s :
         {std::optional<CodexOriginals>(snapshot), std::optional<CodexOriginals>()}) {
      auto off = restore_codex_files(home, s);
      ASSERT_FALSE(off.ok());
      EXPECT_EQ(off.error().display(), want);
      EXPECT_EQ(read_file(config), c.text);
    }
  }
}

// The placeholder goes only where auth.json holds no credentials; switch-off undoes it.
TEST_F(CodexFilesTest, PlaceholderSeedingAndUndo) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool seeded;
    bool saved;  // the snapshot keeps the old bytes
  } cases[] = {
      {"missing", std::nullopt, true, false},
      {"whitespace only", " \n\t", true, true},
      {"null key and empty tokens", R"({"OPENAI_API_KEY":null,"tokens":{},"other":1})", true, true},
      {"blank key and null tokens", R"({"OPENAI_API_KEY":"  ","tokens":null})", true, true},
      {"real key", R"({"OPENAI_API_KEY":"sk-user"})", false, false},
      {"sign-in tokens", R"({"tokens":{"id_token":"x"}})", false, false},
      {"tokens of another kind", R"({"tokens":"x"})", false, false},
      {"not JSON", "garbage", false, false},
      {"JSON array", "[1]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    if (c.before) write_file(auth, *c.before);
    CodexOriginals snapshot = switch_on();
    // The missing case is a seeded one, so the empty optional is not dereferenced here.
    EXPECT_EQ(read_file(auth), c.seeded ? SEEDED : *c.before);
    // Old bytes are saved only when an existing file is replaced. "missing" is seeded with nothing
    // to save, and a file left alone, such as the one with a real key, needs no saving.
    EXPECT_EQ(snapshot.auth_json.has_value(), c.saved);
    switch_off(snapshot);
    if (c.before)
      EXPECT_EQ(read_file(auth), *c.before);
    else
      EXPECT_FALSE(fs::exists(auth));
  }
}

// The saved auth.json goes back only over the untouched placeholder file: a sign-in, a key of
// the user's own or any other change made while switched on stays, with one line saying so.
TEST_F(CodexFilesTest, SwitchOffKeepsWhatTheUserWroteIntoAuthJson) {
  // A null key counts as no credentials, so switch-on both seeds the file and saves these bytes,
  // which every case below depends on.
  const std::string before = "{\"OPENAI_API_KEY\": null}\n";
  const std::string key(CODEX_STUB_KEY);
  struct Case {
    const char* name;
    std::optional<std::string> while_on;  // nullopt: deleted while on
    bool put_back;
  } cases[] = {
      {"placeholder untouched", SEEDED, true},
      {"placeholder reformatted", "{\n  \"OPENAI_API_KEY\": \"" + key + "\"\n}\n", true},
      {"already the saved bytes (a switch cut short)", before, true},
      {"signed in to Codex",
       "{\"OPENAI_API_KEY\":null,\"tokens\":{\"id_token\":\"eyJ.a.b\",\"refresh_token\":\"r\"},"
       "\"last_refresh\":\"2026-01-02T03:04:05Z\"}",
       false},
      {"own key saved", "{\"OPENAI_API_KEY\":\"sk-user-own-9999\"}\n", false},
      {"member added beside the placeholder", "{\"OPENAI_API_KEY\":\"" + key + "\",\"auth_mode\":\"apikey\"}", false},
      {"signed out (file deleted)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    write_file(auth, before);
    CodexOriginals snapshot = switch_on();
    ASSERT_EQ(snapshot.auth_json, std::optional<std::string>(before));
    if (c.while_on)
      write_file(auth, *c.while_on);
    else
      fs::remove(auth);
    ::testing::internal::CaptureStderr();
    // Capture began after switch-on, so the text holds only what switch-off logs.
    switch_off(snapshot);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Reformatted JSON still counts as the placeholder file, so the check is on content, not
    // bytes. A deleted file counts as a change: it is not created again, and the same line is
    // logged.
    if (c.put_back) {
      EXPECT_EQ(read_file(auth), before);
      EXPECT_EQ(logged, "");
    } else {
      if (c.while_on)
        EXPECT_EQ(read_file(auth), *c.while_on);
      else
        EXPECT_FALSE(fs::exists(auth));
      EXPECT_EQ(logged, "codex switch-off: auth.json was changed while the switch was on; left as it is: " +
                            auth.string() + "\n");
    }
  }
}

// Stripping is looser than putting saved bytes back: a member added beside the placeholder does
// not prevent deletion. Tokens are judged more strictly than in seeding: null means none, but an
// empty object keeps the file, while seeding treats {} as empty.
TEST_F(CodexFilesTest, StripDeletesOnlyTheExactPlaceholder) {
  std::string key(CODEX_STUB_KEY);
  std::string off_by_one = key;
  // Same length and prefix, different last character, so a check by shape or prefix alone would
  // fail this case.
  off_by_one.back() = '1';
  struct Case {
    std::string text;
    bool deleted;
  } cases[] = {
      {SEEDED, true},
      {"{\"OPENAI_API_KEY\":\"" + key + "\",\"added\":true}", true},
      {"{\"OPENAI_API_KEY\":\"" + key + "\",\"tokens\":null}", true},
      {"{\"OPENAI_API_KEY\":\"" + key + "\",\"tokens\":{}}", false},
      {"{\"OPENAI_API_KEY\":\"" + off_by_one + "\"}", false},
      {"[\"" + key + "\"]", false},
  };
  for (const auto& c : cases) {
    write_file(auth, c.text);
    auto stripped = strip_codex_stub_key(auth);
    ASSERT_TRUE(stripped.ok());
    EXPECT_EQ(*stripped, c.deleted) << c.text;
    EXPECT_EQ(fs::exists(auth), !c.deleted) << c.text;
  }
  // The last case leaves its file in place, so it is removed first. A missing file then gives
  // false, not an error.
  fs::remove(auth);
  EXPECT_FALSE(*strip_codex_stub_key(auth));
}

TEST_F(CodexFilesTest, UnreadableAuthJsonDoesNotStopTheSwitch) {
  fs::create_directories(auth);  // reading a folder fails
  ::testing::internal::CaptureStderr();
  CodexOriginals snapshot = switch_on();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "deduzi_codex_on: reading auth.json failed, skipping stub seed: io error on " + auth.string() +
                ": Is a directory (os error 21)\n");
  EXPECT_TRUE(codex_is_switched_on(config));
  // Nothing was saved because nothing was replaced, even though config.toml was switched on.
  EXPECT_FALSE(snapshot.auth_json.has_value());
  EXPECT_TRUE(fs::is_directory(auth));
}

TEST_F(CodexFilesTest, RestoreWithoutSnapshotStripsManagedParts) {
  // Port 4 is not the port switch-on writes, so the managed comment alone marks this line as ours.
  write_file(config, "model = \"m\"\nopenai_base_url = \"http://127.0.0.1:4/v1\"" + std::string(MANAGED_COMMENT) + "\n");
  write_file(auth, SEEDED);
  switch_off(std::nullopt);
  EXPECT_EQ(read_file(config), "model = \"m\"\n");
  EXPECT_FALSE(fs::exists(auth));

  // A local model server of the user's own is not a managed part.
  const std::string own = "model_provider = \"lmstudio\"\nopenai_base_url = \"http://127.0.0.1:1234/v1\"\n";
  write_file(config, own);
  switch_off(std::nullopt);
  EXPECT_EQ(read_file(config), own);

  // The reverse case: no comment, but exactly the URL switch-on writes, which is enough to have it
  // removed.
  write_file(config, "openai_base_url = \"http://127.0.0.1:18737/v1\"\n");
  switch_off(std::nullopt);
  EXPECT_EQ(read_file(config), "") << "a blank result is still written without a snapshot";
  // With no file to clean, switch-off succeeds and does not create one.
  fs::remove(config);
  switch_off(std::nullopt);
  EXPECT_FALSE(fs::exists(config));
}

// A config.toml that does not parse fails both directions with the Toml text, and neither
// file changes.
TEST_F(CodexFilesTest, InvalidTomlFailsAndTouchesNothing) {
  const std::string bad = "model = \"gpt-5\"\n[broken\n";
  const std::string prefix = "invalid TOML in " + config.string() + ": ";

  write_file(config, bad);
  // An empty object would be seeded, so finding it unchanged shows that the config.toml error
  // stops switch-on before auth.json is written.
  write_file(auth, "{}");
  auto on = apply_codex_deduzi(home, LOCAL_PROXY_URL);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().kind, AppError::Kind::Toml);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(on.error().display().rfind(prefix, 0), 0u) << on.error().display();
  EXPECT_EQ(read_file(config), bad);
  EXPECT_EQ(read_file(auth), "{}");

  // Likewise for switch-off: this placeholder would be stripped on either route if auth.json were
  // handled before config.toml had parsed.
  write_file(auth, SEEDED);
  CodexOriginals snapshot;
  snapshot.config_toml = "model = \"o\"\n";
  for (const std::optional<CodexOriginals>& s : {std::optional<CodexOriginals>(snapshot),
                                                  std::optional<CodexOriginals>()}) {
    auto off = restore_codex_files(home, s);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().display().rfind(prefix, 0), 0u) << off.error().display();
    EXPECT_EQ(read_file(config), bad);
    EXPECT_EQ(read_file(auth), SEEDED);
  }
}

TEST_F(CodexFilesTest, RewrittenConfigKeepsItsMode) {
  write_file(config, "model = \"m\"\n");
  ::chmod(config.c_str(), 0640);
  CodexOriginals snapshot = switch_on();
  switch_off(snapshot);
  struct stat st{};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits. The mode is read after both rewrites, so losing it in
  // either direction fails the test.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace orvane
