#include "shell/app_context.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/app_version.h"
#include "shell/permissions.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

const EmbeddedAssets kNoAssets{};

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

// What is wrong with a base64 minisign public-key file, or "" when nothing is: it must decode
// to the comment line and a key line that decodes to 42 bytes ("Ed", the key id, the Ed25519
// key), with the comment naming the same key id.
std::string public_key_file_problem(const std::string& value) {
  std::string file = base64_decode(value);
  const std::string prefix = "untrusted comment: minisign public key ";
  if (!file.starts_with(prefix)) return "no public-key comment: " + file;
  size_t nl = file.find('\n');
  if (nl == std::string::npos || !file.ends_with("\n")) return "not two lines";
  std::string comment_id = file.substr(prefix.size(), nl - prefix.size());
  std::string key_line = file.substr(nl + 1, file.size() - nl - 2);
  std::string key = base64_decode(key_line);
  if (key.size() != 42) return "key line holds " + std::to_string(key.size()) + " bytes";
  if (key.substr(0, 2) != "Ed") return "not an Ed25519 key";
  uint64_t id = 0;
  for (int i = 9; i >= 2; --i) id = (id << 8) | static_cast<unsigned char>(key[i]);
  // Compared as numbers: whether the comment writes leading zeros is the tool's affair.
  char* end = nullptr;
  unsigned long long named = std::strtoull(comment_id.c_str(), &end, 16);
  if (comment_id.empty() || *end != '\0' || named != id) return "comment names another key: " + comment_id;
  return "";
}

TEST(AppContext, IdentityAndVersionAgreeEverywhere) {
  AppContext ctx = build_app_context(kNoAssets);
  EXPECT_EQ(ctx.product_name, "Orvane");
  EXPECT_EQ(ctx.identifier, "com.orvane.app");
  EXPECT_EQ(ctx.version, "2.0.2");
  EXPECT_EQ(ctx.version, APP_VERSION);
  EXPECT_EQ(ctx.package.version, (SemVer{2, 0, 2}));
  EXPECT_EQ(ctx.package.name, "Orvane");
  EXPECT_EQ(ctx.package.package_name, "velmora-deduzi");
  EXPECT_EQ(ctx.package.description,
            "Velmora Gateway Radazo \xE2\x80\x94 one-click toggle Codex tools to the enterprise gateway");
  EXPECT_EQ(ctx.dev_url, "http://localhost:1420/");
  EXPECT_EQ(ctx.frontend_dist, "../dist");
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
  EXPECT_EQ(ctx.assets, &kNoAssets);
  EXPECT_EQ(ctx.allowed_commands.size(), allowed_plugin_commands().size());
}

TEST(AppContext, UpdaterSettingsAreFixedAndHoldAMinisignKey) {
  // The portal override moves sign-in only, never the update manifest.
  test::ScopedEnv portal("ORVANE_PORTAL_BASE", "http://127.0.0.1:9/elsewhere");
  AppContext ctx = build_app_context(kNoAssets);
  ASSERT_TRUE(ctx.plugins.is_object());
  ASSERT_EQ(ctx.plugins.size(), 1u);
  const Json& updater = ctx.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint, ctx.update_endpoint);
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/updates/latest.json")) << endpoint;
  EXPECT_EQ(endpoint.find("127.0.0.1"), std::string::npos);

  std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey, ctx.update_pubkey);
  EXPECT_EQ(public_key_file_problem(pubkey), "");
}

// The comment writes the key id in hexadecimal without leading zeros, so the value's length
// depends on the key: only what it decodes to is checked.
TEST(AppContext, PublicKeyFileCheckJudgesMeaningNotLength) {
  // A key file whose id ends in two zero bytes: its comment is four digits short.
  const std::string leading_zeros =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRThDMTdGNUVERUIyClJXU3kzbDUvd2VnQUFQT09s"
      "NDVFQWdkZDhSeTV5eGVUZU1wamJ3alpSS29NRzlCUmtHcG9OVUNtCg==";
  const std::string full_length =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkM5NUU4QzE3RjVFREVCMgpSV1N5M2w1L3dlaVZiUE9P"
      "bDQ1RUFnZGQ4Unk1eXhlVGVNcGpid2paUktvTUc5QlJrR3BvTlVDbQo=";
  ASSERT_NE(leading_zeros.size(), full_length.size());
  EXPECT_EQ(public_key_file_problem(leading_zeros), "");
  EXPECT_EQ(public_key_file_problem(full_length), "");
  // And the check still refuses what is not a public-key file.
  const std::pair<const char*, const char*> bad[] = {
      {"", "not base64"},
      {"bm90IGEga2V5Cg==", "no comment"},  // "not a key\n"
      // the comment's id does not match the key line's
      {"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkM5NUU4QzE3RjVFREVCMwpSV1N5M2w1L3dlaVZiUE9P"
       "bDQ1RUFnZGQ4Unk1eXhlVGVNcGpid2paUktvTUc5QlJrR3BvTlVDbQo=",
       "id differs"},
  };
  for (const auto& [value, why] : bad) EXPECT_NE(public_key_file_problem(value), "") << why;
}

TEST(AppContext, DefaultWindowIconIsA256PixelRgbaImage) {
  AppContext ctx = build_app_context(kNoAssets);
  const WindowIcon& icon = ctx.default_window_icon;
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  auto pixel = [&](int x, int y) { return &icon.rgba[(y * 256 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(pixel(255, 255)[3], 0);
  EXPECT_EQ(pixel(128, 128)[3], 255) << "the middle is opaque";
  const uint8_t* ring = pixel(128, 66);  // on the ring of the mark, rows run top to bottom
  EXPECT_EQ(ring[0], 255);
  EXPECT_EQ(ring[1], 255);
  EXPECT_EQ(ring[2], 255);
  // The background shades from top to bottom.
  EXPECT_NE(pixel(40, 30)[1], pixel(40, 225)[1]);
}

TEST(AppContext, LiteralChecks) {
  const std::pair<const char*, bool> versions[] = {
      {"2.0.2", true}, {"10.20.30", true}, {"2.0", false}, {"2.0.2.0", false},
      {"02.0.2", false}, {"2.0.x", false}, {"", false}, {"2..2", false},
  };
  for (const auto& [text, ok] : versions) {
    SemVer v;
    EXPECT_EQ(parse_semver(text, v), ok) << text;
  }
  const std::pair<const char*, bool> urls[] = {
      {"http://localhost:1420/", true}, {"https://portal.orvane.app", true}, {"localhost:1420", false},
      {"http:///x", false},             {"ftp://host/", false},              {"", false},
  };
  for (const auto& [text, ok] : urls) EXPECT_EQ(is_valid_http_url(text), ok) << text;
}

}  // namespace
}  // namespace orvane
