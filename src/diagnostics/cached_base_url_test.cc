// The dump's view of the cached base URL, with the client's own trust rule.
#include "diagnostics/cached_base_url.h"

#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

// A host hiding another one before the trusted suffix is warned of like any other untrusted
// address.
TEST(CachedBaseUrl, TheBuiltInRuleWarnsOfAHostHidingAnotherOne) {
  test::DumpWorldDir w;
  DumpWorld world = w.world();
  world.is_trusted_base_url = dump_is_trusted_base_url;
  const std::string warning =
      "  ^ WARNING: not one of our domains \u2014 run the in-app repair, which clears this cache";
  const std::string trusted(dump_default_gateway_base_url());
  const std::string suffix = trusted.substr(trusted.find('.'));  // ".gateway.localhost:{port}" and the like
  struct Case {
    std::string escaped;  // as written in the cache file
    bool warned;
  } cases[] = {
      {trusted, false},
      {"https://evil.example\\u0000" + suffix, true},
      {"https://evil.example\\t" + suffix, true},
      {"https://evil.example%2f" + suffix, true},
      {"https://evil.example " + suffix, true},
  };
  for (const Case& c : cases) {
    w.write(w.data / "client-config.cache.json",
            R"({"config": {"base_url": ")" + c.escaped +
                R"("}, "fetched_at": "2026-01-01T00:00:00Z", "source_url": "https://x/clients/orvane.json"})");
    auto lines = test::section_lines(diagnostic_dump(world), "Orvane app state");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() == warning, c.warned) << c.escaped;
  }
}

// The dump shows the base URL as the client uses it: white space at either end that the trust
// rule judges away is not part of it, and it is not warned of.
TEST(CachedBaseUrl, ShownAsTheClientUsesIt) {
  test::DumpWorldDir w;
  DumpWorld world = w.world();
  world.is_trusted_base_url = dump_is_trusted_base_url;
  const std::string trusted(dump_default_gateway_base_url());
  for (const char* space : {"\\t", "\\u000b", "\\u00a0", "\\u3000", "\\u2028"}) {
    for (bool at_start : {true, false}) {
      const std::string escaped = at_start ? space + trusted : trusted + space;
      w.write(w.data / "client-config.cache.json",
              R"({"config": {"base_url": ")" + escaped +
                  R"("}, "fetched_at": "2026-01-01T00:00:00Z", "source_url": "https://x/clients/orvane.json"})");
      auto lines = test::section_lines(diagnostic_dump(world), "Orvane app state");
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "Effective base_url: " + trusted + " (from remote-config cache)") << escaped;
    }
  }
}

}  // namespace
}  // namespace orvane
