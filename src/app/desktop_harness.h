#pragma once
// A private desktop for the real-window tests: an X server with a window manager, a
// session bus with a StatusNotifierWatcher stand-in, and a temporary home and data
// folder. Nothing of the machine's own session is touched.
#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/temp_dir.h"

// Xlib stays out of this header: its macros clash with ours.
struct _XDisplay;

namespace orvane::test {

using XWindow = unsigned long;

struct Size {
  int width = 0, height = 0;
};

struct MenuEntry {
  int id;
  std::string type;   // "" or "separator"
  std::string label;
};

class Desktop {
 public:
  struct Options {
    bool watcher = true;  // run the StatusNotifierWatcher stand-in
  };
  Desktop() : Desktop(Options{}) {}
  explicit Desktop(Options options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }
  // The environment the application gets: this desktop, the temporary folders, and `extra`.
  std::vector<std::string> app_env(const std::map<std::string, std::string>& extra = {}) const;
  // Starts a program with app_env(extra); its output goes to `log`.
  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
              const std::filesystem::path& log);

  // Pumps the test's own main loop (the watcher) until `cond` holds or time runs out.
  bool wait_until(const std::function<bool()>& cond, double seconds = 30);

  // --- the session bus ---
  GDBusConnection* bus() const { return bus_; }
  // Items that registered with the watcher stand-in, by the service name they gave.
  const std::vector<std::string>& registered_items() const { return items_; }
  // The tray menu of a registered item, its top-level entries in order.
  std::vector<MenuEntry> tray_menu(const std::string& service);
  void click_menu_entry(const std::string& service, int id);
  void activate_item(const std::string& service);
  std::optional<std::string> item_property_string(const std::string& service, const char* name);

  // --- the X server ---
  _XDisplay* x() const { return x_; }
  // The first mapped client window with this title and WM_CLASS res_name.
  std::optional<XWindow> find_window(const std::string& title, const std::string& res_name);
  bool window_viewable(XWindow w);
  Size window_size(XWindow w);
  Size window_min_size(XWindow w);  // from WM_NORMAL_HINTS
  void request_close(XWindow w);    // WM_DELETE_WINDOW, as a window manager sends it
  void resize(XWindow w, int width, int height);
  void iconify(XWindow w);
  // The window's top-left corner on the screen, and the screen's size.
  Size window_origin(XWindow w);
  Size screen_size();
  // Ends the X server under its clients, as a log-out may; the desktop's own connection goes
  // first, and no call above may be made afterwards.
  void end_display();
  // Ends the session bus under its clients; no bus call above may be made afterwards.
  void end_bus();

 private:
  TempDir dir_;
  pid_t xvfb_ = -1, wm_ = -1, dbus_ = -1;
  std::vector<pid_t> spawned_;
  std::string display_, bus_address_;
  _XDisplay* x_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint watcher_owner_ = 0, watcher_object_ = 0;
  bool watcher_ready_ = false;
  std::vector<std::string> items_;

  static void watcher_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                           GDBusMethodInvocation*, gpointer);
  static GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                                    gpointer);
};

// Waits up to `seconds` for a child; the exit code, or nullopt when it still runs.
std::optional<int> wait_exit(pid_t pid, double seconds);
bool process_alive(pid_t pid);
// free_port() is the test support library's (tests/support/mock_http_server.h).

// A WebDriver client over plain HTTP (libcurl).
class WebDriver {
 public:
  // With a `target` ("127.0.0.1:port") the driver drives an application already running
  // with its inspector server at that address, instead of starting one.
  // `env` is added to the desktop's environment of the driver and so of the application.
  WebDriver(Desktop& desktop, const std::filesystem::path& log, const std::string& target = {},
            const std::map<std::string, std::string>& env = {});
  ~WebDriver();
  // Starts the application through the driver; true when the session is up.
  bool start_session(const std::string& binary, const std::vector<std::string>& args);
  // Opens a session on the target application; its capabilities (null when none opened).
  Json attach_session();
  // The driver process; the application it starts is its child.
  pid_t pid() const { return driver_; }
  // Runs an async script (its last argument is the callback) and returns its value.
  Json execute_async(const std::string& script);
  // A real pointer click on the first element matching a CSS selector.
  bool click(const std::string& css);
  // The page's screenshot, as PNG bytes (empty on failure).
  std::string screenshot();
  void end_session();

 private:
  Json request(const std::string& method, const std::string& path, const Json* body);
  Desktop& desktop_;
  pid_t driver_ = -1;
  int port_ = 0;
  std::string session_;
};

}  // namespace orvane::test
