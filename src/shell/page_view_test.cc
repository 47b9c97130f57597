/*
 * Checks the parts of the page view that run without a web view: handing a release back to the
 * main loop, reading and answering channel messages, and choosing the text shown once the page is
 * gone. The channel tests pass raw text through read_channel_message and hand the id it found to
 * channel_answer, which is how a refused call still gets its reply. The release test needs this
 * thread to own the default main context; the others are plain calls.
 */
#include "shell/page_view.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvane {
namespace {

TEST(ReleaseOnMain, ALastCopyDroppedOnAWorkerIsReleasedOnTheMainLoop) {
  GMainContext* main = g_main_context_default();
  // This thread owns the main loop's context, as it does inside gtk_main.
  ASSERT_TRUE(g_main_context_acquire(main));
  // The callback writes both variables and this thread reads them without a lock, which relies on
  // the worker being joined before the first read.
  int releases = 0;
  std::thread::id released_on;
  auto token = release_on_main([&] {
    ++releases;
    released_on = std::this_thread::get_id();
  });
  // Moving the token leaves the worker with the last copy; one kept here would stop the reset from
  // triggering the release.
  std::thread worker([t = std::move(token)]() mutable { t.reset(); });
  worker.join();
  EXPECT_EQ(releases, 0) << "released on the worker";
  // FALSE keeps each turn from blocking, so the loop ends once nothing is ready.
  while (g_main_context_iteration(main, FALSE)) {
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(released_on, std::this_thread::get_id());

  // Dropped on the main thread itself: released at once.
  release_on_main([&] { ++releases; }).reset();
  // The loop is not turned between the drop and this check, so a release that was only queued
  // would leave the count at 1.
  EXPECT_EQ(releases, 2);
  g_main_context_release(main);
}

// nested(2) gives "[[]]": balanced JSON, so only its depth can get it refused.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ChannelMessage, EveryMessageWithAReadableIdKeepsItWhetherOrNotItIsACall) {
  const std::string wtf8_surrogate = "\xED\xA0\x80";  // a lone surrogate as a page's string may carry it
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    Json id;
  } cases[] = {
      {"a call", R"({"id":3,"cmd":"app_version","args":{"a":1}})", true, 3},
      {"the last id given counts", R"({"id":1,"cmd":"app_version","id":2})", true, 2},
      {"a command that is not text", R"({"id":10,"cmd":5})", false, 10},
      {"not an object", "[1,2]", false, nullptr},
      {"not JSON", "", false, nullptr},
      {"nested past the limit after the id",
       R"({"id":5,"cmd":"app_version","args":{"v":)" + nested(100000) + "}}", false, 5},
      {"nested past the limit before the id", R"({"args":)" + nested(100000) + R"(,"cmd":"x","id":6})", false, 6},
      {"an escaped lone surrogate", R"({"id":7,"cmd":"set_display_name","args":{"name":"\ud800"}})", false, 7},
      {"a raw lone surrogate", R"({"id":8,"cmd":"set_display_name","args":{"name":")" + wtf8_surrogate + R"("}})",
       false, 8},
      {"a text id with a quote in it", R"({"id":"a\"b","cmd":"x","args":["\udc00"]})", false, "a\"b"},
      {"an escaped key", R"({"\u0069d":11,"cmd":"x","args":"\udc00"})", false, 11},
      {"the last id of a refused message", R"({"id":1,"id":2,"args":"\ud800"})", false, 2},
      {"cut off", R"({"id":9,"cmd":"app_version","args":{)", false, 9},
      {"no id", R"({"cmd":"x","args":"\ud800"})", false, nullptr},
      {"an id that is itself unreadable", R"({"id":"\ud800","cmd":"x"})", false, nullptr},
      {"an id nested past the limit", R"({"id":)" + nested(200) + R"(,"cmd":"x"})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelMessage m = read_channel_message(c.text);
    EXPECT_EQ(m.valid, c.valid);
    EXPECT_EQ(m.id, c.id);
  }

  ChannelMessage call = read_channel_message(R"({"id":3,"cmd":"app_version","args":{"a":[1,{"b":null}]}})");
  EXPECT_EQ(call.cmd, "app_version");
  EXPECT_EQ(call.args, Json::parse(R"({"a":[1,{"b":null}]})"));
  // An array is not taken as args; the call gets the empty object instead.
  EXPECT_EQ(read_channel_message(R"({"id":4,"cmd":"app_version","args":[1]})").args, Json::object());
}

TEST(ChannelMessage, AnAnswerCarriesItsCallsIdInTheChannelsForm) {
  ChannelMessage refused = read_channel_message(R"({"id":7,"cmd":"x","args":{"name":"\ud800"}})");
  EXPECT_EQ(channel_answer(refused.id, false, Json(std::string(INVALID_MESSAGE_TEXT))),
            R"({"id":7,"ok":false,"error":"invalid command message"})");
  EXPECT_EQ(channel_answer(Json("k"), true, Json{{"v", 1}}), R"({"id":"k","ok":true,"value":{"v":1}})");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(PageProcessError, TheWindowsOwnWordsAreInThePagesLanguageAndNameTheTraysQuit) {
  struct Row {
    const char* lang;  // the page's document lang
    const char* quit;  // the tray's label
    const char* begins;
  };
  const Row rows[] = {
      {"en", "Quit", "Orvane's window stopped working"},
      {"zh-CN", "退出", "Orvane 的窗口停止工作"},
      // the page switched to Chinese on an English desktop: the tray's own word, in its text
      {"zh-CN", "Quit", "Orvane 的窗口停止工作"},
      {"ZH", "退出", "Orvane 的窗口停止工作"},
      {"zhx", "Quit", "Orvane's window stopped working"},
      {"", "Quit", "Orvane's window stopped working"},
  };
  // Letter case is ignored, but beginning with "zh" is not enough: "ZH" gives the Chinese text,
  // "zhx" and an empty lang the English one.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lang);
    std::string text = page_process_error_text(is_chinese_lang(r.lang), r.quit);
    EXPECT_TRUE(text.starts_with(r.begins)) << text;
    // The label is looked for inside its curly quotes, so the same word elsewhere in the text
    // would not count.
    EXPECT_NE(text.find(std::string("\u201c") + r.quit + "\u201d"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvane
