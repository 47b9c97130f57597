#include "app/app.h"

namespace orvane {

namespace {

GtkWidget* main_window(App& app) {
  auto it = app.windows.find(std::string(MAIN_WINDOW_LABEL));
  return it == app.windows.end() ? nullptr : it->second;
}

void reveal(GtkWidget* window) {
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

void on_window_event(App& app, GtkWidget* window, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  if (window != main_window(app)) return;
  gtk_widget_hide(window);
}

void toggle_main_window(App& app) {
  GtkWidget* window = main_window(app);
  if (!window) return;
  // A minimised window is still visible here, so it gets hidden.
  if (gtk_widget_get_visible(window))
    gtk_widget_hide(window);
  else
    reveal(window);
}

void show_main_window(App& app) {
  if (GtkWidget* window = main_window(app)) reveal(window);
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == TRAY_TOGGLE_CODEX || id == TRAY_TOGGLE_CLAUDE) {
    // Shown first, so that the page that handles the event is visible.
    show_main_window(app);
    if (app.page)
      emit_to_page(*app.page, std::string(id == TRAY_TOGGLE_CODEX ? EVENT_TRAY_TOGGLE_CODEX : EVENT_TRAY_TOGGLE_CLAUDE),
                   Json());
  } else if (id == TRAY_QUIT) {
    request_exit(app, 0);
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::LeftClickUp) toggle_main_window(app);
}

}  // namespace orvane
