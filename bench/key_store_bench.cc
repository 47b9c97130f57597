// The proxy reads and unprotects the Codex key for every request it forwards, and most
// commands load state.json; both must stay far below a request's own cost. Runs in a
// temporary data folder with the master-key file (no Secret Service).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/key_store.h"
#include "core/state_file.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

struct BenchFolder {
  fs::path dir;
  BenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("ORVANE_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~BenchFolder() { fs::remove_all(dir); }
};

void BM_LoadProtectedKey(benchmark::State& state) {
  BenchFolder folder;
  if (!save_key(Vendor::Codex, "sk-orvane-0123456789abcdefghijklmnopqrstuv").ok()) {
    state.SkipWithError("save_key failed");
    return;
  }
  for (auto _ : state) {
    auto key = load_key(folder.dir, Vendor::Codex);
    if (!key || !key->has_value()) state.SkipWithError("load_key failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_LoadProtectedKey);

void BM_LoadState(benchmark::State& state) {
  BenchFolder folder;
  AppState s;
  s.codex.active = true;
  s.codex.base_url = "https://gateway.example/v1";
  s.codex.active_since = utc_now();
  // An original config.toml of the given size, stored as a byte array.
  s.codex.original = CodexOriginals{std::string(512, 'a'), std::string(static_cast<size_t>(state.range(0)), 'c'),
                                    "openai"};
  fs::path path = folder.dir / "state.json";
  if (!save_state(path, s).ok()) {
    state.SkipWithError("save_state failed");
    return;
  }
  for (auto _ : state) {
    auto loaded = load_state(path);
    if (!loaded) state.SkipWithError("load_state failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_LoadState)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
