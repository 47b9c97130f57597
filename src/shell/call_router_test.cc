/*
 * Drives route_call with chosen callers, command names and arguments, and checks the answer and
 * what the services were asked to do. Router builds a fresh set of services around one
 * EventListeners, so subscriptions, opened URLs and restarts can be read back after a call. Its
 * call helper suits answers given before route_call returns; the updater test waits on a promise
 * instead. The last test checks the text of the script that event_dispatch_script builds for the
 * page.
 */
#include "shell/call_router.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

namespace orvane {
namespace {

// One recorded response: `resolved` is the flag given to the responder, and `value` is the result,
// or the error text when the flag is false.
struct Answer {
  bool resolved;
  Json value;
};

// Routes calls with stand-in services and records what the shell was asked to do.
struct Router {
  EventListeners listeners;
  ShellServices services;
  std::vector<std::string> opened;
  int restarts = 0;

  // The callbacks capture `this`, so a Router has to stay at the address where it was built. No
  // updater is set here, which leaves the updater commands unprovided until a test adds one.
  Router() {
    services.listeners = &listeners;
    services.open_url = [this](std::string url, Responder respond) {
      opened.push_back(url);
      respond(true, Json());
    };
    services.restart = [this] { ++restarts; };
  }

  // Routes one call and returns its answer, or nullopt if none came. The responder writes to
  // locals of this function by reference, so it fits only commands that answer before route_call
  // returns.
  std::optional<Answer> call(std::string name, Json args = Json::object(), bool local = true,
                             std::string label = "main-windows") {
    std::optional<Answer> got;
    int answers = 0;
    CommandCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.respond = [&](bool ok, const Json& v) {
      ++answers;
      got = Answer{ok, v};
    };
    route_call(ShellCaller{std::move(label), local}, std::move(c), services);
    // At most one rather than exactly one, because a restart is never answered.
    EXPECT_LE(answers, 1);
    return got;
  }
};

// The cases separate three kinds of refusal. The ACL text comes for a command without permission,
// for a window label outside the permission, and for a page that is not local, even when it asks
// for a program command. An unknown program command is "not found", and the lookup is
// case-sensitive, as App_Version shows. A command that passes the permissions but has no
// implementation here is "not available".
TEST(RouteCall, RefusesWithTheExactTexts) {
  struct Case {
    const char* name;
    bool local;
    const char* label;
    const char* text;
  } cases[] = {
      {"plugin:process|exit", true, "main-windows", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:window|set_size", true, "main-windows", "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:updater|download", true, "main-windows", "Command plugin:updater|download not allowed by ACL"},
      {"plugin:updater|install", true, "main-windows", "Command plugin:updater|install not allowed by ACL"},
      {"plugin:event|listen", true, "main-windows-2", "Command plugin:event|listen not allowed by ACL"},
      {"get_status", false, "main-windows", "Command get_status not allowed by ACL"},
      {"no_such_command", true, "main-windows", "Command no_such_command not found"},
      {"App_Version", true, "main-windows", "Command App_Version not found"},
      {"plugin:window|inner_size", true, "main-windows",
       "Command plugin:window|inner_size is not available in this shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Router for each case, so no state carries over from the one before.
    Router r;
    auto a = r.call(c.name, Json::object(), c.local, c.label);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->value, Json(c.text));
  }
}

TEST(RouteCall, ProgramCommandsFromThePageReachTheDispatcher) {
  Router r;
  auto a = r.call("app_version");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->resolved);
  // The literal is the version the program reports, so it has to change together with it.
  EXPECT_EQ(a->value, Json("2.0.2"));
}

TEST(RouteCall, ListenAndUnlistenKeepTheSubscriptions) {
  Router r;
  auto first = r.call("plugin:event|listen", {{"event", "tray_toggle_codex"}, {"handler", 7}});
  auto second = r.call("plugin:event|listen", {{"event", "tray_toggle_codex"}, {"handler", 9}});
  r.call("plugin:event|listen", {{"event", "claude-install-log"}, {"handler", 11}});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->resolved && second->resolved);
  // Two subscriptions to the same event get different ids; otherwise unlisten could not tell them
  // apart.
  ASSERT_NE(first->value, second->value);
  auto targets = r.listeners.targets("tray_toggle_codex");
  // Only the two handlers of this event come back, in the order they subscribed; handler 11
  // belongs to the other event.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].handler, 7);
  EXPECT_EQ(targets[1].handler, 9);

  // The value answered by listen is the id that unlisten expects as eventId. Removing the first
  // subscription leaves handler 9 in place.
  auto gone = r.call("plugin:event|unlisten", {{"event", "tray_toggle_codex"}, {"eventId", first->value}});
  ASSERT_TRUE(gone && gone->resolved);
  targets = r.listeners.targets("tray_toggle_codex");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].handler, 9);
  // An id of another event does not drop this one.
  r.call("plugin:event|unlisten", {{"event", "claude-install-log"}, {"eventId", second->value}});
  EXPECT_EQ(r.listeners.targets("tray_toggle_codex").size(), 1u);
}

// Covers a missing key, a value of the wrong type and an event name with characters outside the
// permitted set. The error names the argument and the command without its "plugin:event|" prefix.
TEST(RouteCall, BadShellCommandArgumentsGetTheArgumentError) {
  struct Case {
    const char* name;
    Json args;
    const char* text;
  } cases[] = {
      {"plugin:event|listen", {{"handler", 1}},
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"plugin:event|listen", {{"event", "tray_toggle_codex"}, {"handler", "x"}},
       "invalid args `handler` for command `listen`: invalid type: string, expected an integer"},
      {"plugin:event|listen", {{"event", "bad event\");alert(1)//"}, {"handler", 1}},
       "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
       "`/`, `:` and `_`."},
      {"plugin:event|unlisten", {{"event", "tray_toggle_codex"}},
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
      {"plugin:opener|open_url", Json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
  };
  for (const auto& c : cases) {
    // Several cases share a command name, so the arguments identify the failing one.
    SCOPED_TRACE(c.args.dump());
    Router r;
    auto a = r.call(c.name, c.args);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->value, Json(c.text));
    // A refused listen must not leave a subscription behind.
    EXPECT_TRUE(r.listeners.targets("tray_toggle_codex").empty());
  }
}

// Web and mail addresses pass; a file path, a script URL and the application's own scheme are
// refused, with the URL repeated in the error.
TEST(RouteCall, OpenerOpensOnlyWithinItsScope) {
  Router r;
  for (const char* url : {"https://portal.example/en/help", "http://example.com/", "mailto:support@example.com"}) {
    auto a = r.call("plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->resolved) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "orvane://localhost/index.html"}) {
    auto a = r.call("plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->value, Json(std::string("Not allowed to open url ") + url));
  }
  // Exactly the three accepted URLs, in call order, which also proves that the refused ones never
  // reached open_url.
  EXPECT_EQ(r.opened,
            (std::vector<std::string>{"https://portal.example/en/help", "http://example.com/", "mailto:support@example.com"}));
}

TEST(RouteCall, RestartAsksTheApplication) {
  Router r;
  // Tests for an empty optional, meaning no answer at all, not for a rejected one.
  EXPECT_FALSE(r.call("plugin:process|restart"));  // the process goes away instead of answering
  EXPECT_EQ(r.restarts, 1);
}

TEST(RouteCall, UpdaterCommandsReachTheUpdaterAndAnswerFromItsWorker) {
  Router r;
  // With a null updater the command passes the permissions and is then reported as not provided.
  EXPECT_EQ(r.call("plugin:updater|check")->value, Json("Command plugin:updater|check is not available in this shell"));

  UpdaterSettings settings;
  settings.endpoint = "http://127.0.0.1:9/updates/latest.json";  // refused before any request
  settings.running_version = "2.0.2";
  r.services.updater = std::make_shared<Updater>(settings);
  // Both commands end in an error without a download: the check refuses the http endpoint, and the
  // install has no found update to work on.
  for (auto [name, text] : {std::pair{"plugin:updater|check", "the update endpoint is not an https address"},
                            {"plugin:updater|download_and_install", "no update has been found to install"}}) {
    SCOPED_TRACE(name);
    // The answer may come from another thread after route_call has returned, so a promise carries
    // it. A second answer would make set_value throw.
    std::promise<Answer> answered;
    CommandCall c;
    c.name = name;
    c.respond = [&](bool ok, const Json& v) { answered.set_value(Answer{ok, v}); };
    route_call(ShellCaller{"main-windows", true}, std::move(c), r.services);
    // Taking the future after the call loses nothing, since the promise keeps a value that was set
    // earlier.
    auto got = answered.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer a = got.get();
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, Json(text));
  }
}

TEST(EventDispatchScript, DeliversToEachSubscriptionAndStaysOneScript) {
  // Without subscriptions there is nothing to run, so the script is empty.
  EXPECT_EQ(event_dispatch_script("tray_toggle_codex", Json(), {}), "");
  // The payload mixes a closing script tag, a U+2028 line separator, both kinds of quote and a
  // backslash. The targets are pairs of event id and handler, so {1, 5} must show up as handler 5.
  std::string s = event_dispatch_script("claude-install-log", Json("</script>\u2028'\"\\"), {{1, 5}, {2, 6}});
  EXPECT_NE(s.find("\"handler\":5"), std::string::npos);
  EXPECT_NE(s.find("\"handler\":6"), std::string::npos);
  // The payload stays inside its JSON string: quotes escaped, line separators as \u escapes.
  EXPECT_NE(s.find(R"("payload":"</script>\u2028'\"\\")"), std::string::npos) << s;
  // These are the UTF-8 bytes of U+2028. Older JavaScript engines treat that character as a line
  // end inside a string literal, so it must appear only as an escape.
  EXPECT_EQ(s.find("\xe2\x80\xa8"), std::string::npos);
}

}  // namespace
}  // namespace orvane
