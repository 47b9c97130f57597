#pragma once
// The page files, Brotli-compressed at build time and served by request path.
#include <span>
#include <string>
#include <string_view>
#include <optional>

namespace orvane {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-Dg6f3m2e.js", ...
  std::string_view brotli;        // the file's bytes, Brotli-compressed
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> files;
  std::span<const std::string_view> global_script_hashes;  // content-security hashes of inline scripts
};

// The table generated from ui/dist when the program is built.
const EmbeddedAssets& embedded_assets();

}  // namespace orvane
