// The environment check and fix as the window runs them: on its main loop, so the time of
// one call is how long the loop stands still. Each row builds its files in a temporary
// folder and prints one line of a Markdown table (see env_figures.md).
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/env_store.h"
#include "tools/env_conflicts.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct World {
  fs::path root, home, config, etc;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-env-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root / "home";
    config = home / ".config";
    etc = root / "etc";
    fs::create_directories(config / "environment.d");
    fs::create_directories(etc);
    ::setenv("ORVANE_DATA_DIR", (root / "data").c_str(), 1);
    platform::set_env_store_roots(platform::EnvStoreRoots{home, config, etc});
  }
  ~World() {
    platform::set_env_store_roots(std::nullopt);
    fs::remove_all(root);
  }
};

std::string lines(const std::string& line, size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + line.size() <= bytes) text += line;
  return text;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long max_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// `names` names of one file: environment.d files, or the shell start-up files.
void check_row(size_t mib, int names, bool shell) {
  World w;
  const char* shell_names[] = {".profile", ".bash_profile", ".bashrc", ".zshenv", ".zshrc"};
  auto name = [&](int i) {
    return shell ? w.home / shell_names[i] : w.config / ("environment.d/" + std::to_string(i + 1) + ".conf");
  };
  std::ofstream(name(0)) << lines(shell ? "export OPENAI_BASE_URL=https://x.example\n" : "OPENAI_BASE_URL=https://x.example\n",
                                  mib << 20);
  for (int i = 1; i < names; ++i) fs::create_hard_link(name(0), name(i));
  auto t = Clock::now();
  EnvScan scan = scan_env_conflicts_within("codex", ENV_CHECK_BUDGET);
  const double took = ms_since(t);
  std::printf("| check | %s: %d name(s) of one %zu MiB file | %.0f ms | %zu listed, %zu counted, %zu files left out | %ld MiB |\n",
              shell ? "shell start-up files" : "environment.d", names, mib, took, scan.conflicts.size(), scan.more,
              scan.not_read.size(), max_rss_mib());
}

void fix_row(size_t count, bool shell, bool every_line) {
  World w;
  const fs::path file = shell ? w.home / ".bashrc" : w.config / "environment.d/ai.conf";
  const std::string line = shell ? "export OPENAI_BASE_URL=https://old.example" : "OPENAI_BASE_URL=https://old.example";
  {
    std::ofstream out(file);
    for (size_t i = 0; i < count; ++i) out << line << "\n";
  }
  const auto size = fs::file_size(file);
  std::vector<EnvConflict> list;
  if (every_line) {
    for (size_t i = 0; i < count; ++i)
      list.push_back({"OPENAI_BASE_URL", "https://old.example", "user", file.string() + ":" + std::to_string(i + 1)});
  } else {
    list = scan_env_conflicts("codex");
  }
  auto t = Clock::now();
  auto fixed = remove_env_conflicts(list);
  const double took = ms_since(t);
  std::printf("| fix | %s: %zu lines (%zu kB), %s | %.0f ms | %s | %ld MiB |\n", shell ? ".bashrc" : "environment.d",
              count, static_cast<size_t>(size / 1000), every_line ? "every line named" : "the check's list", took,
              fixed ? (std::to_string(fixed->removed.size()) + " lines turned off").c_str() : fixed.error().c_str(),
              max_rss_mib());
}

}  // namespace

int main() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  std::printf("| command | files | time on the calling loop | answer | max RSS so far |\n|---|---|---|---|---|\n");
  for (bool shell : {false, true})
    for (size_t mib : {1, 16, 30})
      for (int names : {1, 5}) check_row(mib, names, shell);
  for (size_t count : {1'000, 10'000, 40'000}) {
    fix_row(count, true, false);
    fix_row(count, true, true);
  }
  fix_row(40'000, false, true);
  return 0;
}
