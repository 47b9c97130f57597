/*
 * Exercises the preference, e-mail and avatar functions against a temporary data folder and
 * compares both what they return and the exact bytes they leave on disk. DataFolder points the
 * data-folder environment variable at that folder, so the page commands, which take no path, and
 * the functions that take one work on the same files. Error cases check the message and, for the
 * most part, that the earlier file survived. One test forks a second process, so that two writers
 * compete for preferences.json.
 */
#include "core/preferences.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Nothing here creates the data folder itself, so a test starts without one. tmp must stay
// declared before env, whose initializer uses its path.
struct DataFolder {
  test::TempDir tmp;
  test::ScopedEnv env{std::string(DATA_DIR_ENV), (tmp.path() / "data").string()};
  fs::path prefs() const { return tmp.path() / "data" / "preferences.json"; }
  fs::path avatar() const { return tmp.path() / "data" / "avatar.png"; }
};

// Filler bytes with the eight-byte PNG signature laid over the front. The min keeps the copy
// inside a shorter buffer: png(7) holds a signature cut off one byte early.
std::vector<uint8_t> png(size_t size) {
  std::vector<uint8_t> b(size, 0x42);
  const uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + std::min<size_t>(8, size), b.begin());
  return b;
}

TEST(DisplayName, SetTrimsKeepsTheEmailAndRemovesWhenBlank) {
  DataFolder data;
  ASSERT_EQ(get_display_name().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(data.prefs()));

  // The last three bytes are U+3000, the ideographic space, so trimming has to cover more than
  // ASCII blanks.
  ASSERT_TRUE(set_display_name("  Ada Lovelace \xE3\x80\x80").ok());
  EXPECT_EQ(test::read_file(data.prefs()), "{\n  \"display_name\": \"Ada Lovelace\"\n}\n");
  EXPECT_EQ(get_display_name().value(), "Ada Lovelace");

  // The unknown member `theme` does not survive the next write: the file is rebuilt from the two
  // known fields, display_name first.
  test::write_file(data.prefs(), "{\"account_email\": \"ada@example.com\", \"theme\": 1}");
  ASSERT_TRUE(set_display_name("\xE5\xB0\x8F\xE6\x98\x8E").ok());
  EXPECT_EQ(test::read_file(data.prefs()),
            "{\n  \"display_name\": \"\xE5\xB0\x8F\xE6\x98\x8E\",\n  \"account_email\": \"ada@example.com\"\n}\n");

  // A blank name and nullopt both remove the member; when nothing is left the file becomes an
  // empty object rather than being deleted.
  ASSERT_TRUE(set_display_name("   ").ok());
  EXPECT_EQ(test::read_file(data.prefs()), "{\n  \"account_email\": \"ada@example.com\"\n}\n");
  test::write_file(data.prefs(), "{\"display_name\": \"x\"}");
  ASSERT_TRUE(set_display_name(std::nullopt).ok());
  EXPECT_EQ(test::read_file(data.prefs()), "{}\n");
}

TEST(DisplayName, UnreadablePreferencesAreReportedAndNeverRewritten) {
  struct Case {
    const char* file;
    const char* text;  // after "invalid JSON in {path}: "
  };
  // An array is read by position: `[1]` fails on the type of its first element and three elements
  // fail on the length, while a bare string is refused as a whole.
  const Case cases[] = {
      {R"({"display_name": "a", "display_name": "b"})", "duplicate field `display_name`"},
      {R"({"account_email": 5})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["a", "e", "x"])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string, expected struct Preferences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DataFolder data;
    test::write_file(data.prefs(), c.file);
    std::string expected = "invalid JSON in " + data.prefs().string() + ": " + c.text;
    EXPECT_EQ(get_display_name().error(), expected);
    // Setting a name gives the same error as reading one, because the existing file is read first
    // to keep its e-mail.
    EXPECT_EQ(set_display_name("n").error(), expected);
    EXPECT_EQ(test::read_file(data.prefs()), c.file);
  }
  DataFolder data;
  // Only the start of the message is compared; the rest is the parser's own wording.
  test::write_file(data.prefs(), "not json");
  EXPECT_EQ(get_display_name().error().rfind("invalid JSON in " + data.prefs().string() + ": ", 0), 0u);
  // Duplicates of members it does not know are no error; null is absent.
  test::write_file(data.prefs(), R"({"x": 1, "x": 2, "display_name": null, "account_email": "e"})");
  auto prefs = read_preferences(data.prefs());
  ASSERT_TRUE(prefs.ok());
  EXPECT_EQ(**prefs, (Preferences{std::nullopt, "e"}));
}

TEST(DisplayName, UnreadableFileIsTheIoErrorOfTheFile) {
  DataFolder data;
  // A folder in the file's place: reading it fails with the folder's error.
  fs::path blocked = data.prefs();
  fs::create_directories(blocked / "inner");
  auto r = set_display_name("new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("io error on " + blocked.string() + ": ", 0), 0u) << r.error();
}

TEST(AccountEmail, RecordAndForgetKeepTheDisplayName) {
  DataFolder data;
  ASSERT_TRUE(record_account_email(data.tmp.path() / "data", "ada@example.com").ok());
  EXPECT_EQ(test::read_file(data.prefs()), "{\n  \"account_email\": \"ada@example.com\"\n}\n");
  ASSERT_TRUE(set_display_name("Ada").ok());
  // Recording nullopt removes the e-mail just as forget_account_email does, and the display name
  // stays.
  ASSERT_TRUE(record_account_email(data.tmp.path() / "data", std::nullopt).ok());
  EXPECT_EQ(test::read_file(data.prefs()), "{\n  \"display_name\": \"Ada\"\n}\n");
  ASSERT_TRUE(record_account_email(data.tmp.path() / "data", "b@example.com").ok());
  ASSERT_TRUE(forget_account_email(data.tmp.path() / "data").ok());
  EXPECT_EQ(test::read_file(data.prefs()), "{\n  \"display_name\": \"Ada\"\n}\n");

  // Nothing to forget: nothing written, no file created.
  DataFolder empty;
  ASSERT_TRUE(forget_account_email(empty.tmp.path() / "data").ok());
  EXPECT_FALSE(fs::exists(empty.prefs()));

  // A file that does not parse is never overwritten; the caller learns which failure it was.
  test::write_file(data.prefs(), "{\"display_name\": ");
  auto recorded = record_account_email(data.tmp.path() / "data", "c@example.com");
  ASSERT_FALSE(recorded.ok());
  EXPECT_TRUE(recorded.error().unreadable);
  auto forgotten = forget_account_email(data.tmp.path() / "data");
  ASSERT_FALSE(forgotten.ok());
  EXPECT_EQ(forgotten.error().display().rfind("invalid JSON in " + data.prefs().string() + ": ", 0), 0u);
  EXPECT_EQ(test::read_file(data.prefs()), "{\"display_name\": ");
}

// Two writers of preferences.json, each setting only its own field: before every write a
// writer finds its own field as it last left it, or the other writer dropped it.
TEST(AccountEmail, ASecondProcessNeverDropsTheDisplayName) {
  DataFolder data;
  const fs::path dir = data.tmp.path() / "data";
  // These values stand for round 0, so the first check, which looks for i - 1 = 0, finds something
  // in either process.
  ASSERT_TRUE(set_display_name("name-0").ok());
  ASSERT_TRUE(record_account_email(dir, "mail-0").ok());
  constexpr int kRounds = 300;
  // The parent writes only names and the child only e-mails. A mutex in memory is not shared
  // across fork, so only the file lock can order their writes.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed assertion in the child would not reach the parent, so the child counts its failures
    // and reports them through its exit status. Ending with _exit also keeps it from running the
    // destructors that belong to the parent's temporary folder.
    int bad = 0;
    for (int i = 1; i <= kRounds; ++i) {
      auto prefs = read_preferences(data.prefs());
      if (!prefs.ok() || !*prefs || (**prefs).account_email != "mail-" + std::to_string(i - 1)) ++bad;
      if (!record_account_email(dir, "mail-" + std::to_string(i)).ok()) ++bad;
    }
    ::_exit(bad == 0 ? 0 : 1);
  }
  int lost = 0;
  for (int i = 1; i <= kRounds; ++i) {
    auto prefs = read_preferences(data.prefs());
    // A read that fails or finds no file counts as a loss too, so a half-written file would show
    // up here.
    if (!prefs.ok() || !*prefs || (**prefs).display_name != "name-" + std::to_string(i - 1)) ++lost;
    ASSERT_TRUE(set_display_name("name-" + std::to_string(i)).ok());
  }
  int status = 0;
  // Waiting first ensures that the child's last write is done before the final comparison of both
  // fields.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(lost, 0) << "the display name was dropped by the other process's write";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the e-mail was dropped";
  auto last = read_preferences(data.prefs());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(**last, (Preferences{"name-" + std::to_string(kRounds), "mail-" + std::to_string(kRounds)}));
}

TEST(Avatar, SizeAndSignatureAreCheckedBeforeTheDisk) {
  DataFolder data;
  EXPECT_EQ(get_avatar().value(), std::nullopt);

  // The limit is inclusive: exactly 2097152 bytes are accepted, and one more is refused below.
  ASSERT_TRUE(set_avatar(png(AVATAR_MAX_BYTES)).ok());
  EXPECT_EQ(fs::file_size(data.avatar()), AVATAR_MAX_BYTES);
  EXPECT_EQ(get_avatar().value()->size(), AVATAR_MAX_BYTES);

  EXPECT_EQ(set_avatar(png(AVATAR_MAX_BYTES + 1)).error(), "avatar too large (2097153 bytes, max 2097152)");
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  EXPECT_EQ(set_avatar(jpeg).error(), "avatar is not a PNG (bad magic bytes)");
  // Seven correct signature bytes are still not a signature; the eight of png(8) below are enough
  // by themselves.
  EXPECT_EQ(set_avatar(png(7)).error(), "avatar is not a PNG (bad magic bytes)");
  EXPECT_EQ(fs::file_size(data.avatar()), AVATAR_MAX_BYTES);  // the earlier picture stays

  std::vector<uint8_t> small = png(8);
  ASSERT_TRUE(set_avatar(small).ok());
  EXPECT_EQ(get_avatar().value(), small);

  ASSERT_TRUE(clear_avatar().ok());
  EXPECT_EQ(get_avatar().value(), std::nullopt);
  // Clearing when there is no picture is a success.
  ASSERT_TRUE(clear_avatar().ok());
}

// Unlike the errors for preferences.json, these carry neither a path nor an "io error on" prefix.
TEST(Avatar, ErrorsAreTheBareSystemText) {
  DataFolder data;
  fs::create_directories(data.avatar());  // a folder where the picture should be
  EXPECT_EQ(get_avatar().error(), "Is a directory (os error 21)");
  EXPECT_EQ(clear_avatar().error(), "Is a directory (os error 21)");
  // The data folder cannot be created under a file.
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  // Replaces the setting made by `data`, so set_avatar now works below a regular file.
  test::ScopedEnv env(std::string(DATA_DIR_ENV), (tmp / "file" / "data").string());
  EXPECT_EQ(set_avatar(png(8)).error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace orvane
