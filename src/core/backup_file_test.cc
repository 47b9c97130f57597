/*
 * Exercises the backup writer against a real temporary folder: it tightens the folder first, then
 * writes into it and reads names, bytes and permission bits back from disk. The error path is
 * checked apart, on a folder that cannot exist.
 */
#include "core/backup_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The mask 07777 keeps the setuid, setgid and sticky bits as well, so comparing with 0700 or 0600
// also fails when one of those is set.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(BackupFile, BackupsOfOneSecondGetTheirOwnPrivateFiles) {
  test::TempDir tmp;
  const fs::path folder = tmp / "data/auth-backups";
  fs::create_directories(folder);
  // An explicit chmod, since the mode create_directories leaves depends on the umask.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(prepare_backup_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u) << "an existing folder is tightened too";

  std::vector<fs::path> made;
  for (const char* bytes : {"first", "second", "third"}) {
    // One stamp for all three, so the second and third calls find their name taken.
    auto path = write_new_backup(folder, "auth-backup-", "20261216_101500", ".json",
                                 [&](const fs::path&) { return std::string(bytes); });
    ASSERT_TRUE(path) << path.error().display();
    made.push_back(*path);
  }
  EXPECT_EQ(made, (std::vector<fs::path>{folder / "auth-backup-20261216_101500.json",
                                         folder / "auth-backup-20261216_101500-2.json",
                                         folder / "auth-backup-20261216_101500-3.json"}));
  EXPECT_EQ(test::read_file(made[0]), "first");
  EXPECT_EQ(test::read_file(made[2]), "third");
  for (const auto& p : made) EXPECT_EQ(mode_of(p), 0600u);

  // The content may name the file it goes into.
  auto named = write_new_backup(folder, "x-", "1", ".json", [](const fs::path& p) { return p.filename().string(); });
  ASSERT_TRUE(named);
  EXPECT_EQ(test::read_file(*named), "x-1.json");
}

TEST(BackupFile, AFolderThatCannotBeMadeIsAnIoErrorWithItsPath) {
  test::TempDir tmp;
  // A regular file as the parent stops the folder being made even for root, whom permission bits
  // would not.
  test::write_file(tmp / "data", "a file where the folder should be");
  auto made = prepare_backup_folder(tmp / "data/env-backups");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, AppError::Kind::Io);
  EXPECT_EQ(made.error().path, tmp / "data/env-backups");
}

}  // namespace
}  // namespace orvane
