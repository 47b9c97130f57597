#include "core/key_store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "platform/data_protection.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "sk-orvane-Zq81mV4tPx0LcHn7Wd2K";

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A data folder of its own for each test.
struct DataFolder {
  test::TempDir tmp;
  test::ScopedEnv env{std::string(DATA_DIR_ENV), tmp.path().string()};
  fs::path dir() const { return tmp.path(); }
};

std::optional<std::string> key_or_die(const Result<std::optional<std::string>>& r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : std::nullopt;
}

// The checks on a key file written by save_key, whichever master key protected it.
void expect_protected_round_trip(const DataFolder& data) {
  ASSERT_TRUE(save_key(Vendor::Codex, kKey).ok());
  fs::path file = secret_path(data.dir(), Vendor::Codex);
  EXPECT_EQ(file.filename(), "secret-codex");
  EXPECT_EQ(mode_of(file), 0600u);
  std::string bytes = test::read_file(file);
  EXPECT_TRUE(platform::is_protected_blob(bytes));
  // No run of eight key bytes appears in the file.
  const std::string key = kKey;
  for (size_t i = 0; i + 8 <= key.size(); ++i)
    EXPECT_EQ(bytes.find(key.substr(i, 8)), std::string::npos) << "key bytes at " << i;
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), key);
  // Replacing the key replaces the file whole.
  ASSERT_TRUE(save_key(Vendor::Codex, "sk-second").ok());
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), "sk-second");
}

TEST(KeyStore, WithoutSecretServiceTheMasterKeyIsAPrivateFile) {
  // No session bus at all, and a bus address where nothing answers.
  for (const char* bus : {"", "unix:path=/nonexistent/orvane-bus"}) {
    SCOPED_TRACE(bus);
    DataFolder data;
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", *bus ? std::optional<std::string>(bus) : std::nullopt);
    expect_protected_round_trip(data);
    EXPECT_EQ(mode_of(data.dir() / platform::MASTER_KEY_FILE), 0600u);
  }
  DataFolder data;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  expect_protected_round_trip(data);
  fs::path master = data.dir() / platform::MASTER_KEY_FILE;
  ASSERT_TRUE(fs::exists(master));
  EXPECT_EQ(mode_of(master), 0600u);
  // Without its master key the file is an error, never a missing key.
  fs::remove(master);
  auto r = load_key(data.dir(), Vendor::Codex);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AppError::Kind::Io);
  EXPECT_EQ(r.error().path, secret_path(data.dir(), Vendor::Codex));
}

TEST(KeyStore, DamagedEnvelopeIsAnErrorNamingTheFile) {
  DataFolder data;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ASSERT_TRUE(save_key(Vendor::Claude, kKey).ok());
  fs::path file = secret_path(data.dir(), Vendor::Claude);
  std::string bytes = test::read_file(file);
  bytes.back() ^= 0x01;
  test::write_file(file, bytes);
  auto r = load_key(data.dir(), Vendor::Claude);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("io error on " + file.string() + ": ", 0), 0u) << r.error().display();
  // A damaged vendor file does not fall back to the legacy key.
  test::write_file(data.dir() / "secret", "legacy");
  EXPECT_FALSE(load_key(data.dir(), Vendor::Claude).ok());
}

// Run by the Secret Service ctest entry, inside a private session bus with an unlocked keyring.
bool secret_service_mode(const char* mode) {
  const char* v = std::getenv("ORVANE_SECRET_SERVICE_TEST");
  return v && std::strcmp(v, mode) == 0;
}

TEST(KeyStoreSecretService, KeyFileUnderTheServiceMasterKey) {
  if (!secret_service_mode("keyring")) GTEST_SKIP() << "needs the Secret Service session of its script";
  DataFolder data;
  expect_protected_round_trip(data);
  // The Secret Service answered, so no master-key file was made.
  EXPECT_FALSE(fs::exists(data.dir() / platform::MASTER_KEY_FILE));
  // A second data folder shares the service's master key.
  DataFolder other;
  ASSERT_TRUE(save_key(Vendor::Claude, "sk-other").ok());
  EXPECT_EQ(key_or_die(load_key(other.dir(), Vendor::Claude)), "sk-other");
  EXPECT_FALSE(fs::exists(other.dir() / platform::MASTER_KEY_FILE));
}

// Run by its ctest entry with a service that holds the bus name and never answers: the
// call gives up after its deadline (well before the bus's own 25 s) and the file is used.
TEST(KeyStoreSilentSecretService, GivesUpAndKeepsTheMasterKeyInAFile) {
  if (!secret_service_mode("silent")) GTEST_SKIP() << "needs the silent Secret Service of its script";
  DataFolder data;
  auto start = std::chrono::steady_clock::now();
  // A key file protected under the service's master key says that the service timed out.
  std::string envelope("\x89ORVKEY\n\x01", 9);
  envelope += std::string(8 + 24 + 16 + 8, 'A');  // key id, nonce, MAC, ciphertext
  test::write_file(secret_path(data.dir(), Vendor::Codex), envelope);
  auto unreadable = load_key(data.dir(), Vendor::Codex);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().display().find("it timed out (no answer within 5 s)"), std::string::npos)
      << unreadable.error().display();
  fs::remove(secret_path(data.dir(), Vendor::Codex));
  expect_protected_round_trip(data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(fs::exists(data.dir() / platform::MASTER_KEY_FILE));
}

TEST(KeyStore, PlainTextFilesAreReadTrimmedAndLossy) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"editor line break", "sk-abc\n", "sk-abc"},
      {"spaces and crlf", "  sk-abc \r\n", "sk-abc"},
      {"no-break and ideographic spaces", "\xC2\xA0sk-abc\xE3\x80\x80", "sk-abc"},
      {"byte-order mark is kept", "\xEF\xBB\xBFsk-abc", "\xEF\xBB\xBFsk-abc"},
      {"invalid UTF-8 is replaced", "sk-\xFF\xFE" "abc", "sk-\xEF\xBF\xBD\xEF\xBF\xBD" "abc"},
      {"blank", " \n\t\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::write_file(tmp / "secret-codex", c.content);
    EXPECT_EQ(key_or_die(read_key_file(tmp / "secret-codex")), c.key);
  }
}

TEST(KeyStore, LegacyFileAnswersForBothVendorsUntilMoved) {
  DataFolder data;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::write_file(data.dir() / "secret", "sk-legacy\n");
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), "sk-legacy");
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Claude)), "sk-legacy");
  EXPECT_EQ(key_or_die(load_any_key()), "sk-legacy");
  // A blank vendor file falls back too.
  test::write_file(secret_path(data.dir(), Vendor::Claude), "  \n");
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Claude)), "sk-legacy");

  ASSERT_TRUE(migrate_legacy_secret(data.dir(), Vendor::Codex).ok());
  EXPECT_FALSE(fs::exists(data.dir() / "secret"));
  EXPECT_TRUE(platform::is_protected_blob(test::read_file(secret_path(data.dir(), Vendor::Codex))));
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), "sk-legacy");
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Claude)), std::nullopt);
}

TEST(KeyStore, MigrationKeepsAnExistingVendorKeyAndLeavesABlankLegacyFile) {
  DataFolder data;
  test::write_file(secret_path(data.dir(), Vendor::Codex), "sk-own");
  test::write_file(data.dir() / "secret", "sk-legacy");
  ASSERT_TRUE(migrate_legacy_secret(data.dir(), Vendor::Codex).ok());
  EXPECT_EQ(test::read_file(secret_path(data.dir(), Vendor::Codex)), "sk-own");
  EXPECT_FALSE(fs::exists(data.dir() / "secret"));

  test::write_file(data.dir() / "secret", "\n");
  ASSERT_TRUE(migrate_legacy_secret(data.dir(), Vendor::Claude).ok());
  EXPECT_TRUE(fs::exists(data.dir() / "secret"));
  EXPECT_FALSE(fs::exists(secret_path(data.dir(), Vendor::Claude)));
}

TEST(KeyStore, DeleteKeysStopsAtTheFirstFailure) {
  DataFolder data;
  test::write_file(data.dir() / "secret", "sk-legacy");
  ASSERT_TRUE(delete_keys().ok());
  EXPECT_FALSE(fs::exists(data.dir() / "secret"));
  ASSERT_TRUE(delete_keys().ok());  // nothing left: still success

  // A folder in place of secret-claude cannot be deleted; the files after it stay.
  fs::create_directories(secret_path(data.dir(), Vendor::Claude) / "inner");
  test::write_file(secret_path(data.dir(), Vendor::Codex), "sk-codex");
  test::write_file(data.dir() / "secret", "sk-legacy");
  auto r = delete_keys();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, secret_path(data.dir(), Vendor::Claude));
  EXPECT_TRUE(fs::exists(secret_path(data.dir(), Vendor::Codex)));
  EXPECT_TRUE(fs::exists(data.dir() / "secret"));
}

// The first bytes of a key file protected by Windows' data protection, as copied from there.
const std::string kWindowsBlob = std::string("\x01\x00\x00\x00\xD0\x8C\x9D\xDF\x01\x15\xD1\x11\x8C\x7A\x00\xC0\x4F\xC2\x97\xEB", 20) +
                                 std::string("\x01\x00\x00\x00sk-looks-like-text\x00\xff", 24);

TEST(KeyStore, AWindowsProtectedLegacyFileIsNoKeyWithOneLine) {
  DataFolder data;
  test::write_file(data.dir() / "secret", kWindowsBlob);
  testing::internal::CaptureStderr();
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), std::nullopt);
  EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Claude)), std::nullopt);
  EXPECT_EQ(key_or_die(load_any_key()), std::nullopt);
  ASSERT_TRUE(migrate_legacy_secret(data.dir(), Vendor::Codex).ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "key store: " + (data.dir() / "secret").string() +
                     " is protected by Windows data protection and cannot be read here; treated as no key\n");
  EXPECT_EQ(test::read_file(data.dir() / "secret"), kWindowsBlob) << "left for the user";
  EXPECT_FALSE(fs::exists(secret_path(data.dir(), Vendor::Codex)));

  // A vendor file of that kind is a key file that cannot be opened here, as one of another user.
  test::write_file(secret_path(data.dir(), Vendor::Claude), kWindowsBlob);
  auto r = load_key(data.dir(), Vendor::Claude);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error on " + secret_path(data.dir(), Vendor::Claude).string() +
                                     ": the key is protected by Windows data protection and cannot be read on "
                                     "this system (invalid data)");
}

TEST(KeyStore, APastedKeyIsNeverOverwrittenByAMigrationUnderWay) {
  DataFolder data;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    fs::remove(secret_path(data.dir(), Vendor::Codex));
    test::write_file(data.dir() / "secret", "sk-legacy");
    std::thread migrate([&] { EXPECT_TRUE(migrate_legacy_secret(data.dir(), Vendor::Codex).ok()); });
    EXPECT_TRUE(save_key(Vendor::Codex, "sk-pasted").ok());
    migrate.join();
    // Either order ends with the pasted key: after it the migration finds a key and keeps it.
    ASSERT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), "sk-pasted");
    EXPECT_FALSE(fs::exists(data.dir() / "secret"));
  }
}

// A damaged master-key file guards nothing while no key file exists: saving a key then puts
// a new master key in its place. While a key file exists it stays an error naming the file.
TEST(KeyStore, ADamagedMasterKeyFileIsReplacedOnlyWhileNoKeyFileNeedsIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"empty", [](const fs::path& p) { test::write_file(p, ""); }},
      {"16 bytes", [](const fs::path& p) { test::write_file(p, std::string(16, '\x07')); }},
      {"33 bytes", [](const fs::path& p) { test::write_file(p, std::string(33, '\x07')); }},
      {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("gone", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder data;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const fs::path master = data.dir() / platform::MASTER_KEY_FILE;
    // A key saved, the master key damaged afterwards: the key file now needs what is gone.
    ASSERT_TRUE(save_key(Vendor::Claude, "sk-first").ok());
    fs::remove(master);
    c.damage(master);
    const std::string claude_file = test::read_file(secret_path(data.dir(), Vendor::Claude));
    auto refused = save_key(Vendor::Codex, kKey);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().path, secret_path(data.dir(), Vendor::Codex));
    EXPECT_NE(refused.error().display().find(master.string()), std::string::npos) << refused.error().display();
    EXPECT_FALSE(fs::exists(secret_path(data.dir(), Vendor::Codex)));
    EXPECT_EQ(test::read_file(secret_path(data.dir(), Vendor::Claude)), claude_file);
    EXPECT_TRUE(fs::exists(fs::symlink_status(master)));

    // Signed out: no key file is left, and the next save makes a new master key.
    ASSERT_TRUE(delete_keys().ok());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(save_key(Vendor::Codex, kKey).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "key store: " + master.string() +
                  " was damaged and no key file needed it; replaced it with a new master key\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(master)));
    EXPECT_EQ(fs::file_size(master), 32u);
    EXPECT_EQ(mode_of(master), 0600u);
    EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), kKey);
    // The new master key serves the next saves as any other.
    ASSERT_TRUE(save_key(Vendor::Claude, "sk-second").ok());
    EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Claude)), "sk-second");
    EXPECT_EQ(key_or_die(load_key(data.dir(), Vendor::Codex)), kKey);
  }
  // A folder with something in it is not deleted: the save stays an error naming it.
  DataFolder data;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const fs::path master = data.dir() / platform::MASTER_KEY_FILE;
  fs::create_directories(master);
  test::write_file(master / "note.txt", "mine");
  auto refused = save_key(Vendor::Codex, kKey);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find(master.string()), std::string::npos) << refused.error().display();
  EXPECT_EQ(test::read_file(master / "note.txt"), "mine");
  EXPECT_FALSE(fs::exists(secret_path(data.dir(), Vendor::Codex)));
}

TEST(KeySuffix, LastFourCharacters) {
  struct Case {
    const char* key;
    const char* suffix;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abcd", "abcd"},
      {"sk-123456", "3456"},
      {"sk-\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B", "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B"},
      {"x\xF0\x9F\x94\x91yz!", "\xF0\x9F\x94\x91yz!"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_suffix_of(c.key), c.suffix) << c.key;
}

}  // namespace
}  // namespace orvane
