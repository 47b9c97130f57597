// A FIFO, or a link to a device, where the user's tools or the data folder keep a file: every
// command that reads it answers with the I/O error naming that file, never hangs, and leaves
// the odd file and the keys as they were. Each call runs in an orvane-invoke process of its
// own, so a call that blocks fails the test instead of stopping it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/key_store.h"
#include "platform/data_protection.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/proxy_port_lock.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::GATEWAY;

// Far more than any of these calls takes, even on a loaded machine.
constexpr std::chrono::seconds kAnswerLimit{60};
// A call that reads a device without end runs out of memory here rather than on the machine.
constexpr rlim_t kChildMemory = 2ull << 30;

struct ChildRun {
  bool answered = false;  // exited within the limit
  std::string out, err;
  // The last answer line: "ok <json>" or "err <text>".
  std::string last_answer() const {
    std::string last;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(pos, end - pos);
      if (line.starts_with("ok ") || line.starts_with("err ")) last = line;
      pos = end + 1;
    }
    return last;
  }
};

// One machine: both tools installed with the user's own files, both keys stored protected
// (the master key in the data folder), and a portal that approves every sign-in.
class SpecialFiles : public ::testing::Test {
 protected:
  test::SwitchSandbox box;
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  fs::path prefs = box.data / "preferences.json";
  fs::path master_key = box.data / platform::MASTER_KEY_FILE;
  test::MockHttpServer portal{[](const test::HttpMessage& request, test::MockConnection& conn) {
    const bool start = request.target == "/api/desktop-auth/start";
    conn.respond(200, {{"content-type", "application/json"}},
                 start ? R"({"login_id":"login-1","poll_secret":"poll-1","user_code":"AB12","expires_in":600,"interval":1})"
                       : R"({"status":"approved","email":"ada@example.com","keys":{"claude":"sk-ant-new-key","codex":"sk-codex-new-key"}})");
  }};

  void SetUp() override {
    // The switch-on children start the proxy on its fixed port.
    test::hold_proxy_port_lock();
    test::write_file(box.config, "model = \"gpt-5\"\n");
    // The user's own key: never seeded, so no switch-off writes through an odd auth.json.
    test::write_file(box.auth, "{\"OPENAI_API_KEY\": \"sk-users-own\"}\n");
    test::write_file(box.settings, "{\n  \"env\": {\n    \"X\": \"1\"\n  }\n}\n");
    test::write_file(prefs, "{\"display_name\": \"Ada\", \"account_email\": \"ada@example.com\"}");
    ASSERT_TRUE(save_key(Vendor::Codex, test::CODEX_KEY).ok());
    ASSERT_TRUE(save_key(Vendor::Claude, test::CLAUDE_KEY).ok());
    ASSERT_TRUE(fs::is_regular_file(master_key));
  }

  // Runs orvane-invoke with `lines` (one call each) on its standard input, in a clean
  // environment pointing at this machine, and waits at most kAnswerLimit.
  ChildRun invoke(const std::string& lines) {
    const fs::path in = box.root / "invoke.in", out = box.root / "invoke.out", err = box.root / "invoke.err";
    test::write_file(in, lines);
    std::vector<std::string> env = {
        "HOME=" + (box.root / "profile").string(),     "PATH=" + (box.root / "bin").string(),
        "ORVANE_DATA_DIR=" + box.data.string(),        "ORVANE_TEST_HOME=" + box.home.string(),
        "ORVANE_PORTAL_BASE=" + portal.base_url(),
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = ORVANE_INVOKE_BIN;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      struct rlimit limit{kChildMemory, kChildMemory};
      ::setrlimit(RLIMIT_DATA, &limit);
      int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                    ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int i = 0; i < 3; ++i)
        if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ChildRun run;
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.answered = WIFEXITED(status);
    run.out = test::read_file(out);
    run.err = test::read_file(err);
    return run;
  }
};

// What a call does with the odd file.
enum class Meets {
  Nothing,  // answers with its result (it does not read the file, or needs nothing from it)
  Refuses,  // answers with the I/O error naming the file
  Logs,     // answers with its result and logs the I/O error naming the file
};

struct Call {
  const char* name;
  const char* lines;
  bool tools_on;  // both switches on before the odd file is put in place
};

TEST_F(SpecialFiles, EveryReadOfAnOddFileAnswersWithItsErrorAndChangesNothing) {
  const std::string on_args = fmt::format(R"({{"baseUrl": "{}"}})", GATEWAY);
  const std::string codex_on = fmt::format(R"({{"cmd": "deduzi_codex_on", "args": {}}})", on_args) + "\n";
  const std::string claude_on = fmt::format(R"({{"cmd": "deduzi_claude_on", "args": {}}})", on_args) + "\n";
  const std::string poll = "{\"cmd\": \"login_start\", \"args\": {\"locale\": \"en\"}}\n{\"cmd\": \"login_poll\"}\n";
  const Call calls[] = {
      {"deduzi_codex_on", codex_on.c_str(), false},
      {"deduzi_claude_on", claude_on.c_str(), false},
      {"detect_stale_codex_auth", "{\"cmd\": \"detect_stale_codex_auth\"}\n", false},
      {"sign_out", "{\"cmd\": \"sign_out\"}\n", true},
      {"login_poll", poll.c_str(), true},
  };
  using M = Meets;
  struct Row {
    fs::path file;
    Meets meets[5];  // in the order of `calls`
  };
  const Row rows[] = {
      // Sign-out leaves a tool file it cannot read as it is, with a line, and still signs out.
      {box.config, {M::Refuses, M::Nothing, M::Nothing, M::Logs, M::Nothing}},
      {box.auth, {M::Logs, M::Nothing, M::Refuses, M::Logs, M::Nothing}},
      // The key sync finds the file no longer switched on and leaves it alone.
      {box.settings, {M::Nothing, M::Refuses, M::Nothing, M::Logs, M::Nothing}},
      {prefs, {M::Nothing, M::Nothing, M::Nothing, M::Refuses, M::Logs}},
      // Every key is protected under it; sign-out only deletes the keys.
      {master_key, {M::Refuses, M::Refuses, M::Refuses, M::Nothing, M::Refuses}},
  };
  const std::pair<const char*, const char*> kinds[] = {{"fifo", "not a regular file (FIFO)"},
                                                       {"link to /dev/zero", "not a regular file (character device)"}};

  // Each case starts from the same machine, with both switches off or both on.
  auto keep = [&](const fs::path& copy) {
    fs::create_directories(copy);
    for (const char* part : {"home", "data"}) fs::copy(box.root / part, copy / part, fs::copy_options::recursive);
  };
  const fs::path off = box.root / "machine-off", on = box.root / "machine-on";
  keep(off);
  ChildRun setup = invoke(codex_on + claude_on);
  ASSERT_TRUE(setup.answered && setup.out.find("err ") == std::string::npos) << setup.out << setup.err;
  keep(on);
  auto reset = [&](const fs::path& copy) {
    for (const char* part : {"home", "data"}) {
      fs::remove_all(box.root / part);
      fs::copy(copy / part, box.root / part, fs::copy_options::recursive);
    }
  };

  for (const Row& row : rows) {
    for (const auto& [kind, reason] : kinds) {
      for (size_t i = 0; i < std::size(calls); ++i) {
        const Call& call = calls[i];
        SCOPED_TRACE(fmt::format("{} as {}, {}", row.file.filename().string(), kind, call.name));
        reset(call.tools_on ? on : off);
        fs::remove(row.file);
        if (kind == std::string("fifo")) {
          ASSERT_EQ(::mkfifo(row.file.c_str(), 0600), 0);
        } else {
          fs::create_symlink("/dev/zero", row.file);
        }
        const auto state_before = test::file_or_none(box.state_file);
        const std::string codex_key = test::read_file(box.data / "secret-codex");
        const std::string claude_key = test::read_file(box.data / "secret-claude");

        ChildRun run = invoke(call.lines);
        if (!run.answered) {
          ADD_FAILURE() << "no answer within " << kAnswerLimit.count() << " s\n" << run.out << run.err;
          continue;
        }
        const std::string answer = run.last_answer();
        const std::string named = row.file.string() + ": " + reason;
        switch (row.meets[i]) {
          case M::Refuses:
            EXPECT_TRUE(answer.starts_with("err ")) << answer;
            EXPECT_NE(answer.find(named), std::string::npos) << answer;
            break;
          case M::Logs:
            EXPECT_TRUE(answer.starts_with("ok ")) << answer;
            EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
            break;
          case M::Nothing:
            EXPECT_TRUE(answer.starts_with("ok ")) << answer << "\n" << run.err;
            break;
        }

        // The odd file is still what it was.
        struct stat st{};
        ASSERT_EQ(::lstat(row.file.c_str(), &st), 0);
        if (kind == std::string("fifo")) {
          EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else {
          EXPECT_EQ(fs::read_symlink(row.file), "/dev/zero");
        }
        // A call that could not finish kept the keys (a sign-out finds out before it deletes
        // them); a switch that could not go on left the state as it was.
        if (answer.starts_with("err ")) {
          EXPECT_EQ(test::read_file(box.data / "secret-codex"), codex_key);
          EXPECT_EQ(test::read_file(box.data / "secret-claude"), claude_key);
          if (!call.tools_on) {
            EXPECT_EQ(test::file_or_none(box.state_file), state_before);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
