#pragma once
// The application frame: start-up, the setup hook, the main window, the tray and exit.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/app_context.h"
#include "shell/page_view.h"
#include "shell/tray.h"

namespace orvane {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main-windows";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Orvane";
inline constexpr int MAIN_WINDOW_WIDTH = 480, MAIN_WINDOW_HEIGHT = 720;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 420, MAIN_WINDOW_MIN_HEIGHT = 600;
inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOGGLE_CODEX = "toggle_codex";
inline constexpr std::string_view TRAY_TOGGLE_CLAUDE = "toggle_claude";
inline constexpr std::string_view TRAY_QUIT = "quit";
inline constexpr std::string_view EVENT_TRAY_TOGGLE_CODEX = "tray_toggle_codex";
inline constexpr std::string_view EVENT_TRAY_TOGGLE_CLAUDE = "tray_toggle_claude";
inline constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr int CONTEXT_FAILURE_EXIT = 101;
// Set (to anything) to have the first page load, and the items of each context menu shown,
// reported on standard error; the start-up benchmark and the window tests read it.
inline constexpr std::string_view STARTUP_REPORT_ENV = "ORVANE_STARTUP_REPORT";
inline constexpr std::string_view FIRST_LOAD_LINE = "startup: first page load finished";
// A fatal log message (WebKit's own among them) ends the process: the exit step runs first,
// and a new process is started unless this one was itself started so and had not yet loaded
// its page.
inline constexpr int FATAL_MESSAGE_EXIT = 134;
inline constexpr std::string_view STARTED_AFTER_FATAL_MESSAGE_ENV = "ORVANE_STARTED_AFTER_FATAL_MESSAGE";
inline constexpr std::string_view FATAL_MESSAGE_RESTART_LINE =
    "a library ended the process with a fatal message: the exit step runs, then Orvane starts again";
inline constexpr std::string_view FATAL_MESSAGE_LINE =
    "a library ended the process with a fatal message again before the page loaded: the exit step runs, and Orvane ends";

// The labels of the tray, one set per language; each carries the product name.
struct TrayLabels {
  std::string_view product_name, toggle_codex, toggle_claude, quit;
};
inline constexpr TrayLabels TRAY_LABELS_EN{"Orvane", "Toggle Codex", "Toggle Claude Code", "Quit"};
inline constexpr TrayLabels TRAY_LABELS_ZH{"Orvane", "切换 Codex", "切换 Claude Code", "退出"};

// The tray menu in order: the two toggles, a separator, quit.
std::vector<TrayMenuItem> tray_menu_items(const TrayLabels& labels);

enum class WindowEvent { CloseRequested, Other };
enum class RunEvent { Ready, Exit };

// The running application. One per process, alive until it ends.
struct App {
  AppContext context;
  bool automation = false;
  std::vector<std::string> argv;               // for a restart
  std::map<std::string, GtkWidget*> windows;  // by label
  PageView* page = nullptr;
  Tray* tray = nullptr;
  int exit_code = 0;
  bool exit_requested = false;
  bool restart_requested = false;
  bool started_after_fatal_message = false;  // by a process that a fatal log message ended
};

// The process entry: builds the context, runs the event loop, exits. Never returns.
[[noreturn]] void run(int argc, char** argv);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread that cannot be
// made, or a build that fails, ends the process with exit code 101.
AppContext build_context_on_thread(const EmbeddedAssets& assets,
                                   AppContext (*build)(const EmbeddedAssets&) = build_app_context);

[[nodiscard]] Status<std::string> setup_app(App& app);
void on_window_event(App& app, GtkWidget* window, WindowEvent event);
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_event(App& app, TrayIconEvent event);
void toggle_main_window(App& app);
void show_main_window(App& app);
void on_run_event(App& app, RunEvent event);

// Ends the event loop; the process then exits with `code` (after the exit step).
void request_exit(App& app, int code);
// As request_exit(0), and a new process is started after the exit step.
void request_restart(App& app);

// The start-up steps before the window (reconcile, resume and port migration, the
// legacy image-skill clean-up, the legacy key task) and the exit step (suspend the
// switched-on tools). Their modules plug in here.
void run_launch_steps(App& app);
void run_exit_steps(App& app);

}  // namespace orvane
