#pragma once
// The kill loop: a child process (testdata/switch_child.cc) switches both tools on and off
// and is killed with SIGKILL, round after round. Each round picks the step of the cycle to
// kill in from the child's own progress, not from the clock, so the kills cover the whole
// cycle however fast the machine runs: right after the step, or at a random moment inside
// it. After each kill every file must parse; `after_kill` may then run what a real next
// start runs; and one or two switch-offs must give the user's files back (config.toml byte
// for byte, the JSON files by value), leaving no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "tests/support/proxy_port_lock.h"
#include "toml/toml_document.h"
#include "tools/switch_fixture.h"

extern char** environ;

namespace orvane::test {

// The user's own three files, as they stood before the loop (nullopt: no file).
struct UserFiles {
  std::optional<std::string> config, auth, settings;
};

inline UserFiles read_user_files(const SwitchSandbox& box) {
  return {file_or_none(box.config), file_or_none(box.auth), file_or_none(box.settings)};
}

// A JSON file's value; nullopt when missing, and a failure when it does not parse.
inline std::optional<Json> json_value(const fs::path& path) {
  auto bytes = file_or_none(path);
  if (!bytes) return std::nullopt;
  Json value = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << path << " does not parse:\n" << *bytes;
  return value;
}

inline void expect_every_file_parses(const SwitchSandbox& box) {
  auto state = load_state(box.state_file);
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().display());
  if (auto config = file_or_none(box.config)) {
    auto valid = validate_toml(*config);
    EXPECT_TRUE(valid.ok()) << "config.toml does not parse:\n" << *config;
  }
  json_value(box.auth);
  json_value(box.settings);
}

inline bool files_are_users(const SwitchSandbox& box, const UserFiles& user) {
  auto as_json = [](const std::optional<std::string>& bytes) -> std::optional<Json> {
    if (!bytes) return std::nullopt;
    return Json::parse(*bytes, nullptr, false);
  };
  return file_or_none(box.config) == user.config && json_value(box.auth) == as_json(user.auth) &&
         json_value(box.settings) == as_json(user.settings);
}

// Temporary files of the atomic writes anywhere under `root`.
inline std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().rfind(std::string(TEMP_FILE_PREFIX), 0) == 0) out.push_back(e.path().string());
  return out;
}

// A running switch_child: its process id and the read end of its standard output. Its
// standard error goes to `log`.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// The steps of switch_child's cycle: codex on, claude on, codex on again, suspend, resume,
// codex off, claude on again, claude off.
inline constexpr int CYCLE_STEPS = 8;

inline Child start_child(const std::string& mode, const fs::path& log, const std::string& arg = "") {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string program = ORVANE_SWITCH_CHILD;
  char* argv[] = {program.data(), const_cast<char*>(mode.c_str()),
                  arg.empty() ? nullptr : const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  return {pid, pipe_fds[0]};
}

// Reads one byte of the child's progress; false when it has closed its output.
inline bool read_progress(const Child& child) {
  char c;
  for (;;) {
    ssize_t n = ::read(child.out, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Waits for the child to end (after killing it when `kill_it`); its wait status, and in
// `unread` the progress bytes it wrote that were not read yet.
inline int reap(Child& child, bool kill_it, int* unread = nullptr) {
  if (kill_it) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  int left = 0;
  while (read_progress(child)) ++left;
  if (unread) *unread = left;
  ::close(child.out);
  child = {};
  return status;
}

// Runs a child to its end and expects it to exit with 0.
inline void run_child_to_end(const std::string& mode, const fs::path& log) {
  Child child = start_child(mode, log);
  ASSERT_GT(child.pid, 0) << "could not start " << ORVANE_SWITCH_CHILD;
  int status = reap(child, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "switch_child " << mode << ": " << read_file(log);
}

struct KillLoopReport {
  int rounds = 0;
  int codex_on_at_kill = 0;   // rounds whose kill left Codex on in state.json
  int claude_on_at_kill = 0;  // the same for Claude Code
  int both_off_at_kill = 0;
  int inside_a_step = 0;      // kills that landed before their step had ended
  int second_switch_off = 0;  // rounds that needed a second switch-off
};

// `after_kill(round)` runs after the files were checked and before the switch-offs.
// Every step of the cycle is chosen equally often, half the time to kill right after it
// (exactly there: the child waits after its last step) and half the time to kill inside it
// (after a random part of the time the step last took; a kill that comes too late still
// lands right after the step, where the child waits).
inline KillLoopReport run_kill_loop(const SwitchSandbox& box, int rounds,
                                    const std::function<void(int)>& after_kill = {}) {
  using Clock = std::chrono::steady_clock;
  hold_proxy_port_lock();  // the child's Codex switch-on starts the proxy on its fixed port
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill loop seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int KINDS = CYCLE_STEPS * 2;  // (step, inside or after it)
  std::array<int, KINDS> kinds;
  std::array<Clock::duration, CYCLE_STEPS> step_took{};
  const UserFiles user = read_user_files(box);
  const fs::path log = box.root / "switch_child.log";
  auto reply = [](const AppState&) -> Result<Json, std::string> { return Json(); };

  KillLoopReport report;
  for (int round = 0; round < rounds; ++round) {
    if (round % KINDS == 0) {
      for (int k = 0; k < KINDS; ++k) kinds[k] = k;
      std::shuffle(kinds.begin(), kinds.end(), rng);
    }
    const int step = kinds[round % KINDS] / 2 + 1;  // the step to kill in or after, from 1
    const bool inside = kinds[round % KINDS] % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + (inside ? "inside" : "after") + " step " +
                 std::to_string(step));
    Child child = start_child("cycle", log, std::to_string(step));
    if (child.pid <= 0) {
      ADD_FAILURE() << "could not start " << ORVANE_SWITCH_CHILD;
      return report;
    }
    // The ready byte, then one byte after each step.
    const int wait_for = inside ? step - 1 : step;
    int reported = -1;
    auto last = Clock::now();
    for (bool more = true; more && reported < wait_for;) {
      more = read_progress(child);
      auto now = Clock::now();
      if (more && reported >= 0) step_took[reported] = now - last;
      last = now;
      reported += more;
    }
    if (reported < wait_for) {
      reap(child, false);
      ADD_FAILURE() << "the child ended by itself: " << read_file(log);
      return report;
    }
    if (inside) {
      auto took = step_took[step - 1].count();
      std::this_thread::sleep_for(Clock::duration(std::uniform_int_distribution<Clock::rep>(0, took)(rng)));
    }
    int late = 0;
    int status = reap(child, true, &late);
    if (!WIFSIGNALED(status)) {
      ADD_FAILURE() << "the child ended by itself: " << read_file(log);
      return report;
    }
    // The kill landed in the chosen step or right after it, never anywhere else.
    EXPECT_LE(late, inside ? 1 : 0) << "the child went past the step it was allowed";
    report.inside_a_step += inside && late == 0;

    expect_every_file_parses(box);
    AppState at_kill = box.state();
    report.codex_on_at_kill += at_kill.codex.active;
    report.claude_on_at_kill += at_kill.claude.active;
    report.both_off_at_kill += !at_kill.codex.active && !at_kill.claude.active;
    if (after_kill) after_kill(round);

    bool back = false;
    for (int attempt = 0; attempt < 2 && !back; ++attempt) {
      report.second_switch_off += attempt;
      auto codex = deduzi_codex_off(reply);
      EXPECT_TRUE(codex.ok()) << (codex.ok() ? "" : codex.error());
      auto claude = deduzi_claude_off(reply);
      EXPECT_TRUE(claude.ok()) << (claude.ok() ? "" : claude.error());
      back = files_are_users(box, user);
    }
    EXPECT_TRUE(back) << "config.toml:\n" << file_or_none(box.config).value_or("(none)") << "\nauth.json:\n"
                      << file_or_none(box.auth).value_or("(none)") << "\nsettings.json:\n"
                      << file_or_none(box.settings).value_or("(none)") << "\nstate at the kill:\n"
                      << state_to_json(at_kill).dump(2);
    AppState after = box.state();
    EXPECT_FALSE(after.codex.active);
    EXPECT_FALSE(after.claude.active);
    EXPECT_EQ(temporary_files(box.root.path()), std::vector<std::string>{});
    ++report.rounds;
    if (testing::Test::HasFailure()) return report;
  }
  return report;
}

}  // namespace orvane::test
