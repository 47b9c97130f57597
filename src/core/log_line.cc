#include "core/log_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

namespace orvane {

namespace {

// How a line goes to standard error without waiting: a pipe or a terminal through a
// description of our own opened non-blocking (standard error's own is shared with other
// processes, so its flags stay as they are), a socket with MSG_DONTWAIT, a file as it is.
enum class Kind { Plain, Socket, Own, Polled, Closed };

struct LogState {
  std::mutex mutex;
  std::condition_variable wake;     // the writer thread
  std::condition_variable drained;  // flush_log
  std::deque<std::string> kept;
  size_t kept_bytes = 0;
  size_t left_out = 0;
  bool writing = false;  // the writer thread holds a line taken from `kept`
  bool writer = false;
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  Kind kind = Kind::Plain;
  int own_fd = -1;
};

LogState& state() {
  static auto* s = new LogState;  // threads may log during static destruction
  return *s;
}

// Standard error as it is now (a test or the app may have put something else in its place).
void refresh_target(LogState& s) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) {
    s.known = false;
    s.kind = Kind::Closed;
    return;
  }
  if (s.known && st.st_dev == s.device && st.st_ino == s.inode) return;
  if (s.own_fd >= 0) ::close(s.own_fd);
  s.own_fd = -1;
  s.known = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  if (S_ISSOCK(st.st_mode)) {
    s.kind = Kind::Socket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    s.own_fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    s.kind = s.own_fd >= 0 ? Kind::Own : Kind::Polled;
  } else {
    s.kind = Kind::Plain;
  }
}

// Bytes written at once, or -1 with errno (EAGAIN: it would have waited).
ssize_t write_now(LogState& s, const char* data, size_t size) {
  refresh_target(s);
  for (;;) {
    ssize_t n = -1;
    switch (s.kind) {
      case Kind::Closed:
        return ssize_t(size);  // nowhere to go, as a closed stderr always was
      case Kind::Plain:
        n = ::write(STDERR_FILENO, data, size);
        break;
      case Kind::Socket:
        n = ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::Own:
        n = ::write(s.own_fd, data, size);
        break;
      case Kind::Polled: {
        // A pipe with room for one buffer takes a write of up to PIPE_BUF whole.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
          errno = EAGAIN;
          return -1;
        }
        n = ::write(STDERR_FILENO, data, std::min<size_t>(size, PIPE_BUF));
        break;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The writer thread's write: it may wait as long as standard error makes it.
void write_waiting(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing stderr: the line is lost, as it always was
    done += size_t(n);
  }
}

std::string left_out_line(size_t count) {
  return "log: " + std::to_string(count) + " line" + (count == 1 ? "" : "s") +
         " left out: standard error took nothing for a while\n";
}

void writer_loop(LogState& s) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.kept.empty() || s.left_out > 0; });
    std::string line;
    if (!s.kept.empty()) {
      line = std::move(s.kept.front());
      s.kept.pop_front();
      s.kept_bytes -= line.size();
    } else {
      line = left_out_line(s.left_out);
      s.left_out = 0;
    }
    s.writing = true;
    lock.unlock();
    write_waiting(line);
    lock.lock();
    s.writing = false;
    if (s.kept.empty() && s.left_out == 0) s.drained.notify_all();
  }
}

void keep(LogState& s, std::string out, bool started) {
  // The rest of a line begun on the wire always goes, or the next line would run into it.
  if (!started && s.kept_bytes + out.size() > LOG_BACKLOG_BYTES) {
    ++s.left_out;
    return;
  }
  if (s.left_out > 0) {
    std::string count = left_out_line(s.left_out);
    s.left_out = 0;
    s.kept_bytes += count.size();
    s.kept.push_back(std::move(count));
  }
  s.kept_bytes += out.size();
  s.kept.push_back(std::move(out));
  if (!s.writer) {
    try {
      std::thread([&s] { writer_loop(s); }).detach();
      s.writer = true;
      std::atexit([] { flush_log(std::chrono::seconds(1)); });
    } catch (const std::system_error&) {
      // No thread now: the lines wait for the next line's try.
    }
  }
  s.wake.notify_one();
}

}  // namespace

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  bool started = false;
  if (s.kept.empty() && !s.writing && s.left_out == 0) {
    const ssize_t n = write_now(s, out.data(), out.size());
    if (n == ssize_t(out.size())) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // lost, as a failing stderr loses it
    if (n > 0) {
      out.erase(0, size_t(n));
      started = true;
    }
  }
  keep(s, std::move(out), started);
}

bool flush_log(std::chrono::milliseconds limit) {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.writer) return s.kept.empty();
  return s.drained.wait_for(lock, limit, [&] { return s.kept.empty() && !s.writing && s.left_out == 0; });
}

void LimitedLog::log(std::string_view line) {
  std::string out;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (logged_ && now - last_ < interval_) {
      ++left_out_;
      return;
    }
    out.assign(line);
    if (left_out_ > 0)
      out += " (and " + std::to_string(left_out_) + " more like it since the last such line)";
    logged_ = true;
    last_ = now;
    left_out_ = 0;
  }
  log_line(out);
}

}  // namespace orvane
