// The real main window under a private X server with a window manager.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_fixture.h"

namespace orvane::test {
namespace {

TEST(MainWindow, OpensAt480x720AndIsHeldAt420x600AtTheLeast) {
  Desktop d;
  RunningApp app = start_app(d);
  ASSERT_TRUE(app.window);
  Size s = d.window_size(app.window);
  EXPECT_EQ(s.width, 480);
  EXPECT_EQ(s.height, 720);
  // Centred on the screen (the window manager's frame may shift it a little).
  Size at = d.window_origin(app.window), screen = d.screen_size();
  EXPECT_NEAR(at.width + s.width / 2, screen.width / 2, 40);
  EXPECT_NEAR(at.height + s.height / 2, screen.height / 2, 40);
  Size min = d.window_min_size(app.window);
  EXPECT_EQ(min.width, 420);
  EXPECT_EQ(min.height, 600);

  d.resize(app.window, 300, 300);
  d.wait_until([&] { return d.window_size(app.window).width != 480; }, 3);
  s = d.window_size(app.window);
  EXPECT_GE(s.width, 420);
  EXPECT_GE(s.height, 600);

  // Resizable beyond its first size.
  d.resize(app.window, 700, 800);
  EXPECT_TRUE(d.wait_until([&] { return d.window_size(app.window).width == 700; }, 5));
  EXPECT_EQ(d.window_size(app.window).height, 800);
}

TEST(MainWindow, CloseHidesItTheProcessLivesOnAndQuitEndsWithCodeZero) {
  Desktop d;
  RunningApp app = start_app(d);
  ASSERT_TRUE(app.window);
  ASSERT_FALSE(app.tray.empty());

  d.request_close(app.window);
  EXPECT_TRUE(d.wait_until([&] { return !d.window_viewable(app.window); }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(process_alive(app.pid));
  EXPECT_FALSE(d.window_viewable(app.window));
  // The tray item stays and still answers.
  EXPECT_EQ(d.tray_menu(app.tray).size(), 4u);

  d.click_menu_entry(app.tray, menu_id(d, app, "Quit"));
  EXPECT_EQ(wait_exit(app.pid, 15), std::optional<int>(0)) << read_text(app.log);
}

}  // namespace
}  // namespace orvane::test
