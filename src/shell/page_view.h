#pragma once
// The web view that shows the page: the "orvane" scheme serving EmbeddedAssets, the
// injected bridge, the command channel, events to the page, and the navigation rules.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "shell/call_router.h"
#include "shell/embedded_assets.h"

namespace orvane {

struct PageViewOptions {
  bool automation = false;  // allow WebDriver and create the view controlled by automation
  std::string product_name = "Orvane";
  std::string version;
  std::string window_label = "main-windows";
  std::function<void()> restart;         // "plugin:process|restart"
  std::shared_ptr<Updater> updater;       // "plugin:updater|..."
  std::function<void()> on_first_load;   // after the first page load finished
  bool report_context_menu = false;      // write the items of each context menu shown to stderr
  std::string quit_label = "Quit";        // the tray's own, which the window's error names
};

// Lives as long as the process: commands answered from worker threads reach it late.
struct PageView {
  PageViewOptions options;
  const EmbeddedAssets* assets = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  EventListeners listeners;
  ShellServices services;
  std::shared_ptr<ShellHandle> handle;
  bool first_load_seen = false;
  // The page processes that ended in a row (each within PAGE_PROCESS_RETRY_WINDOW_US of the
  // last reload), and when the page was last loaded again for one.
  int page_process_ends = 0;
  gint64 last_page_reload_us = 0;
  bool showing_page_error = false;
  bool reloading_page = false;  // loading the page again after its process ended
  // The language the page last showed (its document's lang), for the window's own words
  // once the page is gone; before the page says, the user's.
  bool page_in_chinese = false;
};

// Creates the view (not yet loading); never freed.
PageView* create_page_view(const EmbeddedAssets& assets, PageViewOptions options);
// Starts loading the start page.
void load_start_page(PageView& page);
// Sends an event to the page; any thread (it hops to the main loop).
void emit_to_page(PageView& page, std::string event, Json payload);

// The line, followed by the items kept (" cut", " copy", ...), of report_context_menu.
inline constexpr std::string_view CONTEXT_MENU_LINE = "web view: context menu:";
// Written for each download, which the view never lets start.
inline constexpr std::string_view DOWNLOAD_REFUSED_LINE = "web view: a download was refused";

// A page process that ends is replaced by loading the page again, this many times in a
// row; an end more than the window after the last reload starts the count anew.
inline constexpr int PAGE_PROCESS_RELOADS = 3;
inline constexpr gint64 PAGE_PROCESS_RETRY_WINDOW_US = 60 * G_USEC_PER_SEC;
// Written for each end of the page process, and when the window gives up on the page.
inline constexpr std::string_view PAGE_PROCESS_ENDED_LINE = "web view: the page process ended ({}); loading the page again ({} of {})";
inline constexpr std::string_view PAGE_RELOADED_LINE = "web view: the page is loaded again ({} of {})";
inline constexpr std::string_view PAGE_PROCESS_GAVE_UP_LINE =
    "web view: the page process ended ({}) {} times in a row; the window shows an error ({})";
// What the window shows in place of the page then, in the page's language; {} is the tray's
// own label for quitting.
inline constexpr std::string_view PAGE_PROCESS_ERROR_TEXT_EN =
    "Orvane's window stopped working and could not be started again.\n"
    "The tray still works: choose \u201c{}\u201d there, then start Orvane again.";
inline constexpr std::string_view PAGE_PROCESS_ERROR_TEXT_ZH =
    "Orvane 的窗口停止工作，且无法重新启动。\n"
    "托盘仍可使用：请在托盘菜单里选择\u201c{}\u201d，然后重新启动 Orvane。";
std::string page_process_error_text(bool chinese, std::string_view quit_label);
// Whether a document's lang (as the page sets it: "en", "zh-CN") is Chinese.
bool is_chinese_lang(std::string_view lang);

inline constexpr std::string_view INVALID_MESSAGE_TEXT = "invalid command message";

// One message of the page's command channel, {"id", "cmd", "args"}, as read by the shell.
struct ChannelMessage {
  Json id;             // the call's own id; null when the message has none that can be read
  bool valid = false;  // a call: else it is answered with INVALID_MESSAGE_TEXT
  std::string cmd;
  Json args = Json::object();
};
// Reads the channel's text strictly (with the reader's depth limit); a message refused whole
// still gives the id it carries, so its call can be answered.
[[nodiscard]] ChannelMessage read_channel_message(std::string_view text);
// The answer to call `id` in the channel's form: {"id", "ok", "value"} or {"id", "ok", "error"}.
[[nodiscard]] std::string channel_answer(const Json& id, bool ok, const Json& value);

// Runs `fn` on the main loop (at once when called there).
void run_on_main(std::function<void()> fn);
// A token whose last copy, dropped on any thread, runs `release` on the main loop: WebKit's
// objects may be let go only there.
std::shared_ptr<void> release_on_main(std::function<void()> release);

}  // namespace orvane
