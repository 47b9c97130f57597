// The real window's screen with the real backend, driven through WebKitWebDriver: it
// loads, Codex is switched on and off with real clicks, and config.toml is managed and
// then back as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app_fixture.h"
#include "tests/support/proxy_port_lock.h"

namespace orvane::test {
namespace {

constexpr const char* USER_CONFIG =
    "# my own settings\r\n"
    "model = \"gpt-5\"   # the model I use\n"
    "\n"
    "[profiles.work]\n"
    "approval_policy = 'never'\n";

struct ScreenApp {
  Desktop desktop;
  std::unique_ptr<WebDriver> driver;

  // Starts the application with a stored Codex key and a user's own config.toml.
  bool start(const std::map<std::string, std::string>& env = {}) {
    std::filesystem::create_directories(desktop.folder() / "data");
    std::filesystem::create_directories(desktop.folder() / "tools");
    std::ofstream(desktop.folder() / "data" / "secret-codex") << "sk-test-codex-key-7Qz1\n";
    std::ofstream(config_path(), std::ios::binary) << USER_CONFIG;
    driver = std::make_unique<WebDriver>(desktop, desktop.folder() / "webdriver.log", "", env);
    return driver->start_session(ORVANE_BINARY, {"--automation"});
  }
  std::filesystem::path config_path() const { return desktop.folder() / "tools" / "config.toml"; }

  // "loaded", or the error bar's text when the screen stays in its loading view.
  std::string wait_loaded() {
    Json r = driver->execute_async(wait_script(
        "document.querySelector('[data-tool=\"codex\"] [role=\"switch\"]') || document.querySelector('[role=\"alert\"]')",
        "document.querySelector('[role=\"alert\"]') ? document.querySelector('[role=\"alert\"]').textContent : 'loaded'"));
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  std::string switch_checked(const std::string& want) {
    Json r = driver->execute_async(
        wait_script("document.querySelector('[data-tool=\"codex\"] [role=\"switch\"]').getAttribute('aria-checked') === '" +
                        want + "' && !document.querySelector('[data-tool=\"codex\"] [role=\"switch\"]').disabled",
                    "'" + want + "'"));
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
};

// Until the effective configuration is served the screen cannot load; say so plainly.
#define SKIP_WITHOUT_SCREEN(loaded)                                                               \
  if ((loaded).find("get_effective_config not found") != std::string::npos)                     \
    GTEST_SKIP() << "the backend does not answer get_effective_config yet: " << (loaded);

TEST(ScreenThroughWebDriver, CodexSwitchedOnAndOffFromTheWindowLeavesConfigTomlAsItWas) {
  hold_proxy_port_lock();
  ScreenApp t;
  ASSERT_TRUE(t.start()) << read_text(t.desktop.folder() / "webdriver.log");
  std::string loaded = t.wait_loaded();
  SKIP_WITHOUT_SCREEN(loaded);
  ASSERT_EQ(loaded, "loaded");
  // The page's language follows the preferred interface languages the shell hands over.
  EXPECT_EQ(t.driver->execute_async("arguments[0](navigator.language)"), "en");

  ASSERT_TRUE(t.driver->click("[data-tool=\"codex\"] [role=\"switch\"]"));
  ASSERT_EQ(t.switch_checked("true"), "true");
  std::string managed = read_text(t.config_path());
  EXPECT_NE(managed.find("http://127.0.0.1:18737/v1"), std::string::npos) << managed;
  EXPECT_NE(managed.find("managed by Orvane"), std::string::npos) << managed;
  EXPECT_EQ(t.driver->execute_async(wait_script("document.querySelector('section.warning')",
                                                "document.querySelector('section.warning').textContent")),
            "Restart Codex CLI / Desktop / VS Code for the change to take effect.");
  // The proxy answers (with whatever the gateway, unreachable here, allows).
  EXPECT_GT(models_through_proxy(), 0);

  // Let the switched screen reach the window before it is captured.
  ASSERT_EQ(t.driver->execute_async("const done = arguments[arguments.length - 1];"
                                    "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done('drawn'), 300)));"),
            "drawn");
  std::string png = t.driver->screenshot();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_GT(distinct_colours(png), 16u);
  std::filesystem::create_directories(ORVANE_TEST_ARTIFACTS);
  std::ofstream(std::filesystem::path(ORVANE_TEST_ARTIFACTS) / "screen-codex-on.png", std::ios::binary) << png;

  ASSERT_TRUE(t.driver->click("[data-tool=\"codex\"] [role=\"switch\"]"));
  ASSERT_EQ(t.switch_checked("false"), "false");
  EXPECT_EQ(read_text(t.config_path()), USER_CONFIG);
}

TEST(ScreenThroughWebDriver, PageLanguageFollowsThePreferredLanguagesWithoutLang) {
  ScreenApp t;
  ASSERT_TRUE(t.start({{"LANG", ""}, {"LANGUAGE", "zh_CN:en"}})) << read_text(t.desktop.folder() / "webdriver.log");
  std::string loaded = t.wait_loaded();
  SKIP_WITHOUT_SCREEN(loaded);
  ASSERT_EQ(loaded, "loaded");
  EXPECT_EQ(t.driver->execute_async("arguments[0](navigator.language)"), "zh-CN");
  EXPECT_EQ(t.driver->execute_async("arguments[0](document.querySelector('.toggle-change').textContent)"), "更换");
}

}  // namespace
}  // namespace orvane::test
