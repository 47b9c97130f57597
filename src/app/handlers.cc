#include "app/app.h"

#include <fmt/format.h>

#include "core/log_line.h"
#include "core/state_file.h"
#include "remote/client_config.h"
#include "tools/switch_commands.h"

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

// The tray's toggle when there is no page to take it: decided from state.json as it is now,
// with the base URL the page would pass. There is no page to show an error either.
void toggle_without_page(bool codex) {
  const char* name = codex ? "Codex" : "Claude Code";
  auto fail_line = [&](std::string_view why) { log_line(fmt::format("tray: toggling {} failed: {}", name, why)); };
  auto path = state_path();
  if (!path) return fail_line(path.error().display());
  auto state = load_state(*path);
  if (!state) return fail_line(state.error().display());
  const bool on = codex ? state->codex.active : state->claude.active;
  const SwitchReply no_reply = [](const AppState&) -> Result<Json, std::string> { return Json(); };
  Result<Json, std::string> done = Json();
  if (on) {
    done = codex ? deduzi_codex_off(no_reply) : deduzi_claude_off(no_reply);
  } else {
    auto config = get_effective_config();
    if (!config) return fail_line(config.error());
    done = codex ? deduzi_codex_on(config->base_url, no_reply) : deduzi_claude_on(config->base_url, no_reply);
  }
  if (!done) return fail_line(done.error());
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
    const std::string event(id == TRAY_TOGGLE_CODEX ? EVENT_TRAY_TOGGLE_CODEX : EVENT_TRAY_TOGGLE_CLAUDE);
    // A page gone for good, one loading again, or one not yet listening would drop the event.
    if (app.page && !app.page->showing_page_error && !app.page->reloading_page &&
        !app.page->listeners.targets(event).empty())
      emit_to_page(*app.page, event, Json());
    else
      toggle_without_page(id == TRAY_TOGGLE_CODEX);
  } else if (id == TRAY_QUIT) {
    request_exit(app, 0);
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::LeftClickUp) toggle_main_window(app);
}

}  // namespace orvane
