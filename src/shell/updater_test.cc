/*
 * Runs install_package by itself, then a whole Updater against local servers, and reads the
 * installed executable back after refused installs to prove that it kept its old content. Release
 * prepares the package, two key pairs and an old executable; Served adds the servers, whose rules
 * decide what a request for the manifest or a package gets. An Updater keeps an offer between
 * calls, so the tests first set the rules, then call check(), then download_and_install().
 * Failures are tables of cases, each naming a part of the error text it must produce.
 */
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/update_fixture.h"
#include "tests/support/redirect_forms.h"
#include "tests/support/stand_in.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A signed release in a fixture folder, and an installed executable to update.
struct Release : test::UpdateFixture {
  // `other` is never configured as the updater's key: it makes signatures that are well formed but
  // come from the wrong signer.
  test::KeyPair ours = make_key("ours"), other = make_key("other");
  // The literal is split because a \x escape takes in every hex digit after it, so the E of ELF
  // would become part of the number. The length is 1 + 15 + 2048 = 2064 bytes.
  std::string new_build = "\x7f" "ELF build 2.0.3" + std::string(2048, '3');
  std::string package = make_package({{"orvane", new_build}});
  fs::path package_file = dir() / "orvane-2.0.3.tar.gz";
  fs::path installed = dir() / "install" / "orvane";

  // The old executable gets mode 0755 so that a test can tell whether the replacement is still
  // runnable.
  Release() {
    write_file(package_file, package);
    write_file(installed, "build 2.0.2");
    fs::permissions(installed, fs::perms(0755));
  }
  // Signs the file on disk, not the `package` string. A test that alters a copy of the string
  // therefore still holds a signature made for the unaltered bytes.
  std::string signature(const test::KeyPair& k, const std::string& comment = "orvane 2.0.3", bool legacy = false) {
    return test::base64(sign(k, package_file, comment, legacy));
  }
};

TEST(InstallPackage, ASignedPackageReplacesTheExecutable) {
  Release r;
  // The last two comments show that more words may stand after the version or before the product
  // word, and that a tab or a double space separates words as well as one space does.
  struct Case {
    std::string comment;
    bool legacy;
  } cases[] = {{"orvane 2.0.3", false}, {"orvane 2.0.3", true}, {"orvane 2.0.3 linux-x86_64", false},
               {"release\torvane  2.0.3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // Put the old build back for each case, or the second case would find the new build already
    // there and pass without installing anything.
    write_file(r.installed, "build 2.0.2");
    auto done = install_package(r.package, r.signature(r.ours, c.comment, c.legacy), r.ours.pubkey_setting(),
                                "2.0.3", r.installed);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(r.installed), r.new_build);
    EXPECT_EQ(fs::status(r.installed).permissions(), fs::perms(0755));
  }
}

TEST(InstallPackage, APackageThatFailsIsNeitherUnpackedNorInstalled) {
  Release r;
  std::string good_sig = r.signature(r.ours);
  std::string raw_sig;
  // The signature file is text inside the base64, so it has to be decoded before its trusted
  // comment can be edited.
  ASSERT_TRUE(minisign::base64_decode(good_sig, raw_sig));
  std::string edited_comment = raw_sig;
  // Both texts are 12 characters long, so only the comment's words change and the rest of the
  // signature file stays as it was.
  edited_comment.replace(edited_comment.find("orvane 2.0.3"), 12, "orvane 9.9.9");
  std::string tampered = r.package;
  tampered[tampered.size() - 9] ^= 0x20;  // in the gzip trailer: unpacking would fail too
  // Signed, but not a package: passes the signature, then fails to unpack.
  write_file(r.dir() / "notes.txt", "not an archive");
  // Signs the same text that the "signed file that is no package" case passes as its package, so
  // that case gets past the signature and must fail in the unpacking.
  std::string signed_text_sig = test::base64(r.sign(r.ours, r.dir() / "notes.txt", "orvane 2.0.3"));

  const std::string key = r.ours.pubkey_setting();
  struct Case {
    const char* name;
    // Rows that leave out the last field offer 2.0.3. The others set it to test the match between
    // signed and offered version both ways: signed 2.0.30 against 2.0.3, and signed 2.0.3 against
    // 2.0.30.
    std::string package, signature, pubkey, error_part, version = "2.0.3";
  } cases[] = {
      {"tampered package", tampered, good_sig, key, "signature"},
      {"edited trusted comment", r.package, test::base64(edited_comment), key, "signature"},
      {"edited comment naming the offered version", r.package, test::base64(edited_comment), key, "signature",
       "9.9.9"},
      {"another key", r.package, r.signature(r.other), key, "signature"},
      {"signature not base64", r.package, "%%%", key, "signature"},
      {"empty signature", r.package, "", key, "signature"},
      {"configured key is no key", r.package, good_sig, test::base64("untrusted comment: x\nnope\n"), "key"},
      {"signed file that is no package", "not an archive", signed_text_sig, key, "gzip"},
      // Validly signed, but for another version than the one offered.
      {"older package offered as newer", r.package, r.signature(r.ours, "orvane 2.0.1"), key,
       "signed for \"orvane 2.0.1\", not for version 9.9.9", "9.9.9"},
      {"version only a prefix of the signed one", r.package, r.signature(r.ours, "orvane 2.0.30"), key,
       "signature does not verify"},
      {"signed one only a prefix of the version", r.package, r.signature(r.ours, "orvane 2.0.3"), key,
       "signature does not verify", "2.0.30"},
      {"no product word", r.package, r.signature(r.ours, "2.0.3"), key, "signature does not verify"},
      {"another product's word", r.package, r.signature(r.ours, "xorvane 2.0.3"), key, "signature does not verify"},
      {"version of a pre-release", r.package, r.signature(r.ours, "orvane 2.0.3-rc.1"), key,
       "signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_package(c.package, c.signature, c.pubkey, c.version, r.installed);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
    EXPECT_EQ(read_file(r.installed), "build 2.0.2");
    // The executable must be the only entry in its folder: a failed install may not leave a
    // temporary file beside it.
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
  // The constructor takes the settings by value, so changing s.endpoint further down does not
  // reach `u`.
  Updater u(s);
  // No check has run on `u`, so it holds no offer and has nothing to download.
  auto done = u.download_and_install(std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no update has been found to install");

  s.endpoint = "http://127.0.0.1:9/updates/latest.json";
  // A plain http endpoint must be refused by the check itself, with an error that says https is
  // needed.
  auto plain = Updater(s).check();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("https"), std::string::npos) << plain.error();
  EXPECT_EQ(read_file(r.installed), "build 2.0.2");
}

// The portal of the stand-in over TLS serving a manifest and packages, and an updater of a
// copy of the executable pointed at it.
struct Served : Release {
  test::StandIn stand_in{{{"portal", true}, {"plain", false}}};
  // Must be declared after stand_in, which has to be running before it can give its address.
  std::string portal = stand_in.base_url("portal");

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = portal + "/updates/latest.json";
    s.pubkey = ours.pubkey_setting();
    s.running_version = "2.0.2";
    s.executable = installed;
    // Far below the default of 30 seconds, so the stalled download case ends quickly.
    s.stall_timeout = std::chrono::milliseconds(500);
    return s;
  }
  // Tests call this repeatedly for the same path and rely on the newest rule being the one that
  // answers.
  void offer(const std::string& version, const std::string& url, const std::string& signature) {
    stand_in.add_rule({{"path", "/updates/latest.json"},
                       {"json",
                        {{"version", version},
                         {"notes", "notes of " + version},
                         {"pub_date", "2026-12-16T10:00:00Z"},
                         {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}}});
  }
  // The bytes travel as base64 because a package is not valid text for a JSON string. Keys in
  // `extra` overwrite those of the basic rule, so {"status", 404} turns the answer into a failure.
  void serve(const std::string& path, const std::string& bytes, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json rule = {{"path", path}, {"body_base64", test::base64(bytes)}};
    rule.update(extra);
    stand_in.add_rule(rule);
  }
};

TEST(Updater, ChecksTheManifestOverHttpsAndKeepsANewerOffer) {
  Served s;
  Updater u(s.settings());
  s.offer("2.0.3", s.portal + "/updates/orvane-2.0.3.tar.gz", s.signature(s.ours));
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // The comparison covers the whole object, so the answer to the page must not carry the package's
  // url or signature.
  EXPECT_EQ(update_offer_json(**found, "2.0.2"),
            (Json{{"version", "2.0.3"}, {"current_version", "2.0.2"}, {"notes", "notes of 2.0.3"},
                  {"pub_date", "2026-12-16T10:00:00Z"}}));

  // A later manifest that is not newer offers nothing, and the earlier offer stays installable.
  s.offer("2.0.2", s.portal + "/updates/nothing.tar.gz", "c2ln");
  auto again = u.check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  s.serve("/updates/orvane-2.0.3.tar.gz", s.package);
  // Naming another version is refused but does not use up the offer: the next call installs 2.0.3
  // from it.
  auto other_version = u.download_and_install("2.0.4");
  ASSERT_FALSE(other_version);
  EXPECT_EQ(other_version.error(), "version 2.0.4 is not the update on offer (2.0.3)");
  auto done = u.download_and_install("2.0.3");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(s.installed), s.new_build);
  auto fetched = s.stand_in.requests_to("/updates/orvane-2.0.3.tar.gz");
  // One request in all shows that the refused call for 2.0.4 ended before it downloaded anything.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].scheme, "https");

  struct Case {
    const char* name;
    nlohmann::json answer;
    const char* error_part;
  } failures[] = {
      {"server error", {{"status", 500}, {"body", "oops"}}, "answered 500"},
      {"not JSON", {{"body", "<html>maintenance</html>"}}, "not a JSON object"},
      {"no package for this platform",
       {{"json", {{"version", "2.1.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}}}}}},
       "no package for linux-x86_64"},
      {"redirect elsewhere",
       {{"status", 302}, {"headers", {{"Location", s.stand_in.base_url("plain") + "/updates/latest.json"}}}},
       "answered 302"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.answer;
    rule["path"] = "/updates/latest.json";
    s.stand_in.add_rule(rule);
    // A new Updater for each case, so no client or offer from an earlier check can affect the
    // result.
    auto r = Updater(s.settings()).check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // Two checks above and four failing ones in the table make six requests for the manifest.
  EXPECT_TRUE(s.stand_in.requests_to("/updates/latest.json").size() >= 6);
  // The "redirect elsewhere" case points at the plain listener, so a request there would mean that
  // the redirect was followed.
  for (const auto& r : s.stand_in.requests()) EXPECT_NE(r.listener, "plain") << r.path;
}

// The manifest is fetched from the portal's origin only, however a redirect's Location headers
// are spelt: a redirect that would lead off it (plain http included) fails the check.
TEST(Updater, TheManifestNeverComesFromElsewhere) {
  Release r;
  test::StandIn stand_in(test::with_redirect_targets("portal"));
  UpdaterSettings settings;
  settings.endpoint = stand_in.base_url("portal") + "/updates/latest.json";
  settings.pubkey = r.ours.pubkey_setting();
  settings.running_version = "2.0.2";
  settings.executable = r.installed;
  settings.stall_timeout = std::chrono::milliseconds(500);
  // 9.0.0 is newer than the running 2.0.2, so the check would report an offer if it ever read this
  // manifest.
  const nlohmann::json manifest = {
      {"version", "9.0.0"},
      {"platforms", {{"linux-x86_64", {{"url", stand_in.base_url("other") + "/p.tar.gz"}, {"signature", "c2ln"}}}}}};
  for (const auto& form : test::off_origin_redirects(stand_in, "portal", "/updates/latest.json")) {
    SCOPED_TRACE(form.name);
    stand_in.reset();
    // The listeners off the portal's origin serve the manifest too. A followed redirect then ends
    // in a visible offer and not in some unrelated error.
    for (const char* l : {"other", "plain"})
      stand_in.add_rule({{"path", "/updates/latest.json"}, {"on", l}, {"json", manifest}});
    stand_in.add_rule(test::redirect_rule(form, "portal", "/updates/latest.json", 302));
    auto offered = Updater(settings).check();
    // An error and an empty result are both accepted here; what must not come back is an offer.
    EXPECT_FALSE(offered && *offered);
    for (const auto& seen : test::strays(stand_in, "portal")) ADD_FAILURE() << "sent to " << seen.listener << seen.path;
  }
}

TEST(Updater, AFailedDownloadOrCheckLeavesTheExecutableAsItWas) {
  Served s;
  std::string sig = s.signature(s.ours);
  std::string tampered = s.package;
  // One flipped bit in the middle of the package is enough to break its signature.
  tampered[tampered.size() / 2] ^= 0x10;
  s.serve("/p/good.tar.gz", s.package);
  s.serve("/p/tampered.tar.gz", tampered);
  s.serve("/p/missing.tar.gz", "", {{"status", 404}});
  // The body is held back for longer than the 500 ms stall timeout that settings() sets.
  s.serve("/p/stalled.tar.gz", s.package, {{"body_delay", 30}});
  s.serve("/p/moved.tar.gz", "", {{"status", 301}, {"headers", {{"Location", s.stand_in.base_url("plain") + "/p/good.tar.gz"}}}});
  // The same bytes as good.tar.gz: only the signature in that case's manifest is made with the
  // other key.
  s.serve("/p/foreign.tar.gz", s.package);

  struct Case {
    const char* name;
    std::string url, signature;
    // 1u << 20 (1 MiB) leaves ample room for the package. The last case allows one byte less than
    // its size, to test the limit exactly.
    size_t max_bytes;
    const char* error_part;
    std::string version = "2.0.3";
  } cases[] = {
      // A validly signed older package under a manifest that offers a newer version.
      {"older package offered as 9.9.9", s.portal + "/p/good.tar.gz", s.signature(s.ours, "orvane 2.0.1"), 1u << 20,
       "signature does not verify", "9.9.9"},
      {"tampered package", s.portal + "/p/tampered.tar.gz", sig, 1u << 20, "signature does not verify"},
      {"signed by another key", s.portal + "/p/foreign.tar.gz", s.signature(s.other), 1u << 20,
       "signature does not verify"},
      {"missing package", s.portal + "/p/missing.tar.gz", sig, 1u << 20, "answered 404"},
      {"stalled download", s.portal + "/p/stalled.tar.gz", sig, 1u << 20, "stalled"},
      {"redirect off https", s.portal + "/p/moved.tar.gz", sig, 1u << 20, "answered 301"},
      {"plain http package", s.stand_in.base_url("plain") + "/p/good.tar.gz", sig, 1u << 20, "not an https address"},
      {"larger than allowed", s.portal + "/p/good.tar.gz", sig, s.package.size() - 1, "larger than allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSettings settings = s.settings();
    settings.max_package_bytes = c.max_bytes;
    Updater u(settings);
    s.offer(c.version, c.url, c.signature);
    auto found = u.check();
    // Each manifest is well formed and newer, so the check succeeds even for a plain http package
    // address, and the failure has to come from the install.
    ASSERT_TRUE(found && *found);
    auto done = u.download_and_install(std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
    EXPECT_EQ(read_file(s.installed), "build 2.0.2");
    EXPECT_EQ(std::distance(fs::directory_iterator(s.installed.parent_path()), fs::directory_iterator()), 1);
  }
  // Neither the redirect to plain http nor the http package address may lead to a request there.
  for (const auto& r : s.stand_in.requests()) EXPECT_NE(r.listener, "plain") << r.path;
}

}  // namespace
}  // namespace orvane
