/*
 * Checks the version order and the manifest reader with literal inputs, without network or files.
 * The first test covers parsing and precedence. The second builds manifests around a running
 * version of 2.0.2 and tells apart the three outcomes: an offer, no offer, and an error.
 */
#include "shell/update_manifest.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(UpdateVersion, OrdersBySemanticVersionPrecedence) {
  // Each version is lower than the next.
  const char* ascending[] = {"1.9.9",       "2.0.2",       "2.0.3-alpha", "2.0.3-alpha.1", "2.0.3-alpha.beta",
                             "2.0.3-beta",  "2.0.3-beta.2", "2.0.3-beta.11", "2.0.3-rc.1",   "2.0.3",
                             "2.0.10",      "2.1.0",       "10.0.0"};
  // Comparing neighbours in both directions also catches a comparison that is not symmetric. The
  // list places beta.2 before beta.11, and 2.0.3 before 2.0.10, to fail on plain text ordering.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata must not influence the order, so the two count as equal.
  EXPECT_EQ(compare_versions(*parse_version("2.0.3+build.7"), *parse_version("2.0.3")), 0);
  for (const char* bad : {"", "2", "2.0", "2.0.3.1", "v2.0.3", "02.0.3", "2.0.-1", "2.0.3-", "2.0.3-01",
                          "2.0.3-a..b", "2.0.3+", "2.0.x", " 2.0.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifest, OffersOnlyANewerVersionWithAPackageForThisPlatform) {
  const Version running = *parse_version("2.0.2");
  const std::string pkg = R"({"linux-x86_64": {"url": "https://h/orvane.tar.gz", "signature": "c2ln"}})";
  // Takes the platforms as raw JSON so that the cases below can leave out or spoil parts of a
  // package entry.
  auto manifest = [&](const std::string& version, const std::string& platforms) {
    return R"({"version": ")" + version + R"(", "notes": "fixes", "pub_date": "2026-12-01T00:00:00Z", "platforms": )" +
           platforms + "}";
  };

  auto offered = read_update_manifest(manifest("2.0.3", pkg), running);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "2.0.3");
  EXPECT_EQ((*offered)->notes, "fixes");
  EXPECT_EQ((*offered)->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ((*offered)->url, "https://h/orvane.tar.gz");
  EXPECT_EQ((*offered)->signature, "c2ln");

  // Not newer: nothing offered, whatever the platforms hold.
  for (const char* v : {"2.0.2", "2.0.1", "2.0.2-rc.1", "1.99.0"}) {
    // The empty platforms object would be an error for a newer version. A successful but empty
    // result here therefore shows that the version is judged first.
    auto r = read_update_manifest(manifest(v, "{}"), running);
    ASSERT_TRUE(r) << v << ": " << r.error();
    EXPECT_FALSE(*r) << v;
  }

  // Inputs that must give an error rather than an empty offer. The name is printed when a case
  // fails, as the texts alone are hard to tell apart.
  struct Bad {
    const char* name;
    std::string text;
  } failures[] = {
      {"not JSON", "<html>502</html>"},
      {"not an object", "[]"},
      {"no version", R"({"platforms": {}})"},
      {"version not semantic", manifest("latest", pkg)},
      {"version not text", R"({"version": 3, "platforms": {}})"},
      {"no platforms", R"({"version": "2.0.3"})"},
      {"other platforms only", manifest("2.0.3", R"({"windows-x86_64": {"url": "https://h/x", "signature": "s"}})")},
      {"no url", manifest("2.0.3", R"({"linux-x86_64": {"signature": "s"}})")},
      {"no signature", manifest("2.0.3", R"({"linux-x86_64": {"url": "https://h/x"}})")},
      {"empty signature", manifest("2.0.3", R"({"linux-x86_64": {"url": "https://h/x", "signature": ""}})")},
  };
  for (const auto& b : failures) EXPECT_FALSE(read_update_manifest(b.text, running)) << b.name;
}

}  // namespace
}  // namespace orvane
