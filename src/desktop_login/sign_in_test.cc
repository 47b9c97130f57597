// Sign-in against the stand-in portal: the road from start to approval, the connect address,
// the failure table with the slot's state after each, and what another start, a cancel or a
// sign-out during a poll does.
#include "desktop_login/sign_in.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "core/build_config.h"
#include "desktop_login/sign_out.h"
#include "platform/data_protection.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/redirect_forms.h"
#include "tests/support/stand_in.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::SwitchSandbox;
namespace fs = std::filesystem;

// A user's machine and the portal, with the portal base pointed at the stand-in.
struct PortalSandbox : SwitchSandbox {
  test::StandIn portal{{{"portal", true}, {"other", true}}};
  test::ScopedEnv base{std::string(PORTAL_BASE_ENV), portal.base_url("portal")};
  test::ScopedEnv bypass{std::string(PORTAL_BYPASS_ENV), std::nullopt};
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

  PortalSandbox() { clear_pending_login(); }
  std::vector<test::StandInRequest> polls() const { return portal.requests_to(std::string(LOGIN_POLL_PATH)); }
  std::vector<test::StandInRequest> starts() const { return portal.requests_to(std::string(LOGIN_START_PATH)); }
  // The login id of the sign-in in progress, or "" when none is.
  static std::string pending_id() {
    auto t = pending_login_ticket();
    return t ? t->login.login_id : std::string();
  }
};

LoginStartView started(std::string_view locale = "en") {
  auto r = login_start(locale);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : LoginStartView{};
}

std::string poll_json() {
  auto r = login_poll();
  return r.ok() ? login_poll_view_to_json(*r).dump() : "error " + r.error();
}

TEST(SignIn, StartPendingApprovedStoresKeysEmailAndSyncsClaude) {
  PortalSandbox box;
  box.claude_on(GATEWAY);
  test::write_file(box.data / "preferences.json", "{\"display_name\": \"Ada\"}");
  for (const char* v : {"claude", "codex"}) test::write_file(box.data / fmt::format("usage.cache.{}.json", v), "{}");
  const std::string claude_key = "sk-ant-from-portal-7Q2w", codex_key = "sk-codex-from-portal-9Kx1";
  testing::internal::CaptureStderr();

  LoginStartView view = started("zh");
  EXPECT_EQ(view.expires_in, 600u);
  EXPECT_EQ(view.interval, 1u);
  EXPECT_EQ(poll_json(), R"({"status":"pending"})");
  box.portal.approve_login({{"email", "ada@example.com"}, {"keys", {{"claude", claude_key}, {"codex", codex_key}}}});
  EXPECT_EQ(poll_json(), R"({"status":"approved","email":"ada@example.com","vendors":["claude","codex"]})");
  // The slot is empty: the next poll needs no request.
  EXPECT_EQ(poll_json(), R"({"status":"expired"})");
  const std::string err = testing::internal::GetCapturedStderr();

  // The requests: a bodiless start, then polls with the two texts as compact JSON.
  auto starts = box.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].method, "POST");
  EXPECT_EQ(starts[0].body, "");
  EXPECT_EQ(starts[0].header(PORTAL_BYPASS_HEADER), std::nullopt);
  auto polls = box.polls();
  ASSERT_EQ(polls.size(), 2u);
  auto body = nlohmann::ordered_json::parse(polls[0].body);
  ASSERT_EQ(body.size(), 2u);
  const std::string login_id = body["login_id"], poll_secret = body["poll_secret"];
  EXPECT_EQ(polls[0].body, nlohmann::ordered_json({{"login_id", login_id}, {"poll_secret", poll_secret}}).dump());
  EXPECT_EQ(polls[0].header("content-type"), "application/json");
  EXPECT_EQ(view.connect_url, box.portal.base_url("portal") + "/zh/connect?login=" + login_id + "&code=" + view.user_code);

  // The keys: protected files that read back, both usage caches dropped, Claude Code synced.
  for (auto [vendor, key] : {std::pair{Vendor::Claude, claude_key}, std::pair{Vendor::Codex, codex_key}}) {
    const fs::path file = secret_path(box.data, vendor);
    EXPECT_TRUE(platform::is_protected_blob(test::read_file(file))) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*load_key(box.data, vendor), key);
    EXPECT_FALSE(fs::exists(box.data / fmt::format("usage.cache.{}.json", vendor_name(vendor))));
  }
  auto settings = read_settings(box.settings);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["env"][std::string(ENV_AUTH_TOKEN)], claude_key);
  EXPECT_EQ(test::read_file(box.data / "preferences.json"),
            "{\n  \"display_name\": \"Ada\",\n  \"account_email\": \"ada@example.com\"\n}\n");

  // Nothing secret reached the log.
  for (const std::string& secret : {poll_secret, claude_key, codex_key, std::string("ada@example.com")})
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

TEST(SignIn, ConnectAddressLocaleAndPortalBase) {
  PortalSandbox box;
  const std::string base = box.portal.base_url("portal");
  for (auto [locale, segment] : {std::pair{"zh", "zh"}, {"en", "en"}, {"ZH", "en"}, {"zh-CN", "en"}, {"fr", "en"}, {"", "en"}}) {
    SCOPED_TRACE(locale);
    LoginStartView view = started(locale);
    const std::string prefix = base + "/" + segment + "/connect?login=" + box.pending_id() + "&code=";
    EXPECT_EQ(view.connect_url, prefix + view.user_code);
  }
  // The base: white space only is the built-in one; trailing slashes go; the rest is unchanged.
  for (auto [value, expected] : {std::pair<std::string, std::string>{" \t", std::string(DEFAULT_PORTAL_BASE_URL)},
                                 {base + "/", base}, {base + "//", base}, {" " + base, " " + base}}) {
    test::ScopedEnv env(std::string(PORTAL_BASE_ENV), value);
    EXPECT_EQ(portal_base_url(), expected) << value;
  }
  {
    test::ScopedEnv env(std::string(PORTAL_BASE_ENV), std::nullopt);
    EXPECT_EQ(portal_base_url(), DEFAULT_PORTAL_BASE_URL);
  }
}

TEST(SignIn, StartFailuresLeaveTheSlotAsItWas) {
  PortalSandbox box;
  started();
  const std::string earlier = box.pending_id();
  ASSERT_FALSE(earlier.empty());
  const std::string start_path(LOGIN_START_PATH);
  nlohmann::json full = {{"login_id", "L"}, {"poll_secret", "S"}, {"user_code", "C"}, {"expires_in", 0}, {"interval", 0}};
  auto without = [&](const char* member) {
    auto j = full;
    j.erase(member);
    return j;
  };
  auto with = [&](const char* member, nlohmann::json v) {
    auto j = full;
    j[member] = std::move(v);
    return j;
  };
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"503", {{"status", 503}, {"body", "busy"}}, "server_error:503"},
      {"429", {{"status", 429}}, "server_error:429"},
      {"no user_code", {{"json", without("user_code")}}, "bad_response:missing field `user_code`"},
      {"negative interval", {{"json", with("interval", -1)}}, "bad_response:"},
      {"fractional expires_in", {{"json", with("expires_in", 1.5)}}, "bad_response:"},
      {"not JSON", {{"body", "<html>"}}, "bad_response:"},
      {"a number for login_id", {{"json", with("login_id", 5)}}, "bad_response:invalid type: integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = c.rule;
    rule["path"] = start_path;
    rule["times"] = 1;
    box.portal.add_rule(rule);
    auto r = login_start("en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(box.pending_id(), earlier);
  }
  // Interval 0 becomes 1; expires_in passes through, 0 included.
  box.portal.add_rule({{"path", start_path}, {"times", 1}, {"json", full}});
  LoginStartView view = started();
  EXPECT_EQ(view.interval, 1u);
  EXPECT_EQ(view.expires_in, 0u);
  EXPECT_EQ(box.pending_id(), "L");
  EXPECT_EQ(login_start_view_to_json(view).dump(),
            R"({"user_code":"C","connect_url":")" + box.portal.base_url("portal") + R"(/en/connect?login=L&code=C","expires_in":0,"interval":1})");
}

TEST(SignIn, PollFailuresAndTheSlotAfterEach) {
  PortalSandbox box;
  const std::string poll_path(LOGIN_POLL_PATH);
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string answer;  // the JSON answer, or "error " and the rejection's prefix
    bool slot_kept;
  };
  const std::vector<Case> cases = {
      {"404", {{"status", 404}}, R"({"status":"expired"})", false},
      {"410", {{"status", 410}}, "error server_error:410", true},
      {"500 with a body that never comes", {{"status", 500}, {"body", "x"}, {"body_delay", 30}}, "error server_error:500", true},
      {"expired", {{"json", {{"status", "expired"}}}}, R"({"status":"expired"})", false},
      {"an unknown status", {{"json", {{"status", "approved-ish"}}}}, "error bad_response:unknown variant", true},
      {"no status", {{"json", nlohmann::json::object()}}, "error bad_response:missing field `status`", true},
      {"keys that are not a map", {{"json", {{"status", "approved"}, {"keys", "sk-leaked"}}}}, "error bad_response:invalid type: string, expected a map", true},
      {"every key refused", {{"json", {{"status", "approved"}, {"email", "a@example.com"}, {"keys", {{"claude", "sk-leaked\r\nX-Injected: 1"}}}}}}, "error bad_response:", true},
      {"a redirect to another host", {{"status", 307}, {"headers", {{"Location", box.portal.base_url("other") + poll_path}}}}, "error server_error:307", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started();
    const std::string id = box.pending_id();
    auto rule = c.rule;
    rule["path"] = poll_path;
    rule["times"] = 1;
    box.portal.add_rule(rule);
    std::string answer = poll_json();
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    EXPECT_EQ(answer.find("sk-leaked"), std::string::npos);
    EXPECT_EQ(box.pending_id(), c.slot_kept ? id : "");
  }
  for (const auto& r : box.portal.requests()) EXPECT_EQ(r.listener, "portal") << "the secret went elsewhere";
  // The approval whose every key was refused stored and recorded nothing.
  EXPECT_EQ(*load_key(box.data, Vendor::Claude), test::CLAUDE_KEY);
  EXPECT_FALSE(fs::exists(box.data / "preferences.json"));

  // No answer at all: the slot stays.
  started();
  const std::string id = box.pending_id();
  const test::ClosedPort closed;
  test::ScopedEnv gone(std::string(PORTAL_BASE_ENV), "https://127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(poll_json(), "error network_unreachable");
  EXPECT_EQ(box.pending_id(), id);
  EXPECT_EQ(transport_error_code({http::ErrorKind::Timeout, "t"}), "timeout");
}

// The start (with the bypass header) and the poll (with its secret) follow no redirect that
// leads off the portal's origin, however its Location headers are spelt: the redirect is the
// answer and nothing reaches the other place.
TEST(SignIn, NoRedirectCarriesTheSecretOffThePortal) {
  SwitchSandbox box;
  test::StandIn portal(test::with_redirect_targets("portal"));
  test::ScopedEnv base{std::string(PORTAL_BASE_ENV), portal.base_url("portal")};
  test::ScopedEnv bypass{std::string(PORTAL_BYPASS_ENV), "bypass-secret-8Ht"};
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  clear_pending_login();
  const std::string start_path(LOGIN_START_PATH), poll_path(LOGIN_POLL_PATH);
  for (const auto& form : test::off_origin_redirects(portal, "portal", poll_path)) {
    SCOPED_TRACE(form.name);
    portal.reset();
    auto rule = test::redirect_rule(form, "portal", start_path);
    rule["times"] = 1;
    portal.add_rule(rule);
    EXPECT_FALSE(login_start("en").ok());
    started();
    portal.add_rule(test::redirect_rule(form, "portal", poll_path));
    std::string answer = poll_json();
    EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer;
    for (const auto& r : test::strays(portal, "portal")) ADD_FAILURE() << "sent to " << r.listener << r.path;
  }
  EXPECT_FALSE(fs::exists(box.data / "preferences.json"));
}

// The start and poll answers are read up to PORTAL_MAX_BODY: past it, however valid the
// document, the answer is a bad response and the slot is left as it was.
TEST(SignIn, AnswersPastTheLimitAreBadResponses) {
  PortalSandbox box;
  const std::string start = R"({"login_id":"L","poll_secret":"S","user_code":"C","expires_in":600,"interval":5})";
  const std::string pending = R"({"status":"pending"})";
  auto padded = [](const std::string& doc, size_t size) { return doc + std::string(size - doc.size(), ' '); };
  const std::string too_long = "bad_response:the answer is longer than 1 MiB";
  struct Case {
    const char* name;
    std::string_view path;
    test::MockHandler answer;
    std::string result;  // "ok", or the rejection
  };
  const Case cases[] = {
      {"start up to the limit", LOGIN_START_PATH, test::MockHttpServer::fixed(200, {}, padded(start, PORTAL_MAX_BODY)), "ok"},
      {"start one byte past it", LOGIN_START_PATH,
       test::MockHttpServer::fixed(200, {}, padded(start, PORTAL_MAX_BODY + 1)), too_long},
      {"start that never ends", LOGIN_START_PATH, test::MockHttpServer::endless(start), too_long},
      {"poll up to the limit", LOGIN_POLL_PATH, test::MockHttpServer::fixed(200, {}, padded(pending, PORTAL_MAX_BODY)), "ok"},
      {"poll that never ends", LOGIN_POLL_PATH, test::MockHttpServer::endless(pending), too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MockHttpServer portal(c.answer);
    test::ScopedEnv base(std::string(PORTAL_BASE_ENV), portal.base_url());
    set_pending_login({"earlier", "secret"});
    std::string result;
    if (c.path == LOGIN_START_PATH) {
      auto r = login_start("en");
      result = r.ok() ? "ok" : r.error();
    } else {
      auto r = login_poll();
      result = r.ok() ? "ok" : r.error();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(box.pending_id(), result == "ok" && c.path == LOGIN_START_PATH ? "L" : "earlier");
    ASSERT_EQ(portal.requests().size(), 1u);
    EXPECT_EQ(portal.requests()[0].target, c.path);
  }
}

TEST(SignIn, BypassHeaderAndRefusedAddresses) {
  PortalSandbox box;
  {
    test::ScopedEnv bypass(std::string(PORTAL_BYPASS_ENV), "bypass-token");
    started();
    EXPECT_EQ(poll_json(), R"({"status":"pending"})");
    for (const auto& r : box.portal.requests()) EXPECT_EQ(r.header(PORTAL_BYPASS_HEADER), "bypass-token") << r.path;
  }
  const size_t before = box.portal.requests().size();
  const std::string id = box.pending_id();
  {
    test::ScopedEnv bypass(std::string(PORTAL_BYPASS_ENV), "");
    started();
    EXPECT_EQ(box.portal.requests().back().header(PORTAL_BYPASS_HEADER), std::nullopt);
  }
  const std::string current = box.pending_id();
  // A value no header can carry, and an address that is not http(s): refused before sending.
  {
    test::ScopedEnv bypass(std::string(PORTAL_BYPASS_ENV), "a\r\nx: y");
    EXPECT_EQ(login_start("en").error(), "network_unreachable");
  }
  const std::string host = box.portal.base_url("portal").substr(std::string("https://").size());
  for (std::string base : {"ftp://" + host, host}) {
    test::ScopedEnv env(std::string(PORTAL_BASE_ENV), base);
    EXPECT_EQ(login_start("en").error(), "network_unreachable") << base;
    EXPECT_EQ(poll_json(), "error network_unreachable") << base;
  }
  EXPECT_EQ(box.portal.requests().size(), before + 1);
  EXPECT_EQ(box.pending_id(), current);
  (void)id;
}

// What happens to a poll under way when something else touches the slot.
TEST(SignIn, AnotherStartACancelOrASignOutDuringAPoll) {
  PortalSandbox box;
  const std::string poll_path(LOGIN_POLL_PATH);
  auto slow_poll = [&](nlohmann::json answer) {
    box.portal.add_rule({{"path", poll_path}, {"times", 1}, {"delay", 1.0}, {"json", std::move(answer)}});
  };
  auto under_way = [&](const std::function<void()>& meanwhile) {
    std::string answer;
    std::thread poll([&] { answer = poll_json(); });
    for (size_t seen = box.polls().size(); box.polls().size() == seen;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    meanwhile();
    poll.join();
    return answer;
  };

  // A sign-in started while the poll was under way survives that poll's "expired".
  started();
  slow_poll({{"status", "expired"}});
  std::string newer;
  EXPECT_EQ(under_way([&] {
              started();
              newer = box.pending_id();
            }),
            R"({"status":"expired"})");
  EXPECT_EQ(box.pending_id(), newer);

  // A cancel: the approval is stored all the same; the next poll needs no request.
  slow_poll({{"status", "approved"}, {"keys", {{"codex", "sk-codex-after-cancel"}}}});
  EXPECT_EQ(under_way([] { login_cancel(); }), R"({"status":"approved","email":null,"vendors":["codex"]})");
  EXPECT_EQ(*load_key(box.data, Vendor::Codex), "sk-codex-after-cancel");

  // A sign-out: the approval is void, nothing is stored and the e-mail stays unrecorded.
  started();
  slow_poll({{"status", "approved"}, {"email", "late@example.com"}, {"keys", {{"claude", "sk-ant-late"}}}});
  EXPECT_EQ(under_way([] { ASSERT_TRUE(sign_out(SwitchSandbox::state_reply).ok()); }), "error signed_out");
  EXPECT_FALSE(fs::exists(box.data / "secret-claude"));
  EXPECT_EQ(test::read_file(box.data / "preferences.json"), "{}\n");
}

}  // namespace
}  // namespace orvane
