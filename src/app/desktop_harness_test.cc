// The private desktop of the real-window tests (no tests of its own here).
#include "app/desktop_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Builds a throwaway desktop from child processes, first Xvfb, then openbox, then dbus-daemon, and
// drives programs on it through Xlib, GDBus and WebDriver requests over HTTP. The tray watcher
// runs on the test's own thread and answers only while the default GLib context is iterated, so
// waiting for a registration has to go through wait_until. Each child leads its own process group,
// which end_group signals as a whole. Applications get an environment built from scratch by
// app_env, while Xvfb and the bus daemon inherit the test's. Teardown drops the bus and X
// connections before it ends the servers behind them.
extern char** environ;

namespace orvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// GDBus checks incoming calls against this description before a handler runs, so watcher_call can
// unpack one string unchecked. The constructor exports the node's first interface.
constexpr const char* WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Returns the child's pid, or -1 when it could not be started. `env` replaces the whole
// environment, and a negative `out_fd` leaves stdout and stderr as the test has them.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                 int extra_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors are opened close-on-exec throughout; the copies that dup2 makes lose that flag, so
  // the child keeps just the numbers assigned here.
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  // Xvfb is told to write its display number to descriptor 3, so the pipe has to land on exactly
  // that number.
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the whole tree can be ended at the end of a test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the group id equal to the child's pid, which is what lets end_group signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  // These arrays only borrow the strings of `argv` and `env`, and exec needs a null pointer at the
  // end of both.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  // An error comes back as the return value and leaves pid unspecified, hence the reset to the -1
  // that callers test for.
  if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(devnull);
  return pid;
}

std::vector<std::string> inherited_env() {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  return env;
}

// Asks with SIGTERM, then forces with SIGKILL after 5 seconds. The guard matters because of the
// negation: -1 would turn into process 1, and 0 would address the test's own group.
void end_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  // Tests whether there is a result, not its value: an exit code of 0 also counts as ended. Only
  // the group's leader is waited for.
  if (!wait_exit(pid, 5)) {
    kill(-pid, SIGKILL);
    wait_exit(pid, 5);
  }
}

// Reads a property of whatever type, so both STRING and UTF8_STRING titles work; a missing
// property gives an empty string.
std::string text_property(Display* d, Window w, const char* name) {
  Atom prop = XInternAtom(d, name, False), type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length of 1024 counts 32-bit units, so up to 4096 bytes of text are read.
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// Lists a window before its descendants, depth first. The descent is needed because a window
// manager may place client windows inside its own frames. A window that vanishes meanwhile stays
// in the list without children.
void collect_windows(Display* d, Window w, std::vector<Window>& out) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  out.push_back(w);
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  for (unsigned i = 0; i < n; ++i) collect_windows(d, kids[i], out);
  if (kids) XFree(kids);
}

// Xlib's default handler ends the process on an error, and a window can close between being listed
// and being queried. With this one, the failing call just reports failure.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// libcurl may deliver a body in several pieces, and takes a return value other than the piece's
// size as a write error.
size_t collect_body(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

// Polls every 20 ms and collects the child when it ends. A death by signal gives 128 plus the
// signal number, so SIGKILL (9) reads as 137. At least one check is made, even with zero seconds.
std::optional<int> wait_exit(pid_t pid, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // There is no such child, for example because it was already collected. The -1 is still a
    // value, so callers stop waiting.
    if (r < 0) return -1;
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Works for direct children only. It collects a child that has ended, so a later wait_exit on the
// same pid gives -1 instead of the exit code.
bool process_alive(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// The order matters: logs and the bus socket need the folders, and openbox needs display_, which
// app_env reads. A missing X server or bus throws, while the waits for the window manager and the
// watcher name simply run out.
Desktop::Desktop(Options options) {
  for (const char* d : {"home", "data", "tools", "config", "cache", "share", "run"})
    std::filesystem::create_directories(dir_ / d);
  // The XDG rules want the runtime folder closed to other users, which the umask alone would not
  // ensure.
  chmod((dir_ / "run").c_str(), 0700);
  XSetErrorHandler(ignore_x_errors);

  // X server on a free display, which it reports through fd 3.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int xlog = open((dir_ / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  xvfb_ = spawn_with({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                     inherited_env(), xlog, p[1]);
  // With the test's copy of the write end closed, an Xvfb that dies early ends the read below with
  // end-of-file instead of blocking it forever.
  close(p[1]);
  close(xlog);
  std::string num;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
  close(p[0]);
  // The server writes its number and a newline once it has a display: "97\n" leaves "97" in num
  // and gives display ":97". Empty means it ended without reporting one.
  if (xvfb_ < 0 || num.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + num;
  x_ = XOpenDisplay(display_.c_str());
  if (!x_) throw std::runtime_error("cannot open " + display_);

  // A window manager, so that size hints and close requests behave as on a desktop.
  int wlog = open((dir_ / "wm.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  wm_ = spawn_with({"openbox", "--sm-disable"}, app_env(), wlog);
  close(wlog);
  // A window manager following EWMH sets this root property when it takes over, so its presence
  // shows that openbox is managing windows.
  Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
  wait_until([&] {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(x_, DefaultRootWindow(x_), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return n > 0;
  }, 15);

  // A session bus of our own.
  std::string socket = (dir_ / "run" / "bus").string();
  bus_address_ = "unix:path=" + socket;
  int blog = open((dir_ / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dbus_ = spawn_with({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_},
                     inherited_env(), blog);
  close(blog);
  // The socket file appears at bind(), a moment before the daemon listens on it.
  GError* err = nullptr;
  // GLib wants an empty error slot on each call, so the previous try's error is cleared first; the
  // last one is kept for the exception's message.
  wait_until([&] {
    g_clear_error(&err);
    // A private connection rather than g_bus_get_sync, whose shared one would follow the test's
    // own environment and end the process when the bus closes.
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    return bus_ != nullptr;
  }, 15);
  if (!bus_) throw std::runtime_error(std::string("session bus: ") + (err ? err->message : "?"));
  g_clear_error(&err);

  if (options.watcher) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name finds
    // the object there. GDBus keeps `this` as a bare pointer, so it must be unregistered before
    // the Desktop goes.
    watcher_object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                        this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    watcher_owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<Desktop*>(self)->watcher_ready_ = true; },
        nullptr, this, nullptr);
    // The callback that sets the flag is delivered by the main loop, which this wait runs.
    wait_until([&] { return watcher_ready_; }, 10);
  }
}

Desktop::~Desktop() {
  // An application started through WebDriver (or by a restart) is not our child: end it
  // by the pid its tray item carries, when a failed test left it running.
  for (const auto& item : items_) {
    // "org.kde.StatusNotifierItem-4321-1" gives 4321, since atoi stops at the second dash. A
    // unique bus name such as ":1.7" has no dash and gives 0, which is skipped.
    auto dash = item.find('-');
    pid_t pid = dash == std::string::npos ? 0 : pid_t(atoi(item.c_str() + dash + 1));
    // The item may be long gone and its pid reused, so only a process that carries the
    // application's name is signalled.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (pid > 0 && std::getline(comm, name) && name == "orvane") kill(pid, SIGTERM);
  }
  // Clients end before the bus and display they use. After end_display or end_bus the matching
  // fields are null, zero or -1, so the steps below skip them.
  for (pid_t pid : spawned_) end_group(pid);
  if (watcher_owner_) g_bus_unown_name(watcher_owner_);
  if (bus_) {
    // A call already queued on the main loop would otherwise reach this object after it is
    // gone, in the next test's loop.
    if (watcher_object_) g_dbus_connection_unregister_object(bus_, watcher_object_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    // Runs what is already queued while this object still exists; FALSE makes it return instead of
    // blocking once nothing is left.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(bus_);
  }
  // Must come before the server ends: Xlib ends the whole process when it finds its connection
  // broken.
  if (x_) XCloseDisplay(x_);
  end_group(dbus_);
  end_group(wm_);
  end_group(xvfb_);
}

std::vector<std::string> Desktop::app_env(const std::map<std::string, std::string>& extra) const {
  // Only PATH is taken from the test's environment. The other values reflect the desktop's current
  // state, so the bus address is empty until the constructor has set it.
  std::map<std::string, std::string> env = {
      {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
      {"DISPLAY", display_},
      {"GDK_BACKEND", "x11"},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"HOME", (dir_ / "home").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_DATA_HOME", (dir_ / "share").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
      {"ORVANE_DATA_DIR", (dir_ / "data").string()},
      {"ORVANE_TEST_HOME", (dir_ / "tools").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"LANG", "C.UTF-8"},
  };
  // Applied last, so a caller's value replaces a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The log is truncated at each start, so programs running together need separate paths. A started
// pid is remembered, and the destructor ends its group.
pid_t Desktop::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                     const std::filesystem::path& log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn_with(argv, app_env(extra), fd);
  close(fd);
  if (pid > 0) spawned_.push_back(pid);
  return pid;
}

// The condition is tested before the deadline, so it runs at least once. A condition that blocks,
// such as a WebDriver request, is not cut short and can overrun `seconds`.
bool Desktop::wait_until(const std::function<bool()>& cond, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() > end) return false;
    // Handles all pending events before the sleep; without this the application's calls to the
    // watcher would stay unanswered.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// Runs inside the test thread's main loop, so items_ needs no lock. Repeated registrations are
// kept, and a host registration is acknowledged without being recorded.
void Desktop::watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // `service` points into `params` and is copied into items_. "/Item" sent by ":1.7" is stored
    // as ":1.7", while a full service name is stored unchanged.
    g_variant_get(params, "(&s)", &service);
    // A path-only registration names the item by its sender.
    self->items_.push_back(service[0] == '/' ? std::string(sender) : std::string(service));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* Desktop::watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError**, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  std::string_view p = name;
  // Claims that a tray host is present, since an application may otherwise conclude that its item
  // would not be shown.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  // Only the item list is left of the declared properties. Naming the type up front keeps an empty
  // list valid.
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : self->items_) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

std::vector<MenuEntry> Desktop::tray_menu(const std::string& service) {
  std::vector<MenuEntry> out;
  GError* err = nullptr;
  // Asks for the tree below root entry 0, with -1 for unlimited depth and an empty name list for
  // all properties. The call blocks for up to 5 seconds without running the test's main loop.
  GVariant* r = g_dbus_connection_call_sync(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    ADD_FAILURE() << "GetLayout: " << (err ? err->message : "?");
    g_clear_error(&err);
    return out;
  }
  guint revision;
  GVariant* layout;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  gint32 root_id;
  GVariant *props, *children;
  // Each layout node is an id, its properties and its children. "@" hands out new references,
  // hence the unrefs at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &root_id, &props, &children);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child;
  while (g_variant_iter_next(&it, "v", &child)) {
    gint32 id;
    GVariant *cprops, *cchildren;
    g_variant_get(child, "(i@a{sv}@av)", &id, &cprops, &cchildren);
    MenuEntry e{id, "", ""};
    const char* s = nullptr;
    // A failed lookup leaves the default, so an ordinary entry keeps the type "". The found text
    // belongs to `cprops` and is copied before that is released.
    if (g_variant_lookup(cprops, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(cprops, "label", "&s", &s)) e.label = s;
    out.push_back(e);
    g_variant_unref(cprops);
    g_variant_unref(cchildren);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// The id is one that tray_menu returned for the same service. A failed call is recorded as a test
// failure.
void Desktop::click_menu_entry(const std::string& service, int id) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  if (r) g_variant_unref(r);
  if (err) {
    ADD_FAILURE() << "menu Event: " << err->message;
    g_clear_error(&err);
  }
}

void Desktop::activate_item(const std::string& service) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                            "Activate", g_variant_new("(ii)", 10, 10), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r) g_variant_unref(r);
  if (err) {
    ADD_FAILURE() << "Activate: " << err->message;
    g_clear_error(&err);
  }
}

// Unlike the calls above, a failure is not recorded: an absent property or one of another type
// gives nullopt, so a test can probe for it.
std::optional<std::string> Desktop::item_property_string(const std::string& service, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus_, service.c_str(), "/StatusNotifierItem",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return std::nullopt;
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(v, nullptr);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const char* title = nullptr;
    // This is the tooltip structure of icon name, icon pixmaps, title and text, so index 2 is the
    // title.
    g_variant_get_child(v, 2, "&s", &title);
    out = title;
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Filters by class name first, then accepts the title from either the EWMH or the older property.
// An iconified window is not viewable and so is not found.
std::optional<Window> Desktop::find_window(const std::string& title, const std::string& res_name) {
  std::vector<Window> all;
  collect_windows(x_, DefaultRootWindow(x_), all);
  for (Window w : all) {
    XClassHint hint{};
    if (!XGetClassHint(x_, w, &hint)) continue;
    bool match = hint.res_name && res_name == hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!match) continue;
    if (text_property(x_, w, "_NET_WM_NAME") != title && text_property(x_, w, "WM_NAME") != title) continue;
    if (window_viewable(w)) return w;
  }
  return std::nullopt;
}

// The sync lets the server handle requests already sent. Viewable means the window and all its
// ancestors are mapped; a destroyed window gives false.
bool Desktop::window_viewable(Window w) {
  XWindowAttributes a{};
  XSync(x_, False);
  return XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable;
}

Size Desktop::window_size(Window w) {
  XWindowAttributes a{};
  XSync(x_, False);
  XGetWindowAttributes(x_, w, &a);
  return {a.width, a.height};
}

Size Desktop::window_min_size(Window w) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(x_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {};
  return {hints.min_width, hints.min_height};
}

// With an empty event mask the server delivers the event to the client that created the window. It
// is a request, so the application may hide its window or stay open.
void Desktop::request_close(Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(x_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x_, w, False, NoEventMask, &ev);
  XFlush(x_);
}

// Only sends the request. The window manager may adjust or delay it, so the result has to be
// awaited through window_size.
void Desktop::resize(Window w, int width, int height) {
  XResizeWindow(x_, w, unsigned(width), unsigned(height));
  XFlush(x_);
}

void Desktop::iconify(Window w) {
  XIconifyWindow(x_, w, DefaultScreen(x_));
  XFlush(x_);
}

Size Desktop::window_origin(Window w) {
  int x = 0, y = 0;
  Window child;
  XSync(x_, False);
  // The window's own x and y would be relative to a frame around it; translating its (0, 0) to the
  // root gives the screen position.
  XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
  return {x, y};
}

// Resetting both fields keeps the destructor from closing the connection or signalling the group a
// second time.
void Desktop::end_display() {
  if (x_) XCloseDisplay(x_);
  x_ = nullptr;
  end_group(xvfb_);
  xvfb_ = -1;
}

void Desktop::end_bus() {
  if (watcher_owner_) g_bus_unown_name(watcher_owner_);
  watcher_owner_ = 0;
  if (bus_) {
    if (watcher_object_) g_dbus_connection_unregister_object(bus_, watcher_object_);
    watcher_object_ = 0;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_clear_object(&bus_);
  }
  end_group(dbus_);
  dbus_ = -1;
}

Size Desktop::screen_size() { return {DisplayWidth(x_, DefaultScreen(x_)), DisplayHeight(x_, DefaultScreen(x_))}; }

// --- WebDriver ---

WebDriver::WebDriver(Desktop& desktop, const std::filesystem::path& log, const std::string& target,
                     const std::map<std::string, std::string>& env)
    : desktop_(desktop) {
  port_ = free_port();
  std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(port_)};
  if (!target.empty()) argv.push_back("--target=" + target);
  // The desktop owns the driver process and ends it, so this object must be destroyed before the
  // Desktop it refers to.
  driver_ = desktop_.spawn(argv, env, log);
  // Ready when it answers its status.
  desktop_.wait_until([&] { return request("GET", "/status", nullptr).contains("value"); }, 15);
}

WebDriver::~WebDriver() { end_session(); }

// Does not throw on a bad answer: no answer gives an empty object, and text that is not JSON gives
// a discarded value, which fails callers' is_object checks. HTTP error replies are parsed like
// others.
Json WebDriver::request(const std::string& method, const std::string& path, const Json* body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path, out, payload;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Longer than the 50-second script limit set in start_session, so a slow script is answered by
  // the driver before this request gives up.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    // libcurl does not copy the post data, so `payload` has to live until the transfer is done.
    payload = body->dump();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Json::object();
  return Json::parse(out, nullptr, false);
}

bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  // The scripts wait for the page themselves and say "timeout": the driver's own
                  // limit stays out of their way.
                  {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}, {"timeouts", {{"script", 50000}}}}}}}};
  Json r = request("POST", "/session", &caps);
  // A refused session also answers with a `value`, but one holding an error and no sessionId.
  if (!r.is_object() || !r.contains("value") || !r["value"].contains("sessionId")) {
    ADD_FAILURE() << "new session: " << r.dump();
    return false;
  }
  session_ = r["value"]["sessionId"].get<std::string>();
  return true;
}

Json WebDriver::attach_session() {
  Json caps = {{"capabilities", {{"alwaysMatch", Json::object()}}}};
  Json r = request("POST", "/session", &caps);
  if (!r.is_object() || !r.contains("value") || !r["value"].contains("sessionId")) return Json();
  session_ = r["value"]["sessionId"].get<std::string>();
  return r["value"].value("capabilities", Json::object());
}

// Null can mean that the script returned null or that the request failed; a driver error comes
// back as an object describing it.
Json WebDriver::execute_async(const std::string& script) {
  Json body = {{"script", script}, {"args", Json::array()}};
  Json r = request("POST", "/session/" + session_ + "/execute/async", &body);
  return r.is_object() && r.contains("value") ? r["value"] : Json();
}

bool WebDriver::click(const std::string& css) {
  // As a person would: only once the element is there, enabled and no longer moving. A click on
  // a button still disabled by a reload, or at a place the layout is leaving, is lost silently.
  const Json selector = css;
  // Dumping the selector as JSON yields a quoted script string. Two looks 100 ms apart must see
  // the same rectangle, so the first never succeeds. After 15 seconds the click is tried anyway.
  execute_async("const done = arguments[arguments.length - 1]; const until = Date.now() + 15000; let last = '';"
                "const look = () => { const e = document.querySelector(" + selector.dump() + ");"
                "  const r = e && JSON.stringify(e.getBoundingClientRect());"
                "  if (e && !e.disabled && r === last) return done(true);"
                "  last = r || ''; if (Date.now() > until) return done(false); setTimeout(look, 100); };"
                "look();");
  Json find = {{"using", "css selector"}, {"value", css}};
  Json r = request("POST", "/session/" + session_ + "/element", &find);
  // A found element is an object with one entry, whose value is the id; taking the first entry
  // avoids spelling out its key.
  if (!r.is_object() || !r.contains("value") || !r["value"].is_object() || r["value"].empty()) return false;
  std::string id = r["value"].begin().value().get<std::string>();
  Json none = Json::object();
  Json c = request("POST", "/session/" + session_ + "/element/" + id + "/click", &none);
  // WebDriver answers a successful click with a null value, and a failed one with an error object.
  return c.is_object() && c.contains("value") && c["value"].is_null();
}

std::string WebDriver::screenshot() {
  // The first capture after start-up can race the page's first paint; try a few times.
  for (int i = 0; i < 10; ++i) {
    Json r = request("GET", "/session/" + session_ + "/screenshot", nullptr);
    if (r.is_object() && r.contains("value") && r["value"].is_string()) {
      std::string b64 = r["value"].get<std::string>();
      gsize len = 0;
      guchar* bytes = g_base64_decode(b64.c_str(), &len);
      std::string png(reinterpret_cast<char*>(bytes), len);
      g_free(bytes);
      return png;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return {};
}

// Clearing the id makes a second call, such as the destructor's, do nothing.
void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr);
  session_.clear();
}

}  // namespace orvane::test
