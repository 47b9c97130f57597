// The slot's generations: what a poll may empty, and which approvals still count.
#include "desktop_login/pending_login.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PendingLogin, APollEmptiesOnlyTheSignInItStartedWith) {
  clear_pending_login();
  EXPECT_EQ(pending_login_ticket(), std::nullopt);

  set_pending_login({"login-1", "secret-1"});
  auto first = pending_login_ticket();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->login.login_id, "login-1");
  EXPECT_EQ(first->login.poll_secret, "secret-1");

  // A new start while the first poll was under way survives that poll's "expired".
  set_pending_login({"login-2", "secret-2"});
  EXPECT_FALSE(clear_pending_login_if_current(*first));
  ASSERT_TRUE(pending_login_ticket());
  EXPECT_EQ(pending_login_ticket()->login.login_id, "login-2");

  auto second = pending_login_ticket();
  EXPECT_TRUE(clear_pending_login_if_current(*second));
  EXPECT_EQ(pending_login_ticket(), std::nullopt);
  // A cancel in between also makes the ticket stale; emptying twice changes nothing.
  set_pending_login({"login-3", "secret-3"});
  auto third = pending_login_ticket();
  clear_pending_login();
  EXPECT_FALSE(clear_pending_login_if_current(*third));
  EXPECT_EQ(pending_login_ticket(), std::nullopt);
}

// Whether an approval still counts is judged by the sign-out mark its sign-in began under
// (approval_test.cc): the ticket carries that mark, whatever happened to the slot since.
TEST(PendingLogin, ATicketCarriesTheMarkItsSignInBeganUnder) {
  set_pending_login({"login", "secret", "mark-1"});
  auto ticket = pending_login_ticket();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->login.sign_out_mark, "mark-1");
  clear_pending_login();
  set_pending_login({"other", "secret", "mark-2"});
  EXPECT_EQ(ticket->login.sign_out_mark, "mark-1");
  EXPECT_EQ(pending_login_ticket()->login.sign_out_mark, "mark-2");
  clear_pending_login();
}

}  // namespace
}  // namespace orvane
