/*
 * Builds the one AppContext the shell starts from, out of constants fixed when the program is
 * compiled. build_app_context runs the version and the development URL through the two checkers
 * and throws at the first that fails, so no half-filled context is returned. It then joins the
 * update address, repeats it with the public key in the plugin settings, and copies the icon
 * pixels. The context keeps only a pointer to the caller's assets, which must therefore outlive
 * it.
 */
#include "shell/app_context.h"

#include <charconv>
#include <stdexcept>

#include "commands/app_version.h"
#include "core/build_config.h"
#include "shell/permissions.h"

namespace orvane {

namespace {

constexpr std::string_view kProductName = "Orvane";
constexpr std::string_view kIdentifier = "com.orvane.app";
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};
constexpr std::string_view kAuthors = "orvane";
constexpr std::string_view kDescription =
    "Velmora Gateway Radazo \u2014 one-click toggle Codex tools to the enterprise gateway";
constexpr std::string_view kPackageName = "velmora-deduzi";

// The maker's portal origin, the sign-in's built-in portal base. The update manifest's
// address is fixed by the build: no environment variable moves it.
constexpr std::string_view kPortalOrigin = DEFAULT_PORTAL_BASE_URL;
constexpr std::string_view kUpdateManifestPath = "/updates/latest.json";
// Base64 of the minisign public-key file whose secret key signs update packages.
constexpr std::string_view kUpdatePubkey = ORVANE_UPDATE_PUBKEY;

constexpr uint32_t kIconSize = 256;
// Drawn by tools/window_icon.cc when the program is built.
constexpr uint8_t kDefaultWindowIcon[] = {
#include "default_window_icon.inc"
};
// 256 * 256 * 4 = 262144 bytes. An icon drawn at another size stops the build here instead of
// disagreeing with the width and height set below.
static_assert(sizeof kDefaultWindowIcon == kIconSize * kIconSize * 4);

// Accepts plain decimal digits only: "0" passes, "02" does not. A value too large for 64 bits
// fails through ec, and "2x" fails because parsing stops before the end of the text.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool parse_semver(std::string_view text, SemVer& out) {
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), parts[i])) return false;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  // Written only once all three parts have parsed, so a failure leaves the caller's value
  // untouched.
  out = SemVer{parts[0], parts[1], parts[2]};
  return true;
}

bool is_valid_http_url(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!text.starts_with(scheme)) continue;
    std::string_view rest = text.substr(scheme.size());
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    return !host.empty() && !host.starts_with(':');
  }
  return false;
}

AppContext build_app_context(const EmbeddedAssets& assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.identifier = kIdentifier;
  ctx.version = APP_VERSION;
  SemVer version;
  if (!parse_semver(ctx.version, version)) throw std::runtime_error("invalid version in the configuration");
  ctx.dev_url = kDevUrl;
  if (!is_valid_http_url(ctx.dev_url)) throw std::runtime_error("invalid development URL in the configuration");
  ctx.frontend_dist = kFrontendDist;
  ctx.bundle_icons.assign(std::begin(kBundleIcons), std::end(kBundleIcons));

  ctx.update_endpoint = std::string(kPortalOrigin) + std::string(kUpdateManifestPath);
  ctx.update_pubkey = kUpdatePubkey;
  Json updater = Json::object();
  // The updater setting is a list, even with a single address.
  updater["endpoints"] = Json::array({ctx.update_endpoint});
  updater["pubkey"] = ctx.update_pubkey;
  ctx.plugins = Json::object();
  ctx.plugins["updater"] = std::move(updater);

  ctx.package = PackageInfo{std::string(kProductName), version, std::string(kAuthors), std::string(kDescription),
                            std::string(kPackageName)};

  ctx.default_window_icon.width = kIconSize;
  ctx.default_window_icon.height = kIconSize;
  ctx.default_window_icon.rgba.assign(std::begin(kDefaultWindowIcon), std::end(kDefaultWindowIcon));

  ctx.assets = &assets;
  ctx.allowed_commands = allowed_plugin_commands();
  ctx.opener_url_scope = orvane::opener_url_scope();
  return ctx;
}

}  // namespace orvane
