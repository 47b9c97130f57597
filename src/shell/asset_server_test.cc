/*
 * Checks the asset server against two tables: a small one packed here with the Brotli encoder, and
 * the real one built into the program. The small table also holds a truncated and a garbage entry,
 * so the refusal paths are reached through serve_asset itself. The tests on the real table tie the
 * page to the exact names of its script and style sheet, so a rebuilt page with new file names
 * needs these expectations changed too.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace orvane {
namespace {

std::string pack(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  // size goes in as the room available and comes back as the bytes written, hence the resize
  // afterwards.
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table shaped like the real one, with one broken entry.
struct Fixture {
  std::vector<std::string> packed;
  std::vector<EmbeddedAsset> files;
  EmbeddedAssets assets;
  // packed is filled completely before any entry is made from it, because a later push_back could
  // move the strings an entry may refer to. The five good files take indexes 0 to 4, which leaves
  // 5 for the truncated copy and 6 for the garbage.
  Fixture() {
    const std::pair<const char*, std::string> raw[] = {
        {"/index.html", "<!doctype html><div id=\"root\"></div>"},
        {"/assets/index-Dg6f3m2e.js", "console.log('中文')"},
        {"/assets/index-CZHSxdv7.css", ":root{--paper:#faf6f0}"},
        {"/orvane.svg", "<svg/>"},
        {"/big.js", std::string(200000, 'x') + "end"},
    };
    for (const auto& [path, body] : raw) packed.push_back(pack(body));
    packed.push_back(packed[0].substr(0, packed[0].size() / 2));  // truncated
    packed.push_back("not brotli at all");
    for (size_t i = 0; i < std::size(raw); ++i) files.push_back({raw[i].first, packed[i]});
    files.push_back({"/truncated.html", packed[5]});
    files.push_back({"/garbage.css", packed[6]});
    assets = {files, {}};
  }
};

TEST(ServeAsset, AnswersByPathWithTheTypeOfItsExtension) {
  Fixture f;
  struct Case {
    const char* path;
    const char* type;
    const char* starts;
  } cases[] = {
      {"/", "text/html", "<!doctype html>"},
      {"/index.html", "text/html", "<!doctype html>"},
      {"/index.html?lang=zh#top", "text/html", "<!doctype html>"},
      {"/assets/index-Dg6f3m2e.js", "text/javascript", "console.log('中文')"},
      {"/assets/index-CZHSxdv7.css", "text/css", ":root"},
      {"/orvane.svg", "image/svg+xml", "<svg/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = serve_asset(f.assets, c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content_type, c.type);
    EXPECT_TRUE(got->body.starts_with(c.starts)) << got->body;
  }
  // 200000 + 3 bytes do not fit the decoder's 16384-byte buffer, so this takes at least 13 passes.
  // The "xend" ending shows that the last, partly filled one is kept.
  auto big = serve_asset(f.assets, "/big.js");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 200003u);
  EXPECT_TRUE(big->body.ends_with("xend"));
}

TEST(ServeAsset, RefusesUnknownPathsAndBrokenContent) {
  Fixture f;
  // Paths are matched as they stand: no slash is added, case is not folded and ".." is not
  // resolved. The last two files are in the table but do not decompress.
  for (const char* path : {"/missing.html", "/assets/", "index.html", "/INDEX.HTML", "/truncated.html",
                           "/garbage.css", "/../index.html"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(serve_asset(f.assets, path));
  }
}

TEST(ContentType, FollowsTheLastExtensionOfTheFileName) {
  EXPECT_EQ(content_type_for("/a/b.min.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.css/readme"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(PageUrl, OnlyTheApplicationsOwnOrigin) {
  struct Case {
    const char* url;
    bool own;
  } cases[] = {
      {"orvane://localhost/index.html", true},
      {"orvane://localhost", true},
      {"orvane://localhost/", true},
      {"orvane://localhost.evil.example/index.html", false},
      {"orvane://localhost:8080/index.html", false},
      {"orvane://other/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  // After the origin only a slash or the end is accepted, which is why a port makes the URL
  // foreign.
  for (const auto& c : cases) EXPECT_EQ(is_page_url(c.url), c.own) << c.url;
}

// The table the build packed from ui/dist: the five page files, and a page that names
// its script and style sheet exactly as they are stored.
TEST(EmbeddedPageFiles, HoldThePageItsScriptStyleSheetAndIcons) {
  const EmbeddedAssets& a = embedded_assets();
  // A set, so the count below is of distinct paths and a duplicate entry would not make up for a
  // missing file.
  std::set<std::string> paths;
  for (const auto& f : a.files) paths.insert(std::string(f.path));
  EXPECT_EQ(paths.size(), 5u);
  for (const char* p : {"/index.html", "/assets/index-Dg6f3m2e.js", "/assets/index-CZHSxdv7.css", "/orvane.svg"})
    EXPECT_TRUE(paths.count(p)) << p;

  auto page = serve_asset(a, "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script type=\"module\" crossorigin src=\"/assets/index-Dg6f3m2e.js\">"),
            std::string::npos);
  EXPECT_NE(page->body.find("href=\"/assets/index-CZHSxdv7.css\""), std::string::npos);
  EXPECT_NE(page->body.find("<title>Velmora Radazo</title>"), std::string::npos);
  // Unpacks each stored file, including the one not named above.
  for (const auto& f : a.files) EXPECT_TRUE(serve_asset(a, f.path)) << f.path;

  ASSERT_EQ(a.global_script_hashes.size(), 1u);
  // A SHA-256 digest is 32 bytes, or 44 base64 characters with one "=" at the end. With the 8
  // characters of 'sha256- before it and the closing quote after it, that makes 53.
  EXPECT_EQ(a.global_script_hashes[0].size(), 53u);
  EXPECT_TRUE(std::regex_match(std::string(a.global_script_hashes[0]), std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
}

}  // namespace
}  // namespace orvane
