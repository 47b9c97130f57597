#pragma once
// Starts the built application on a private desktop and finds its window and tray item.
#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace orvane::test
