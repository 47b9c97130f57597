// An installer that prints one long line (a progress bar redrawn with carriage returns
// does this): the time from the start to the done event must grow with the line's length,
// not with its square. Each run is a real child process writing through the pipe, so the
// times are wall-clock times and include starting bash.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "claude/installer.h"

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

}  // namespace

BENCHMARK_MAIN();
