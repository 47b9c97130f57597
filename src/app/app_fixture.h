#pragma once
// Starts the built application on a private desktop and finds its window and tray item.
#include <curl/curl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

#include "app/desktop_harness.h"

namespace orvane::test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunningApp {
  pid_t pid = -1;
  std::filesystem::path log;
  XWindow window = 0;
  std::string tray;  // its StatusNotifierItem service name
};

// Starts the application and waits for its window, its first page load and (when the
// desktop runs a watcher) its tray item.
inline RunningApp start_app(Desktop& d, const std::map<std::string, std::string>& env = {}, bool expect_tray = true) {
  RunningApp app;
  app.log = d.folder() / "app.log";
  auto extra = env;
  extra["ORVANE_STARTUP_REPORT"] = "1";
  app.pid = d.spawn({ORVANE_BINARY}, extra, app.log);
  EXPECT_GT(app.pid, 0);
  bool loaded = d.wait_until([&] {
    return read_text(app.log).find("startup: first page load finished") != std::string::npos;
  });
  EXPECT_TRUE(loaded) << read_text(app.log);
  std::optional<XWindow> w;
  EXPECT_TRUE(d.wait_until([&] { return (w = d.find_window("Orvane", "orvane")).has_value(); }))
      << read_text(app.log);
  if (w) app.window = *w;
  if (expect_tray) {
    EXPECT_TRUE(d.wait_until([&] { return !d.registered_items().empty(); })) << read_text(app.log);
    if (!d.registered_items().empty()) app.tray = d.registered_items().back();
  }
  return app;
}

// The id of the tray menu entry with this label.
inline int menu_id(Desktop& d, const RunningApp& app, const std::string& label) {
  for (const auto& e : d.tray_menu(app.tray))
    if (e.label == label) return e.id;
  ADD_FAILURE() << "no tray entry " << label;
  return -1;
}

// A WebDriver script that answers `value` once `condition` holds in the page (a condition
// that throws counts as not yet), or 'timeout' after `ms`.
inline std::string wait_script(const std::string& condition, const std::string& value, int ms = 30000) {
  return "const done = arguments[arguments.length - 1]; const until = Date.now() + " + std::to_string(ms) +
         ";"
         "const look = () => { try { if (" + condition + ") return done(" + value + "); } catch (e) {}"
         "  if (Date.now() > until) return done('timeout'); setTimeout(look, 50); };"
         "look();";
}

// How many different pixel colours a PNG holds (a blank capture has one or two).
inline size_t distinct_colours(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  std::set<uint32_t> colours;
  if (pix) {
    int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_get_pixels(pix);
    for (int y = 0; y < gdk_pixbuf_get_height(pix); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(pix); ++x) {
        const guchar* p = px + y * stride + x * n;
        colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
  }
  g_object_unref(loader);
  return colours.size();
}

// A request of Codex's kind through the local proxy: its HTTP status (0: no answer).
inline long models_through_proxy() {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:18737/v1/models");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace orvane::test
