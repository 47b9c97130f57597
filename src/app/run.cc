#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "claude/installer.h"
#include "core/file_lock.h"
#include "proxy/proxy_server.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>

namespace orvane {

namespace {

struct ContextJob {
  const EmbeddedAssets* assets;
  AppContext (*build)(const EmbeddedAssets&);
  std::optional<AppContext> result;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = job->build(*job->assets);
  } catch (const std::exception& e) {
    fprintf(stderr, "building the application context failed: %s\n", e.what());
    std::_Exit(CONTEXT_FAILURE_EXIT);
  } catch (...) {
    fprintf(stderr, "building the application context failed\n");
    std::_Exit(CONTEXT_FAILURE_EXIT);
  }
  return nullptr;
}

App* g_app = nullptr;  // the one application of this process

// WebKit opens a remote inspector on the address either of these names gives: every local
// user could run script in the page through it, and so every command, keys included. Only
// the test build's --automation start keeps them, as WebDriver drives the view through it.
constexpr const char* INSPECTOR_SERVER_ENVS[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

gboolean ready(gpointer) {
  on_run_event(*g_app, RunEvent::Ready);
  return G_SOURCE_REMOVE;
}

// A session's end (log-out, shutdown, `systemctl --user stop`: SIGTERM; the session bus
// going away, which GDBus turns into SIGTERM) and a terminal's (SIGHUP, SIGINT, SIGQUIT) leave
// through the same Exit event as "Quit", so the tools are restored.
gboolean end_by_signal(gpointer) {
  request_exit(*g_app, 0);
  return G_SOURCE_CONTINUE;
}

// GLib's own signal sources take no SIGQUIT: its handler wakes the main loop through a pipe.
int g_quit_pipe[2] = {-1, -1};

void on_sigquit(int) {
  const int saved = errno;
  const char byte = 'q';
  ssize_t ignored = ::write(g_quit_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

gboolean end_by_sigquit(int fd, GIOCondition, gpointer) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return end_by_signal(nullptr);
}

void catch_sigquit() {
  if (::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "SIGQUIT is not caught: %s\n", strerror(errno));
    return;
  }
  g_unix_fd_add(g_quit_pipe[0], G_IO_IN, end_by_sigquit, nullptr);
  struct sigaction sa{};
  sa.sa_handler = on_sigquit;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &sa, nullptr);
}

// The steps after the event loop run once, by the first way out that reaches them.
std::atomic<bool> g_finishing{false};
std::atomic<pthread_t> g_finishing_thread{};

// Up to this long the new process waits for this one to end; one that hangs in its end does
// not hold the restart back for ever.
constexpr int RESTART_WAIT_MS = 10000;

void restart_failed(const char* what) {
  fprintf(stderr, "restart: could not start the new process: %s\n", what);
}

// The new process starts once this one has ended, so nothing this one holds (the web view's
// listening sockets, the tray's name on the bus) is still taken when the new one asks for it.
// It waits on a pipe whose write end only this process has: the end of this process closes it.
void start_new_process(const App& app) {
  if (app.argv.empty()) return restart_failed("no program name");
  std::string program = app.argv[0];
  if (program.find('/') == std::string::npos) {
    gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return restart_failed((program + " is not on the search path").c_str());
    program = found;
    g_free(found);
  }
  std::vector<char*> args;
  for (const auto& a : app.argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = program.data();
  args.push_back(nullptr);
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) return restart_failed(strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    restart_failed(strerror(errno));
    ::close(ended[0]);
    ::close(ended[1]);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: this is a copy of a threaded process. First
    // every descriptor but the standard three and the pipe's read end goes, or this copy would
    // keep this process's sockets open while it waits.
    int wait_fd = ended[0];
    unsigned from = 3;
    if (wait_fd >= 3) {
      if (wait_fd > 3) ::close_range(3, unsigned(wait_fd - 1), 0);
      from = unsigned(wait_fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    pollfd p{wait_fd, POLLIN, 0};
    while (::poll(&p, 1, RESTART_WAIT_MS) < 0 && errno == EINTR) {
    }
    ::close(wait_fd);
    ::execv(args[0], args.data());
    static const char failed[] = "restart: could not start the new process\n";
    ssize_t ignored = ::write(STDERR_FILENO, failed, sizeof failed - 1);
    (void)ignored;
    _exit(127);
  }
  ::close(ended[0]);
  // ended[1] stays open until this process ends.
}

// The exit step, then the end of the process: after the event loop, or when the display went.
[[noreturn]] void finish(App& app) {
  if (g_finishing.exchange(true)) {
    // Another thread is already in here and ends the process; the same thread, which can only
    // come back through a display call, has nothing left to do but end it.
    if (pthread_equal(g_finishing_thread.load(), pthread_self())) std::_Exit(app.exit_code);
    for (;;) ::pause();
  }
  g_finishing_thread = pthread_self();
  // The loop has ended: an installer still running must not reach the page any more.
  close_install_events();

  on_run_event(app, RunEvent::Exit);
  if (app.restart_requested) {
    // Let go of the proxy's port at once, whatever the new process's wait.
    proxy::close_proxy_listener();
    start_new_process(app);
  }
  flush_tray(app.tray);
  fflush(nullptr);
  // Not exit(): worker threads may still be in a transfer, and the libraries' exit handlers
  // (TLS's clean-up among them) and the static destructors would free their state under
  // them, a crash at Quit. Everything this process owes is written, flushed and sent by now.
  std::_Exit(app.exit_code);
}

constexpr int DISPLAY_LOST_EXIT = 1;
constexpr const char* DISPLAY_LOST_LINE = "the connection to the display was lost: ending";

// Log-out may end the X server before any signal comes: the connection breaks, and Xlib calls
// this and ends the process when it returns. The exit step runs first, as at "Quit"; nothing
// may be restarted without a display.
int display_lost(Display*) {
  fprintf(stderr, "%s\n", DISPLAY_LOST_LINE);
  if (!g_app->exit_requested) g_app->exit_code = DISPLAY_LOST_EXIT;
  g_app->restart_requested = false;
  finish(*g_app);
}

// GDK's Wayland backend ends the process (_exit) right after it reports a broken connection
// to the compositor, as a log-out leaves it, through a message in its log domain: the exit
// step runs here, before that, as for a lost X display.
constexpr const char* WAYLAND_LOST_MESSAGES[] = {"Error reading events from display", "Error flushing display",
                                                 "Lost connection to Wayland compositor"};

bool reports_lost_wayland_display(const GLogField* fields, gsize n) {
  std::string_view domain, message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0 || !fields[i].value) continue;  // only the text fields
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  if (domain != "Gdk") return false;
  for (std::string_view lost : WAYLAND_LOST_MESSAGES)
    if (message.starts_with(lost)) return true;
  // "Error 32 (Broken pipe) dispatching to Wayland display."
  return message.starts_with("Error ") && message.find("dispatching to Wayland display") != std::string_view::npos;
}

// A fatal message ends the process (abort) as soon as the writer returns. WebKit sends one
// when a page process ends before it has told its pid ("readPIDFromPeer: ..."), which a kill
// while the page process starts leaves: the exit step runs here first, and a new process
// takes this one's place, tray and window. One that meets such an end again before its page
// has loaded once is not started again: the fault is then its start's own.
[[noreturn]] void fatal_message(App& app) {
  const bool again = app.started_after_fatal_message && !(app.page && app.page->first_load_seen);
  fprintf(stderr, "%s\n", std::string(again ? FATAL_MESSAGE_LINE : FATAL_MESSAGE_RESTART_LINE).c_str());
  if (!app.exit_requested) app.exit_code = FATAL_MESSAGE_EXIT;
  if (!again && !app.exit_requested) {
    app.restart_requested = true;
    ::setenv(std::string(STARTED_AFTER_FATAL_MESSAGE_ENV).c_str(), "1", 1);
  }
  finish(app);
}

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  GLogWriterOutput out = g_log_writer_default(level, fields, n, nullptr);
  if (g_app && reports_lost_wayland_display(fields, n)) display_lost(nullptr);
  if (g_app && (level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL))) fatal_message(*g_app);
  return out;
}

}  // namespace

AppContext build_context_on_thread(const EmbeddedAssets& assets, AppContext (*build)(const EmbeddedAssets&)) {
  ContextJob job{&assets, build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", strerror(rc), rc);
    std::_Exit(CONTEXT_FAILURE_EXIT);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    fprintf(stderr, "building the application context failed\n");
    std::_Exit(CONTEXT_FAILURE_EXIT);
  }
  return std::move(*job.result);
}

void request_exit(App& app, int code) {
  if (app.exit_requested) return;
  app.exit_requested = true;
  app.exit_code = code;
  gtk_main_quit();
}

void request_restart(App& app) {
  app.restart_requested = true;
  request_exit(app, 0);
}

void run(int argc, char** argv) {
  proxy::raise_open_files_limit();
  auto* app = new App;  // lives until the process ends
  g_app = app;
  for (int i = 0; i < argc; ++i) app->argv.emplace_back(argv[i]);
  const std::string after_fatal(STARTED_AFTER_FATAL_MESSAGE_ENV);
  app->started_after_fatal_message = getenv(after_fatal.c_str()) != nullptr;
  ::unsetenv(after_fatal.c_str());
#ifdef ORVANE_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") app->automation = true;
#endif
  // Before any thread reads the environment and before the web context exists; every process
  // started from here on (WebKit's own, the installer, a restart) inherits it without them.
  if (!app->automation)
    for (const char* name : INSPECTOR_SERVER_ENVS) ::unsetenv(name);

  app->context = build_context_on_thread(embedded_assets());

  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "could not build the application: cannot open the display\n");
    std::_Exit(CONTEXT_FAILURE_EXIT);
  }
  g_set_prgname("orvane");
  g_set_application_name(app->context.product_name.c_str());

  // After the display is open: GDK sets its own handler, which ends the process at once.
  XSetIOErrorHandler(display_lost);
  g_log_set_writer_func(log_writer, nullptr, nullptr);

  // Everything on this thread (the start, the commands, the tray, the exit step) waits for a
  // lock another copy holds at most this long.
  set_lock_wait_bound(MAIN_LOOP_LOCK_WAIT);
  g_idle_add(ready, nullptr);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(signal, end_by_signal, nullptr);
  catch_sigquit();
  gtk_main();
  finish(*app);
}

}  // namespace orvane
