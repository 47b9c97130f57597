#include "shell/page_view.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

TEST(ReleaseOnMain, ALastCopyDroppedOnAWorkerIsReleasedOnTheMainLoop) {
  GMainContext* main = g_main_context_default();
  // This thread owns the main loop's context, as it does inside gtk_main.
  ASSERT_TRUE(g_main_context_acquire(main));
  int releases = 0;
  std::thread::id released_on;
  auto token = release_on_main([&] {
    ++releases;
    released_on = std::this_thread::get_id();
  });
  std::thread worker([t = std::move(token)]() mutable { t.reset(); });
  worker.join();
  EXPECT_EQ(releases, 0) << "released on the worker";
  while (g_main_context_iteration(main, FALSE)) {
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(released_on, std::this_thread::get_id());

  // Dropped on the main thread itself: released at once.
  release_on_main([&] { ++releases; }).reset();
  EXPECT_EQ(releases, 2);
  g_main_context_release(main);
}

}  // namespace
}  // namespace orvane
