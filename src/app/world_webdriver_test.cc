// The real window with the real backend in the world of tests/world/try_it.sh: the stand-in
// gateway and portal on the test build's built-in addresses with the scripted account, and the
// world's tool homes, data folder and planted problems. Signed in through the portal, Codex
// switched on and off, signed out: the tool homes are then as they were, byte for byte. Then
// the planted problems fixed from the window, and the script's own run from start to Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "app/app_fixture.h"
#include "core/build_config.h"
#include "tests/support/fixed_port_lock.h"
#include "tests/support/proxy_port_lock.h"
#include "tests/support/stand_in.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The world's facts as try_it.sh --prepare prints them (it writes the world into `folder`).
Json prepare_world(const fs::path& folder) {
  std::string command = std::string("/bin/bash '") + ORVANE_WORLD_SCRIPT + "' --prepare '" + folder.string() + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return nullptr;
  }
  Json facts = Json::parse(out, nullptr, false);
  return facts.is_discarded() ? Json(nullptr) : facts;
}

// Every entry under `root` by its relative path: a file's bytes, a folder, or a link's target.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[rel] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "folder";
    else out[rel] = read_text(e.path());
  }
  return out;
}

constexpr const char* CODEX_SWITCH = "[data-tool=\"codex\"] [role=\"switch\"]";

// The world on a private desktop: the stand-in on the built-in addresses with the scripted
// account, and the application driven through WebKitWebDriver.
struct World {
  FixedPortLock gateway_lock{port_of(DEFAULT_GATEWAY_BASE_URL)}, portal_lock{port_of(DEFAULT_PORTAL_BASE_URL)};
  Desktop desktop;
  Json facts = prepare_world(desktop.folder());
  fs::path codex_home, data, home;
  std::string codex_key;
  std::unique_ptr<StandIn> stand_in;
  std::unique_ptr<WebDriver> driver;

  // Everything but the application; start() starts it.
  bool prepared() {
    if (!facts.is_object()) return false;
    codex_home = facts["codex_home"].get<std::string>();
    data = facts["data_dir"].get<std::string>();
    home = facts["env"]["HOME"].get<std::string>();
    codex_key = facts["keys"]["codex"].get<std::string>();
    stand_in = std::make_unique<StandIn>(
        std::vector<StandIn::Listener>{{"gateway", true, port_of(DEFAULT_GATEWAY_BASE_URL)},
                                       {"portal", true, port_of(DEFAULT_PORTAL_BASE_URL)}},
        facts["account"].get<std::string>());
    return stand_in->base_url("portal") == DEFAULT_PORTAL_BASE_URL;
  }
  bool start() {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : facts["env"].items()) env[k] = v.get<std::string>();
    driver = std::make_unique<WebDriver>(desktop, desktop.folder() / "webdriver.log", "", env);
    return driver->start_session(ORVANE_BINARY, {"--automation"});
  }
  std::string driver_log() const { return read_text(desktop.folder() / "webdriver.log"); }

  // Waits until the JS `condition` holds in the page; then the value of `value`, or "timeout".
  Json page(const std::string& condition, const std::string& value) { return driver->execute_async(wait_script(condition, value)); }
  // The Codex switch's state once it is enabled again; otherwise what the error bar says.
  std::string switch_is(const std::string& checked) {
    const std::string sw = std::string("document.querySelector('") + CODEX_SWITCH + "')";
    Json r = page(sw + " && " + sw + ".getAttribute('aria-checked') === '" + checked + "' && !" + sw + ".disabled", "'" + checked + "'");
    if (r == checked) return checked;
    Json bar = page("true", "document.querySelector('section.error') ? document.querySelector('section.error').textContent : 'no error bar'");
    return r.dump() + "; " + (bar.is_string() ? bar.get<std::string>() : bar.dump());
  }
  // The portal flow, up to the usage panel's plans.
  Json sign_in() {
    if (page("document.querySelector('section.sign-in button.primary')", "'shown'") != "shown") return "no sign-in card";
    if (!driver->click("section.sign-in button.primary")) return "no click";
    return page("document.querySelectorAll('.plan-name').length >= 5",
                "Array.from(document.querySelectorAll('.plan-name'), e => e.textContent)");
  }
  bool sign_out() {
    return driver->click("header button.ghost-link") &&
           page("document.querySelector('header button.ghost-link.danger')", "'armed'") == "armed" &&
           driver->click("header button.ghost-link.danger") &&
           page("document.querySelector('section.sign-in button.primary')", "'signed out'") == "signed out";
  }
};

TEST(WorldThroughWebDriver, SignInUsageCodexOnAndOffAndSignOutLeaveTheToolHomesAsTheyWere) {
  if (!TEST_BUILD) GTEST_SKIP() << "needs the test build: its built-in addresses point at the stand-in";
  hold_proxy_port_lock();
  World w;
  ASSERT_TRUE(w.prepared()) << "try_it.sh --prepare or the stand-in failed";
  const auto homes_before = tree(w.codex_home);  // the Claude Code home lies inside it
  ASSERT_TRUE(homes_before.count(".claude/settings.json")) << "the world has a Claude Code home";
  ASSERT_TRUE(w.start()) << w.driver_log();

  // The planted conflicts are listed before anyone signs in.
  EXPECT_EQ(w.page("document.querySelectorAll('.env-conflict-list code').length >= 3",
                   "Array.from(document.querySelectorAll('.env-conflict-list code'), e => e.textContent).sort()"),
            Json::array({"ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL"}));

  // Sign-in: the connect address goes to the browser, the portal approves after its polls, and
  // the usage panel shows the scripted plans, the used-up one last.
  EXPECT_EQ(w.sign_in(), Json::array({"Trial week", "Pro monthly", "Model credits", "Team unlimited", "Starter"}));
  const std::string opened = read_text(w.facts["opened_urls"].get<std::string>());
  EXPECT_EQ(opened.rfind(std::string(DEFAULT_PORTAL_BASE_URL) + "/en/connect?login=", 0), 0u) << opened;
  EXPECT_EQ(w.stand_in->requests_to("/api/desktop-auth/poll").size(), w.facts["approve_after_polls"].get<size_t>());
  for (const std::string vendor : {"codex", "claude"})
    EXPECT_TRUE(fs::exists(w.data / ("secret-" + vendor))) << vendor;

  // Codex on: config.toml points at the proxy, which forwards with the signed-in key.
  ASSERT_EQ(w.switch_is("false"), "false");
  ASSERT_TRUE(w.driver->click(CODEX_SWITCH));
  ASSERT_EQ(w.switch_is("true"), "true");
  const std::string managed = read_text(w.codex_home / "config.toml");
  EXPECT_NE(managed.find("http://127.0.0.1:18737/v1"), std::string::npos) << managed;
  const size_t seen = w.stand_in->requests().size();
  EXPECT_EQ(models_through_proxy(), 200);
  bool forwarded = false;
  for (const auto& r : w.stand_in->requests())
    if (r.seq > int64_t(seen) && r.listener == "gateway" && r.path == "/v1/models")
      forwarded = r.header("authorization") == "Bearer " + w.codex_key;
  EXPECT_TRUE(forwarded) << "the stand-in gateway got the request with the signed-in key";

  // Codex off: the files are the user's again, and auth.json's leftover key is reported.
  ASSERT_TRUE(w.driver->click(CODEX_SWITCH));
  ASSERT_EQ(w.switch_is("false"), "false");
  EXPECT_EQ(w.page("Array.from(document.querySelectorAll('.env-conflict-source')).some(e => e.textContent.endsWith('(…" +
                       w.codex_key.substr(w.codex_key.size() - 4) + ")'))",
                   "'stale key shown'"),
            "stale key shown");

  // Sign-out takes two clicks: the first only arms the button.
  ASSERT_TRUE(w.driver->click("header button.ghost-link"));
  EXPECT_EQ(w.page("document.querySelector('header button.ghost-link.danger')", "document.querySelector('header button.ghost-link.danger').textContent"),
            "Confirm sign out");
  EXPECT_TRUE(fs::exists(w.data / "secret-codex"));
  ASSERT_TRUE(w.driver->click("header button.ghost-link.danger"));
  EXPECT_EQ(w.page("document.querySelector('section.sign-in button.primary')", "'signed out'"), "signed out");

  auto homes_after = tree(w.codex_home);
  // The switch keeps the "skills" folder it made for its image skill (a user's own skills may
  // come to live there); empty, it is all that may stay.
  if (!homes_before.count("skills") && homes_after.count("skills") && fs::is_empty(w.codex_home / "skills"))
    homes_after.erase("skills");
  EXPECT_EQ(homes_after, homes_before);
  for (const auto& e : fs::directory_iterator(w.data))
    EXPECT_NE(e.path().filename().string().rfind("secret", 0), 0u) << "a key file remains: " << e.path();
  w.driver->end_session();
}

// The problems the world plants, fixed by hand as a person would: the environment's conflicts
// (one line kept, one the running session still has), the leftover Codex key, and the
// diagnostic text, which never shows a key in the clear.
TEST(WorldThroughWebDriver, ThePlantedProblemsAreFixedFromTheWindow) {
  if (!TEST_BUILD) GTEST_SKIP() << "needs the test build: its built-in addresses point at the stand-in";
  hold_proxy_port_lock();
  World w;
  ASSERT_TRUE(w.prepared()) << "try_it.sh --prepare or the stand-in failed";
  ASSERT_TRUE(w.start()) << w.driver_log();

  ASSERT_EQ(w.page("document.querySelector('.env-conflict-banner .env-conflict-fix')", "'shown'"), "shown");
  ASSERT_TRUE(w.driver->click(".env-conflict-banner .env-conflict-fix"));
  Json left = w.page("document.querySelector('.env-fix-left')",
                     "[document.querySelector('.env-conflict-success') && document.querySelector('.env-conflict-success').textContent,"
                     " Array.from(document.querySelectorAll('.env-fix-left code'), e => e.textContent),"
                     " Array.from(document.querySelectorAll('.env-fix-left .env-conflict-source'), e => e.textContent),"
                     " document.querySelector('.env-fix-session') && document.querySelector('.env-fix-session').textContent]");
  ASSERT_TRUE(left.is_array() && left.size() == 4 && left[3].is_string()) << left;
  EXPECT_EQ(left[0], "Removed. Open a new terminal so the switch takes effect.");
  EXPECT_EQ(left[1], Json::array({"OPENAI_API_KEY"}));
  EXPECT_EQ(left[2], Json::array({(w.home / ".profile").string() + ":4 — inside a block (if, case, loop or function)"}));
  // The world's session bus has no service manager that could drop the variable; the page
  // words that fact itself, without the bus's own error.
  EXPECT_EQ(left[3], "The running session still has OPENAI_BASE_URL until you log out and back in (no service manager answered).");
  const std::string profile = read_text(w.home / ".profile");
  EXPECT_EQ(profile.find("\nexport ANTHROPIC_BASE_URL"), std::string::npos) << profile;
  EXPECT_NE(profile.find("    export OPENAI_API_KEY=\"sk-personal-old-9Hd3\""), std::string::npos) << profile;
  EXPECT_EQ(read_text(w.facts["folder"].get<std::string>() + "/config/environment.d/60-openai.conf").rfind("OPENAI_BASE_URL=", 0),
            std::string::npos);
  EXPECT_FALSE(fs::is_empty(w.data / "env-backups"));

  // The leftover key shows once Codex has been switched (the page looks again after each switch).
  ASSERT_EQ(w.sign_in().size(), 5u);
  // The switch comes with the sign-in's reloads: wait for it, enabled, before the click.
  ASSERT_EQ(w.switch_is("false"), "false");
  ASSERT_TRUE(w.driver->click(CODEX_SWITCH));
  ASSERT_EQ(w.switch_is("true"), "true");
  ASSERT_TRUE(w.driver->click(CODEX_SWITCH));
  ASSERT_EQ(w.switch_is("false"), "false");
  ASSERT_EQ(w.page("document.querySelector('.env-conflict-banner .env-conflict-fix')", "'shown'"), "shown");
  ASSERT_TRUE(w.driver->click(".env-conflict-banner .env-conflict-fix"));
  EXPECT_EQ(w.page("document.querySelector('.env-conflict-success')", "document.querySelector('.env-conflict-success').textContent"),
            "Removed. The leftover key is gone; auth.json was backed up first.");
  Json auth = Json::parse(read_text(w.codex_home / "auth.json"), nullptr, false);
  EXPECT_FALSE(auth.contains("OPENAI_API_KEY")) << auth;
  EXPECT_EQ(auth["tokens"]["refresh_token"], "world-refresh-token") << "Codex's own sign-in stays";
  EXPECT_FALSE(fs::is_empty(w.data / "auth-backups"));

  ASSERT_TRUE(w.driver->click(".diagnostic-toggle"));
  Json dump = w.page("document.querySelector('.diagnostic-dump') && document.querySelector('.diagnostic-dump').value",
                     "document.querySelector('.diagnostic-dump').value");
  ASSERT_TRUE(dump.is_string()) << dump;
  EXPECT_GT(dump.get<std::string>().size(), 200u) << dump;
  for (const auto& [vendor, key] : w.facts["keys"].items())
    EXPECT_EQ(dump.get<std::string>().find(key.get<std::string>()), std::string::npos) << vendor << " key in the dump";
  EXPECT_TRUE(w.sign_out());
  w.driver->end_session();
}

// The script itself, as a person runs it: the window comes up against the stand-in, and
// Ctrl-C ends the application, the stand-in and the bus and removes the world.
TEST(WorldScript, StartsTheWindowAndLeavesNothingBehindAtCtrlC) {
  if (!TEST_BUILD) GTEST_SKIP() << "needs the test build: its built-in addresses point at the stand-in";
  FixedPortLock gateway_lock(port_of(DEFAULT_GATEWAY_BASE_URL)), portal_lock(port_of(DEFAULT_PORTAL_BASE_URL));
  Desktop desktop;
  const fs::path tmp = desktop.folder() / "tmp";
  fs::create_directories(tmp);
  const fs::path out = desktop.folder() / "try_it.out";
  pid_t script = desktop.spawn({"/bin/bash", ORVANE_WORLD_SCRIPT, "--build", fs::path(ORVANE_BINARY).parent_path().string()},
                               {{"TMPDIR", tmp.string()}}, out);
  ASSERT_GT(script, 0);
  // Each wait is for a state; its bound is only against a hang (a loaded machine may take
  // minutes to build the world and start the window), and a script that ended says so at once.
  constexpr double HANG = 600;
  ASSERT_TRUE(desktop.wait_until(
      [&] { return desktop.find_window("Orvane", "orvane").has_value() || !process_alive(script); }, HANG))
      << read_text(out);
  ASSERT_TRUE(process_alive(script)) << "the script ended before the window came up: " << read_text(out);
  const std::string said = read_text(out);
  const size_t at = said.find("The world is in ");
  ASSERT_NE(at, std::string::npos) << said;
  const fs::path world = said.substr(at + 16, said.find('\n', at) - at - 16);
  EXPECT_EQ(world.parent_path(), tmp);
  EXPECT_TRUE(fs::exists(world / "tools" / "config.toml"));
  // The application asked the stand-in for its configuration, with the world's data folder.
  EXPECT_TRUE(desktop.wait_until([&] { return fs::exists(world / "data" / "client-config.cache.json"); }, HANG)) << said;

  ::kill(script, SIGINT);
  EXPECT_EQ(wait_exit(script, HANG), std::optional<int>(130)) << read_text(out);
  EXPECT_FALSE(fs::exists(world)) << read_text(out);
  EXPECT_FALSE(desktop.find_window("Orvane", "orvane").has_value());
  // The fixed ports are free again: a new stand-in can take them.
  StandIn again({{"gateway", true, port_of(DEFAULT_GATEWAY_BASE_URL)}, {"portal", true, port_of(DEFAULT_PORTAL_BASE_URL)}});
  EXPECT_EQ(again.base_url("portal"), DEFAULT_PORTAL_BASE_URL);
}

}  // namespace
}  // namespace orvane::test
