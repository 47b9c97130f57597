// The real window's page driven through WebKitWebDriver (the application with --automation).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "app/app_fixture.h"
#include "core/build_config.h"

namespace orvane::test {
namespace {

// Calls a command from the page and reports ["ok", value] or ["err", reason, typeof reason].
std::string invoke_script(const std::string& cmd, const Json& args) {
  return "const done = arguments[arguments.length - 1];"
         "window.__ORVANE__.invoke(" + Json(cmd).dump() + ", " + args.dump() + ")"
         ".then(v => done(['ok', v]), e => done(['err', e, typeof e]));";
}

struct DrivenApp {
  Desktop desktop;
  WebDriver driver{desktop, desktop.folder() / "webdriver.log"};
  RunningApp app;

  bool start() {
    if (!driver.start_session(ORVANE_BINARY, {"--automation"})) return false;
    std::optional<XWindow> w;
    if (!desktop.wait_until([&] { return (w = desktop.find_window("Orvane", "orvane")).has_value(); })) return false;
    app.window = *w;
    if (!desktop.wait_until([&] { return !desktop.registered_items().empty(); })) return false;
    app.tray = desktop.registered_items().back();
    return true;
  }
};

TEST(PageThroughWebDriver, CommandsAnswerTheirResultsOrTheirExactRejections) {
  DrivenApp t;
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");

  struct Case {
    const char* cmd;
    Json args;
    Json expected;
  } cases[] = {
      {"app_version", Json::object(), Json::array({"ok", "2.0.2"})},
      {"plugin:process|exit", Json::object(),
       Json::array({"err", "Command plugin:process|exit not allowed by ACL", "string"})},
      {"no_such_command", Json::object(), Json::array({"err", "Command no_such_command not found", "string"})},
      {"set_display_name", {{"name", 5}},
       Json::array({"err",
                    "invalid args `name` for command `set_display_name`: invalid type: integer `5`, expected a string",
                    "string"})},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       Json::array({"err", "Not allowed to open url file:///etc/passwd", "string"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(t.driver.execute_async(invoke_script(c.cmd, c.args)), c.expected);
  }
  // The status reaches the page with its keys in the backend's order (read in the page:
  // WebDriver's own serialisation does not keep object order).
  Json keys = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVANE__.invoke('get_status').then(s => done(Object.keys(s)), e => done(['err', e]));");
  EXPECT_EQ(keys, Json::array({"has_key", "key_suffix", "keys", "account_email", "codex", "claude",
                               "drift_recovered_tools"}));

  // The screenshot, once the page has drawn its first screen: it must show more than the
  // bare background.
  Json drawn = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const check = () => document.querySelector('main.container')"
      "  ? requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done('drawn'), 300)))"
      "  : setTimeout(check, 50);"
      "check();");
  ASSERT_EQ(drawn, "drawn");
  std::string png = t.driver.screenshot();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_GT(distinct_colours(png), 8u);
  std::filesystem::create_directories(ORVANE_TEST_ARTIFACTS);
  std::ofstream(std::filesystem::path(ORVANE_TEST_ARTIFACTS) / "main-window.png", std::ios::binary) << png;
}

TEST(PageThroughWebDriver, TrayToggleShowsTheWindowAndThePageGetsTheEventOnce) {
  DrivenApp t;
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");
  Json subscribed = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__got = {codex: [], claude: 0};"
      "Promise.all(["
      "  window.__ORVANE__.listen('tray_toggle_codex', e => window.__got.codex.push(e.payload)),"
      "  window.__ORVANE__.listen('tray_toggle_claude', () => window.__got.claude++),"
      "]).then(() => done('ok'), e => done(String(e)));");
  ASSERT_EQ(subscribed, "ok");

  t.desktop.request_close(t.app.window);
  ASSERT_TRUE(t.desktop.wait_until([&] { return !t.desktop.window_viewable(t.app.window); }, 10));
  t.desktop.click_menu_entry(t.app.tray, menu_id(t.desktop, t.app, "Toggle Codex"));
  EXPECT_TRUE(t.desktop.wait_until([&] { return t.desktop.window_viewable(t.app.window); }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(t.driver.execute_async("arguments[0](window.__got)"),
            (Json{{"codex", Json::array({nullptr})}, {"claude", 0}}));

  // A dropped subscription gets nothing more.
  Json dropped = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVANE__.listen('tray_toggle_codex', () => window.__got.codex.push('late'))"
      ".then(un => { un(); setTimeout(() => done('ok'), 200); });");
  ASSERT_EQ(dropped, "ok");
  t.desktop.click_menu_entry(t.app.tray, menu_id(t.desktop, t.app, "Toggle Claude Code"));
  t.desktop.click_menu_entry(t.app.tray, menu_id(t.desktop, t.app, "Toggle Codex"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(t.driver.execute_async("arguments[0](window.__got)"),
            (Json{{"codex", Json::array({nullptr, nullptr})}, {"claude", 1}}));
}

TEST(PageThroughWebDriver, OnlyTheOwnPageInTheTopFrameReachesTheChannel) {
  DrivenApp t;
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");
  // A navigation away from the application's own page is refused.
  Json nav = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "location.href = 'https://example.com/';"
      "setTimeout(() => done(location.href), 1500);");
  EXPECT_EQ(nav, "orvane://localhost/index.html");
  // A frame gets neither the bridge nor the message handlers, and a frame's navigation
  // (here to an inline document) is refused like any other.
  Json frame = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const f = document.createElement('iframe'); document.body.append(f);"
      "const w = f.contentWindow;"
      "const handler = (x) => typeof (x.webkit && x.webkit.messageHandlers &&"
      "  (x.webkit.messageHandlers.orvane || x.webkit.messageHandlers.orvaneLang));"
      "const g = document.createElement('iframe'); g.srcdoc = '<p id=x>x</p>'; document.body.append(g);"
      "setTimeout(() => done([typeof w.__ORVANE__, handler(w), handler(window),"
      "  g.contentDocument ? !!g.contentDocument.getElementById('x') : 'no document']), 1000);");
  EXPECT_EQ(frame, Json::array({"undefined", "undefined", "undefined", false}));
  // The page itself still works after both.
  EXPECT_EQ(t.driver.execute_async(invoke_script("app_version", Json::object())), Json::array({"ok", "2.0.2"}));
}

// Straight onto the channel, as any script in the page may write it: the answer that comes
// back for `id`, as [id, ok, error].
std::string raw_call_script(const std::string& id, const std::string& detail_expr) {
  return "const done = arguments[arguments.length - 1];"
         "const seen = (e) => { let a; try { a = JSON.parse(e.detail); } catch (_) { return; }"
         "  if (a.id !== " + Json(id).dump() + ") return;"
         "  document.removeEventListener('orvane:answer', seen); done([a.id, a.ok, a.error]); };"
         "document.addEventListener('orvane:answer', seen);"
         "document.dispatchEvent(new CustomEvent('orvane:call', { detail: " + detail_expr + " }));";
}

TEST(PageThroughWebDriver, EveryMessageWithAnIdIsAnsweredAndNoneEndsTheProcess) {
  DrivenApp t;
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");
  auto refused_with = [](const char* id) { return Json::array({id, false, "invalid command message"}); };
  // A lone surrogate, escaped as the page's own JSON writes it and raw.
  EXPECT_EQ(t.driver.execute_async(raw_call_script(
                "escaped", "JSON.stringify({id: 'escaped', cmd: 'set_display_name', args: {name: 'a\\ud800'}})")),
            refused_with("escaped"));
  EXPECT_EQ(t.driver.execute_async(raw_call_script(
                "raw", "'{\"id\":\"raw\",\"cmd\":\"set_display_name\",\"args\":{\"name\":\"a\\ud800\"}}'")),
            refused_with("raw"));
  // Through the page's own bridge the call settles with the same error.
  EXPECT_EQ(t.driver.execute_async("const done = arguments[arguments.length - 1];"
                                   "window.__ORVANE__.invoke('set_display_name', {name: 'a\\udc00'})"
                                   ".then(v => done(['ok', v]), e => done(['err', e]));"),
            Json::array({"err", "invalid command message"}));
  // Nested 100,000 deep.
  EXPECT_EQ(t.driver.execute_async(raw_call_script(
                "deep", "'{\"id\":\"deep\",\"cmd\":\"app_version\",\"args\":{\"x\":' + '['.repeat(100000) + "
                        "']'.repeat(100000) + '}}'")),
            refused_with("deep"));
  // The process lives on, and its channel with it.
  EXPECT_EQ(t.driver.execute_async(invoke_script("app_version", Json::object())), Json::array({"ok", "2.0.2"}));
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// The service name of a tray item carries the pid of its process.
std::string pid_of_item(const std::string& service) { return service.substr(service.find('-') + 1); }

TEST(PageThroughWebDriver, RestartEndsThisProcessAndStartsANewOne) {
  DrivenApp t;
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");
  std::string first = pid_of_item(t.app.tray);
  // The call is never answered: the process goes away under the driver.
  t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVANE__.invoke('plugin:process|restart').then(done, done);");
  // The new process shows up with its own tray item and window.
  ASSERT_TRUE(t.desktop.wait_until([&] { return t.desktop.registered_items().size() >= 2; }, 30));
  std::string second = pid_of_item(t.desktop.registered_items().back());
  EXPECT_NE(second, first);
  // It started only once the old one had ended: nothing the old one held is still taken.
  int old_pid = std::stoi(first.substr(0, first.find('-')));
  std::string stat = read_text("/proc/" + std::to_string(old_pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  EXPECT_TRUE(t.desktop.wait_until([&] { return t.desktop.find_window("Orvane", "orvane").has_value(); }, 30));
  // End the new process through its own tray.
  RunningApp next;
  next.tray = t.desktop.registered_items().back();
  t.desktop.click_menu_entry(next.tray, menu_id(t.desktop, next, "Quit"));
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Makes a recorder the desktop's default handler of http and https URLs.
std::filesystem::path install_url_recorder(Desktop& d) {
  auto opened = d.folder() / "opened.txt";
  auto script = d.folder() / "record-url";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(d.folder() / "share" / "applications");
  std::ofstream(d.folder() / "share" / "applications" / "url-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(d.folder() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=url-recorder.desktop\n"
         "x-scheme-handler/https=url-recorder.desktop\n";
  return opened;
}

TEST(PageThroughWebDriver, OpenerShowsAllowedUrlsInTheDefaultBrowser) {
  DrivenApp t;
  auto opened = install_url_recorder(t.desktop);
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");

  EXPECT_EQ(t.driver.execute_async(invoke_script("plugin:opener|open_url", {{"url", "https://portal.example/en/help"}})),
            Json::array({"ok", nullptr}));
  EXPECT_TRUE(t.desktop.wait_until([&] { return read_text(opened) == "https://portal.example/en/help\n"; }, 10))
      << read_text(opened);

  // A link meant for a new window goes to the browser too, and the page stays.
  Json added = t.driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const a = document.createElement('a'); a.id = 'out'; a.href = 'https://portal.example/en/help/env-backups';"
      "a.target = '_blank'; a.textContent = 'guide'; a.style = 'position:fixed;top:200px;left:40px;font-size:24px';"
      "document.body.append(a); done('ok');");
  ASSERT_EQ(added, "ok");
  ASSERT_TRUE(t.driver.click("#out"));
  EXPECT_TRUE(t.desktop.wait_until([&] {
    return read_text(opened).ends_with("https://portal.example/en/help/env-backups\n");
  }, 10)) << read_text(opened);
  EXPECT_EQ(t.driver.execute_async("arguments[0](location.href)"), "orvane://localhost/index.html");

  // The footer's help goes to this build's own portal.
  ASSERT_TRUE(t.desktop.wait_until(
      [&] { return t.driver.execute_async("arguments[0](!!document.querySelector('.help-toggle'))") == true; }, 20));
  ASSERT_TRUE(t.driver.click(".help-toggle"));
  const std::string help = std::string(DEFAULT_PORTAL_BASE_URL) + "/en/help\n";
  EXPECT_TRUE(t.desktop.wait_until([&] { return read_text(opened).ends_with(help); }, 10)) << read_text(opened);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// The footer's theme button drives the page's prefers-color-scheme at once, every time; "system"
// gives the desktop's own back, and a stored choice is applied again at the next start.
void theme_follows_the_footer(bool desktop_dark) {
  DrivenApp t;
  if (desktop_dark) {
    // A dark desktop theme, as a desktop's settings file names it.
    const auto gtk = t.desktop.folder() / "config" / "gtk-3.0";
    std::filesystem::create_directories(gtk);
    std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-theme-name=Adwaita-dark\n";
  }
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");
  // Waits for the footer and counts the media query's changes from here on.
  const std::string watch =
      "const done = arguments[arguments.length - 1];"
      "const wait = () => { const b = document.querySelector('.theme-toggle');"
      "  if (!b) return setTimeout(wait, 50);"
      "  window.__flips = 0; window.__dark = matchMedia('(prefers-color-scheme: dark)');"
      "  window.__dark.addEventListener('change', () => window.__flips++);"
      "  setTimeout(() => done([b.getAttribute('aria-label'), window.__dark.matches]), 300); };"
      "wait();";
  const std::string click_and_probe =
      "const done = arguments[arguments.length - 1];"
      "document.querySelector('.theme-toggle').click();"
      "setTimeout(() => done(document.querySelector('.theme-toggle').getAttribute('aria-label')), 50);";
  const std::string probe =
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => done([window.__dark.matches, window.__flips,"
      "  getComputedStyle(document.body).backgroundColor]));";
  ASSERT_EQ(t.driver.execute_async(watch), Json::array({"Theme: system", desktop_dark}));

  std::map<bool, std::string> background;
  int flips = 0;
  bool dark = desktop_dark;
  for (const char* theme : {"light", "dark", "system", "light", "dark", "system", "light", "dark"}) {
    SCOPED_TRACE(theme);
    ASSERT_EQ(t.driver.execute_async(click_and_probe), std::string("Theme: ") + theme);
    const std::string_view chosen = theme;
    const bool want_dark = chosen == "dark" || (chosen == "system" && desktop_dark);
    if (want_dark != dark) ++flips;
    dark = want_dark;
    Json seen;
    EXPECT_TRUE(t.desktop.wait_until([&] { return (seen = t.driver.execute_async(probe))[0] == want_dark; }, 5))
        << seen.dump();
    EXPECT_EQ(seen[1], flips) << "one change event per real change";
    background[want_dark] = seen[2].get<std::string>();
  }
  EXPECT_NE(background[true], background[false]) << "the style sheet follows the scheme";
  // A theme text it does not know answers null and leaves the window as it was (dark).
  EXPECT_EQ(t.driver.execute_async(invoke_script("set_window_appearance", {{"theme", "sepia"}})),
            Json::array({"ok", nullptr}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t.driver.execute_async(probe)[0], true);

  // Dark is stored: a new page applies it again at its start.
  t.driver.execute_async("const done = arguments[arguments.length - 1]; location.reload(); done(null);");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(t.driver.execute_async(watch), Json::array({"Theme: dark", true}));
  if (desktop_dark) return;

  // And by the next start of the application, when it was quit from the tray right after the
  // choice.
  ASSERT_EQ(t.driver.execute_async(click_and_probe), std::string("Theme: system"));
  ASSERT_EQ(t.driver.execute_async(click_and_probe), std::string("Theme: light"));
  t.desktop.click_menu_entry(t.app.tray, menu_id(t.desktop, t.app, "Quit"));
  ASSERT_TRUE(t.desktop.wait_until([&] { return !t.desktop.find_window("Orvane", "orvane").has_value(); }, 15));
  WebDriver again(t.desktop, t.desktop.folder() / "webdriver-again.log");
  ASSERT_TRUE(again.start_session(ORVANE_BINARY, {"--automation"})) << read_text(t.desktop.folder() / "webdriver-again.log");
  EXPECT_EQ(again.execute_async(watch), Json::array({"Theme: light", false}));
}

TEST(PageThroughWebDriver, TheFootersThemeDrivesThePagesColourScheme) { theme_follows_the_footer(false); }

TEST(PageThroughWebDriver, TheFootersThemeDrivesThePagesColourSchemeOnADarkDesktop) {
  theme_follows_the_footer(true);
}

}  // namespace
}  // namespace orvane::test
