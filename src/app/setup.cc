/*
 * Turns the Ready and Exit events of the run loop into the application's start and end. Ready
 * leads to setup_app, which runs the launch steps, then builds the main window with its page, then
 * the tray; an error in building them ends the process with status 1. The close, restart and tray
 * callbacks point back to the same App, so it must outlive them.
 */
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "platform/ui_language.h"
#include "shell/executable_replace.h"

namespace orvane {

namespace {

// GTK destroys a window whose delete-event handler returns FALSE, so the result decides between
// keeping and destroying it. The test relies on the widget name that build_main_window sets.
gboolean window_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  on_window_event(*static_cast<App*>(data), window, WindowEvent::CloseRequested);
  // The close stays prevented for the main window; on_window_event hid it.
  return gtk_widget_get_name(window) == MAIN_WINDOW_LABEL;
}

Status<std::string> build_main_window(App& app) {
  PageViewOptions opts;
  opts.automation = app.automation;
  opts.product_name = app.context.product_name;
  opts.version = app.context.version;
  opts.window_label = std::string(MAIN_WINDOW_LABEL);
  // request_restart only sets a flag and leaves the main loop; the new process is started later,
  // after the exit steps.
  opts.restart = [&app] { request_restart(app); };
  opts.quit_label = std::string((prefers_chinese_ui() ? TRAY_LABELS_ZH : TRAY_LABELS_EN).quit);
  UpdaterSettings updater;
  updater.endpoint = app.context.update_endpoint;
  updater.pubkey = app.context.update_pubkey;
  updater.running_version = app.context.version;
  opts.updater = std::make_shared<Updater>(std::move(updater));
  // The variable's presence decides, not its value: set to 0 it still turns the report on.
  if (getenv(std::string(STARTUP_REPORT_ENV).c_str())) {
    opts.on_first_load = [] {
      fprintf(stderr, "%s\n", std::string(FIRST_LOAD_LINE).c_str());
      fflush(stderr);
    };
    opts.report_context_menu = true;
  }
  app.page = create_page_view(*app.context.assets, std::move(opts));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail(std::string("could not create the main window"));
  gtk_widget_set_name(window, std::string(MAIN_WINDOW_LABEL).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(MAIN_WINDOW_TITLE).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
  GdkGeometry min{};
  min.min_width = MAIN_WINDOW_MIN_WIDTH;
  min.min_height = MAIN_WINDOW_MIN_HEIGHT;
  // Only the minimum size applies, since GDK_HINT_MIN_SIZE is the one flag passed; the other,
  // zeroed fields are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = window_icon_pixbuf(app.context.default_window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The window holds its own reference to the icon, so this one is dropped.
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app.page->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(window_delete), &app);
  app.windows[std::string(MAIN_WINDOW_LABEL)] = window;
  load_start_page(*app.page);
  gtk_widget_show_all(window);
  return {};
}

Status<std::string> build_tray(App& app) {
  const TrayLabels& labels = prefers_chinese_ui() ? TRAY_LABELS_ZH : TRAY_LABELS_EN;
  TrayOptions opts;
  opts.id = std::string(TRAY_ID);
  opts.tooltip = std::string(labels.product_name);
  opts.icon = app.context.default_window_icon;
  opts.items = tray_menu_items(labels);
  opts.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  opts.on_icon = [&app](TrayIconEvent e) { on_tray_icon_event(app, e); };
  auto tray = create_tray(std::move(opts));
  if (!tray) return fail(std::move(tray).error());
  app.tray = *tray;
  return {};
}

}  // namespace

// The entry without id and label becomes the separator. Ids stay the same in both languages, as
// on_tray_menu_event receives the id, not the label.
std::vector<TrayMenuItem> tray_menu_items(const TrayLabels& labels) {
  return {
      {std::string(TRAY_TOGGLE_CODEX), std::string(labels.toggle_codex)},
      {std::string(TRAY_TOGGLE_CLAUDE), std::string(labels.toggle_claude)},
      {"", ""},
      {std::string(TRAY_QUIT), std::string(labels.quit)},
  };
}

Status<std::string> setup_app(App& app) {
  run_launch_steps(app);
  remove_update_leftovers();
  // Window and tray both use this icon, so it is checked before either is built.
  if (app.context.default_window_icon.rgba.empty()) return fail(std::string("default window icon should be embedded"));
  ORVANE_TRY(build_main_window(app));
  ORVANE_TRY(build_tray(app));
  return {};
}

void on_run_event(App& app, RunEvent event) {
  switch (event) {
    case RunEvent::Ready:
      if (auto s = setup_app(app); !s) {
        fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
        // std::_Exit need not flush stdio, so the message is flushed first.
        fflush(stderr);
        std::_Exit(1);
      }
      break;
    case RunEvent::Exit:
      run_exit_steps(app);
      break;
  }
}

}  // namespace orvane
