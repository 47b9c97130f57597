// The real window with the real backend in the world of tests/world/try_it.sh: the stand-in
// gateway and portal on the test build's built-in addresses with the scripted account, and the
// world's tool homes, data folder and planted problems. Signed in through the portal, Codex
// switched on and off, signed out: the tool homes are then as they were, byte for byte.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "app/app_fixture.h"
#include "core/build_config.h"
#include "tests/support/proxy_port_lock.h"
#include "tests/support/stand_in.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The port of a built-in address ("https://host:port").
uint16_t port_of(std::string_view url) { return uint16_t(std::stoi(std::string(url.substr(url.rfind(':') + 1)))); }

// The stand-in takes the built-in addresses' fixed ports, which other tests use too: one test
// process at a time holds each (the same lock files as theirs).
struct FixedPortLock {
  int fd = -1;
  explicit FixedPortLock(uint16_t port) {
    std::string path = "/tmp/orvane-test-port-" + std::to_string(port) + ".lock";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~FixedPortLock() {
    if (fd >= 0) ::close(fd);
  }
  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;
};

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

std::string wait_script(const std::string& condition, const std::string& value, int ms = 30000) {
  return "const done = arguments[arguments.length - 1]; const until = Date.now() + " + std::to_string(ms) +
         ";"
         "const look = () => { try { if (" + condition + ") return done(" + value + "); } catch (e) {}"
         "  if (Date.now() > until) return done('timeout'); setTimeout(look, 50); };"
         "look();";
}

size_t ignore_body(char*, size_t n, size_t m, void*) { return n * m; }

// A request of Codex's kind through the local proxy: its HTTP status (0: no answer).
long models_through_proxy() {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:18737/v1/models");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

constexpr const char* CODEX_SWITCH = "[data-tool=\"codex\"] [role=\"switch\"]";

TEST(WorldThroughWebDriver, SignInUsageCodexOnAndOffAndSignOutLeaveTheToolHomesAsTheyWere) {
  if (!TEST_BUILD) GTEST_SKIP() << "needs the test build: its built-in addresses point at the stand-in";
  hold_proxy_port_lock();
  FixedPortLock gateway_lock(port_of(DEFAULT_GATEWAY_BASE_URL)), portal_lock(port_of(DEFAULT_PORTAL_BASE_URL));

  Desktop desktop;
  const Json world = prepare_world(desktop.folder());
  ASSERT_TRUE(world.is_object()) << "try_it.sh --prepare failed";
  const fs::path codex_home = world["codex_home"].get<std::string>(), data = world["data_dir"].get<std::string>();
  const auto homes_before = tree(codex_home);  // the Claude Code home lies inside it
  ASSERT_TRUE(homes_before.count(".claude/settings.json")) << "the world has a Claude Code home";
  const std::string codex_key = world["keys"]["codex"];

  StandIn stand_in({{"gateway", true, port_of(DEFAULT_GATEWAY_BASE_URL)}, {"portal", true, port_of(DEFAULT_PORTAL_BASE_URL)}},
                   world["account"].get<std::string>());
  ASSERT_EQ(stand_in.base_url("portal"), DEFAULT_PORTAL_BASE_URL);
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : world["env"].items()) env[k] = v.get<std::string>();
  WebDriver driver(desktop, desktop.folder() / "webdriver.log", "", env);
  ASSERT_TRUE(driver.start_session(ORVANE_BINARY, {"--automation"})) << read_text(desktop.folder() / "webdriver.log");
  auto page = [&](const std::string& condition, const std::string& value) {
    return driver.execute_async(wait_script(condition, value));
  };

  // The planted conflicts are listed before anyone signs in.
  EXPECT_EQ(page("document.querySelectorAll('.env-conflict-list code').length >= 3",
                 "Array.from(document.querySelectorAll('.env-conflict-list code'), e => e.textContent).sort()"),
            Json::array({"ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL"}));

  // Sign-in: the connect address goes to the browser, the portal approves after its polls.
  ASSERT_EQ(page("document.querySelector('section.sign-in button.primary')", "'shown'"), "shown");
  ASSERT_TRUE(driver.click("section.sign-in button.primary"));
  const fs::path opened = world["opened_urls"].get<std::string>();
  EXPECT_TRUE(desktop.wait_until([&] { return !read_text(opened).empty(); }, 30));
  EXPECT_EQ(read_text(opened).rfind(std::string(DEFAULT_PORTAL_BASE_URL) + "/en/connect?login=", 0), 0u) << read_text(opened);

  // The usage panel: the scripted plans, used-up last.
  Json plans = page("document.querySelectorAll('.plan-name').length >= 5",
                    "Array.from(document.querySelectorAll('.plan-name'), e => e.textContent)");
  EXPECT_EQ(plans, Json::array({"Trial week", "Pro monthly", "Model credits", "Team unlimited", "Starter"}));
  EXPECT_EQ(stand_in.requests_to("/api/desktop-auth/poll").size(), world["approve_after_polls"].get<size_t>());
  for (const std::string vendor : {"codex", "claude"})
    EXPECT_TRUE(fs::exists(data / ("secret-" + vendor))) << vendor;

  // Codex on: config.toml points at the proxy, which forwards with the signed-in key.
  ASSERT_EQ(page(std::string("document.querySelector('") + CODEX_SWITCH + "')", "'shown'"), "shown");
  ASSERT_TRUE(driver.click(CODEX_SWITCH));
  const std::string checked = std::string("document.querySelector('") + CODEX_SWITCH + "').getAttribute('aria-checked') === ";
  const std::string idle = std::string(" && !document.querySelector('") + CODEX_SWITCH + "').disabled";
  ASSERT_EQ(page(checked + "'true'" + idle, "'on'"), "on");
  const std::string managed = read_text(codex_home / "config.toml");
  EXPECT_NE(managed.find("http://127.0.0.1:18737/v1"), std::string::npos) << managed;
  const size_t seen = stand_in.requests().size();
  EXPECT_EQ(models_through_proxy(), 200);
  bool forwarded = false;
  for (const auto& r : stand_in.requests())
    if (r.seq > int64_t(seen) && r.listener == "gateway" && r.path == "/v1/models")
      forwarded = r.header("authorization") == "Bearer " + codex_key;
  EXPECT_TRUE(forwarded) << "the stand-in gateway got the request with the signed-in key";

  // Codex off: the files are the user's again, and auth.json's leftover key is reported.
  ASSERT_TRUE(driver.click(CODEX_SWITCH));
  ASSERT_EQ(page(checked + "'false'" + idle, "'off'"), "off");
  EXPECT_EQ(page("Array.from(document.querySelectorAll('.env-conflict-source')).some(e => e.textContent.endsWith('(…" +
                     codex_key.substr(codex_key.size() - 4) + ")'))",
                 "'stale key shown'"),
            "stale key shown");

  // Sign-out takes two clicks.
  const std::string sign_out = "Array.from(document.querySelectorAll('header button.ghost-link'))";
  ASSERT_TRUE(driver.click("header button.ghost-link"));
  EXPECT_EQ(page(sign_out + ".some(b => b.textContent === 'Confirm sign out')", "'armed'"), "armed");
  EXPECT_TRUE(fs::exists(data / "secret-codex")) << "one click signs nobody out";
  ASSERT_TRUE(driver.click("header button.ghost-link.danger"));
  EXPECT_EQ(page("document.querySelector('section.sign-in button.primary')", "'signed out'"), "signed out");

  auto homes_after = tree(codex_home);
  // The switch keeps the "skills" folder it made for its image skill (a user's own skills may
  // come to live there); empty, it is all that may stay.
  if (!homes_before.count("skills") && homes_after.count("skills") &&
      fs::is_empty(codex_home / "skills"))
    homes_after.erase("skills");
  EXPECT_EQ(homes_after, homes_before);
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_NE(e.path().filename().string().rfind("secret", 0), 0u) << "a key file remains: " << e.path();
  driver.end_session();
}

}  // namespace
}  // namespace orvane::test
