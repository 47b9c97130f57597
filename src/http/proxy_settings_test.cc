/*
 * Checks the merge of variables and desktop values with a table of fake environments, then the
 * desktop reader against real GSettings calls. The first test needs no process state, as each row
 * supplies its own lookup. The second writes settings and reads them back through
 * platform::system_proxy(), which relies on the memory backend being chosen during static
 * initialisation, before GIO first creates its default backend.
 */
#include "http/proxy_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/support/temp_dir.h"

namespace orvane::http {
namespace {

// Every test of this binary reads the desktop's proxy settings from memory, never the machine's.
const bool MEMORY_SETTINGS = (setenv("GSETTINGS_BACKEND", "memory", 1), true);

TEST(ProxySettings, VariablesFirstDesktopFillsGaps) {
  using Env = std::map<std::string, std::string>;
  // The two ports differ so that a mix-up of the http and https fields would show.
  const platform::SystemProxy desktop{"desk:3128", "desk:3129", "localhost,.corp"};
  struct Case {
    const char* name;
    Env env;
    bool with_desktop;
    ProxySettings want;
  } cases[] = {
      {"nothing set", {}, false, {"", "", ""}},
      {"lower case wins", {{"http_proxy", "lo:1"}, {"HTTP_PROXY", "up:1"}, {"https_proxy", "lo:2"}, {"HTTPS_PROXY", "up:2"}},
       false, {"lo:1", "lo:2", ""}},
      {"empty lower case counts as unset", {{"http_proxy", ""}, {"HTTP_PROXY", "up:1"}}, false, {"up:1", "", ""}},
      {"all_proxy covers both", {{"ALL_PROXY", "all:9"}, {"https_proxy", "s:2"}}, false, {"all:9", "s:2", ""}},
      {"no_proxy", {{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, false, {"", "", "b.example"}},
      {"desktop only", {}, true, {"desk:3128", "desk:3129", "localhost,.corp"}},
      {"variables keep their place", {{"https_proxy", "s:2"}, {"NO_PROXY", "*"}}, true, {"desk:3128", "s:2", "*"}},
      {"all_proxy leaves nothing to fill", {{"all_proxy", "all:9"}}, true, {"all:9", "all:9", "localhost,.corp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name missing from the row gives nullopt while an empty value is passed on as it is, so the
    // "empty lower case" row really exercises the emptiness check.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = proxy_settings_from(env, c.with_desktop ? std::optional(desktop) : std::nullopt);
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
  ProxySettings s{"h:1", "s:2", ""};
  // The upper-case scheme is matched after folding; the last URL has no scheme at all, so it gets
  // no proxy.
  EXPECT_EQ(s.proxy_for("HTTPS://gw.example/v1"), "s:2");
  EXPECT_EQ(s.proxy_for("http://gw.example/v1"), "h:1");
  EXPECT_EQ(s.proxy_for("gw.example/v1"), "");
}

// The desktop's manual proxy, read through GSettings (in-memory backend for the test).
TEST(SystemProxy, ReadsManualGnomeSettings) {
  ASSERT_TRUE(MEMORY_SETTINGS);
  // g_settings_new aborts the process when a schema is not installed, so it is looked up first and
  // the test skipped without it. The source is borrowed, but the schema found is a reference to
  // release.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "GNOME proxy schema not installed";
  g_settings_schema_unref(schema);

  EXPECT_EQ(platform::system_proxy(), std::nullopt);  // default mode "none"

  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_get_child(root, "http");
  GSettings* https = g_settings_get_child(root, "https");
  g_settings_set_string(root, "mode", "manual");
  g_settings_set_string(http, "host", "proxy.corp");
  g_settings_set_int(http, "port", 3128);
  // GLib finds the end of the list by the closing nullptr.
  const gchar* ignore[] = {"localhost", "*.corp.example", "10.0.0.0/8", nullptr};
  g_settings_set_strv(root, "ignore-hosts", ignore);

  auto got = platform::system_proxy();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->http, "proxy.corp:3128");
  // Manual mode with no https host set gives an empty string for that field, not a missing result.
  EXPECT_EQ(got->https, "");
  // The entries are joined with commas and "*.corp.example" loses its star, while the address
  // range passes unchanged.
  EXPECT_EQ(got->bypass, "localhost,.corp.example,10.0.0.0/8");

  // The host and port are still stored, so this shows that the mode alone decides whether they
  // count.
  g_settings_set_string(root, "mode", "auto");
  EXPECT_EQ(platform::system_proxy(), std::nullopt);
  g_object_unref(http);
  g_object_unref(https);
  g_object_unref(root);
}

}  // namespace
}  // namespace orvane::http
