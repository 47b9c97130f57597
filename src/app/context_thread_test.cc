#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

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

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  AppContext c = build_context_on_thread(NO_ASSETS, report_stack);
  EXPECT_GE(std::stoull(c.version), 8u * 1024 * 1024);
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithCode101) {
  EXPECT_EXIT(build_context_on_thread(NO_ASSETS, fail_to_parse), testing::ExitedWithCode(101),
              "building the application context failed: the version literal does not parse");
}

}  // namespace
}  // namespace orvane
