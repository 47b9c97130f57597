/*
 * Parks the calling process at a named point through two marker files: it writes one first, then
 * polls for the other with no time limit.
 */
#include "core/test_hold.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/atomic_file.h"
#include "core/build_config.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view TEST_HOLD_ENV = "ORVANE_TEST_HOLD";
}

void test_hold(std::string_view point) {
  if constexpr (!TEST_BUILD) return;
  const char* v = std::getenv(std::string(TEST_HOLD_ENV).c_str());
  if (!v) return;
  std::string_view hold(v);
  auto eq = hold.find('=');
  if (eq == std::string_view::npos || hold.substr(0, eq) != point) return;
  const fs::path folder(std::string(hold.substr(eq + 1)));
  // If the marker cannot be written, nobody can learn that the point was reached, so the call
  // returns instead of waiting for a .go file.
  if (!atomic_write(folder / (std::string(point) + ".reached"), "").ok()) return;
  std::error_code ec;
  while (!fs::exists(folder / (std::string(point) + ".go"), ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace orvane
