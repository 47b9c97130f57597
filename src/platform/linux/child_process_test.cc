#include "platform/child_process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/hostile_children.h"
#include "tests/support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes of group `pgid` that still run (a zombie waits only for its reaper).
int live_members(pid_t pgid) {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(proc);
  return n;
}

bool group_gone(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (live_members(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Programs that never end by themselves: each one is ended at its limit, with its whole
// group, what it printed kept only up to the bound. The limits are small; since none of
// these would ever finish, how fast the clock runs decides nothing.
TEST(RunToEnd, AHostileProgramIsEndedAtItsLimitWithEverythingItStarted) {
  struct Case {
    const char* name;
    const char* body;
    bool timed_out, output_cut;
  } cases[] = {
      {"sleeps", "while :; do sleep 1; done", true, false},
      {"prints without end", "exec yes 'a line of output'", false, true},
      {"prints one line without end", "exec tr '\\0' x </dev/zero", false, true},
      {"ignores SIGTERM and sleeps", "trap '' TERM; while :; do sleep 1; done", true, false},
      {"ignores SIGTERM and prints", "trap '' TERM; exec yes", false, true},
      // Its end ends the child too: the limit is not reached.
      {"exits, leaving a child on its output", "sleep 1000 & exit 0", false, false},
      {"exits 0 when told to end", "trap 'exit 0' TERM; while :; do sleep 1; done", true, false},
  };
  test::TempDir dir;
  ChildLimits limits{300ms, 64 << 10, 200ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = dir / "program", pid_file = dir / "pid";
    fs::remove(pid_file);
    std::ofstream(script) << "#!/bin/sh\necho $$ >\"" << pid_file.string() << "\"\n" << c.body << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    // A flood meets its bound however slowly it runs: only the others meet the time limit.
    limits.time = c.output_cut ? 600'000ms : 300ms;
    auto run = run_to_end({script.string()}, "", limits);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->output_cut, c.output_cut);
    EXPECT_LE(run->output.size(), limits.output_bytes);
    if (c.output_cut) {
      EXPECT_EQ(run->output.size(), limits.output_bytes);
    }
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(group_gone(pid)) << live_members(pid) << " left running";
  }
}

// Within its limits a program's output and exit are as it gave them, input fed in full.
TEST(RunToEnd, AProgramWithinItsLimitsIsRunToItsEnd) {
  std::string input(300 << 10, 'i');
  auto run = run_to_end({"sh", "-c", "wc -c; echo err >&2; exit 3"}, input);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_FALSE(run->output_cut);
  EXPECT_EQ(run->exit.code, 3);
  EXPECT_EQ(run->output, std::to_string(input.size()) + "\nerr\n");

  // Exactly the bound is not past it.
  auto full = run_to_end({"sh", "-c", "head -c 1000 /dev/zero"}, "", ChildLimits{30'000ms, 1000, 1'000ms});
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->output_cut);
  EXPECT_EQ(full->output.size(), 1000u);
  EXPECT_EQ(full->exit.code, 0);
}

// Whatever a program starts, in its group or out of it, ends with it, whether it succeeded
// or failed, and before its run is reported: nothing is waited for but states. The time
// limit is a bound for a hang only; the program ends by itself.
TEST(RunToEnd, EverythingAProgramStartedEndsWithIt) {
  test::TempDir dir;
  for (const test::HostileShape& shape : test::hostile_shapes()) {
    for (int code : {0, 3}) {
      SCOPED_TRACE(std::string(shape.name) + ", exit " + std::to_string(code));
      const fs::path pids = dir / "pids";
      fs::remove(pids);
      auto run = run_to_end({"bash", "-c", test::hostile_script(shape, pids, code)}, "",
                            ChildLimits{600'000ms, 64 << 10, 200ms});
      ASSERT_TRUE(run) << run.error();
      const auto started = test::read_pids(pids);
      EXPECT_EQ(started.size(), static_cast<size_t>(shape.count));
      EXPECT_FALSE(run->timed_out);
      EXPECT_EQ(run->exit.code, code);
      EXPECT_EQ(run->output, "started\n");
      EXPECT_EQ(test::running_of(started), std::vector<pid_t>{}) << "still running once the run was reported";
      test::kill_all(started);
    }
  }
}

// A run ended at its limit ends all it started as well.
TEST(RunToEnd, AProgramEndedAtItsLimitTakesAllItStartedWithIt) {
  test::TempDir dir;
  const test::HostileShape& all = test::hostile_shapes().back();
  const fs::path pids = dir / "pids";
  std::string script = test::hostile_script(all, pids, 0);
  script.replace(script.find("exit 0"), 6, "touch '" + (dir / "hung").string() + "'; exec sleep 600");
  auto run = run_to_end({"bash", "-c", script}, "", ChildLimits{300ms, 64 << 10, 200ms});
  ASSERT_TRUE(run) << run.error();
  const auto started = test::read_pids(pids);
  if (fs::exists(dir / "hung")) {
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(started.size(), 3u);
  }
  EXPECT_EQ(test::running_of(started), std::vector<pid_t>{});
  test::kill_all(started);
}

// This process ends without a word (SIGKILL) while its child runs: what the child started
// ends all the same, however it left its group.
TEST(SpawnPiped, WhatAChildStartedEndsWhenTheApplicationIsGone) {
  test::TempDir dir;
  const test::HostileShape& all = test::hostile_shapes().back();
  const fs::path pids = dir / "pids";
  std::string script = test::hostile_script(all, pids, 0);
  script.replace(script.find("exit 0"), 6, "exec sleep 600");
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    auto child = spawn_piped({"bash", "-c", script}, 200ms);
    if (!child) ::_exit(1);
    for (;;) ::pause();
  }
  std::vector<pid_t> started;
  for (int i = 0; i < 60'000 && started.size() < 3; ++i) {
    std::this_thread::sleep_for(1ms);
    started = test::read_pids(pids);
  }
  ASSERT_EQ(started.size(), 3u);
  ::kill(app, SIGKILL);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  // Waited for as a state; the bound is for a hang.
  for (int i = 0; i < 6'000 && !test::running_of(started).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::running_of(started), std::vector<pid_t>{});
  test::kill_all(started);
}

}  // namespace
}  // namespace orvane::platform
