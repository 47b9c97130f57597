#include "platform/session_environment.h"

#include <gtest/gtest.h>

#include "platform/linux/stand_in_service_manager.h"

namespace orvane::platform {
namespace {

TEST(SessionEnvironment, UnsetsInTheServiceManagerOrSaysWhyItCouldNot) {
  {
    orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt), run("XDG_RUNTIME_DIR", std::nullopt);
    auto none = unset_session_environment({"OPENAI_API_KEY"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no session bus");
  }
  test::PrivateSessionBus session;
  ASSERT_FALSE(session.address().empty());
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());

  auto nobody = unset_session_environment({"OPENAI_API_KEY"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().rfind("no service manager answered: ", 0), 0u) << nobody.error();

  session.start_manager();
  auto done = unset_session_environment({"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(session.unset_calls(),
            (std::vector<std::vector<std::string>>{{"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"}}));
}

}  // namespace
}  // namespace orvane::platform
