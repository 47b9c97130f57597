/*
 * Serves page files from a table of Brotli-compressed entries held in memory. serve_asset cleans
 * the request path, finds the entry by exact match, unpacks it afresh for each request and labels
 * it by its extension. An unknown path and a broken entry give the caller the same nullopt.
 */
#include "shell/asset_server.h"

#include <brotli/decode.h>

#include <memory>

namespace orvane {

namespace {

struct Ext {
  std::string_view ext, type;
};
// Extensions include the dot and are compared case-sensitively.
constexpr Ext CONTENT_TYPES[] = {
    {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
    {".css", "text/css"},     {".svg", "image/svg+xml"},  {".png", "image/png"},
    {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
};

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must come after the last slash: in "/a.css/readme" it belongs to a folder, so the
  // fallback type is used.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& e : CONTENT_TYPES)
      if (e.ext == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> s(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!s) return std::nullopt;
  std::string out;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t avail_in = packed.size();
  uint8_t buf[16384];
  for (;;) {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(s.get(), &avail_in, &in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    // Input left over after the end of the stream counts as corrupt.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    // The buffer was full; in and avail_in already point past what was consumed, so the next pass
    // carries on from there.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended before the stream did
  }
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view path) {
  // Cutting comes first, so that "/?x" is reduced to "/" and still gives the start page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& f : assets.files) {
    if (f.path != path) continue;
    auto body = brotli_decompress(f.brotli);
    if (!body) return std::nullopt;
    return ServedAsset{std::move(*body), content_type_for(path)};
  }
  return std::nullopt;
}

bool is_page_url(std::string_view url) {
  if (!url.starts_with(PAGE_ORIGIN)) return false;
  std::string_view rest = url.substr(PAGE_ORIGIN.size());
  // "orvane://localhost" alone, or followed by a path: not "orvane://localhost.evil/".
  return rest.empty() || rest.front() == '/';
}

}  // namespace orvane
