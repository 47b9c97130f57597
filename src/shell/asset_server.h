#pragma once
// Answers the web view's requests for page files out of EmbeddedAssets.
#include <optional>
#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

namespace orvane {

// The scheme and host the page is served under: "orvane://localhost/index.html".
inline constexpr std::string_view PAGE_SCHEME = "orvane";
inline constexpr std::string_view PAGE_ORIGIN = "orvane://localhost";
inline constexpr std::string_view START_PAGE_URL = "orvane://localhost/index.html";

struct ServedAsset {
  std::string body;          // decompressed
  std::string content_type;  // "text/html", "text/javascript", ...
};

// The content type for a request path, by its extension.
std::string content_type_for(std::string_view path);

// The file for a request path ("/" gives "/index.html"; a query or fragment is ignored).
// nullopt when the table has no such path or its content does not decompress.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view path);

// Brotli decompression; nullopt on corrupt or truncated input.
std::optional<std::string> brotli_decompress(std::string_view packed);

// True when a URL lies on the page's own origin.
bool is_page_url(std::string_view url);

}  // namespace orvane
