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
    EXPECT_EQ(none.error().detail, "no session bus");
    EXPECT_FALSE(none.error().manager_answered);
  }
  test::PrivateSessionBus session;
  ASSERT_FALSE(session.address().empty());
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());

  auto nobody = unset_session_environment({"OPENAI_API_KEY"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().detail.rfind("no service manager answered: ", 0), 0u) << nobody.error().detail;
  EXPECT_FALSE(nobody.error().manager_answered);

  session.start_manager();
  auto done = unset_session_environment({"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"});
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(session.unset_calls(),
            (std::vector<std::vector<std::string>>{{"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"}}));
}

TEST(SessionEnvironment, AManagerThatRefusesHasAnswered) {
  test::PrivateSessionBus session;
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
  session.start_manager(/*refuse=*/true);
  auto refused = unset_session_environment({"OPENAI_API_KEY"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().manager_answered);
  EXPECT_EQ(refused.error().detail, "the service manager refused: Access denied");
}

}  // namespace
}  // namespace orvane::platform
