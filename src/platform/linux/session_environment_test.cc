/*
 * Checks how unset_session_environment reports its outcome, from an unreachable bus up to a
 * manager that does the work. Each case points DBUS_SESSION_BUS_ADDRESS at a bus of its own and
 * then reads the result's error. The manager_answered flag separates a refusal, where it is true,
 * from failures in which no manager replied.
 */
#include "platform/session_environment.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/linux/stand_in_service_manager.h"

namespace orvane::platform {
namespace {

TEST(SessionEnvironment, UnsetsInTheServiceManagerOrSaysWhyItCouldNot) {
  {
    // Both variables matter: D-Bus clients may fall back to a socket under XDG_RUNTIME_DIR when no
    // address is given.
    orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt), run("XDG_RUNTIME_DIR", std::nullopt);
    auto none = unset_session_environment({"OPENAI_API_KEY"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail, "no session bus");
    EXPECT_FALSE(none.error().manager_answered);
  }
  test::PrivateSessionBus session;
  ASSERT_FALSE(session.address().empty());
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());

  // Must run before start_manager(), while the bus is up but has no manager on it.
  auto nobody = unset_session_environment({"OPENAI_API_KEY"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().detail.rfind("no service manager answered: ", 0), 0u) << nobody.error().detail;
  EXPECT_FALSE(nobody.error().manager_answered);

  session.start_manager();
  auto done = unset_session_environment({"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"});
  ASSERT_TRUE(done) << done.error().detail;
  // One recorded call holding both names, in order, shows that they travel together and that the
  // earlier attempts left no record.
  EXPECT_EQ(session.unset_calls(),
            (std::vector<std::vector<std::string>>{{"OPENAI_API_KEY", "ANTHROPIC_BASE_URL"}}));
}

// A bus that takes the connection and never answers: the call gives up and says no manager
// answered. The bound is for a hang; giving up closes the socket so that a hang ends.
TEST(SessionEnvironment, ABusThatNeverAnswersIsGivenUp) {
  orvane::test::TempDir dir;
  const std::string path = (dir / "bus").string();
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so the zeroed array keeps a terminating null after the path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept(); the kernel completes connections from the backlog, so the client
  // connects and then waits for a reply.
  ASSERT_EQ(::listen(server, 4), 0);
  orvane::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  auto call = std::async(std::launch::async, [] { return unset_session_environment({"OPENAI_API_KEY"}); });
  const bool ended = call.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  ::shutdown(server, SHUT_RDWR);
  ::close(server);
  // Asserted only after the socket is closed, because a failed assertion returns and the
  // std::async future's destructor blocks until the call finishes.
  ASSERT_TRUE(ended) << "the call waits for the bus without end";
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().manager_answered);
  EXPECT_EQ(result.error().detail.rfind("no session bus: ", 0), 0u) << result.error().detail;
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
