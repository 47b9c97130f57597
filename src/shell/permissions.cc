#include "shell/permissions.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace orvane {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kNotAllowed = "Command {} not allowed by ACL";

// The two labels of the one grant: the main window, and the label the page's macOS
// auto-size runs under. Plain texts, so each matches exactly one label.
constexpr std::array<std::string_view, 2> kWindowPatterns = {"main-macos", "main-windows"};

// The resolved grant: each plugin's default set, the opener's default set, restart
// from the process plugin, check and download-and-install from the updater. Sorted.
constexpr std::array<std::string_view, 97> ALLOWED_PLUGIN_COMMANDS = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The opener's plugin-wide allow list; its deny list is empty.
constexpr std::array<std::string_view, 4> kOpenerUrlScope = {"mailto:*", "tel:*", "http://*", "https://*"};

std::string refusal(std::string_view name) { return fmt::format(fmt::runtime(kNotAllowed), name); }

// Every entry of the table is a local-content entry with the window patterns above and
// no web-view patterns.
bool entry_matches(const ShellCaller& caller) {
  if (!caller.local_content) return false;
  return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, caller.window_label); });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-track point for the last '*'.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::span<const std::string_view> allowed_plugin_commands() { return ALLOWED_PLUGIN_COMMANDS; }

std::span<const std::string_view> opener_url_scope() { return kOpenerUrlScope; }

bool is_shell_command(std::string_view name) { return name.starts_with(kPluginPrefix); }

std::optional<std::string> judge_call(const ShellCaller& caller, std::string_view name) {
  // The program's own commands are not in the table: the page served from the embedded
  // files reaches them directly, any other content is refused like a shell command.
  if (!is_shell_command(name)) {
    if (caller.local_content) return std::nullopt;
    return refusal(name);
  }
  // No denied commands: only the allowed table decides.
  bool listed = std::binary_search(ALLOWED_PLUGIN_COMMANDS.begin(), ALLOWED_PLUGIN_COMMANDS.end(), name);
  if (listed && entry_matches(caller)) return std::nullopt;
  return refusal(name);
}

std::optional<std::string> judge_shell_command(std::string_view window_label, std::string_view command) {
  return judge_call(ShellCaller{std::string(window_label), true}, command);
}

bool opener_url_allowed(std::string_view url) {
  return std::any_of(kOpenerUrlScope.begin(), kOpenerUrlScope.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, url); });
}

}  // namespace orvane
