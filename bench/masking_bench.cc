// How much ordinary text the dump's credential-shape rule masks, and how fast. Reads the
// files named on standard input (one path a line), masks each line with
// mask_credential_shapes and with mask_profile_line (the scanned script lines), and reports
// per million words the lines changed and the runs masked, with a sample of what was masked.
//   find /usr/include /usr/share/doc -type f | build/test/bench/masking_bench
// With --lines it prints instead each line that mask_credential_shapes changes, as it was,
// to compare two builds' rules line by line.
// With --dump it measures what the dump's masking costs a dump: every line of a dump's text
// goes through Report::line (the held keys looked for in all their forms, the shapes, the
// escaping) with the keys given after the file, as many times as DUMPS (default 2000) says,
// and it prints the CPU time per dump (least and median of 9 rounds):
//   masking_bench --dump src/diagnostics/testdata/fixture_world.txt KEY...
// Under callgrind, count only the masking: --toggle-collect='*mask_dumps*' and DUMPS=10.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/masking.h"
#include "diagnostics/report.h"

namespace {

using namespace orvane;

struct Tally {
  size_t lines_changed = 0, runs_masked = 0;
  std::map<std::string, size_t> samples;  // masked run -> times
  double seconds = 0;
};

size_t count_masks(std::string_view shown) {
  size_t n = 0;
  for (size_t at = shown.find(MASK_ELLIPSIS); at != std::string_view::npos; at = shown.find(MASK_ELLIPSIS, at + 1)) ++n;
  for (size_t at = shown.find(MASK_SHORT); at != std::string_view::npos; at = shown.find(MASK_SHORT, at + 1)) ++n;
  return n;
}

// The words of the line that the mask changed, as they were.
void sample(const std::string& line, const std::string& shown, Tally& t) {
  std::istringstream a(line), b(shown);
  std::string wa, wb;
  while (a >> wa && b >> wb)
    if (wa != wb && t.samples.size() < 100000) ++t.samples[wa.substr(0, 100)];
}

void run(const std::vector<std::string>& lines, std::string (*mask)(std::string_view), Tally& t) {
  auto start = std::chrono::steady_clock::now();
  for (const std::string& line : lines) {
    std::string shown = mask(line);
    if (shown == line) continue;
    ++t.lines_changed;
    size_t before = count_masks(line);
    size_t after = count_masks(shown);
    t.runs_masked += after > before ? after - before : 1;
    sample(line, shown, t);
  }
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string shapes(std::string_view s) { return mask_credential_shapes(s); }
std::string profile(std::string_view s) { return mask_profile_line(s); }

void report(const char* name, const Tally& t, size_t words, size_t bytes) {
  double per_million = 1e6 / static_cast<double>(words);
  std::cout << name << ": " << t.lines_changed << " lines changed (" << t.lines_changed * per_million
            << " per million words), " << t.runs_masked << " runs masked (" << t.runs_masked * per_million
            << " per million words), " << static_cast<double>(bytes) / 1e6 / t.seconds << " MB/s\n";
  std::vector<std::pair<size_t, std::string>> top;
  for (const auto& [run, n] : t.samples) top.push_back({n, run});
  std::sort(top.rbegin(), top.rend());
  for (size_t i = 0; i < top.size() && i < 40; ++i) std::cout << "  " << top[i].first << "  " << top[i].second << "\n";
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The lines of `dumps` dumps masked as the dump masks them; the bytes made, so that none of
// it is optimised away.
[[gnu::noinline]] size_t mask_dumps(const std::vector<std::string>& lines, const std::vector<std::string>& held,
                                    size_t dumps) {
  size_t bytes = 0;
  for (size_t n = 0; n < dumps; ++n) {
    Report r(held);
    for (const std::string& line : lines) r.line(line);
    bytes += r.text().size();
  }
  return bytes;
}

int dump_cost(const char* path, std::vector<std::string> held) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (std::string line; std::getline(in, line);) {
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    std::cerr << "no lines read from " << path << "\n";
    return 1;
  }
  const char* env = std::getenv("DUMPS");
  size_t dumps = env ? std::strtoul(env, nullptr, 10) : 2000;
  std::vector<double> rounds;
  size_t made = 0;
  for (int round = 0; round < 9; ++round) {
    double start = cpu_seconds();
    made += mask_dumps(lines, held, dumps);
    rounds.push_back((cpu_seconds() - start) / static_cast<double>(dumps));
  }
  std::sort(rounds.begin(), rounds.end());
  std::cout << lines.size() << " lines, " << bytes << " bytes, " << held.size() << " held keys: "
            << rounds.front() * 1e6 << " us CPU per dump least, " << rounds[rounds.size() / 2] * 1e6
            << " us median (" << made << " bytes made)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--dump")
    return dump_cost(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  bool print_lines = argc > 1 && std::string_view(argv[1]) == "--lines";
  std::vector<std::string> lines;
  size_t words = 0, bytes = 0, files = 0;
  for (std::string path; std::getline(std::cin, path);) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    ++files;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ws(line);
      for (std::string w; ws >> w;) ++words;
      bytes += line.size() + 1;
      lines.push_back(std::move(line));
    }
  }
  if (words == 0) {
    std::cerr << "no words read: give file paths on standard input\n";
    return 1;
  }
  if (print_lines) {
    for (const std::string& line : lines)
      if (mask_credential_shapes(line) != line) std::cout << line << "\n";
    return 0;
  }
  std::cout << files << " files, " << lines.size() << " lines, " << words << " words, " << bytes << " bytes\n";
  Tally a, b;
  run(lines, shapes, a);
  report("mask_credential_shapes", a, words, bytes);
  run(lines, profile, b);
  report("mask_profile_line", b, words, bytes);
  return 0;
}
