#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus with its menu through
// dbusmenu, and a GtkStatusIcon where no StatusNotifierWatcher runs.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/app_context.h"

namespace orvane {

struct TrayMenuItem {
  std::string id;     // "toggle_codex"; empty for a separator
  std::string label;  // shown text; empty for a separator
};

enum class TrayIconEvent {
  LeftClickUp,  // a primary click, at its release
  Other,        // a press, another button, a double click, the pointer moving
};

struct TrayOptions {
  std::string id = "main-tray";
  std::string tooltip;
  WindowIcon icon;
  std::vector<TrayMenuItem> items;  // in order; the menu opens on a right click only
  std::function<void(const std::string& id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

struct Tray;

// Builds and shows the tray icon; it stays for the life of the process.
[[nodiscard]] Result<Tray*, std::string> create_tray(TrayOptions options);

// Sends what the tray still owes the session bus (the answer to a "Quit" click among it);
// the process calls it last, since a reply left queued is lost at exit.
void flush_tray(Tray* tray);

// The icon as a pixbuf (a copy); nullptr for an empty icon.
GdkPixbuf* window_icon_pixbuf(const WindowIcon& icon);

// Object paths and names on the session bus.
inline constexpr const char* SNI_OBJECT_PATH = "/StatusNotifierItem";
inline constexpr const char* SNI_MENU_PATH = "/MenuBar";
inline constexpr const char* SNI_WATCHER_NAME = "org.kde.StatusNotifierWatcher";

}  // namespace orvane
