#pragma once
// The backend's log: plain lines on standard error, no levels, no file.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane {

// Writes the line and a line feed in one write, so lines of several threads never interleave.
// It never waits for standard error: a line that cannot be written now is kept for a thread of
// the log's own (up to LOG_BACKLOG_BYTES held), and a line past that is counted, the count
// written once the writer has room again.
void log_line(std::string_view line);

inline constexpr size_t LOG_BACKLOG_BYTES = 64 * 1024;

// Waits up to `limit` for the kept lines to be written; true when none is left. Run at exit.
bool flush_log(std::chrono::milliseconds limit);

// Lines about one fault that may recur with every connection: the first goes out, then at most
// one per `interval`, each naming how many like it were left out since the last.
class LimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LimitedLog(std::chrono::milliseconds interval = std::chrono::seconds(10),
                      std::function<Clock::time_point()> now = Clock::now)
      : interval_(interval), now_(std::move(now)) {}

  void log(std::string_view line);

 private:
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  bool logged_ = false;
  Clock::time_point last_{};
  size_t left_out_ = 0;
};

}  // namespace orvane
