// A sign-out in one process wins over a key check or a sign-in begun in another process on the
// same data folder: two orvane-invoke processes, and a gateway and portal that hold their answer
// until the other process has signed out.
#include <signal.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "desktop_login/invoke_race.h"
#include "tests/support/mock_http_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test::Hold;
using test::Invoke;
using test::kLimit;

constexpr char kPasted[] = "sk-codex-pasted-in-a-race-9f8e";
constexpr char kApprovedClaude[] = "sk-ant-approved-in-a-race-7d6c";
constexpr char kApprovedCodex[] = "sk-codex-approved-in-a-race-5b4a";

class SignOutRace : public ::testing::Test {
 public:
  test::SwitchSandbox box;
  Hold models, poll;
  test::MockHttpServer server{[this](const test::HttpMessage& request, test::MockConnection& conn) {
    const test::HeaderList json = {{"content-type", "application/json"}};
    if (request.target == "/v1/models") {
      models.arrive_and_wait();
      conn.respond(200, json, R"({"data": [{"id": "gpt-4o"}]})");
    } else if (request.target == "/api/desktop-auth/start") {
      conn.respond(200, json, R"({"login_id":"login-1","poll_secret":"poll-1","user_code":"AB12","expires_in":600,"interval":1})");
    } else {
      poll.arrive_and_wait();
      conn.respond(200, json,
                   fmt::format(R"({{"status":"approved","email":"ada@example.com","keys":{{"claude":"{}","codex":"{}"}}}})",
                               kApprovedClaude, kApprovedCodex));
    }
  }};
  int runs = 0;

  ~SignOutRace() override {
    models.release();
    poll.release();
  }
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died early fails the test, not the whole run
    test::write_file(box.data / "preferences.json", "{\"display_name\": \"Ada\"}");
  }

  std::vector<std::string> env() const {
    return {"HOME=" + (box.root / "profile").string(), "PATH=" + (box.root / "bin").string(),
            "ORVANE_DATA_DIR=" + box.data.string(), "ORVANE_TEST_HOME=" + box.home.string(),
            "ORVANE_PORTAL_BASE=" + server.base_url()};
  }
  std::unique_ptr<Invoke> start() { return std::make_unique<Invoke>(env(), box.root / fmt::format("invoke-{}.out", runs++)); }
  std::vector<std::string> run(const std::string& line) {
    auto p = start();
    p->send(line);
    return p->finish();
  }
};

struct Race {
  const char* name;
  std::vector<std::string> before;  // sent at once
  Hold SignOutRace::*held;          // the answer held while the other process signs out, or none
  std::vector<std::string> after;   // sent once the other process has signed out
};

TEST_F(SignOutRace, ASignOutInAnotherProcessWinsOverWorkBegunBeforeIt) {
  const std::string paste =
      fmt::format(R"({{"cmd": "validate_and_save_api_key", "args": {{"baseUrl": "{}", "key": "{}"}}}})",
                  server.base_url(), kPasted);
  const std::string login_start = R"({"cmd": "login_start", "args": {"locale": "en"}})";
  const std::string login_poll = R"({"cmd": "login_poll"})";
  const Race races[] = {
      {"a pasted key's check", {paste}, &SignOutRace::models, {}},
      {"an approval under way", {login_start, login_poll}, &SignOutRace::poll, {}},
      {"a sign-in started before", {login_start}, nullptr, {login_poll}},
  };
  const fs::path prefs = box.data / "preferences.json";
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    models.reset();
    poll.reset();
    test::write_file(box.data / "secret-codex", test::CODEX_KEY);

    auto a = start();
    for (const auto& line : race.before) a->send(line);
    if (race.held) {
      ASSERT_TRUE((this->*race.held).wait_arrived()) << "the request never came";
    } else {
      ASSERT_TRUE(a->wait_answers(race.before.size()));
      ASSERT_TRUE(a->answers().back().starts_with("ok ")) << a->answers().back();
    }
    auto b = run(R"({"cmd": "sign_out"})");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("\"has_key\":false"), std::string::npos) << b[0];
    for (const auto& line : race.after) a->send(line);
    models.release();
    poll.release();
    auto answers = a->finish();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), "err signed_out");
    for (const char* f : {"secret-codex", "secret-claude", "secret"}) EXPECT_FALSE(fs::exists(box.data / f)) << f;
    EXPECT_EQ(test::read_file(prefs).find("account_email"), std::string::npos) << test::read_file(prefs);
    auto status = run(R"({"cmd": "get_status"})");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find("\"has_key\":false"), std::string::npos) << status[0];

    // The same calls with no sign-out in between store what they were given.
    models.release();
    poll.release();
    auto again = start();
    for (const auto& line : race.before) again->send(line);
    for (const auto& line : race.after) again->send(line);
    auto stored = again->finish();
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(stored.back().starts_with("ok ")) << stored.back();
    EXPECT_TRUE(fs::exists(box.data / "secret-codex"));
  }
}

}  // namespace
}  // namespace orvane
