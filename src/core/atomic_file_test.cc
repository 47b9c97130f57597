#include "core/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, CreatesFolderChainAndReplacesWhole) {
  test::TempDir tmp;
  fs::path target = tmp / "a/b/c/file.json";
  ASSERT_TRUE(atomic_write(target, "first").ok());
  ASSERT_TRUE(atomic_write(target, "second").ok());
  EXPECT_EQ(test::read_file(target), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
}

TEST(AtomicWrite, FailureKeepsOldContentAndLeavesNoTemporary) {
  test::TempDir tmp;
  // A folder in the target's place makes the rename fail.
  fs::create_directories(tmp / "target/inner");
  auto r = atomic_write(tmp / "target", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AppError::Kind::Io);
  EXPECT_EQ(r.error().path, tmp / "target");
  EXPECT_TRUE(fs::is_directory(tmp / "target"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicWrite, ParentThatIsAFileFailsOnTheParent) {
  test::TempDir tmp;
  test::write_file(tmp / "plain", "x");
  auto r = atomic_write(tmp / "plain/child", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, tmp / "plain");
  EXPECT_EQ(r.error().display().rfind("io error on " + (tmp / "plain").string() + ": ", 0), 0u);
}

TEST(FileHelpers, MissingFileIsAbsentAndRemoveRefusesFolders) {
  test::TempDir tmp;
  auto r = read_file_optional(tmp / "none");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(remove_file_if_exists(tmp / "none").ok());
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(remove_file_if_exists(tmp / "dir").ok());
  EXPECT_TRUE(fs::exists(tmp / "dir"));
}

}  // namespace
}  // namespace orvane
