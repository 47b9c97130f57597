// Two copies of the real application on one data folder (a second start runs a second,
// independent process): window A shows, without being touched, the switch made in window B
// and the suspend that B's exit does; and the user's own switch-off in A is the last word for
// the next start.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app_fixture.h"
#include "core/state_file.h"
#include "tests/support/proxy_port_lock.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* CODEX_SWITCH = "[data-tool=\"codex\"] [role=\"switch\"]";

// One window driven through its own WebKitWebDriver.
struct Window {
  std::unique_ptr<WebDriver> driver;
  fs::path log;

  bool start(Desktop& d, const std::string& name) {
    log = d.folder() / (name + "-webdriver.log");
    driver = std::make_unique<WebDriver>(d, log);
    return driver->start_session(ORVANE_BINARY, {"--automation"});
  }
  // The Codex switch's position once it shows `checked` (and is not busy); else what it shows.
  std::string codex_is(const std::string& checked) {
    const std::string sw = std::string("document.querySelector('") + CODEX_SWITCH + "')";
    Json r = driver->execute_async(wait_script(
        sw + " && " + sw + ".getAttribute('aria-checked') === '" + checked + "' && !" + sw + ".disabled", "'" + checked + "'"));
    if (r == checked) return checked;
    Json now = driver->execute_async(wait_script(
        "true", sw + " ? " + sw + ".getAttribute('aria-checked') : (document.querySelector('[role=\"alert\"]') || document.body).textContent"));
    return r.dump() + "; shows " + now.dump();
  }
};

TEST(TwoWindows, EachShowsWhatTheOtherSwitchedAndWhatItsExitSuspended) {
  hold_proxy_port_lock();
  Desktop d;
  fs::create_directories(d.folder() / "data");
  fs::create_directories(d.folder() / "tools");
  std::ofstream(d.folder() / "data" / "secret-codex") << "sk-test-codex-key-7Qz1\n";
  auto state = [&] {
    auto s = load_state(d.folder() / "data" / "state.json");
    return s.ok() ? *s : AppState{};
  };

  Window a, b;
  ASSERT_TRUE(a.start(d, "a")) << read_text(a.log);
  ASSERT_EQ(a.codex_is("false"), "false");
  ASSERT_TRUE(d.wait_until([&] { return d.registered_items().size() == 1; }));
  ASSERT_TRUE(b.start(d, "b")) << read_text(b.log);
  ASSERT_EQ(b.codex_is("false"), "false");
  ASSERT_TRUE(d.wait_until([&] { return d.registered_items().size() == 2; }));
  RunningApp b_tray;
  b_tray.tray = d.registered_items().back();

  // B switches Codex on: A shows it.
  ASSERT_TRUE(b.driver->click(CODEX_SWITCH));
  ASSERT_EQ(b.codex_is("true"), "true");
  EXPECT_TRUE(state().codex.active);
  EXPECT_EQ(a.codex_is("true"), "true");

  // B quits from its tray: its exit switches Codex off for both and remembers it. A shows it.
  d.click_menu_entry(b_tray.tray, menu_id(d, b_tray, "Quit"));
  // The exit step lists the tool before it takes it off: its end is both.
  ASSERT_TRUE(d.wait_until([&] {
    const AppState s = state();
    return s.resume_on_launch == std::vector<std::string>{"codex"} && !s.codex.active;
  })) << read_text(b.log);
  EXPECT_EQ(a.codex_is("false"), "false");

  // In A the user switches Codex on and off again: off is the last word, so the next start
  // leaves Codex off.
  ASSERT_TRUE(a.driver->click(CODEX_SWITCH));
  ASSERT_EQ(a.codex_is("true"), "true");
  ASSERT_TRUE(a.driver->click(CODEX_SWITCH));
  ASSERT_EQ(a.codex_is("false"), "false");
  EXPECT_FALSE(state().codex.active);
  EXPECT_TRUE(state().resume_on_launch.empty());
}

}  // namespace
}  // namespace orvane::test
