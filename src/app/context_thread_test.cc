#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "app/app.h"

namespace orvane {
namespace {

const EmbeddedAssets NO_ASSETS{};

AppContext report_stack(const EmbeddedAssets&) {
  pthread_attr_t attr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  AppContext c;
  c.version = std::to_string(size);
  return c;
}

AppContext fail_to_parse(const EmbeddedAssets&) { throw std::runtime_error("the version literal does not parse"); }

// Makes threads created without a stack size get a small stack while it lives. A plain
// thread on glibc already gets 8 MiB (the stack limit), which would hide a missing size.
class SmallDefaultStack {
 public:
  SmallDefaultStack() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    EXPECT_EQ(pthread_setattr_default_np(&small), 0);
    pthread_attr_destroy(&small);
  }
  ~SmallDefaultStack() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  SmallDefaultStack small;
  size_t plain = 0;
  std::thread([&] { plain = std::stoull(report_stack(NO_ASSETS).version); }).join();
  ASSERT_LT(plain, 8u * 1024 * 1024) << "a plain thread would pass too";
  AppContext c = build_context_on_thread(NO_ASSETS, report_stack);
  EXPECT_GE(std::stoull(c.version), 8u * 1024 * 1024);
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithCode101) {
  EXPECT_EXIT(build_context_on_thread(NO_ASSETS, fail_to_parse), testing::ExitedWithCode(101),
              "building the application context failed: the version literal does not parse");
}

}  // namespace
}  // namespace orvane
