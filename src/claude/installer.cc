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
  // A line of the installer's output (`cut`: only its head, the rest left out): each one is
  // queued to the window's main loop, so they go out at a bounded rate of lines and bytes,
  // and what comes faster is dropped and counted.
  void output(std::string_view raw, bool cut) {
    std::string shown = utf8_lossy(raw);
    if (cut) shown = fmt::format(fmt::runtime(INSTALL_LINE_CUT), shown, INSTALL_LOG_LINE_MAX);
    Dropped note;
    {
      std::lock_guard lock(rate_mu_);
      refill();
      if (line_tokens_ < 1 || byte_tokens_ < static_cast<double>(shown.size())) {
        ++dropped_.lines;
        dropped_.bytes += shown.size();
        return;
      }
      line_tokens_ -= 1;
      byte_tokens_ -= static_cast<double>(shown.size());
      note = std::exchange(dropped_, {});
    }
    say_dropped(note);
    log(shown);
  }
  // Says how many lines were dropped since the last one sent.
  void flush_dropped() {
    Dropped note;
    {
      std::lock_guard lock(rate_mu_);
      note = std::exchange(dropped_, {});
    }
    say_dropped(note);
  }
  void done(bool success, const Json& code) {
    Json payload = Json::object();
    payload["success"] = success;
    payload["code"] = code;
    emit(INSTALL_DONE_EVENT, payload, /*last=*/true);
  }

 private:
  struct Dropped {
    size_t lines = 0, bytes = 0;
  };
  void say_dropped(const Dropped& d) {
    if (d.lines) log(fmt::format(fmt::runtime(INSTALL_LINES_DROPPED), d.lines, d.bytes));
  }
  void refill() {
    auto now = limits.now();
    if (!started_) {
      started_ = true;
      line_tokens_ = static_cast<double>(limits.line_burst);
      byte_tokens_ = static_cast<double>(limits.byte_burst);
    } else if (now > last_) {
      double seconds = std::chrono::duration<double>(now - last_).count();
      line_tokens_ = std::min(static_cast<double>(limits.line_burst), line_tokens_ + seconds * limits.lines_per_second);
      byte_tokens_ = std::min(static_cast<double>(limits.byte_burst), byte_tokens_ + seconds * limits.bytes_per_second);
    }
    last_ = now;
  }
  std::mutex rate_mu_;
  bool started_ = false;
  double line_tokens_ = 0, byte_tokens_ = 0;
  std::chrono::steady_clock::time_point last_{};
  Dropped dropped_;
};

// Cuts a stream into log lines, holding at most INSTALL_LOG_LINE_MAX + 2 bytes of one: a
// longer line is sent as its head, cut between characters, as soon as it is known to be
// longer, and the rest of it up to its line feed is skipped.
class LineSplitter {
 public:
  // send(text, cut)
  template <class Send>
  void feed(std::string_view bytes, Send&& send) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl);
      if (!skipping_) {
        const size_t take = std::min(part.size(), kHeld - pending_.size());
        pending_.append(part.substr(0, take));
        if (take == part.size() && nl != std::string_view::npos) {
          if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
          send_line(send);
        } else if (too_long()) {
          send_line(send);
          skipping_ = true;
        }
      }
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
    }
  }
  // Text after the last line feed is the last line.
  template <class Send>
  void finish(Send&& send) {
    if (!skipping_ && !pending_.empty()) send_line(send);
  }

 private:
  // One byte past the bound tells a longer line, and one more a carriage return there that
  // a line feed may still make the line's end.
  static constexpr size_t kHeld = INSTALL_LOG_LINE_MAX + 2;
  bool too_long() const {
    return pending_.size() > INSTALL_LOG_LINE_MAX + 1 ||
           (pending_.size() == INSTALL_LOG_LINE_MAX + 1 && pending_.back() != '\r');
  }
  template <class Send>
  void send_line(Send& send) {
    if (pending_.size() <= INSTALL_LOG_LINE_MAX) {
      send(std::string_view(pending_), false);
    } else {
      size_t cut = INSTALL_LOG_LINE_MAX;
      while (cut > INSTALL_LOG_LINE_MAX - 3 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
      send(std::string_view(pending_).substr(0, cut), true);
    }
    pending_.clear();
  }

  std::string pending_;
  bool skipping_ = false;  // in the rest of a line already sent cut
};

// The two readers of one run and what lets the waiter stop them: once the run has ended,
// anything still holding its pipes (started by way of a service outside the run) gets a
// grace time, then the write end of `stop` is closed and both readers end.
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
  auto send = [&](std::string_view line, bool cut) { run->output(line, cut); };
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
void abandon(pid_t pid, Readers& readers, std::thread* a, std::thread* b, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  readers.stop();
  if (a && a->joinable()) a->join();
  if (b && b->joinable()) b->join();
  (void)platform::end_child_group(pid, grace);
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
  auto started =
      platform::spawn_piped({"bash", "-o", "pipefail", "-c", std::string(one_liner)}, run->limits.term_grace);
  if (!started) return give_up(os_error_text(started.error()));
  const platform::SpawnedChild child = *started;

  try {
    readers->out = std::thread(pump_installer_output, child.stdout_fd, readers, run);
  } catch (const std::system_error& e) {
    ::close(child.stdout_fd);
    ::close(child.stderr_fd);
    abandon(child.pid, *readers, nullptr, nullptr, run->limits.term_grace);
    return give_up(e.what());
  }
  try {
    readers->err = std::thread(pump_installer_output, child.stderr_fd, readers, run);
  } catch (const std::system_error& e) {
    ::close(child.stderr_fd);
    abandon(child.pid, *readers, &readers->out, nullptr, run->limits.term_grace);
    return give_up(e.what());
  }
  try {
    std::thread(wait_installer, child.pid, readers, run).detach();
  } catch (const std::system_error& e) {
    abandon(child.pid, *readers, &readers->out, &readers->err, run->limits.term_grace);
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
