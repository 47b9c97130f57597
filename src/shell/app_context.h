#pragma once
// The shell's application context, built once at start on the context thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "shell/embedded_assets.h"

namespace orvane {

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

// The package information carried beside the configuration.
struct PackageInfo {
  std::string name;          // "Orvane"
  SemVer version;            // 2.0.2
  std::string authors;
  std::string description;
  std::string package_name;  // "velmora-deduzi"
};

struct AppContext {
  std::string product_name;   // "Orvane"
  std::string identifier;
  std::string version;        // "2.0.2"
  std::string update_endpoint;
  std::string update_pubkey;  // minisign public key
  WindowIcon default_window_icon;
  const EmbeddedAssets* assets = nullptr;

  std::string dev_url;                    // "http://localhost:1420/", development builds only
  std::string frontend_dist;              // "../dist"
  std::vector<std::string> bundle_icons;  // relative to the shell configuration's folder
  Json plugins;                           // {"updater": {"endpoints": [...], "pubkey": ...}}
  PackageInfo package;
  // The resolved permission table (see shell/permissions.h) and the opener's URL scope.
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> opener_url_scope;
};

// Builds the context from constants of the build and the given page files; reads no
// file or environment variable. Throws std::runtime_error when a literal of the build
// (the development URL, the version) does not parse: run catches that on the context
// thread and ends the process with exit code 101.
AppContext build_app_context(const EmbeddedAssets& assets);

// Checks of the two literals, exposed for the tests.
bool parse_semver(std::string_view text, SemVer& out);
bool is_valid_http_url(std::string_view text);

}  // namespace orvane
