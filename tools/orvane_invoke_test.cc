// Runs the real orvane-invoke binary against a data folder and tool homes in a
// temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proxy_port_lock.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvane {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class OrvaneInvoke : public ::testing::Test {
 protected:
  test::TempDir root;
  std::filesystem::path data = root / "data";
  test::ScopedEnv data_env{"ORVANE_DATA_DIR", data.string()};
  test::ScopedEnv home_env{"ORVANE_TEST_HOME", (root / "home").string()};
  test::ScopedEnv path_env{"PATH", (root / "bin").string()};
  test::ScopedEnv profile_env{"HOME", (root / "profile").string()};
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", (root / "npm").string()};

  void SetUp() override { std::filesystem::create_directories(data); }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    test::write_file(root / "stdin", input);
    std::string cmd = quoted(ORVANE_INVOKE_BIN);
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " < " + quoted((root / "stdin").string());
    Outcome r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
};

TEST_F(OrvaneInvoke, GetStatusPrintsTheStatusObjectWithKeysInOrder) {
  Outcome r = run({"get_status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"(ok {"has_key":false,"key_suffix":null,"keys":{"claude":null,"codex":null},"account_email":null,)"
            R"("codex":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("claude":{"installed":false,"active":false,"base_url":null,"active_since":null},)"
            R"("drift_recovered_tools":[]})"
            "\n");
}

TEST_F(OrvaneInvoke, GetStatusReportsStoredStateKeysAndAccount) {
  test::write_file(data / "state.json", R"({"schema_version": 2,
    "codex": {"active": true, "active_since": "2026-05-06T07:08:09Z", "base_url": "https://gw.example"},
    "claude": {"active": false}, "drift_recovered_tools": ["claude"]})");
  test::write_file(data / "secret-claude", "sk-ant-XYZ1\n");
  test::write_file(data / "secret-codex", "sk-9876");
  test::write_file(data / "preferences.json", R"({"account_email": "ada@example.com"})");
  std::filesystem::create_directories(root / "home" / ".claude");
  Outcome r = run({"get_status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"(ok {"has_key":true,"key_suffix":"9876","keys":{"claude":"XYZ1","codex":"9876"},)"
            R"("account_email":"ada@example.com",)"
            R"("codex":{"installed":true,"active":true,"base_url":"https://gw.example","active_since":"2026-05-06T07:08:09Z"},)"
            R"("claude":{"installed":true,"active":false,"base_url":null,"active_since":null},)"
            R"("drift_recovered_tools":["claude"]})"
            "\n");
}

TEST_F(OrvaneInvoke, RunsOneCallPerLineInOneProcess) {
  Outcome r = run({}, R"({"cmd": "app_version"}
{"cmd": "get_status ", "args": {}}
{"cmd": "set_display_name", "args": {"name": 5}}
{"cmd": "set_display_name", "args": {"name": "  Ada  "}}

{"cmd": "get_display_name", "args": {}}
not json
{"cmd": "set_avatar", "args": {"bytes": [1, 2]}}
)");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok \"2.0.2\"\n"
            "err Command get_status  not found\n"
            "err invalid args `name` for command `set_display_name`: invalid type: integer `5`, expected a string\n"
            "ok null\n"
            "ok \"Ada\"\n"
            "err a line must be a JSON object {\"cmd\": \"...\", \"args\": {...}}\n"
            "err avatar is not a PNG (bad magic bytes)\n");
}

TEST_F(OrvaneInvoke, OneCallFromTheCommandLine) {
  Outcome ok = run({"set_display_name", R"({"name": "Bo"})"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "ok null\n");
  EXPECT_NE(test::read_file(data / "preferences.json").find("\"Bo\""), std::string::npos);

  Outcome unknown = run({"deduzi_codex_toggle", R"({"baseUrl": "https://gw"})"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "err Command deduzi_codex_toggle not found\n");

  Outcome usage = run({"get_status", "{oops"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

#ifdef ORVANE_TEST_CA_DIR
using namespace std::chrono_literals;

// A TLS gateway on loopback that answers every request 200, on a few threads of its own.
class TlsGateway {
 public:
  TlsGateway() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const std::string dir = ORVANE_TEST_CA_DIR;
    SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~TlsGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      char buf[4096];
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
        static constexpr std::string_view ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, ANSWER.data(), int(ANSWER.size()));
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// One request to the local proxy on its own connection: whether any answer came.
bool request_through_proxy() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(18737);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  static constexpr std::string_view REQUEST = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:18737\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) == ssize_t(REQUEST.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    answered = ::poll(&p, 1, 10'000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return answered;
}

// orvane-invoke ends while its proxy's tasks are in TLS with the gateway, run after run: the
// process ends with its status, never by a signal (an exit handler freeing TLS state under a
// live thread).
TEST_F(OrvaneInvoke, EndsCleanlyWhileItsProxyIsInTls) {
  constexpr int RUNS = 50;
  constexpr int CLIENTS = 8;
  test::hold_proxy_port_lock();
  // The gateway writes to connections of processes that have ended.
  struct sigaction ignore {}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  TlsGateway gateway;
  std::filesystem::create_directories(root / "home" / ".codex");
  test::write_file(data / "secret-codex", "sk-codex-exit-test");
  test::ScopedEnv codex_home{"CODEX_HOME", (root / "home" / ".codex").string()};
  const std::string on = R"({"cmd": "deduzi_codex_on", "args": {"baseUrl": "https://127.0.0.1:)" +
                         std::to_string(gateway.port()) + "\"}}\n";
  int clean = 0;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string bin = ORVANE_INVOKE_BIN;
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_EQ(::write(in[1], on.data(), on.size()), ssize_t(on.size()));
    std::string printed;
    char buf[4096];
    for (ssize_t n; printed.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
      printed.append(buf, size_t(n));
    EXPECT_EQ(printed.rfind("ok ", 0), 0u) << printed;
    // Clients keep the proxy's tasks in TLS with the gateway; the end comes once they are
    // answered, while they go on.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
      clients.emplace_back([&] {
        while (!stop.load())
          if (request_through_proxy()) ++answered;
      });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (answered.load() < CLIENTS && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered.load(), CLIENTS);
    ::close(in[1]);  // the end of its input: it ends
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
  }
  EXPECT_EQ(clean, RUNS);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}
#endif

}  // namespace
}  // namespace orvane
