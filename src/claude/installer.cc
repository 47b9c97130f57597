#include "claude/installer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/text.h"
#include "platform/child_process.h"

namespace orvane {

namespace {

constexpr size_t kReadBuffer = 8192;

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
  void done(bool success, const Json& code) {
    Json payload = Json::object();
    payload["success"] = success;
    payload["code"] = code;
    emit(INSTALL_DONE_EVENT, payload, /*last=*/true);
  }
};

// Reads one stream to its end (closing it early would kill the installer with SIGPIPE).
void pump_installer_output(int fd, std::shared_ptr<InstallRun> run) {
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      run->log(utf8_lossy(std::string_view(pending).substr(start, end - start)));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) run->log(utf8_lossy(pending));
  ::close(fd);
}

// The two readers of one run, joined by the waiter.
struct Readers {
  std::thread out, err;
};

void wait_installer(pid_t pid, std::shared_ptr<Readers> readers, std::shared_ptr<InstallRun> run) {
  readers->out.join();
  readers->err.join();
  auto exit = platform::wait_child(pid);
  if (!exit) {
    run->log(fmt::format(fmt::runtime(INSTALL_WAIT_FAILED), os_error_text(exit.error())));
    run->done(false, nullptr);
  } else if (exit->code) {
    run->done(*exit->code == 0, *exit->code);
  } else {
    run->done(false, nullptr);  // ended by a signal: there is no exit code
  }
}

// A thread that could not be started: end the installer and everything it started.
void abandon(pid_t pid, std::thread* a, std::thread* b) {
  ::kill(-pid, SIGKILL);
  if (a && a->joinable()) a->join();
  if (b && b->joinable()) b->join();
  (void)platform::wait_child(pid);
}

}  // namespace

Result<void, std::string> install_claude_code(std::string_view one_liner, InstallEventSink sink) {
  auto run = std::make_shared<InstallRun>(InstallRun{std::move(sink)});
  {
    EventGate& g = gate();
    std::lock_guard lock(g.mu);
    if (g.running) return fail(fmt::format(fmt::runtime(INSTALL_START_FAILED), INSTALL_ALREADY_RUNNING));
    g.running = true;
  }
  run->log(fmt::format("$ {}", one_liner));
  auto started = platform::spawn_piped({"bash", "-o", "pipefail", "-c", std::string(one_liner)});
  auto give_up = [&](const std::string& why) -> Result<void, std::string> {
    std::string message = fmt::format(fmt::runtime(INSTALL_START_FAILED), why);
    run->log(message);
    run->done(false, nullptr);
    return fail(std::move(message));
  };
  if (!started) return give_up(os_error_text(started.error()));
  const platform::SpawnedChild child = *started;

  auto readers = std::make_shared<Readers>();
  try {
    readers->out = std::thread(pump_installer_output, child.stdout_fd, run);
  } catch (const std::system_error& e) {
    ::close(child.stdout_fd);
    ::close(child.stderr_fd);
    abandon(child.pid, nullptr, nullptr);
    return give_up(e.what());
  }
  try {
    readers->err = std::thread(pump_installer_output, child.stderr_fd, run);
  } catch (const std::system_error& e) {
    ::close(child.stderr_fd);
    abandon(child.pid, &readers->out, nullptr);
    return give_up(e.what());
  }
  try {
    std::thread(wait_installer, child.pid, readers, run).detach();
  } catch (const std::system_error& e) {
    abandon(child.pid, &readers->out, &readers->err);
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
