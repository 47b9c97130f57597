#pragma once
// Installing Claude Code: the vendor's one-line installer run by bash in a child process,
// every output line sent to the page as an event, and one event at the end. Two readers
// and a waiter carry the run; the command returns once the installer has started.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_file.h"
#include "core/result.h"

namespace orvane {

inline constexpr std::string_view INSTALL_LOG_EVENT = "claude-install-log";
inline constexpr std::string_view INSTALL_DONE_EVENT = "claude-install-done";
inline constexpr std::string_view INSTALL_START_FAILED = "Could not start the installer: {}";
inline constexpr std::string_view INSTALL_WAIT_FAILED = "installer wait failed: {}";
// Two installers would write the same folder.
inline constexpr std::string_view INSTALL_ALREADY_RUNNING = "an installation is already running";
// The most bytes of one output line a log event carries: the rest of a longer line (a
// progress bar redrawn with carriage returns makes one) is left out, and the event says so.
inline constexpr size_t INSTALL_LOG_LINE_MAX = 4 * 1024;
inline constexpr std::string_view INSTALL_LINE_CUT =
    "{} … (the rest of this line is left out: it is longer than {} bytes)";

// Said when lines were dropped for coming faster than the page is sent them.
inline constexpr std::string_view INSTALL_LINES_DROPPED =
    "({} lines, {} bytes, of installer output left out: it printed faster than they are shown)";
// Said when the installer is ended for running too long or printing too much.
inline constexpr std::string_view INSTALL_TIMED_OUT = "The installer was stopped: it ran longer than {:g} seconds.";
inline constexpr std::string_view INSTALL_OUTPUT_CUT = "The installer was stopped: it printed more than {} bytes.";

// What a run may take. Log lines reach the page at most `lines_per_second` and
// `bytes_per_second` on average, with bursts of up to `line_burst` lines and `byte_burst`
// bytes; the rest are dropped and counted. At the time limit, or once the installer has
// printed more than the output bound, it is ended with all it started (SIGTERM, SIGKILL
// after the grace time) and the run fails. What it leaves running when it ends by itself
// is ended the same way.
struct InstallLimits {
  std::chrono::milliseconds time{30 * 60'000};
  size_t output_bytes = size_t{64} << 20;
  std::chrono::milliseconds term_grace{3'000};
  double lines_per_second = 100;
  size_t line_burst = 500;
  double bytes_per_second = 64 << 10;
  size_t byte_burst = 256 << 10;
  // The clock the line rate is measured on.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Sends one event to the page; called from the installer's threads.
using InstallEventSink = std::function<void(std::string_view event, const Json& payload)>;

// Sends "$ {one_liner}", then runs `bash -o pipefail -c {one_liner}` (a failed download
// fails the run instead of feeding an empty script to the shell), with standard input
// from the null device and no descriptor of ours. Each line of either output stream
// becomes a log event (line end and one carriage return before it removed, invalid UTF-8
// as U+FFFD; a line past INSTALL_LOG_LINE_MAX cut and said); once the installer and all it
// started have ended and both streams have ended, or at most a short grace time later, the
// done event {success, code} follows. The error is the command's error text: the installer
// could not be started (its log and done events are sent first), or one is running already.
[[nodiscard]] Result<void, std::string> install_claude_code(std::string_view one_liner, InstallEventSink sink,
                                                            InstallLimits limits = {});

// No install event is sent after this (the window is going away). Also run at exit.
void close_install_events();

}  // namespace orvane
