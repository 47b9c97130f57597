#pragma once
// One budget of bytes and time over many reads of files we do not own: past either, a file
// is left out and the reason says so, wherever it would have been shown. A budget is begun
// on a thread and spent by every budgeted read on that thread until it ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

struct ReadBudget {
  uint64_t bytes = 0;
  std::chrono::milliseconds time{0};
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// What is said in place of a file left out; each text holds one {} for the limit (bytes, ms).
struct LeftOutTexts {
  std::string_view bytes;
  std::string_view time;
};

class BudgetedReads {
 public:
  BudgetedReads(const ReadBudget& budget, LeftOutTexts texts);
  ~BudgetedReads();
  BudgetedReads(const BudgetedReads&) = delete;
  BudgetedReads& operator=(const BudgetedReads&) = delete;
  // The reason to leave a read of `size` bytes out, or nullopt (and the bytes are counted).
  std::optional<std::string> take(uint64_t size);
  // Whether nothing more may be read.
  bool spent();
  static BudgetedReads* current();

 private:
  const ReadBudget& budget_;
  LeftOutTexts texts_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t used_ = 0;
  BudgetedReads* outer_;
};

// A file's bytes within this thread's budget (without one, only bounded per file): nullopt
// when missing; the error is the reason it is unreadable or left out.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_budgeted_file(const std::filesystem::path& path);

}  // namespace orvane
