#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/update_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A signed release in a fixture folder, and an installed executable to update.
struct Release : test::UpdateFixture {
  test::KeyPair ours = make_key("ours"), other = make_key("other");
  std::string new_build = "\x7f" "ELF build 2.0.3" + std::string(2048, '3');
  std::string package = make_package({{"orvane", new_build}});
  fs::path package_file = dir() / "orvane-2.0.3.tar.gz";
  fs::path installed = dir() / "install" / "orvane";

  Release() {
    write_file(package_file, package);
    write_file(installed, "build 2.0.2");
    fs::permissions(installed, fs::perms(0755));
  }
  std::string signature(const test::KeyPair& k, const std::string& comment = "orvane 2.0.3", bool legacy = false) {
    return test::base64(sign(k, package_file, comment, legacy));
  }
};

TEST(InstallPackage, ASignedPackageReplacesTheExecutable) {
  Release r;
  for (bool legacy : {false, true}) {
    write_file(r.installed, "build 2.0.2");
    auto done = install_package(r.package, r.signature(r.ours, "orvane 2.0.3", legacy), r.ours.pubkey_setting(),
                                r.installed);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(r.installed), r.new_build);
    EXPECT_EQ(fs::status(r.installed).permissions(), fs::perms(0755));
  }
}

TEST(InstallPackage, APackageThatFailsIsNeitherUnpackedNorInstalled) {
  Release r;
  std::string good_sig = r.signature(r.ours);
  std::string raw_sig;
  ASSERT_TRUE(minisign::base64_decode(good_sig, raw_sig));
  std::string edited_comment = raw_sig;
  edited_comment.replace(edited_comment.find("orvane 2.0.3"), 12, "orvane 9.9.9");
  std::string tampered = r.package;
  tampered[tampered.size() - 9] ^= 0x20;  // in the gzip trailer: unpacking would fail too
  // Signed, but not a package: passes the signature, then fails to unpack.
  write_file(r.dir() / "notes.txt", "not an archive");
  std::string signed_text_sig = test::base64(r.sign(r.ours, r.dir() / "notes.txt", "notes"));

  struct Case {
    const char* name;
    std::string package, signature, pubkey, error_part;
  } cases[] = {
      {"tampered package", tampered, good_sig, r.ours.pubkey_setting(), "signature"},
      {"edited trusted comment", r.package, test::base64(edited_comment), r.ours.pubkey_setting(), "signature"},
      {"another key", r.package, r.signature(r.other), r.ours.pubkey_setting(), "signature"},
      {"signature not base64", r.package, "%%%", r.ours.pubkey_setting(), "signature"},
      {"empty signature", r.package, "", r.ours.pubkey_setting(), "signature"},
      {"configured key is no key", r.package, good_sig, test::base64("untrusted comment: x\nnope\n"), "key"},
      {"signed file that is no package", "not an archive", signed_text_sig, r.ours.pubkey_setting(), "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_package(c.package, c.signature, c.pubkey, r.installed);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
    EXPECT_EQ(read_file(r.installed), "build 2.0.2");
    EXPECT_EQ(std::distance(fs::directory_iterator(r.installed.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(Updater, InstallNeedsAnOfferFromACheck) {
  Release r;
  UpdaterSettings s;
  s.endpoint = "https://127.0.0.1:9/updates/latest.json";
  s.pubkey = r.ours.pubkey_setting();
  s.running_version = "2.0.2";
  s.executable = r.installed;
  Updater u(s);
  auto done = u.download_and_install(std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no update has been found to install");

  s.endpoint = "http://127.0.0.1:9/updates/latest.json";
  auto plain = Updater(s).check();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("https"), std::string::npos) << plain.error();
  EXPECT_EQ(read_file(r.installed), "build 2.0.2");
}

}  // namespace
}  // namespace orvane
