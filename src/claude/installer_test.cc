#include "claude/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/hostile_children.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The events of one run, as the page would get them.
class Recorder {
 public:
  InstallEventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
      cv_.notify_all();
    };
  }
  // Waits for the done event; the events of the run.
  std::vector<std::pair<std::string, Json>> finish() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return done_count() > 0; });
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [e, p] : events_)
      if (e == INSTALL_LOG_EVENT) out.push_back(p.get<std::string>());
    return out;
  }

 private:
  int done_count() const {
    int n = 0;
    for (const auto& [e, p] : events_) n += e == INSTALL_DONE_EVENT;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A stand-in for the vendor's script, "downloaded" by cat into the same pipeline.
class Installer : public ::testing::Test {
 protected:
  test::TempDir root;
  std::string stand_in(const std::string& script) {
    const fs::path path = root / "install.sh";
    test::write_file(path, script);
    return "cat '" + path.string() + "' | bash";
  }
  Json done(const std::vector<std::pair<std::string, Json>>& events) {
    EXPECT_FALSE(events.empty());
    int count = 0;
    for (const auto& [e, p] : events) count += e == INSTALL_DONE_EVENT;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(events.back().first, INSTALL_DONE_EVENT) << "done comes last";
    return events.back().second;
  }
};

std::vector<std::string> only(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

TEST_F(Installer, EveryLineOfBothStreamsInOrderThenTheExitCode) {
  const std::string cmd = stand_in(
      "printf 'out a\\r\\nout b\\n'\n"
      "printf 'err 1\\n' >&2\n"
      "printf 'out \\377 bad\\n'\n"
      "printf 'err 2 no line end' >&2\n"
      "printf 'out with\\rinner return\\n'\n"
      "printf 'out last'\n"
      "exit 3\n");
  Recorder rec;
  ASSERT_TRUE(install_claude_code(cmd, rec.sink()));
  auto events = rec.finish();
  EXPECT_EQ(events.front(), (std::pair<std::string, Json>{"claude-install-log", "$ " + cmd}));
  auto logs = rec.logs();
  EXPECT_EQ(only(logs, "out"), (std::vector<std::string>{"out a", "out b", "out \xEF\xBF\xBD bad",
                                                         "out with\rinner return", "out last"}));
  EXPECT_EQ(only(logs, "err"), (std::vector<std::string>{"err 1", "err 2 no line end"}));
  EXPECT_EQ(logs.size(), 8u);
  EXPECT_EQ(done(events).dump(), R"({"success":false,"code":3})");
}

TEST_F(Installer, SuccessAndTheRegionCodePassedOn) {
  for (auto [script, want] : {std::pair{"echo only on stderr >&2\n", R"({"success":true,"code":0})"},
                              std::pair{"exit 42\n", R"({"success":false,"code":42})"}}) {
    Recorder rec;
    ASSERT_TRUE(install_claude_code(stand_in(script), rec.sink()));
    auto events = rec.finish();
    EXPECT_EQ(done(events).dump(), want);
  }
}

TEST_F(Installer, AFailedDownloadIsAFailureNotAnEmptyScriptThatSucceeds) {
  Recorder rec;
  ASSERT_TRUE(install_claude_code("cat '" + (root / "missing.sh").string() + "' | bash", rec.sink()));
  auto events = rec.finish();
  EXPECT_EQ(done(events).dump(), R"({"success":false,"code":1})");
  auto logs = rec.logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1].find("No such file or directory"), std::string::npos) << logs[1];
}

TEST_F(Installer, TheInstallerGetsNoDescriptorOfOurs) {
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable, as libcurl's sockets are
  ASSERT_GE(fd, 3);
  Recorder rec;
  ASSERT_TRUE(install_claude_code(
      stand_in("if [ -e /proc/$PPID/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi\n"
               "readlink /proc/$PPID/fd/0\n"),
      rec.sink()));
  rec.finish();
  ::close(fd);
  EXPECT_EQ(rec.logs(), (std::vector<std::string>{rec.logs()[0], "clean", "/dev/null"}));
}

TEST_F(Installer, ASecondInstallWhileOneRunsIsRefused) {
  const fs::path go = root / "go";
  Recorder first;
  ASSERT_TRUE(install_claude_code(stand_in("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\necho finished\n"),
                                  first.sink()));
  Recorder second;
  auto refused = install_claude_code(stand_in("echo never\n"), second.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not start the installer: an installation is already running");
  test::write_file(go, "");
  auto events = first.finish();
  EXPECT_EQ(done(events).dump(), R"({"success":true,"code":0})");
  EXPECT_TRUE(second.logs().empty());

  // Once the first has ended, the next one starts.
  Recorder third;
  ASSERT_TRUE(install_claude_code(stand_in("true\n"), third.sink()));
  EXPECT_EQ(done(third.finish()).dump(), R"({"success":true,"code":0})");
}

// What reaches the page of output of each shape: every line whole up to the line bound,
// a longer one cut there (never inside a character) and said, however it is written; past
// the byte burst, lines are dropped and how many lines and bytes is said. The clock stands
// still, so only the bursts count.
TEST_F(Installer, OutputReachesThePageBoundedInBytesAndLines) {
  const size_t max = INSTALL_LOG_LINE_MAX;
  auto cut = [&](const std::string& head) { return fmt::format(fmt::runtime(INSTALL_LINE_CUT), head, max); };
  std::string pairs = "ab";  // then "aé" groups: a cut at the bound would fall inside a character
  while (pairs.size() < max + 3) pairs += "a\u00e9";
  size_t head_len = max;
  while ((static_cast<unsigned char>(pairs[head_len]) & 0xC0) == 0x80) --head_len;
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> want;  // the log lines after "$ ..."
  } cases[] = {
      {"a line of exactly the bound, ending in CR LF, and a last line without a line feed",
       "head -c " + std::to_string(max) + " /dev/zero | tr '\\0' b\nprintf '\\r\\ntail'\n",
       {std::string(max, 'b'), "tail"}},
      {"a line one byte past the bound",
       "head -c " + std::to_string(max + 1) + " /dev/zero | tr '\\0' b\necho\necho next\n",
       {cut(std::string(max, 'b')), "next"}},
      {"three megabytes of characters on one line",
       "printf ab\nyes 'a\u00e9' | tr -d '\\n' | head -c 3000000\necho\necho next\n",
       {cut(pairs.substr(0, head_len)), "next"}},
      {"a progress bar redrawn with carriage returns and no line feed",
       "i=0; while [ $i -lt 3000 ]; do printf '\\r[%04d/3000] downloading' $i; i=$((i+1)); done\n",
       {cut("\r[0000/3000] downloading\r[0001/3000] downloading" + std::string())}},
  };
  // The progress bar's head is its first redraws, as far as the bound reaches.
  {
    std::string bar;
    for (int i = 0; bar.size() < max; ++i) bar += fmt::format("\r[{:04}/3000] downloading", i);
    cases[3].want = {cut(bar.substr(0, max))};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ASSERT_TRUE(install_claude_code(stand_in(c.script), rec.sink()));
    EXPECT_EQ(done(rec.finish()).dump(), R"({"success":true,"code":0})");
    auto logs = rec.logs();
    ASSERT_FALSE(logs.empty());
    logs.erase(logs.begin());
    EXPECT_EQ(logs, c.want);
  }

  // Five hundred lines at the bound each, at once: a burst of bytes goes out, then one line
  // says how many lines and bytes were left out. Nothing more than the burst is sent.
  const auto frozen = std::chrono::steady_clock::now();
  InstallLimits limits;
  limits.now = [frozen] { return frozen; };
  limits.byte_burst = 64 << 10;
  Recorder rec;
  ASSERT_TRUE(install_claude_code(
      stand_in("i=0; line=$(head -c " + std::to_string(max) +
               " /dev/zero | tr '\\0' c); while [ $i -lt 500 ]; do echo \"$line\"; i=$((i+1)); done\n"),
      rec.sink(), limits));
  EXPECT_EQ(done(rec.finish()).dump(), R"({"success":true,"code":0})");
  auto logs = rec.logs();
  const size_t sent = limits.byte_burst / max;
  ASSERT_EQ(logs.size(), 1 + sent + 1);
  size_t bytes = 0;
  for (size_t i = 1; i <= sent; ++i) bytes += logs[i].size();
  EXPECT_LE(bytes, limits.byte_burst);
  EXPECT_EQ(logs.back(), fmt::format(fmt::runtime(INSTALL_LINES_DROPPED), 500 - sent, (500 - sent) * max));
}

TEST_F(Installer, ABackgroundChildHoldingTheOutputDoesNotKeepTheRunGoing) {
  const fs::path pid_file = root / "sleeper.pid";
  Recorder rec;
  ASSERT_TRUE(install_claude_code(stand_in("sleep 1000 &\necho $! > '" + pid_file.string() + "'\necho started\n"),
                                  rec.sink()));
  auto events = rec.finish();
  pid_t sleeper = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(done(events).dump(), R"({"success":true,"code":0})");
  EXPECT_EQ(rec.logs().back(), "started");
  EXPECT_FALSE(test::still_runs(sleeper)) << "ended with the installer";

  // The run has ended: the next install is accepted.
  Recorder next;
  auto again = install_claude_code(stand_in("true\n"), next.sink());
  if (again) {
    EXPECT_EQ(done(next.finish()).dump(), R"({"success":true,"code":0})");
  } else {
    ADD_FAILURE() << again.error();
  }
  ::kill(sleeper, SIGKILL);
}

TEST_F(Installer, AShellThatCannotStartFailsWithTheSystemsText) {
  test::ScopedEnv path("PATH", (root / "empty-bin").string());
  Recorder rec;
  auto started = install_claude_code("true", rec.sink());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not start the installer: No such file or directory (os error 2)");
  auto events = rec.finish();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, "$ true");
  EXPECT_EQ(events[1].second, started.error());
  EXPECT_EQ(done(events).dump(), R"({"success":false,"code":null})");
}

// Processes of group `pgid` still running (a zombie only waits for its reaper).
int live_members(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string text = test::read_file(e.path() / "stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

// A `bash` first on PATH that never ends by itself: the run is ended at its limit with
// everything it started, fails whatever the shell answered, and says why; of a flood of
// lines only a burst reaches the page (the clock stands still), then how many were dropped.
TEST_F(Installer, AHostileShellIsEndedAtItsLimitAndItsFloodIsDroppedAndSaid) {
  struct Case {
    const char* name;
    const char* body;
    bool floods;
    bool one_line = false;
  } cases[] = {
      {"sleeps", "while :; do sleep 1; done", false},
      {"prints without end", "exec yes", true},
      {"prints one line without end", "exec tr '\\0' x </dev/zero", true, true},
      {"ignores SIGTERM and sleeps", "trap '' TERM; while :; do sleep 1; done", false},
      {"ignores SIGTERM and prints", "trap '' TERM; exec yes", true},
      {"answers 0 when told to end", "trap 'exit 0' TERM; while :; do sleep 1; done", false},
  };
  const fs::path bin = root / "bin", pid_file = root / "pid";
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const auto frozen = std::chrono::steady_clock::now();
  InstallLimits limits;
  limits.output_bytes = 1 << 20;
  limits.term_grace = 200ms;
  limits.line_burst = 5;
  limits.now = [frozen] { return frozen; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    test::write_file(bin / "bash", "#!/bin/sh\necho $$ >'" + pid_file.string() + "'\n" + c.body + "\n");
    ASSERT_EQ(::chmod((bin / "bash").c_str(), 0755), 0);
    // A flood meets its bound however slowly it runs: only the others meet the time limit.
    limits.time = c.floods ? std::chrono::milliseconds(600'000) : std::chrono::milliseconds(300);
    Recorder rec;
    ASSERT_TRUE(install_claude_code("install", rec.sink(), limits));
    auto events = rec.finish();
    EXPECT_EQ(done(events).dump(), R"({"success":false,"code":null})");
    auto logs = rec.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), "$ install");
    if (c.floods && c.one_line) {
      // One line, cut at the bound: nothing is left out but the rest of it.
      ASSERT_EQ(logs.size(), 3u) << testing::PrintToString(logs);
      EXPECT_EQ(logs[1], fmt::format(fmt::runtime(INSTALL_LINE_CUT), std::string(INSTALL_LOG_LINE_MAX, 'x'),
                                     INSTALL_LOG_LINE_MAX));
      EXPECT_EQ(logs.back(), fmt::format(fmt::runtime(INSTALL_OUTPUT_CUT), limits.output_bytes));
    } else if (c.floods) {
      ASSERT_EQ(logs.size(), 1 + limits.line_burst + 2) << logs[logs.size() - 2] << " / " << logs.back();
      EXPECT_EQ(logs.back(), fmt::format(fmt::runtime(INSTALL_OUTPUT_CUT), limits.output_bytes));
      const std::string& note = logs[logs.size() - 2];
      EXPECT_TRUE(note.starts_with("(") && note.find("of installer output left out") != std::string::npos)
          << note;
      EXPECT_GT(std::stoull(note.substr(1)), 0u);
    } else {
      // Only what the shell says as it goes ("Terminated"), then why it was stopped.
      ASSERT_LE(logs.size(), 3u) << testing::PrintToString(logs);
      EXPECT_EQ(logs.back(), fmt::format(fmt::runtime(INSTALL_TIMED_OUT), 0.3));
    }
    pid_t pid = std::stoi(test::read_file(pid_file));
    for (int i = 0; i < 1000 && live_members(pid) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_members(pid), 0) << "the installer's group is ended";
  }
}

// Lines dropped for coming too fast are said before the next one that goes out.
TEST_F(Installer, LinesPastTheRateAreCountedBeforeTheNextLineSent) {
  const fs::path go = root / "go";
  // Read once per line: the six first lines have been weighed once it was read six times.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  auto reads = std::make_shared<std::atomic<int>>(0);
  InstallLimits limits;
  limits.line_burst = 3;
  limits.lines_per_second = 1;
  limits.now = [clock, reads] {
    ++*reads;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load()));
  };
  Recorder rec;
  ASSERT_TRUE(install_claude_code(
      stand_in("printf '1\\n2\\n3\\n4\\n5\\n6\\n'\nwhile [ ! -e '" + go.string() +
               "' ]; do sleep 0.05; done\necho 7\necho 8\n"),
      rec.sink(), limits));
  for (int i = 0; i < 3000 && reads->load() < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reads->load(), 6);
  ASSERT_EQ(rec.logs().size(), 4u);
  // Two seconds pass: two more lines may go.
  clock->store(2);
  test::write_file(go, "");
  EXPECT_EQ(done(rec.finish()).dump(), R"({"success":true,"code":0})");
  auto logs = rec.logs();
  EXPECT_EQ(logs, (std::vector<std::string>{logs[0], "1", "2", "3",
                                            fmt::format(fmt::runtime(INSTALL_LINES_DROPPED), 3, 3),
                                            "7", "8"}));
}

// Whatever the installer started, in its group or out of it, has ended by the time its done
// event is sent, whether it succeeded or failed.
TEST_F(Installer, EverythingTheInstallerStartedEndsBeforeItsDoneEvent) {
  InstallLimits limits;
  limits.term_grace = 200ms;
  for (const test::HostileShape& shape : test::hostile_shapes()) {
    for (int code : {0, 3}) {
      SCOPED_TRACE(std::string(shape.name) + ", exit " + std::to_string(code));
      const fs::path pids = root / "pids";
      fs::remove(pids);
      Recorder rec;
      ASSERT_TRUE(install_claude_code(stand_in(test::hostile_script(shape, pids, code)), rec.sink(), limits));
      auto events = rec.finish();
      const auto started = test::read_pids(pids);
      EXPECT_EQ(started.size(), static_cast<size_t>(shape.count));
      EXPECT_EQ(test::running_of(started), std::vector<pid_t>{}) << "still running at the done event";
      EXPECT_EQ(done(events), code == 0 ? Json::parse(R"({"success":true,"code":0})")
                                        : Json::parse(R"({"success":false,"code":3})"));
      EXPECT_EQ(rec.logs().back(), "started");
      test::kill_all(started);
    }
  }
}

// Last in this file: the gate does not open again.
TEST_F(Installer, NoEventAfterTheWindowHasGone) {
  const fs::path go = root / "go";
  Recorder rec;
  ASSERT_TRUE(install_claude_code(stand_in("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\necho late\n"),
                                  rec.sink()));
  close_install_events();
  test::write_file(go, "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec.logs().size(), 1u) << "only the line sent before";
}

}  // namespace
}  // namespace orvane
