#include "platform/session_environment.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace orvane::platform {

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnsetMethod = "UnsetEnvironment";
constexpr int kCallTimeoutMs = 5000;
// The fix waits here on the window's main loop: a bus that takes the connection and never
// answers the handshake is given up after this.
constexpr std::chrono::milliseconds kConnectTimeout{2000};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct UnrefObject {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// The session bus this login uses. Never GLib's own fallback, which may start a new bus
// of its own, where no service manager would be.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    std::filesystem::path socket = std::filesystem::path(run) / "bus";
    std::error_code ec;
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// Cancels `cancel` unless finish() comes first, within `bound`.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancel, std::chrono::milliseconds bound)
      : thread_([this, cancel, bound] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, bound, [&] { return finished_; })) g_cancellable_cancel(cancel);
        }) {}
  ~CancelAfter() { finish(); }
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

// The bus's own answers when nobody owns the name or nobody replied in time.
bool nobody_answered(const GError* error) {
  if (!error) return true;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return true;
  if (error->domain != G_DBUS_ERROR) return !g_dbus_error_is_remote_error(error);
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<void, SessionEnvError> unset_session_environment(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto address = session_bus_address();
  if (!address) return fail(SessionEnvError{false, "no session bus"});
  GError* raw = nullptr;
  // A private connection: closed when done, and it follows the address of the moment.
  std::unique_ptr<GCancellable, UnrefObject> cancel(g_cancellable_new());
  std::unique_ptr<GDBusConnection, UnrefObject> bus;
  {
    CancelAfter bound(cancel.get(), kConnectTimeout);
    bus.reset(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.get(), &raw));
  }
  if (!bus) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    return fail(SessionEnvError{false, fmt::format("no session bus: {}", error ? error->message : "unknown error")});
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const std::string& n : names) g_variant_builder_add(&list, "s", n.c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kManagerName, kManagerPath, kManagerInterface,
                                                kUnsetMethod, g_variant_new("(as)", &list), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    const bool answered = !nobody_answered(error.get());
    if (error) g_dbus_error_strip_remote_error(error.get());
    const char* text = error ? error->message : "unknown error";
    return fail(SessionEnvError{answered, answered ? fmt::format("the service manager refused: {}", text)
                                                   : fmt::format("no service manager answered: {}", text)});
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace orvane::platform
