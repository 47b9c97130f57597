// A base URL whose host hides another host before the trusted suffix (a NUL the HTTP client
// would end the URL at, a control character, a space, a percent escape): whether it comes in a
// fetched document or sits in the cache, it is never used and the key never reaches the other
// host.
#include <gtest/gtest.h>

#include "core/build_config.h"
#include "remote/config_fetch.h"
#include "tests/support/fixed_port_lock.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_dir.h"
#include "usage/usage_probe.h"

namespace orvane {
namespace {

using namespace std::string_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr char kKey[] = "sk-hostile-base-9Zq";

TEST(HostileBaseUrl, NeverUsedAndTheKeyNeverReachesTheOtherHost) {
  // The other host on the default https port, where a URL cut short at its NUL leads.
  test::FixedPortLock lock(443);
  test::StandIn stand_in{{{"gateway", true}, {"other", true, 443}}};
  test::TempDir dir;
  test::ScopedEnv data("ORVANE_DATA_DIR", dir.path().string());
  test::ScopedEnv remote("ORVANE_REMOTE_URL", stand_in.base_url("gateway") + "/clients/orvane.json");
  test::write_file(dir / "secret-codex", std::string(kKey) + "\n");
  const std::string suffix = ".gateway.localhost:" + std::to_string(stand_in.port("gateway"));
  for (const std::string& between : {"\0"s, "\t"s, "\n"s, " "s, "%2f"s, "%00"s}) {
    const std::string hostile = "https://api.other.localhost" + between + suffix;
    SCOPED_TRACE(testing::PrintToString(hostile));
    stand_in.reset();
    stand_in.set_client_config("gateway", {{"base_url", hostile}});

    // Fetched just now, then read back from the cache: the built-in gateway both times.
    auto fetched = refresh_remote_config();
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(effective_config_to_json(*fetched)["source"], "baked");
    EXPECT_EQ(fetched->base_url, DEFAULT_GATEWAY_BASE_URL);
    auto cached = get_effective_config();
    ASSERT_TRUE(cached.ok()) << cached.error();
    EXPECT_EQ(effective_config_to_json(*cached)["source"], "baked");
    EXPECT_EQ(cached->base_url, DEFAULT_GATEWAY_BASE_URL);

    // Handed to the connection test all the same, the URL reaches no host.
    CaptureStderr();
    auto tested = test_connection(hostile);
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(tested.ok()) << tested.error();
    EXPECT_EQ(test_connection_result_to_json(*tested)["error"], "network_unreachable");
    EXPECT_TRUE(err.starts_with(std::string(TRANSPORT_ERROR_LINE))) << err;

    for (const auto& r : stand_in.requests()) {
      EXPECT_EQ(r.listener, "gateway") << r.path;
      EXPECT_EQ(r.path, "/clients/orvane.json");
    }
  }
}

}  // namespace
}  // namespace orvane
