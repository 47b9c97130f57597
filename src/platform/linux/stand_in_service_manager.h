/*
 * Starts a dbus-daemon on a socket in a temporary directory and reads its address from the
 * daemon's output. On request a second thread connects to that bus, claims the systemd name and
 * runs a GLib main loop that records the names in each UnsetEnvironment call. The mutex guards the
 * recorded calls and the refuse and ready flags, which the test's thread and the serving thread
 * share. Destruction ends the serving thread first and the daemon after it.
 */
#pragma once
// Test fixture: a session bus of our own (dbus-daemon) and, on request, a stand-in for
// the systemd user manager that records the names given to UnsetEnvironment.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::platform::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::string listen = "unix:path=" + (dir_ / "bus").string();
    // --nofork keeps the daemon as our direct child, so the pid we hold is the one the destructor
    // signals and waits for.
    auto child = spawn_piped({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + listen},
                             std::chrono::milliseconds(2'000));
    if (!child) {
      ADD_FAILURE() << "dbus-daemon did not start: " << child.error();
      return;
    }
    child_ = *child;
    // The first line is the address, once the bus listens.
    char c;
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') address_.push_back(c);
  }
  ~PrivateSessionBus() {
    // Comes first so that the thread can close its connection while the bus still runs, and is
    // joined before the members it uses go away.
    stop_manager();
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      (void)wait_child(child_.pid);
      ::close(child_.stdout_fd);
      ::close(child_.stderr_fd);
    }
  }
  const std::string& address() const { return address_; }

  // Owns org.freedesktop.systemd1 on the bus and answers UnsetEnvironment: done, or with
  // an access-denied error when `refuse`.
  void start_manager(bool refuse = false) {
    std::unique_lock lock(mu_);
    refuse_ = refuse;
    thread_ = std::thread([this] { serve(); });
    // The thread needs mu_ to set ready_, and only this wait releases it, so the notification
    // cannot come too early and be missed.
    cv_.wait(lock, [&] { return ready_; });
  }
  std::vector<std::vector<std::string>> unset_calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.systemd1.Manager'>"
      "<method name='UnsetEnvironment'><arg type='as' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* bus = static_cast<PrivateSessionBus*>(self);
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    // The iterator is ours to free. The `&s` format below only lends pointers into `params`, so
    // each name is copied into a std::string.
    g_variant_get(params, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) names.push_back(name);
    g_variant_iter_free(iter);
    {
      std::lock_guard lock(bus->mu_);
      // Recorded before the refusal is decided, so unset_calls lists refused calls too.
      bus->calls_.push_back(std::move(names));
      if (bus->refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Access denied");
        return;
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // Must precede the connection and the registration: GLib delivers method calls to the context
    // that was the thread's default when the object was registered.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (conn) {
      // Registered before the name is requested, so a caller that finds the name also finds the
      // object.
      g_dbus_connection_register_object(conn, "/org/freedesktop/systemd1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.systemd1", 4u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    } else {
      ADD_FAILURE() << "stand-in manager could not connect: " << (error ? error->message : "?");
      g_clear_error(&error);
    }
    // Reached without a connection as well, since start_manager waits for ready_ with no time
    // limit. The loop is created before ready_ is set, so stop_manager has it once start_manager
    // returns.
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void stop_manager() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }

  orvane::test::TempDir dir_;
  SpawnedChild child_;
  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool refuse_ = false;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace orvane::platform::test
