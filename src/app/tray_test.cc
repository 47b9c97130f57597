// The tray item on a private session bus with a StatusNotifierWatcher stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_fixture.h"

namespace orvane::test {
namespace {

// In the first case Chinese is listed too, but only second, so the labels must stay English. Each
// case starts its own application, with the language in its environment.
TEST(Tray, MenuLabelsFollowTheFirstPreferredLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> labels;
  } cases[] = {
      {{{"LANGUAGE", "en_US:zh_CN"}}, {"Toggle Codex", "Toggle Claude Code", "", "Quit"}},
      {{{"LANGUAGE", "zh_CN"}}, {"切换 Codex", "切换 Claude Code", "", "退出"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.begin()->second);
    Desktop d;
    RunningApp app = start_app(d, c.env);
    ASSERT_FALSE(app.tray.empty());
    auto menu = d.tray_menu(app.tray);
    // The loop below indexes the four expected labels by menu position, so a different size must
    // stop the test here.
    ASSERT_EQ(menu.size(), 4u);
    for (size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i].label, c.labels[i]) << i;
    EXPECT_EQ(menu[2].type, "separator");
    EXPECT_EQ(d.item_property_string(app.tray, "Id"), std::optional<std::string>("main-tray"));
    EXPECT_EQ(d.item_property_string(app.tray, "ToolTip"), std::optional<std::string>("Orvane"));
  }
}

TEST(Tray, ActivatingTheItemHidesThenShowsTheWindow) {
  Desktop d;
  RunningApp app = start_app(d);
  ASSERT_TRUE(app.window);
  ASSERT_FALSE(app.tray.empty());
  d.activate_item(app.tray);
  EXPECT_TRUE(d.wait_until([&] { return !d.window_viewable(app.window); }, 10));
  d.activate_item(app.tray);
  EXPECT_TRUE(d.wait_until([&] { return d.window_viewable(app.window); }, 10));
  // Hiding and showing again must leave the window at its default size.
  Size s = d.window_size(app.window);
  EXPECT_EQ(s.width, 480);
  EXPECT_EQ(s.height, 720);

  // A minimised window counts as shown: activating hides it, and the next one brings it
  // back restored.
  d.iconify(app.window);
  // A minimised window is not viewable either, so this wait shows that the minimising has taken
  // effect before the item is activated.
  ASSERT_TRUE(d.wait_until([&] { return !d.window_viewable(app.window); }, 10));
  d.activate_item(app.tray);
  // The window is unviewable before and after this activation, so there is no change to wait for;
  // the pause gives a wrongly restored window time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(d.window_viewable(app.window));
  d.activate_item(app.tray);
  EXPECT_TRUE(d.wait_until([&] { return d.window_viewable(app.window); }, 10));
}

TEST(Tray, WithoutAWatcherTheApplicationStillStarts) {
  Desktop d(Desktop::Options{.watcher = false});
  RunningApp app = start_app(d, {}, /*expect_tray=*/false);
  EXPECT_TRUE(app.window);
  EXPECT_TRUE(d.registered_items().empty());
  // An error from build_tray would end the process, so a missing watcher must not count as one.
  EXPECT_TRUE(process_alive(app.pid));
}

}  // namespace
}  // namespace orvane::test
