// The requests that carry a stored or pasted key follow no redirect off the gateway's origin,
// however its Location headers are spelt: the redirect is the answer, nothing reaches the other
// place, and no key is stored nor usage shown on the strength of what another host would say.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/redirect_forms.h"
#include "tests/support/stand_in.h"
#include "tools/switch_fixture.h"
#include "usage/key_check.h"
#include "usage/usage_cache.h"
#include "usage/usage_probe.h"

namespace orvane {
namespace {

constexpr char kPastedKey[] = "sk-pasted-redirect-5Tq";

TEST(KeyedRedirects, NeverLeaveTheGatewaysOrigin) {
  test::SwitchSandbox box;
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::StandIn s(test::with_redirect_targets("gateway"));
  const std::string base = s.base_url("gateway");
  const nlohmann::json usage = {{"name", "elsewhere"}, {"total_granted", 1000}, {"total_used", 1}, {"total_available", 999}};
  struct Op {
    const char* name;
    std::string path;
    std::function<void()> run;  // checks its own outcome
  } ops[] = {
      {"validate_and_save_api_key", std::string(MODELS_PATH),
       [&] {
         EXPECT_FALSE(validate_and_save_api_key(base, kPastedKey).ok());
         EXPECT_EQ(test::read_file(box.data / "secret-codex"), test::CODEX_KEY);
       }},
      {"test_connection", std::string(USAGE_PATH),
       [&] {
         auto r = test_connection(base);
         ASSERT_TRUE(r.ok()) << r.error();
         EXPECT_EQ(test_connection_result_to_json(*r)["usage"], nullptr);
       }},
      {"get_usage", std::string(USAGE_PATH),
       [&] {
         auto r = get_usage(base, true);
         ASSERT_TRUE(r.ok()) << r.error();
         EXPECT_EQ(usage_result_to_json(*r).dump().find("elsewhere"), std::string::npos);
       }},
  };
  for (const auto& op : ops) {
    for (const auto& form : test::off_origin_redirects(s, "gateway", op.path)) {
      SCOPED_TRACE(std::string(op.name) + ": " + form.name);
      s.reset();
      s.add_keys({{kPastedKey, {{"vendor", "codex"}, {"usage", usage}}},
                  {test::CODEX_KEY, {{"vendor", "codex"}, {"usage", usage}}},
                  {test::CLAUDE_KEY, {{"vendor", "claude"}, {"usage", usage}}}});
      s.add_rule(test::redirect_rule(form, "gateway", op.path));
      testing::internal::CaptureStderr();
      op.run();
      testing::internal::GetCapturedStderr();
      for (const auto& r : test::strays(s, "gateway")) ADD_FAILURE() << "sent to " << r.listener << r.path;
    }
  }
}

}  // namespace
}  // namespace orvane
