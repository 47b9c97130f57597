// The ways into the page and into the user's files that WebKit opens by default and that
// come from outside the page's own code: a drop from another program, a `javascript:` load,
// the context menu's items, a download. Each is tried for real on the real window.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "app/app_fixture.h"
#include "shell/page_view.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The application under WebDriver on a private desktop, reporting its context menus.
struct Window {
  Desktop desktop;
  fs::path log = desktop.folder() / "webdriver.log";
  WebDriver driver{desktop, log, {}, {{"ORVANE_STARTUP_REPORT", "1"}}};
  XWindow window = 0;

  bool start() {
    if (!driver.start_session(ORVANE_BINARY, {"--automation"})) return false;
    std::optional<XWindow> w;
    if (!desktop.wait_until([&] { return (w = desktop.find_window("Orvane", "orvane")).has_value(); })) return false;
    window = *w;
    // The page has drawn its first screen.
    return desktop.wait_until(
        [&] { return driver.execute_async("arguments[0](!!document.querySelector('main.container'))") == true; });
  }

  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    pid_t pid = desktop.spawn(args, {}, desktop.folder() / "xdotool.log");
    return wait_exit(pid, 30) == std::optional<int>(0);
  }

  // The screen position of the centre of the first element matching `css`.
  Size centre_of(const std::string& css) {
    Json r = driver.execute_async("const r = document.querySelector(" + Json(css).dump() +
                                  ").getBoundingClientRect();"
                                  "arguments[0]([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
    Size origin = desktop.window_origin(window);
    return {origin.width + r[0].get<int>(), origin.height + r[1].get<int>()};
  }

  // Marks the page: the title and a sentinel that any script run from outside would change.
  void mark() {
    ASSERT_EQ(driver.execute_async("document.title = 'kept'; window.__sentinel = 'kept'; arguments[0]('ok');"), "ok");
  }
  Json marks() { return driver.execute_async("arguments[0]([document.title, window.__sentinel])"); }
};

const Json KEPT = Json::array({"kept", "kept"});

// Script that, run in the page, changes both marks and calls the loopback server.
std::string intruding_script(const std::string& server, const std::string& name) {
  return "document.title='ran';window.__sentinel='" + name + "';fetch('" + server + "/" + name +
         "').catch(()=>0);new Image().src='" + server + "/" + name + "-image';void 0";
}

// Only the page's own control call reached the server.
void expect_only_the_control_call(Window& w, MockHttpServer& server) {
  Json sent = w.driver.execute_async("const done = arguments[arguments.length - 1];"
                                     "fetch('" + server.base_url() + "/control').then(() => done('ok'), e => done(String(e)));");
  ASSERT_EQ(sent, "ok");
  ASSERT_TRUE(w.desktop.wait_until([&] { return !server.requests().empty(); }));
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, std::vector<std::string>{"/control"});
}

// A link, a file and a `javascript:` URL dragged from another program onto the window: the
// window takes none of them, nothing runs in the page and nothing is sent.
TEST(WebViewDoors, NothingDroppedOntoTheWindowReachesThePage) {
  MockHttpServer server(MockHttpServer::fixed(200, {{"Access-Control-Allow-Origin", "*"}}, "x"));
  Window w;
  ASSERT_TRUE(w.start()) << read_text(w.log);
  const fs::path dropped_page = w.desktop.folder() / "dropped.html";
  std::ofstream(dropped_page) << "<title>ran</title><script>" << intruding_script(server.base_url(), "file")
                              << "</script>";

  struct Case {
    const char* name;
    std::string uri;
  } cases[] = {
      {"javascript", "javascript:" + intruding_script(server.base_url(), "javascript")},
      {"file", "file://" + dropped_page.string()},
      {"http", server.base_url() + "/http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.mark();
    const fs::path source_log = w.desktop.folder() / (std::string("source-") + c.name + ".log");
    pid_t source = w.desktop.spawn({ORVANE_DRAG_SOURCE, c.uri}, {}, source_log);
    std::optional<XWindow> sw;
    ASSERT_TRUE(w.desktop.wait_until([&] { return (sw = w.desktop.find_window("drag source", "orvane_drag_source")).has_value(); }));
    ASSERT_TRUE(w.desktop.wait_until([&] { return w.desktop.window_viewable(*sw); }));
    Size from = w.desktop.window_origin(*sw), to = w.centre_of("main.container");
    from.width += 100;
    from.height += 75;
    ASSERT_TRUE(w.xdotool({"mousemove", "--sync", std::to_string(from.width), std::to_string(from.height), "mousedown",
                           "1", "mousemove", std::to_string(from.width + 30), std::to_string(from.height + 10)}));
    ASSERT_TRUE(w.desktop.wait_until([&] { return read_text(source_log).find("drag source: began") != std::string::npos; }))
        << read_text(source_log);
    // A few steps over the window, as a hand moves, so that it is asked and can answer.
    std::vector<std::string> steps;
    for (int i = 0; i < 4; ++i)
      for (const char* s : {"mousemove", "--sync", "", "", "sleep", "0.2"}) steps.push_back(s);
    for (int i = 0; i < 4; ++i) {
      steps[size_t(i) * 6 + 2] = std::to_string(to.width + i * 5);
      steps[size_t(i) * 6 + 3] = std::to_string(to.height + i * 5);
    }
    steps.insert(steps.end(), {"mouseup", "1"});
    ASSERT_TRUE(w.xdotool(steps));
    ASSERT_TRUE(w.desktop.wait_until([&] { return read_text(source_log).find("drag source: ended") != std::string::npos; }))
        << read_text(source_log);
    EXPECT_EQ(read_text(source_log).find("drag source: data sent"), std::string::npos) << "the window took the drop";
    EXPECT_EQ(w.marks(), KEPT);
    EXPECT_EQ(w.driver.execute_async("arguments[0](location.href)"), "orvane://localhost/index.html");
    ::kill(source, SIGTERM);
    wait_exit(source, 30);
  }
  expect_only_the_control_call(w, server);
}

// The second wall: a `javascript:` load runs nothing, whatever starts it.
TEST(WebViewDoors, NoJavascriptUrlRunsInThePage) {
  MockHttpServer server(MockHttpServer::fixed(200, {{"Access-Control-Allow-Origin", "*"}}, "x"));
  Window w;
  ASSERT_TRUE(w.start()) << read_text(w.log);
  struct Case {
    const char* name;
    const char* start;  // a statement that loads `url`
  } cases[] = {
      {"location", "location.href = url;"},
      {"assign", "location.assign(url);"},
      {"link", "const a = document.createElement('a'); a.href = url; document.body.append(a); a.click();"},
      {"form", "const f = document.createElement('form'); f.action = url; f.method = 'get';"
               "document.body.append(f); f.submit();"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.mark();
    // Until the load either ran or was refused (the refusal is reported to the page).
    Json outcome = w.driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const url = " + Json("javascript:" + intruding_script(server.base_url(), c.name)).dump() + ";"
        "document.addEventListener('securitypolicyviolation', () => done('refused'), {once: true});"
        "const ran = () => window.__sentinel !== 'kept' ? done('ran') : setTimeout(ran, 20); ran();" +
        std::string(c.start));
    EXPECT_EQ(outcome, Json("refused"));
    EXPECT_EQ(w.marks(), KEPT);
  }
  expect_only_the_control_call(w, server);
}

// A right click anywhere shows only the editing items that apply, and on a link, an image or
// the page itself no menu at all: nothing opens, downloads or copies a link.
TEST(WebViewDoors, TheContextMenuKeepsOnlyEditingItems) {
  Window w;
  ASSERT_TRUE(w.start()) << read_text(w.log);
  Json added = w.driver.execute_async(
      "const box = document.createElement('div');"
      "box.style = 'position:fixed;top:120px;left:20px;z-index:99999;background:#fff;font-size:20px';"
      "box.innerHTML = '<a id=guide href=\"https://portal.example/en/help/env-backups\">View recovery guide →</a><br>"
      "<a id=saved href=\"/index.html\" download>saved</a><br><img id=pic src=\"/orvane.svg\" width=40 height=40><br>"
      "<input id=field value=\"some text\"><br><p id=words>plain words here</p>';"
      "document.body.append(box); arguments[0]('ok');");
  ASSERT_EQ(added, "ok");
  const std::string line(CONTEXT_MENU_LINE);
  struct Case {
    const char* name;
    const char* target;
    const char* prepare;  // script run before the click
    std::string items;    // the items shown, after the line
  } cases[] = {
      {"link", "#guide", "", ""},
      {"download link", "#saved", "", ""},
      {"image", "#pic", "", ""},
      {"page", "main.container", "", ""},
      {"selected text", "#words", "getSelection().selectAllChildren(document.getElementById('words'));", " copy"},
      {"field", "#field", "const f = document.getElementById('field'); f.focus(); f.select();",
       " cut copy paste select-all"},
  };
  size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Size at = w.centre_of(c.target);
    ASSERT_EQ(w.driver.execute_async(std::string(c.prepare) + "arguments[0]('ok');"), "ok");
    ASSERT_TRUE(w.xdotool({"mousemove", "--sync", std::to_string(at.width), std::to_string(at.height), "click", "3"}));
    ++shown;
    ASSERT_TRUE(w.desktop.wait_until([&] { return count_of(read_text(w.log), line) == shown; })) << read_text(w.log);
    std::string text = read_text(w.log);
    size_t last = text.rfind(line) + line.size();
    EXPECT_EQ(text.substr(last, text.find('\n', last) - last), c.items);
    ASSERT_TRUE(w.xdotool({"key", "Escape"}));
  }
  EXPECT_EQ(w.driver.execute_async("arguments[0](location.href)"), "orvane://localhost/index.html");
}

// What a page may ask the view for and that no part of this page needs: each is refused, also
// when asked with the user's click (a real pointer click on a button that asks).
TEST(WebViewDoors, ThePageGetsNoPermissionFullscreenOrPrintDialog) {
  Window w;
  ASSERT_TRUE(w.start()) << read_text(w.log);
  struct Case {
    const char* name;
    const char* ask;  // run by the button's click; calls out(answer)
    const char* answer;
  } cases[] = {
      {"notifications", "Notification.requestPermission().then(out, () => out('refused'));", "denied"},
      {"location", "navigator.geolocation.getCurrentPosition(() => out('granted'), e => out('refused ' + e.code));",
       "refused 1"},
      {"camera", "(navigator.mediaDevices ? navigator.mediaDevices.getUserMedia({video: true})"
                 " : Promise.reject()).then(() => out('granted'), () => out('refused'));",
       "refused"},
      {"pointer lock", "document.addEventListener('pointerlockchange', () => out('locked'), {once: true});"
                       "document.addEventListener('pointerlockerror', () => out('refused'), {once: true});"
                       "button.requestPointerLock();",
       "refused"},
      {"fullscreen", "Promise.resolve().then(() => document.documentElement.requestFullscreen())"
                     ".then(() => out('fullscreen'), () => out('refused'));",
       "refused"},
      // The dialog would hold the call until it is closed.
      {"print", "window.print(); out('returned');", "returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json added = w.driver.execute_async(
        "document.querySelectorAll('#ask').forEach(b => b.remove()); window.__answer = undefined;"
        "const button = document.createElement('button'); button.id = 'ask'; button.textContent = 'ask';"
        "button.style = 'position:fixed;top:200px;left:40px;font-size:24px;z-index:99999';"
        "const out = (a) => { if (window.__answer === undefined) window.__answer = String(a); };"
        "button.onclick = () => { try { " + std::string(c.ask) + " } catch (e) { out('refused'); } };"
        "document.body.append(button); arguments[0]('ok');");
    ASSERT_EQ(added, "ok");
    ASSERT_TRUE(w.driver.click("#ask"));
    EXPECT_EQ(w.driver.execute_async(wait_script("window.__answer !== undefined", "window.__answer")), Json(c.answer));
  }
  EXPECT_FALSE(w.desktop.find_window("Print", "orvane").has_value());
}

// Every file under `root`, by path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  return out;
}

// Downloads the page forces are refused before they
// touch a file: the Downloads folder, and the home folder where there is none, stay byte for
// byte, files of the same names included.
TEST(WebViewDoors, NoDownloadTouchesTheUsersFiles) {
  for (bool downloads_folder : {true, false}) {
    SCOPED_TRACE(downloads_folder ? "with a Downloads folder" : "without a Downloads folder");
    Window w;
    const fs::path home = w.desktop.folder() / "home";
    const fs::path into = downloads_folder ? home / "Downloads" : home;
    fs::create_directories(into);
    for (const char* name : {"index.html", "notes.txt", "notes(1).txt"})
      std::ofstream(into / name) << "the user's own " << name << "\n";
    const auto before = snapshot(home);
    ASSERT_TRUE(w.start()) << read_text(w.log);
    // A link with `download` to one of the page's own files (a download of anything else is
    // a navigation away, refused as such), by script and by a real click.
    ASSERT_EQ(w.driver.execute_async(
                  "const a = document.createElement('a'); a.id = 'saved'; a.href = '/orvane.svg';"
                  "a.download = 'notes.txt'; a.textContent = 'save';"
                  "a.style = 'position:fixed;top:200px;left:40px;font-size:24px;z-index:99999';"
                  "document.body.append(a); arguments[0]('ok');"),
              "ok");
    struct Case {
      const char* name;
      std::function<void()> start;
    } cases[] = {
        {"script", [&] {
           ASSERT_EQ(w.driver.execute_async("const a = document.createElement('a'); a.href = '/index.html';"
                                            "a.download = 'index.html'; document.body.append(a); a.click();"
                                            "arguments[0]('ok');"),
                     "ok");
         }},
        {"click", [&] { ASSERT_TRUE(w.driver.click("#saved")); }},
    };
    size_t refused = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.start();
      ++refused;
      EXPECT_TRUE(w.desktop.wait_until(
          [&] { return count_of(read_text(w.log), std::string(DOWNLOAD_REFUSED_LINE)) == refused; }))
          << read_text(w.log);
    }
    EXPECT_EQ(snapshot(home), before);
  }
}

}  // namespace
}  // namespace orvane::test
