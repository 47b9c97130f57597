#pragma once
// The web view that shows the page: the "orvane" scheme serving EmbeddedAssets, the
// injected bridge, the command channel, events to the page, and the navigation rules.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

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
};

// Creates the view (not yet loading); never freed.
PageView* create_page_view(const EmbeddedAssets& assets, PageViewOptions options);
// Starts loading the start page.
void load_start_page(PageView& page);
// Sends an event to the page; any thread (it hops to the main loop).
void emit_to_page(PageView& page, std::string event, Json payload);

// Runs `fn` on the main loop (at once when called there).
void run_on_main(std::function<void()> fn);
// A token whose last copy, dropped on any thread, runs `release` on the main loop: WebKit's
// objects may be let go only there.
std::shared_ptr<void> release_on_main(std::function<void()> release);

}  // namespace orvane
