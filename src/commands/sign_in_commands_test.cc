// The sign-in and sign-out commands through the dispatcher: their answers' exact shapes.
#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "desktop_login/pending_login.h"

namespace orvane {
namespace {

class SignInCommands : public test::CommandEnv {};

TEST_F(SignInCommands, CancelPollAndSignOutWithoutAPortal) {
  set_pending_login({"login", "poll-secret"});
  EXPECT_EQ(ok("login_cancel"), nullptr);
  EXPECT_EQ(pending_login_ticket(), std::nullopt);
  // Nothing pending: expired, without a request (no portal answers here).
  EXPECT_EQ(ok("login_poll").dump(), R"({"status":"expired"})");

  test::write_file(data / "secret-codex", "sk-codex-1234");
  test::write_file(data / "preferences.json", R"({"display_name": "Ada", "account_email": "a@example.com"})");
  EXPECT_EQ(ok("sign_out").dump(),
            R"({"has_key":false,"key_suffix":null,"keys":{"claude":null,"codex":null},"account_email":null,)"
            R"("codex":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("claude":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("drift_recovered_tools":[]})");
  EXPECT_FALSE(std::filesystem::exists(data / "secret-codex"));
  EXPECT_EQ(ok("get_display_name"), "Ada");
}

}  // namespace
}  // namespace orvane
