#include "shell/page_view.h"

#include <boost/asio/post.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "commands/async_runtime.h"
#include "core/build_config.h"
#include "core/data_dir.h"
#include "core/log_line.h"
#include "core/strict_json.h"
#include "platform/ui_language.h"
#include "shell/app_context.h"
#include "shell/asset_server.h"
#include "shell/page_scripts.h"

namespace orvane {

namespace {

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

// GTK's settings belong to the screen, and this process shows one window: the chosen theme is
// set as the application's own value, which WebKit turns into the page's prefers-color-scheme,
// and "system" drops that value so the desktop's own comes back.
void apply_theme(GtkWidget* widget, std::string_view theme) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  if (!settings) return;
  constexpr const char* PREFER_DARK = "gtk-application-prefer-dark-theme";
  constexpr const char* THEME_NAME = "gtk-theme-name";
  // Set only while light overrides a dark desktop theme.
  static bool theme_name_ours = false, prefer_dark_ours = false;
  if (theme != "dark" && theme != "light" && theme != "system") return;
  if (theme_name_ours && theme != "light") {
    gtk_settings_reset_property(settings, THEME_NAME);
    theme_name_ours = false;
  }
  if (theme == "system") {
    if (prefer_dark_ours) gtk_settings_reset_property(settings, PREFER_DARK);
    prefer_dark_ours = false;
    return;
  }
  // A desktop theme named "...-dark" is dark whatever the flag says: light needs its light twin.
  if (theme == "light" && !theme_name_ours) {
    gchar* name = nullptr;
    g_object_get(settings, THEME_NAME, &name, nullptr);
    std::string desktop_theme = name ? name : "";
    g_free(name);
    constexpr std::string_view DARK_SUFFIX = "-dark";
    if (desktop_theme.size() > DARK_SUFFIX.size() && desktop_theme.ends_with(DARK_SUFFIX)) {
      desktop_theme.resize(desktop_theme.size() - DARK_SUFFIX.size());
      g_object_set(settings, THEME_NAME, desktop_theme.c_str(), nullptr);
      theme_name_ours = true;
    }
  }
  g_object_set(settings, PREFER_DARK, theme == "dark" ? TRUE : FALSE, nullptr);
  prefer_dark_ours = true;
}

// The shell side of a command call: the window it came from and a way to send events.
class PageShellHandle final : public ShellHandle {
 public:
  explicit PageShellHandle(PageView* page) : page_(page) {}
  std::string window_label() const override { return page_->options.window_label; }
  void emit(std::string_view event, const Json& payload) override {
    emit_to_page(*page_, std::string(event), payload);
  }
  void set_appearance(std::string_view theme) override {
    apply_theme(GTK_WIDGET(page_->view), theme);
  }

 private:
  PageView* page_;
};

gboolean run_main_task(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

// --- serving the page files ---

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                 const std::string& type) {
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_page_url(uri)) return finish_with(request, 403, "Forbidden", "forbidden", "text/plain");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(*page->assets, path ? path : "/");
  if (!asset) return finish_with(request, 404, "Not Found", "not found", "text/plain");
  finish_with(request, 200, "OK", std::move(asset->body), asset->content_type);
}

// --- navigation ---

bool is_external_link(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// Shows a URL in the default browser, off the main thread; answers null or the error text.
void open_in_browser(std::string url, Responder respond) {
  boost::asio::post(async_runtime(), [url = std::move(url), respond = std::move(respond)] {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return respond(true, Json());
    std::string text = err ? err->message : "could not open the URL";
    g_clear_error(&err);
    respond(false, Json(std::move(text)));
  });
}

// A primary-button link click without Meta or Alt, in a new window or with Ctrl or Shift:
// the opener takes it to the default browser.
bool opener_takes_over(WebKitNavigationAction* action, bool new_window) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  guint mods = webkit_navigation_action_get_modifiers(action);
  if (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) return false;
  return new_window || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default handling
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_page_url(u)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (is_external_link(u) && opener_takes_over(action, new_window))
    open_in_browser(std::string(u), [url = std::string(u)](bool opened, const Json& err) {
      if (!opened) fprintf(stderr, "opener: could not open %s: %s\n", url.c_str(), err.get<std::string>().c_str());
    });
  // Everything but the application's own page stays out of the view.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// --- what reaches the page or the user's files from outside the page's own code ---

// Only script the page carries may run: a `javascript:` URL (dropped, given to a load or set
// by a script) counts as inline script, and the policy allows none.
std::string page_script_policy(const EmbeddedAssets& assets) {
  // Eval stays as it was: it is no way in from outside the page.
  std::string policy = "script-src 'self' 'unsafe-eval'";
  for (std::string_view hash : assets.global_script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

// The editing items, by the name the report gives them; every other item (open, download,
// copy the link, reload, inspect, media and spelling items) has none and goes.
const char* editing_item_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
    default: return nullptr;
  }
}

// Keeps the editing items that WebKit offers where they apply; with none left, no menu shows.
gboolean keep_editing_items(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  std::vector<WebKitContextMenuItem*> drop;
  std::string line(CONTEXT_MENU_LINE);
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    // A separator has no action, so it goes too.
    const char* name = editing_item_name(webkit_context_menu_item_get_stock_action(item));
    if (name) line += std::string(" ") + name;
    else drop.push_back(item);
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  if (page->options.report_context_menu) log_line(line);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

// The page never saves a file: a download is cancelled before it has a destination, so nothing
// in the user's folders is created, replaced or deleted.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
  log_line(DOWNLOAD_REFUSED_LINE);
}

// Notifications, location, camera and microphone, pointer lock (which WebKit would grant when
// nobody answers), clipboard reads and the rest: the page asks for none of them.
gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page prints nothing; a print dialog could write a file anywhere.
gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

// --- the command channel ---

constexpr size_t NO_END = std::string_view::npos;

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Past the string that opens at s[i], its content unchecked.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return NO_END;
}

// Past the value that starts at s[i]: nesting is counted, not recursed into, and nothing
// inside is checked.
size_t value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return NO_END;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == NO_END) return NO_END;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return NO_END;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// The root member "id" of a message the strict reader refused, read on its own: a fault in
// another member (nesting too deep, a lone surrogate) must not leave the call unanswerable.
// As in a message read whole, the last "id" given counts.
Json salvage_id(std::string_view text) {
  Json id;
  size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return id;
  for (i = skip_space(text, i + 1); i < text.size() && text[i] == '"'; i = skip_space(text, i + 1)) {
    size_t key_end = string_end(text, i);
    if (key_end == NO_END) break;
    auto key = parse_json_strict(text.substr(i, key_end - i));
    size_t colon = skip_space(text, key_end);
    if (colon >= text.size() || text[colon] != ':') break;
    size_t start = skip_space(text, colon + 1);
    size_t end = value_end(text, start);
    if (end == NO_END) break;
    if (key && key->is_string() && key->get_ref<const std::string&>() == "id") {
      auto value = parse_json_strict(text.substr(start, end - start));
      id = value ? std::move(*value) : Json();
    }
    i = skip_space(text, end);
    if (i >= text.size() || text[i] != ',') break;
  }
  return id;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* page = static_cast<PageView*>(data);
  const char* current = webkit_web_view_get_uri(page->view);
  ShellCaller caller{page->options.window_label, current && is_page_url(current)};

  ChannelMessage message;
  if (jsc_value_is_string(value)) {
    GString_ text(jsc_value_to_string(value));
    if (text) message = read_channel_message(text.get());
  }
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // A task's call, and with it the responder's last copy, ends on a worker thread.
  std::shared_ptr<void> keep = release_on_main([js, reply] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });

  auto answered = std::make_shared<std::atomic<bool>>(false);
  Responder respond = [js, reply, keep, id = std::move(message.id), answered](bool ok, const Json& v) {
    if (answered->exchange(true)) return;
    std::string text = channel_answer(id, ok, v);
    run_on_main([js, reply, keep, text = std::move(text)] {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    });
  };

  if (!message.valid) {
    respond(false, Json(std::string(INVALID_MESSAGE_TEXT)));
    return TRUE;
  }
  CommandCall call;
  call.name = std::move(message.cmd);
  call.args = std::move(message.args);
  call.shell = page->handle;
  call.respond = std::move(respond);
  route_call(caller, std::move(call), page->services);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) page->listeners.clear();  // a new document
  if (event == WEBKIT_LOAD_FINISHED && page->reloading_page) {
    page->reloading_page = false;
    log_line(fmt::format(fmt::runtime(PAGE_RELOADED_LINE), page->page_process_ends, PAGE_PROCESS_RELOADS));
  }
  if (event == WEBKIT_LOAD_FINISHED && !page->first_load_seen) {
    page->first_load_seen = true;
    if (page->options.on_first_load) page->options.on_first_load();
  }
}

// The relay tells the page's language at each document and each change of it.
gboolean on_page_language(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  if (jsc_value_is_string(value)) {
    GString_ lang(jsc_value_to_string(value));
    if (lang) page->page_in_chinese = is_chinese_lang(lang.get());
  }
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

// --- the page process ---

const char* termination_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "memory limit";
    default: return "ended";
  }
}

// In place of the view: plain words that need no page process.
void show_page_error(PageView& page) {
  GtkWidget* view = GTK_WIDGET(page.view);
  GtkWidget* parent = gtk_widget_get_parent(view);
  if (!parent || !GTK_IS_CONTAINER(parent)) return;
  gtk_container_remove(GTK_CONTAINER(parent), view);  // the page keeps its own reference
  GtkWidget* label = gtk_label_new(page_process_error_text(page.page_in_chinese, page.options.quit_label).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_name(label, "page-error");
  gtk_container_add(GTK_CONTAINER(parent), label);
  gtk_widget_show(label);
  page.showing_page_error = true;
}

// The view keeps its last frame and answers nothing once its page process has gone: the page
// is loaded again in a new one, unless that keeps failing.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  if (page->showing_page_error) return;
  page->listeners.clear();  // the old document's listeners went with it
  const gint64 now = g_get_monotonic_time();
  if (page->page_process_ends > 0 && now - page->last_page_reload_us > PAGE_PROCESS_RETRY_WINDOW_US)
    page->page_process_ends = 0;
  ++page->page_process_ends;
  if (page->page_process_ends > PAGE_PROCESS_RELOADS) {
    log_line(fmt::format(fmt::runtime(PAGE_PROCESS_GAVE_UP_LINE), termination_name(reason), page->page_process_ends,
                         page->page_in_chinese ? "zh" : "en"));
    show_page_error(*page);
    return;
  }
  log_line(fmt::format(fmt::runtime(PAGE_PROCESS_ENDED_LINE), termination_name(reason), page->page_process_ends,
                       PAGE_PROCESS_RELOADS));
  page->last_page_reload_us = now;
  page->reloading_page = true;
  // Not from inside WebKit's own handler.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* page = static_cast<PageView*>(data);
        if (!page->showing_page_error) load_start_page(*page);
        return G_SOURCE_REMOVE;
      },
      page);
}

// --- automation (test builds, --automation) ---

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<PageView*>(data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, page->options.product_name.c_str());
  SemVer v;
  if (parse_semver(page->options.version, v))
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), page);
}

constexpr mode_t STORE_FOLDER_MODE = 0700;
constexpr mode_t STORE_FILE_MODE = 0600;
// Added to the umask only while WebKit starts its processes, which keep it: what they make in
// the store is private from the start. The spans are short and on the main thread, so no
// command (and no write of the tools' files, which keep the user's umask) runs meanwhile.
constexpr mode_t STORE_UMASK = 077;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) { ::umask(saved_ | mask); }
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

constexpr std::string_view STORE_FOLDER = "webview";
constexpr std::string_view STORE_CACHE_FOLDER = "cache";

// A folder of the store, made owner-only (or brought to it); false when it is no folder of
// this user's.
bool make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), STORE_FOLDER_MODE) == 0) return true;
  if (errno != EEXIST) return false;
  // A link standing at the name is not ours: the store would land wherever it leads.
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 07777) == STORE_FOLDER_MODE || ::chmod(folder.c_str(), STORE_FOLDER_MODE) == 0;
}

// An older build's store, and anything a WebKit process restarted later made, has the usual
// modes: owner-only now. Links are not followed.
void make_private_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;
    auto mode = static_cast<mode_t>(st.permissions()) & 07777;
    mode_t wanted = fs::is_directory(st) ? STORE_FOLDER_MODE : fs::is_regular_file(st) ? STORE_FILE_MODE : mode;
    if (mode != wanted) ::chmod(it->path().c_str(), wanted);
  }
}

// The web view's store in the data folder, owner-only; without a data folder, or where the
// store cannot be made private, nothing is kept.
WebKitWebsiteDataManager* website_data_manager() {
  auto dir = data_dir();
  if (!dir) return webkit_website_data_manager_new_ephemeral();
  std::error_code ec;
  if (!dir->empty() && !std::filesystem::exists(*dir, ec)) {
    std::filesystem::create_directories(dir->parent_path(), ec);
    ::mkdir(dir->c_str(), STORE_FOLDER_MODE);
  }
  const std::filesystem::path base = *dir / STORE_FOLDER, cache = base / STORE_CACHE_FOLDER;
  if (!make_private_folder(base) || !make_private_folder(cache))
    return webkit_website_data_manager_new_ephemeral();
  make_private_tree(base);
  return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                  base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  const char* allow[] = {"orvane://localhost/*", nullptr};
  std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

ChannelMessage read_channel_message(std::string_view text) {
  ChannelMessage m;
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    m.id = salvage_id(text);
    return m;
  }
  Json& root = *parsed;
  if (!root.is_object()) return m;
  if (auto id = root.find("id"); id != root.end()) m.id = std::move(*id);
  auto cmd = root.find("cmd");
  if (cmd == root.end() || !cmd->is_string()) return m;
  m.cmd = std::move(cmd->get_ref<std::string&>());
  if (auto args = root.find("args"); args != root.end() && args->is_object()) m.args = std::move(*args);
  m.valid = true;
  return m;
}

std::string channel_answer(const Json& id, bool ok, const Json& value) {
  Json answer = {{"id", id}, {"ok", ok}, {ok ? "value" : "error", value}};
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void run_on_main(std::function<void()> fn) {
  g_main_context_invoke(nullptr, run_main_task, new std::function<void()>(std::move(fn)));
}

std::shared_ptr<void> release_on_main(std::function<void()> release) {
  return std::shared_ptr<void>(nullptr, [release = std::move(release)](void*) { run_on_main(release); });
}

std::string page_process_error_text(bool chinese, std::string_view quit_label) {
  return fmt::format(fmt::runtime(chinese ? PAGE_PROCESS_ERROR_TEXT_ZH : PAGE_PROCESS_ERROR_TEXT_EN), quit_label);
}

bool is_chinese_lang(std::string_view lang) {
  return lang.size() >= 2 && (lang[0] | 0x20) == 'z' && (lang[1] | 0x20) == 'h' && (lang.size() == 2 || lang[2] == '-');
}

PageView* create_page_view(const EmbeddedAssets& assets, PageViewOptions options) {
  auto* page = new PageView;
  page->options = std::move(options);
  page->assets = &assets;

  WebKitWebsiteDataManager* data = website_data_manager();
  ScopedUmask private_store(STORE_UMASK);
  page->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(page->context, std::string(PAGE_SCHEME).c_str(), serve_page_request, page,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(page->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(PAGE_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(PAGE_SCHEME).c_str());

  auto langs = platform::preferred_ui_languages();
  std::vector<const char*> lang_ptrs;
  for (const auto& l : langs) lang_ptrs.push_back(l.c_str());
  lang_ptrs.push_back(nullptr);
  if (!langs.empty()) webkit_web_context_set_preferred_languages(page->context, lang_ptrs.data());

  if (page->options.automation) {
    webkit_web_context_set_automation_allowed(page->context, TRUE);
    g_signal_connect(page->context, "automation-started", G_CALLBACK(automation_started), page);
  }

  page->content = webkit_user_content_manager_new();
  add_script(page->content, page_bridge_script(DEFAULT_PORTAL_BASE_URL), nullptr);
  add_script(page->content, channel_relay_script(), SHELL_SCRIPT_WORLD);
  g_signal_connect(page->content, "script-message-with-reply-received::orvane", G_CALLBACK(on_script_message),
                   page);
  webkit_user_content_manager_register_script_message_handler_with_reply(page->content, CHANNEL_HANDLER,
                                                                         SHELL_SCRIPT_WORLD);
  page->page_in_chinese = prefers_chinese_ui();
  g_signal_connect(page->content, "script-message-with-reply-received::orvaneLang", G_CALLBACK(on_page_language), page);
  webkit_user_content_manager_register_script_message_handler_with_reply(page->content, LANGUAGE_HANDLER,
                                                                         SHELL_SCRIPT_WORLD);

  g_signal_connect(page->context, "download-started", G_CALLBACK(refuse_download), nullptr);

  const std::string script_policy = page_script_policy(assets);
  page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page->context,
                                            "user-content-manager", page->content, "is-controlled-by-automation",
                                            page->options.automation ? TRUE : FALSE, "default-content-security-policy",
                                            script_policy.c_str(), nullptr));
  g_object_ref_sink(page->view);  // the page owns a reference for the life of the process
  WebKitSettings* settings = webkit_web_view_get_settings(page->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  // The page has no drop target: whatever another program drops (a link, a `javascript:` URL,
  // text, a file) is refused by the window before WebKit sees it.
  gtk_drag_dest_unset(GTK_WIDGET(page->view));

  g_signal_connect(page->view, "decide-policy", G_CALLBACK(decide_policy), page);
  g_signal_connect(page->view, "create", G_CALLBACK(refuse_new_view), page);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page);
  g_signal_connect(page->view, "context-menu", G_CALLBACK(keep_editing_items), page);
  g_signal_connect(page->view, "permission-request", G_CALLBACK(deny_permission), page);
  g_signal_connect(page->view, "print", G_CALLBACK(refuse_print), page);
  g_signal_connect(page->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), page);

  page->handle = std::make_shared<PageShellHandle>(page);
  page->services.listeners = &page->listeners;
  page->services.open_url = open_in_browser;
  page->services.updater = page->options.updater;
  page->services.restart = [page] {
    if (page->options.restart) page->options.restart();
  };
  return page;
}

void load_start_page(PageView& page) {
  ScopedUmask private_store(STORE_UMASK);
  webkit_web_view_load_uri(page.view, std::string(START_PAGE_URL).c_str());
}

void emit_to_page(PageView& page, std::string event, Json payload) {
  run_on_main([&page, event = std::move(event), payload = std::move(payload)] {
    std::string script = event_dispatch_script(event, payload, page.listeners.targets(event));
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(page.view, script.c_str(), -1, nullptr, "orvane://localhost/__events",
                                        nullptr, nullptr, nullptr);
  });
}

}  // namespace orvane
