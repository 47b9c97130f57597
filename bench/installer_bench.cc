// An installer that prints one long line (a progress bar redrawn with carriage returns
// does this): the time from the start to the done event must grow with the line's length,
// not with its square. Each run is a real child process writing through the pipe, so the
// times are wall-clock times and include starting bash.
//
// With --figures: the tables of installer_figures.md instead. For output shapes, what
// reaches the page (events, bytes, the largest event) and the longest time a stand-in main
// loop, which takes each event off a queue and turns it into the page's JSON text as the
// window does, spends on one event and on the events of one 100 ms window; for hostile
// children, the time from the installer's end to its done event and what still runs then.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "claude/installer.h"
#include "tests/support/hostile_children.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

struct Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t bytes = 0;
};

void BM_OneLongLine(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path script = dir / "install.sh";
  std::ofstream(script) << "head -c " << state.range(0) << " /dev/zero | tr '\\0' x\n";
  const std::string cmd = "cat '" + script.string() + "' | bash";
  for (auto _ : state) {
    Run run;
    auto started = install_claude_code(cmd, [&](std::string_view event, const Json& payload) {
      std::lock_guard lock(run.mu);
      if (event == INSTALL_DONE_EVENT) run.done = true;
      else run.bytes += payload.get<std::string>().size();
      run.cv.notify_all();
    });
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    std::unique_lock lock(run.mu);
    run.cv.wait(lock, [&] { return run.done; });
    if (run.bytes < static_cast<size_t>(state.range(0))) state.SkipWithError("output was lost");
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_OneLongLine)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity();

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The window's side of a run: events queued by the installer's threads, taken off one at a
// time by the loop, each turned into the text the page is sent.
struct StandInLoop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, Json>> queue;
  bool done = false;
  size_t events = 0, bytes = 0, largest = 0;
  double longest_event_ms = 0, busiest_window_ms = 0;
  Clock::time_point started_line{}, done_at{};

  InstallEventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu);
      queue.emplace_back(std::string(event), payload);
      cv.notify_all();
    };
  }
  void run() {
    Clock::time_point window = Clock::now();
    double in_window = 0;
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !queue.empty(); });
      auto [event, payload] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      auto t = Clock::now();
      const std::string text = payload.dump();
      const double took = ms(Clock::now() - t);
      longest_event_ms = std::max(longest_event_ms, took);
      if (t - window > std::chrono::milliseconds(100)) {
        window = t;
        in_window = 0;
      }
      in_window += took;
      busiest_window_ms = std::max(busiest_window_ms, in_window);
      ++events;
      bytes += text.size();
      largest = std::max(largest, text.size());
      if (event == INSTALL_LOG_EVENT && payload.get<std::string>() == "started") started_line = Clock::now();
      if (event == INSTALL_DONE_EVENT) {
        done_at = Clock::now();
        return;
      }
    }
  }
};

std::string script_file(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "install.sh";
  std::ofstream(script) << body;
  return "cat '" + script.string() + "' | bash";
}

void output_row(const fs::path& dir, const char* name, const std::string& body) {
  StandInLoop loop;
  auto t = Clock::now();
  if (!install_claude_code(script_file(dir, body), loop.sink())) return;
  loop.run();
  std::printf("| %s | %zu | %zu kB | %zu B | %.2f ms | %.1f ms | %.0f ms |\n", name, loop.events, loop.bytes / 1000,
              loop.largest, loop.longest_event_ms, loop.busiest_window_ms, ms(loop.done_at - t));
}

void children_row(const fs::path& dir, const test::HostileShape& shape) {
  const fs::path pids = dir / "pids";
  fs::remove(pids);
  StandInLoop loop;
  InstallLimits limits;  // the installer's own grace time before SIGKILL
  if (!install_claude_code(script_file(dir, test::hostile_script(shape, pids, 0)), loop.sink(), limits)) return;
  loop.run();
  const auto started = test::read_pids(pids);
  const auto left = test::running_of(started);
  std::printf("| %s | %zu | %.0f ms | %zu |\n", shape.name, started.size(), ms(loop.done_at - loop.started_line),
              left.size());
  test::kill_all(started);
}

int figures() {
  std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::printf("| output shape | events to the page | bytes to the page | largest event | longest event on the loop | "
              "busiest 100 ms of the loop | start to done |\n|---|---|---|---|---|---|---|\n");
  output_row(dir.c_str(), "500 lines of 64 KiB at once (32 MB)",
             "line=$(head -c 65536 /dev/zero | tr '\\0' x); i=0; while [ $i -lt 500 ]; do echo \"$line\"; i=$((i+1)); done\n");
  output_row(dir.c_str(), "a progress bar: 32 MB of \\r redraws, no \\n",
             "yes '[#####     ] 50%' | tr '\\n' '\\r' | head -c 33554432\n");
  output_row(dir.c_str(), "one 32 MB line", "head -c 33554432 /dev/zero | tr '\\0' x\necho\n");
  output_row(dir.c_str(), "1,000,000 short lines", "seq 1000000\n");
  output_row(dir.c_str(), "3 MB of two-byte characters on one line", "yes '\u00e9' | tr -d '\\n' | head -c 3000000\necho\n");
  std::printf("\n| hostile children | started | installer's end to done | still running at done |\n|---|---|---|---|\n");
  for (const test::HostileShape& shape : test::hostile_shapes()) children_row(dir, shape);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--figures") return figures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
