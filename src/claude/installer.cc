#include "claude/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/text.h"
#include "platform/child_process.h"

namespace orvane {

namespace {

constexpr size_t kReadBuffer = 8192;
// How long output is still read once the installer has exited.
constexpr std::chrono::milliseconds kExitGrace{2000};

// Open until the window goes; never destroyed, since installer threads may outlive exit.
// Its lock also guards `running`, so a run's done event and the end of the run are one
// step: the page may start the next install as soon as it hears of the last one's end.
struct EventGate {
  std::mutex mu;
  bool closed = false;
  bool running = false;
};
EventGate& gate() {
  static EventGate* g = [] {
    auto* made = new EventGate;
    std::atexit(close_install_events);
    return made;
  }();
  return *g;
}

// What the threads of one run share.
struct InstallRun {
  InstallEventSink sink;
  InstallLimits limits;
  std::atomic<size_t> bytes_read{0};
  std::atomic<bool> over_output{false};

  void emit(std::string_view event, const Json& payload, bool last = false) {
    EventGate& g = gate();
    std::lock_guard lock(g.mu);
    if (last) g.running = false;
    if (g.closed) return;
    try {
      sink(event, payload);
    } catch (...) {
      // A failure to send an event is ignored.
    }
  }
  void log(std::string_view line) { emit(INSTALL_LOG_EVENT, Json(std::string(line))); }
  // A line of the installer's output: each one is queued to the window's main loop, so
  // they go out at a bounded rate and what comes faster is dropped and counted.
  void output(std::string_view raw) {
    size_t note = 0;
    {
      std::lock_guard lock(rate_mu_);
      refill();
      if (tokens_ < 1) {
        ++dropped_;
        return;
      }
      tokens_ -= 1;
      note = std::exchange(dropped_, 0);
    }
    if (note) log(fmt::format(fmt::runtime(INSTALL_LINES_DROPPED), note));
    log(utf8_lossy(raw));
  }
  // Says how many lines were dropped since the last one sent.
  void flush_dropped() {
    size_t note = 0;
    {
      std::lock_guard lock(rate_mu_);
      note = std::exchange(dropped_, 0);
    }
    if (note) log(fmt::format(fmt::runtime(INSTALL_LINES_DROPPED), note));
  }
  void done(bool success, const Json& code) {
    Json payload = Json::object();
    payload["success"] = success;
    payload["code"] = code;
    emit(INSTALL_DONE_EVENT, payload, /*last=*/true);
  }

 private:
  void refill() {
    auto now = limits.now();
    if (!started_) {
      started_ = true;
      tokens_ = static_cast<double>(limits.line_burst);
    } else if (now > last_) {
      double seconds = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(static_cast<double>(limits.line_burst), tokens_ + seconds * limits.lines_per_second);
    }
    last_ = now;
  }
  std::mutex rate_mu_;
  bool started_ = false;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_{};
  size_t dropped_ = 0;
};

// Cuts a stream into log lines. Only bytes not seen before are searched, so a long line
// costs linear time; a line longer than INSTALL_LOG_LINE_MAX goes out in pieces of at most
// that many bytes, never cutting a UTF-8 sequence.
class LineSplitter {
 public:
  template <class Send>
  void feed(std::string_view bytes, Send&& send) {
    pending_.append(bytes);
    drain(send, /*at_end=*/false);
  }
  // Text after the last line feed is the last line.
  template <class Send>
  void finish(Send&& send) {
    drain(send, /*at_end=*/true);
  }

 private:
  template <class Send>
  void drain(Send& send, bool at_end) {
    const std::string_view text = pending_;
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', scanned_);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      if (nl != std::string_view::npos && end > start && text[end - 1] == '\r') --end;
      size_t len = end - start;
      // A carriage return that has no line feed yet may still be this line's end.
      bool may_end_here = nl == std::string_view::npos && !at_end && len == INSTALL_LOG_LINE_MAX + 1 &&
                          text.back() == '\r';
      if (len > INSTALL_LOG_LINE_MAX && !may_end_here) {
        size_t cut = piece_length(text.substr(start));
        send(text.substr(start, cut));
        start += cut;
        scanned_ = nl == std::string_view::npos ? text.size() : nl;
        continue;
      }
      if (nl == std::string_view::npos) {
        if (at_end && start < text.size()) send(text.substr(start));
        scanned_ = text.size();
        break;
      }
      send(text.substr(start, len));
      start = scanned_ = nl + 1;
    }
    pending_.erase(0, start);
    scanned_ -= start;
  }
  // At most INSTALL_LOG_LINE_MAX bytes of a longer line, backed off to a character start.
  static size_t piece_length(std::string_view line) {
    size_t cut = INSTALL_LOG_LINE_MAX;
    while (cut > INSTALL_LOG_LINE_MAX - 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return cut;
  }

  std::string pending_;
  size_t scanned_ = 0;  // pending_ up to here holds no line feed
};

// The two readers of one run and what lets the waiter stop them: once the installer has
// exited, anything still holding its pipes (a background child) gets a grace time, then
// the write end of `stop` is closed and both readers end.
struct Readers {
  std::thread out, err;
  int stop_read = -1, stop_write = -1;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;

  ~Readers() {
    stop();
    if (stop_read >= 0) ::close(stop_read);
  }
  void stop() {
    if (stop_write >= 0) ::close(std::exchange(stop_write, -1));
  }
  void reader_ended() {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  }
  void stop_after(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, grace, [&] { return ended == 2; });
    }
    stop();
  }
};

// Reads one stream to its end, or until the waiter stops it (closing it early would kill
// the installer with SIGPIPE).
void pump_installer_output(int fd, std::shared_ptr<Readers> readers, std::shared_ptr<InstallRun> run) {
  LineSplitter lines;
  auto send = [&](std::string_view line) { run->output(line); };
  char buf[kReadBuffer];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {readers->stop_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the bound the waiter ends the installer; nothing more is read.
    if (run->bytes_read.fetch_add(static_cast<size_t>(n)) + static_cast<size_t>(n) > run->limits.output_bytes) {
      run->over_output = true;
      break;
    }
    lines.feed(std::string_view(buf, static_cast<size_t>(n)), send);
  }
  lines.finish(send);
  ::close(fd);
  readers->reader_ended();
}

constexpr std::chrono::milliseconds kWaitStep{20};

void wait_installer(pid_t pid, std::shared_ptr<Readers> readers, std::shared_ptr<InstallRun> run) {
  const auto deadline = std::chrono::steady_clock::now() + run->limits.time;
  std::string_view stopped;  // why the installer was ended, when it was
  Result<platform::ChildExit, int> exit = fail(0);
  for (;;) {
    auto ended = platform::child_ended(pid);
    if (!ended) {
      exit = fail(ended.error());
      break;
    }
    if (*ended) {
      // Its output closed at the bound may have ended it first (SIGPIPE): the rest of its
      // group goes all the same.
      if (run->over_output) {
        stopped = INSTALL_OUTPUT_CUT;
        exit = platform::end_child_group(pid, run->limits.term_grace);
      } else {
        exit = platform::wait_child(pid);
      }
      break;
    }
    if (run->over_output || std::chrono::steady_clock::now() >= deadline) {
      stopped = run->over_output ? INSTALL_OUTPUT_CUT : INSTALL_TIMED_OUT;
      exit = platform::end_child_group(pid, run->limits.term_grace);
      break;
    }
    std::this_thread::sleep_for(kWaitStep);
  }
  if (exit) readers->stop_after(kExitGrace);
  readers->out.join();
  readers->err.join();
  if (run->over_output && stopped.empty()) stopped = INSTALL_OUTPUT_CUT;
  run->flush_dropped();
  if (!exit) {
    run->log(fmt::format(fmt::runtime(INSTALL_WAIT_FAILED), os_error_text(exit.error())));
    run->done(false, nullptr);
  } else if (!stopped.empty()) {
    // Whatever it answered when told to end, the run did not finish.
    if (stopped == INSTALL_OUTPUT_CUT)
      run->log(fmt::format(fmt::runtime(stopped), run->limits.output_bytes));
    else
      run->log(fmt::format(fmt::runtime(stopped), std::chrono::duration<double>(run->limits.time).count()));
    run->done(false, nullptr);
  } else if (exit->code) {
    run->done(*exit->code == 0, *exit->code);
  } else {
    run->done(false, nullptr);  // ended by a signal: there is no exit code
  }
}

// A thread that could not be started: end the installer and everything it started.
void abandon(pid_t pid, Readers& readers, std::thread* a, std::thread* b) {
  ::kill(-pid, SIGKILL);
  readers.stop();
  if (a && a->joinable()) a->join();
  if (b && b->joinable()) b->join();
  (void)platform::wait_child(pid);
}

}  // namespace

Result<void, std::string> install_claude_code(std::string_view one_liner, InstallEventSink sink,
                                              InstallLimits limits) {
  auto run = std::make_shared<InstallRun>();
  run->sink = std::move(sink);
  run->limits = std::move(limits);
  {
    EventGate& g = gate();
    std::lock_guard lock(g.mu);
    if (g.running) return fail(fmt::format(fmt::runtime(INSTALL_START_FAILED), INSTALL_ALREADY_RUNNING));
    g.running = true;
  }
  run->log(fmt::format("$ {}", one_liner));
  auto give_up = [&](const std::string& why) -> Result<void, std::string> {
    std::string message = fmt::format(fmt::runtime(INSTALL_START_FAILED), why);
    run->log(message);
    run->done(false, nullptr);
    return fail(std::move(message));
  };
  auto readers = std::make_shared<Readers>();
  if (int stop[2]; ::pipe2(stop, O_CLOEXEC) == 0) {
    readers->stop_read = stop[0];
    readers->stop_write = stop[1];
  } else {
    return give_up(os_error_text(errno));
  }
  auto started = platform::spawn_piped({"bash", "-o", "pipefail", "-c", std::string(one_liner)});
  if (!started) return give_up(os_error_text(started.error()));
  const platform::SpawnedChild child = *started;

  try {
    readers->out = std::thread(pump_installer_output, child.stdout_fd, readers, run);
  } catch (const std::system_error& e) {
    ::close(child.stdout_fd);
    ::close(child.stderr_fd);
    abandon(child.pid, *readers, nullptr, nullptr);
    return give_up(e.what());
  }
  try {
    readers->err = std::thread(pump_installer_output, child.stderr_fd, readers, run);
  } catch (const std::system_error& e) {
    ::close(child.stderr_fd);
    abandon(child.pid, *readers, &readers->out, nullptr);
    return give_up(e.what());
  }
  try {
    std::thread(wait_installer, child.pid, readers, run).detach();
  } catch (const std::system_error& e) {
    abandon(child.pid, *readers, &readers->out, &readers->err);
    return give_up(e.what());
  }
  return {};
}

void close_install_events() {
  EventGate& g = gate();
  std::lock_guard lock(g.mu);
  g.closed = true;
}

}  // namespace orvane
