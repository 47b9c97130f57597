/*
 * Runs extract_package_member on real archives, built by the fixture or by the system's tar, and
 * on damaged bytes. The first test expects the executable back byte for byte wherever it stands in
 * the archive; the second expects a refusal for each unfit package and for one above the size
 * limit. The gzip helper wraps hand-made tar bytes that no tar program would write.
 */
#include "shell/package_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "shell/update_fixture.h"

namespace orvane {
namespace {

std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH can write the whole stream;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(PackageArchive, FindsTheExecutableInWhatTarPacks) {
  test::UpdateFixture f;
  // The literal is split because "\x7fE" would be read as one longer hex escape. The 3004 bytes
  // are no multiple of 512, so the entry needs padding.
  std::string exe = "\x7f" "ELF" + std::string(3000, 'x');
  // Longer than the header's 100-byte name field, and without a slash at which it could be split
  // into prefix and name.
  std::string long_name(150, 'n');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"alone", {{"orvane", exe}}},
      {"after other files", {{"README", "read me"}, {long_name, "long"}, {"orvane", exe}}},
      {"a file named like it in a folder comes first", {{"bin/orvane", "not this"}, {"orvane", exe}}},
  };
  for (const auto& c : cases) {
    auto got = extract_package_member(f.make_package(c.files));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, exe) << c.name;
  }
  // tar's "./" prefix, as `tar -C dir .` writes it.
  test::write_file(f.dir() / "dot" / "orvane", exe);
  ASSERT_EQ(test::run_program({"/bin/tar", "-czf", (f.dir() / "dot.tar.gz").string(), "-C",
                               (f.dir() / "dot").string(), "."}),
            0);
  // The entry for the folder itself strips to an empty name, so it is passed over.
  auto dotted = extract_package_member(test::read_file(f.dir() / "dot.tar.gz"));
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(*dotted, exe);
}

TEST(PackageArchive, RefusesWhatIsNoPackageOfOurs) {
  test::UpdateFixture f;
  std::string good = f.make_package({{"orvane", std::string(5000, 'e')}});
  std::filesystem::create_directories(f.dir() / "d" / "orvane");
  ASSERT_EQ(test::run_program({"/bin/tar", "-czf", (f.dir() / "dir.tar.gz").string(), "-C",
                               (f.dir() / "d").string(), "orvane"}),
            0);
  std::filesystem::create_directories(f.dir() / "l");
  // tar stores the link itself, not its target, so the entry has the right name but not a regular
  // file's type.
  std::filesystem::create_symlink("/bin/sh", f.dir() / "l" / "orvane");
  ASSERT_EQ(test::run_program({"/bin/tar", "-czf", (f.dir() / "link.tar.gz").string(), "-C",
                               (f.dir() / "l").string(), "orvane"}),
            0);
  // An 'x' is no octal digit, so the size field already fails to parse, before the checksum is
  // compared.
  std::string tar_header_garbage = gzip(std::string(512, 'x') + std::string(1024, '\0'));

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not gzip", "just text"},
      {"gzip cut short", good.substr(0, good.size() / 2)},
      {"no executable", f.make_package({{"README", "x"}, {"bin/orvane", "y"}})},
      {"executable is empty", f.make_package({{"orvane", ""}})},
      {"executable is a folder", test::read_file(f.dir() / "dir.tar.gz")},
      {"executable is a link", test::read_file(f.dir() / "link.tar.gz")},
      {"bad tar header", tar_header_garbage},
  };
  for (const auto& c : cases) EXPECT_FALSE(extract_package_member(c.bytes)) << c.name;

  // More than the limit unpacked is refused before it is all in memory.
  auto big = extract_package_member(good, PACKAGE_EXECUTABLE, 4096);
  ASSERT_FALSE(big);
  // Of the error texts, only the one for the unpacking limit contains "size": the 5000-byte file
  // alone exceeds 4096.
  EXPECT_NE(big.error().find("size"), std::string::npos) << big.error();
}

}  // namespace
}  // namespace orvane
