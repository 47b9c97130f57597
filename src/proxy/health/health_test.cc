// The health table against a real proxy, a real foreign program on the proxy's port, real
// environment files in a sandbox and a real cache file; and what each repair does.
#include "proxy/health.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "platform/env_store.h"
#include "proxy/proxy_server.h"
#include "tests/support/mock_http_server.h"
#include "tests/support/immutable_file.h"
#include "tools/switch_fixture.h"

extern char** environ;

namespace orvane {
namespace {

using test::Immutable;
using test::SwitchSandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PROXY = "127.0.0.1:18737";
const std::string DASH = "\xE2\x80\x94";

// A sandbox whose state says Codex is on with `base_url`, and whose environment store lives
// in it too; no session bus to tell.
struct HealthSandbox : SwitchSandbox {
  fs::path etc = root / "etc";
  test::ScopedEnv no_override{"ORVANE_REMOTE_URL", std::nullopt};
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_runtime{"XDG_RUNTIME_DIR", std::nullopt};

  HealthSandbox() { platform::set_env_store_roots(platform::EnvStoreRoots{root / "profile", root / "config", etc}); }
  ~HealthSandbox() { platform::set_env_store_roots(std::nullopt); }

  void codex_on_in_state(const std::string& base_url) const {
    AppState s;
    s.codex.active = true;
    s.codex.base_url = base_url;
    set_state(s);
  }
};

std::vector<HealthIssue> issues_of(std::string_view kind) {
  std::vector<HealthIssue> out;
  for (auto& i : health_check())
    if (i.kind == kind) out.push_back(i);
  return out;
}

// As the page receives them.
Json issues_json(std::string_view kind) {
  Json a = Json::array();
  for (const HealthIssue& i : issues_of(kind)) a.push_back(health_issue_to_json(i));
  return a;
}

Json repairs_json(const std::vector<RepairResult>& results) {
  Json a = Json::array();
  for (const RepairResult& r : results) a.push_back(repair_result_to_json(r));
  return a;
}

// A failed repair whose detail is ours: the English detail, and beside it the code and the
// facts the page words it from.
Json coded_failure(std::string_view kind, std::string_view detail, std::string_view code, Json args = Json::object()) {
  return Json{{"kind", kind}, {"ok", false}, {"detail", detail}, {"detailCode", code}, {"detailArgs", std::move(args)}};
}

Json not_repairable(std::string_view kind) { return coded_failure(kind, "not repairable", "not_repairable"); }

// Another program listening on a port: a Python process of its own. It keeps trying to bind for
// a while, so that a socket another test process is still closing does not fail the test; what
// it last met is kept for the failure message.
class ForeignListener {
 public:
  explicit ForeignListener(uint16_t port) {
    std::string code =
        "import socket,sys,time\n"
        "s=socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "end=time.monotonic()+20\n"
        "while True:\n"
        "  try:\n"
        "    s.bind(('127.0.0.1'," + std::to_string(port) + "))\n"
        "    break\n"
        "  except OSError as e:\n"
        "    if time.monotonic()>end: print('bind:',e,flush=True); sys.exit(1)\n"
        "    time.sleep(0.05)\n"
        "s.listen(8)\n"
        "print('up',flush=True)\n"
        "time.sleep(600)\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // By its full path: the sandbox's PATH holds none of the machine's programs.
    char python[] = "/usr/bin/python3", dash_c[] = "-c";
    char* argv[] = {python, dash_c, code.data(), nullptr};
    const int rc = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      said_ = std::string("cannot start python3: ") + std::strerror(rc);
      pid_ = -1;
    } else {
      char buf[256];
      while (said_.find('\n') == std::string::npos) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said_.append(buf, size_t(n));
      }
      up_ = said_.rfind("up\n", 0) == 0;
    }
    ::close(fds[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  // What the listener printed (its bind error, when it could not listen).
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
  std::string said_;
};

// The proxy down: found while Codex is on, repaired by starting the proxy, which then
// really forwards to the recorded gateway; a second repair finds it running.
TEST(Health, ProxyDownIsRepairedByARealProxy) {
  test::hold_proxy_port_lock();
  HealthSandbox box;
  test::MockHttpServer gateway(test::MockHttpServer::fixed(200, {}, "from the gateway"));
  EXPECT_EQ(health_check(), std::vector<HealthIssue>{}) << "Codex off: no proxy issue";

  box.codex_on_in_state(gateway.base_url());
  EXPECT_EQ(health_check(), (std::vector<HealthIssue>{{"proxy_down", PROXY, true}}));
  const RepairResult listening{"proxy_down", true, "proxy listening on " + PROXY};
  EXPECT_EQ(health_repair({"proxy_down", "proxy_down"}), (std::vector<RepairResult>{listening, listening}));
  EXPECT_EQ(health_check(), std::vector<HealthIssue>{}) << "this process's proxy answers";

  test::RawHttpClient client(18737);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: " + PROXY + "\r\n\r\n"));
  auto answer = client.read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message.body, "from the gateway");

  // Without a recorded base URL there is nothing to start the proxy with.
  box.set_state(AppState{});
  EXPECT_EQ(repair_result_to_json(repair_issue("proxy_down")),
            coded_failure("proxy_down", "no gateway URL recorded in state.json", "no_gateway_url"));
}

// Another program on the port: named, not fixable, and neither repair claims success.
TEST(Health, AForeignProgramOnTheProxyPortIsNamedAndNotRepaired) {
  test::hold_proxy_port_lock();
  HealthSandbox box;
  ForeignListener foreign(18737);
  ASSERT_TRUE(foreign.up()) << foreign.said() << "; the port is held by " << port_listener_name(18737).value_or("a program not seen");
  EXPECT_EQ(health_check(), std::vector<HealthIssue>{}) << "Codex off: no proxy issue";

  box.codex_on_in_state("https://gateway.example.test");
  const std::string held = PROXY + " " + DASH + " held by python3 (pid " + std::to_string(foreign.pid()) + ")";
  const PortHolder holder{PROXY, PortProcess{"python3", static_cast<long>(foreign.pid())}};
  const auto found = health_check();
  EXPECT_EQ(found, (std::vector<HealthIssue>{{"proxy_foreign", held, false, holder}}));
  // The page words the holder from the data; the detail stays for other readers.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(health_issue_to_json(found[0]).dump(),
            R"({"kind":"proxy_foreign","detail":")" + held + R"(","fixable":false,"holder":{"address":")" + PROXY +
                R"(","program":"python3","pid":)" + std::to_string(foreign.pid()) + "}}");
  // The failed start is the system's own error text, so it carries no code.
  EXPECT_EQ(repairs_json(health_repair({"proxy_foreign", "proxy_down"})),
            (Json{not_repairable("proxy_foreign"),
                  {{"kind", "proxy_down"},
                   {"ok", false},
                   {"detail", "local proxy error: cannot bind " + PROXY + ": Address already in use (os error 98)"}}}));
}

TEST(Health, RemoteUrlOverridesInTheProcessAndInTheEnvironmentFiles) {
  HealthSandbox box;
  {
    test::ScopedEnv blank("ORVANE_REMOTE_URL", "   ");
    EXPECT_EQ(issues_of("remote_url_override"), std::vector<HealthIssue>{}) << "blank counts as unset";
  }
  EXPECT_EQ(repair_issue("remote_url_override"),
            (RepairResult{"remote_url_override", true, "ORVANE_REMOTE_URL is set nowhere"}));

  const fs::path profile = box.root / "profile" / ".profile";
  test::write_file(profile, "export PATH=$HOME/bin:$PATH\nexport ORVANE_REMOTE_URL=https://relay.example/c.json\n");
  {
    test::ScopedEnv process("ORVANE_REMOTE_URL", " https://local.example/c.json ");
    const Json in_process{{"kind", "remote_url_override"},
                          {"detail", "process env: https://local.example/c.json"},
                          {"fixable", false},
                          {"detailCode", "process_env"},
                          {"detailArgs", {{"value", "https://local.example/c.json"}}}};
    EXPECT_EQ(issues_json("remote_url_override"),
              (Json{in_process,
                    {{"kind", "remote_url_override"},
                     {"detail", profile.string() + ":2 " + DASH + " ORVANE_REMOTE_URL=https://relay.example/c.json"},
                     {"fixable", true}}}));
    RepairResult removed = repair_issue("remote_url_override");
    EXPECT_TRUE(removed.ok) << removed.detail;
    EXPECT_TRUE(fs::exists(removed.detail)) << "the backup's path: " << removed.detail;
    EXPECT_EQ(test::read_file(profile).find("\nexport ORVANE_REMOTE_URL"), std::string::npos);
    EXPECT_EQ(issues_json("remote_url_override"), Json{in_process});
    EXPECT_EQ(repair_result_to_json(repair_issue("remote_url_override")),
              coded_failure("remote_url_override", "set in process env only " + DASH + " relaunch without it",
                            "process_env_only"));
  }

  // A machine file this user may not change is not offered, and its repair is not done.
  const fs::path machine = box.etc / "environment";
  test::write_file(machine, "ORVANE_REMOTE_URL=https://corp.example/c.json\n");
  Immutable locked(machine);
  ASSERT_TRUE(locked.set()) << "this file system cannot make a file immutable";
  const std::string admin = "administrator rights are needed to change " + machine.string();
  const std::string entry = machine.string() + ":1 " + DASH + " ORVANE_REMOTE_URL=https://corp.example/c.json";
  EXPECT_EQ(issues_json("remote_url_override"),
            (Json{{{"kind", "remote_url_override"},
                   {"detail", entry + " (" + admin + ")"},
                   {"fixable", false},
                   {"detailCode", "needs_admin"},
                   {"detailArgs", {{"entry", entry}, {"file", machine.string()}}}}}));
  EXPECT_EQ(repair_result_to_json(repair_issue("remote_url_override")),
            coded_failure("remote_url_override", admin, "overrides_left",
                          {{"backupPath", ""}, {"kept", Json::array()}, {"adminFiles", {machine.string()}}}));
  EXPECT_EQ(test::read_file(machine), "ORVANE_REMOTE_URL=https://corp.example/c.json\n");
}

// Lines the fix had to keep and a file only an administrator may change: the repair is not
// done, and says what was removed (the backup), what was left and why, and what needs an
// administrator, in English and as facts for the page.
TEST(Health, ARepairThatLeavesOverridesSaysWhatIsLeft) {
  HealthSandbox box;
  const fs::path profile = box.root / "profile" / ".profile";
  test::write_file(profile,
                   "if true; then\n  export ORVANE_REMOTE_URL=https://in.block/c.json\nfi\n"
                   "export ORVANE_REMOTE_URL=https://relay.example/c.json\n");
  const fs::path machine = box.etc / "environment";
  test::write_file(machine, "ORVANE_REMOTE_URL=https://corp.example/c.json\n");
  Immutable locked(machine);
  ASSERT_TRUE(locked.set()) << "this file system cannot make a file immutable";

  const RepairResult r = repair_issue("remote_url_override");
  EXPECT_FALSE(r.ok);
  const std::string backup = r.detail.substr(0, r.detail.find(';'));
  EXPECT_TRUE(fs::exists(backup)) << r.detail;
  const std::string kept_at = profile.string() + ":2";
  const std::string admin = "administrator rights are needed to change " + machine.string();
  EXPECT_EQ(r.detail, backup + "; " + kept_at + " left: inside a block (if, case, loop or function); " + admin);
  EXPECT_EQ(repair_result_to_json(r),
            coded_failure("remote_url_override", r.detail, "overrides_left",
                          {{"backupPath", backup},
                           {"kept", {{{"sourcePath", kept_at},
                                      {"reason", "inside a block (if, case, loop or function)"},
                                      {"reasonCode", "in_block"}}}},
                           {"adminFiles", {machine.string()}}}));
  EXPECT_EQ(test::read_file(profile).find("\nexport ORVANE_REMOTE_URL"), std::string::npos) << "the top-level line is out";
  EXPECT_NE(test::read_file(profile).find("  export ORVANE_REMOTE_URL=https://in.block/c.json\n"), std::string::npos);
  EXPECT_EQ(test::read_file(machine), "ORVANE_REMOTE_URL=https://corp.example/c.json\n");
}

TEST(Health, AnUntrustedCachedBaseUrlIsClearedWithTheCache) {
  HealthSandbox box;
  const fs::path cache = box.data / "client-config.cache.json";
  auto record = [](const std::string& url) {
    return "{\n  \"config\": {\n    \"schema_version\": 1,\n    \"base_url\": \"" + url +
           "\"\n  },\n  \"fetched_at\": \"2026-12-01T10:00:00Z\",\n  \"source_url\": \"https://x.example/c.json\"\n}\n";
  };
  test::write_file(cache, record(std::string(DEFAULT_GATEWAY_BASE_URL)));
  EXPECT_EQ(health_check(), std::vector<HealthIssue>{});

  test::write_file(cache, record("https://gateway.evil.example"));
  EXPECT_EQ(health_check(),
            (std::vector<HealthIssue>{{"untrusted_cached_base_url", "https://gateway.evil.example", true}}));
  const RepairResult cleared{"untrusted_cached_base_url", true, "cleared client-config cache"};
  EXPECT_EQ(health_repair({"untrusted_cached_base_url", "untrusted_cached_base_url"}),
            (std::vector<RepairResult>{cleared, cleared}))
      << "a cache already gone counts as cleared";
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(health_check(), std::vector<HealthIssue>{});

  // The cache's name taken by a folder: the deletion fails, and says so.
  fs::create_directories(cache);
  RepairResult failed = repair_issue("untrusted_cached_base_url");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.detail.rfind("io error on " + cache.string(), 0), 0u) << failed.detail;
  EXPECT_FALSE(repair_result_to_json(failed).contains("detailCode")) << "the system's own error text";
}

// A kept original that cannot be judged (cut, or not readable) is named with the file it is
// for, and the check itself changes nothing.
TEST(Health, ARecoveryRecordThatCannotBeJudgedIsNamedWithItsFile) {
  HealthSandbox box;
  const fs::path folder = box.data / "write-recovery";
  fs::create_directories(folder);
  const std::string file = (box.root / "home" / "settings.json").string();
  const std::string cut = "velmora-recovery 2\npath " + std::to_string(file.size()) + "\n" + file + "\ndev 1\nino";
  test::write_file(folder / "AAAAcut", cut);
  fs::create_symlink("/nonexistent", folder / "BBBBlink");
  EXPECT_EQ(health_check(),
            (std::vector<HealthIssue>{
                {"recovery_record_left",
                 (folder / "AAAAcut").string() + " (for " + file + "): damaged (cut short, or changed since it was written)",
                 false},
                {"recovery_record_left",
                 (folder / "BBBBlink").string() + " (for a file it does not name): cannot be read: Too many levels of "
                 "symbolic links",
                 false}}));
  EXPECT_EQ(test::read_file(folder / "AAAAcut"), cut);
  EXPECT_TRUE(fs::is_symlink(folder / "BBBBlink"));
}

// A lock another copy cannot see is no lock: with `.state.lock` a folder nothing is repaired,
// and each kind answers the lock's error.
TEST(Health, ARepairWithoutTheStateLockChangesNothingAndSaysWhy) {
  HealthSandbox box;
  const fs::path cache = box.data / "client-config.cache.json";
  const std::string record =
      "{\n  \"config\": {\n    \"schema_version\": 1,\n    \"base_url\": \"https://gateway.evil.example\"\n  },\n"
      "  \"fetched_at\": \"2026-12-01T10:00:00Z\",\n  \"source_url\": \"https://x.example/c.json\"\n}\n";
  test::write_file(cache, record);
  fs::create_directories(box.data / ".state.lock");
  auto results = health_repair({"untrusted_cached_base_url", "proxy_down"});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.ok) << r.kind;
    EXPECT_NE(r.detail.find(".state.lock"), std::string::npos) << r.detail;
  }
  EXPECT_EQ(results[0].kind, "untrusted_cached_base_url");
  EXPECT_EQ(test::read_file(cache), record) << "the cache is left for a repair that holds the lock";
  fs::remove(box.data / ".state.lock");
  EXPECT_TRUE(health_repair({"untrusted_cached_base_url"}).at(0).ok);
  EXPECT_FALSE(fs::exists(cache));
}

TEST(Health, RepairAnswersEachKindInOrderUnderTheStateLock) {
  HealthSandbox box;
  EXPECT_EQ(health_repair({}), std::vector<RepairResult>{});
  EXPECT_EQ(repairs_json(health_repair({"Proxy_Down", "anything"})),
            (Json{not_repairable("Proxy_Down"), not_repairable("anything")}));
  EXPECT_EQ(health_issue_to_json({"proxy_down", PROXY, true}).dump(),
            R"({"kind":"proxy_down","detail":"127.0.0.1:18737","fixable":true})");
  EXPECT_EQ(health_issue_to_json({"proxy_foreign", PROXY + " " + DASH + " held by another program", false, PortHolder{PROXY, {}}})
                .dump(),
            R"({"kind":"proxy_foreign","detail":"127.0.0.1:18737 )" + DASH +
                R"( held by another program","fixable":false,"holder":{"address":"127.0.0.1:18737","program":null,"pid":null}})");
  EXPECT_EQ(repair_result_to_json({"proxy_down", false, "x"}).dump(), R"({"kind":"proxy_down","ok":false,"detail":"x"})");
}

}  // namespace
}  // namespace orvane
