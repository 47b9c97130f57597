#pragma once
// The shell's application context, built once at start on the context thread.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/embedded_assets.h"

namespace orvane {

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
  std::string product_name;   // "Orvane"
  std::string identifier;
  std::string version;        // "2.0.2"
  std::string update_endpoint;
  std::string update_pubkey;  // minisign public key
  WindowIcon default_window_icon;
  const EmbeddedAssets* assets = nullptr;
};

// Builds the context; a failure ends the thread abnormally (run answers with exit 101).
AppContext build_app_context(const EmbeddedAssets& assets);

}  // namespace orvane
