// A sign-out in one process wins over a key check or a sign-in begun in another process on the
// same data folder: two orvane-invoke processes, and a gateway and portal that hold their answer
// until the other process has signed out.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/mock_http_server.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A safety net only: every wait below is for a state.
constexpr std::chrono::seconds kLimit{120};

// Holds the answers to one path until released.
class Hold {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kLimit, [&] { return released_; });
  }
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kLimit, [&] { return arrived_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    arrived_ = 0;
    released_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

// One orvane-invoke process fed one call per line through a pipe, its answers in a file.
class Invoke {
 public:
  Invoke(const std::vector<std::string>& env, const fs::path& out) : out_(out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = ORVANE_INVOKE_BIN;
    char* argv[] = {bin.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || ::dup2(fds[0], 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~Invoke() {
    close_input();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The "ok …" and "err …" lines so far.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    std::string text = test::file_or_none(out_).value_or("");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;  // a line still being written
      std::string line = text.substr(pos, end - pos);
      if (line.starts_with("ok ") || line.starts_with("err ")) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  bool wait_answers(size_t n) const {
    for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (answers().size() >= n) return true;
    return false;
  }
  // Ends the input and waits for the process; its answers.
  std::vector<std::string> finish() {
    close_input();
    int status = 0;
    for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        break;
      }
    }
    EXPECT_TRUE(ended_) << "orvane-invoke did not end: " << test::file_or_none(out_).value_or("");
    return answers();
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool ended_ = false;
};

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
