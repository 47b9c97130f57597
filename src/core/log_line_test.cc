#include "core/log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Reads what `fd` holds until it ends.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Standard error on a pipe (or socket) that nobody reads: every log_line returns, the
// lines that fit come out whole and in order once it is read, the ones past the backlog are
// counted in one line, and the lines after it come out again. Run in a child, whose standard
// error it may fill; the child reports through its exit status whether every call returned.
TEST(LogLine, NeverWaitsForAStandardErrorNobodyReads) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "a socket" : "a pipe");
    int err[2], done[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) : ::pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    constexpr int LINES = 20000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(err[socket ? 0 : 1], STDERR_FILENO);
      ::close(err[socket ? 1 : 0]);  // the reading end is the parent's alone
      ::close(done[0]);
      const std::string pad(90, 'x');
      for (int i = 0; i < LINES; ++i) log_line("line " + std::to_string(i) + " " + pad);
      // Every call has returned with the pipe full.
      char c = 'd';
      if (::write(done[1], &c, 1) != 1) ::_exit(3);
      // Once the parent reads, what was kept drains; then one more line.
      if (!flush_log(60s)) ::_exit(4);
      log_line("after");
      if (!flush_log(60s)) ::_exit(5);
      ::_exit(0);
    }
    ::close(done[1]);
    ::close(err[socket ? 0 : 1]);
    // The child's word that all its calls returned, while nothing reads its standard error.
    char c = 0;
    pollfd p{done[0], POLLIN, 0};
    if (::poll(&p, 1, 120'000) != 1) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      FAIL() << "log_line waited for standard error";
    }
    ASSERT_EQ(::read(done[0], &c, 1), 1);
    const std::string text = read_all(err[socket ? 1 : 0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(done[0]);
    ::close(err[socket ? 1 : 0]);

    // The lines kept come out whole and in order; each run of lines left out is one count
    // line in its place, naming as many as are missing there; the line after comes last.
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines.back(), "after");
    const std::string pad(90, 'x');
    long next = 0, counted = 0, written = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.starts_with("log: ")) {
        const long n = std::stol(l.substr(5));
        ASSERT_EQ(l, "log: " + std::to_string(n) + " lines left out: standard error took nothing for a while");
        counted += n;
        next += n;
        continue;
      }
      ASSERT_EQ(l, "line " + std::to_string(next) + " " + pad) << "line " << i;
      ++next;
      ++written;
    }
    EXPECT_EQ(next, LINES);
    EXPECT_GT(counted, 0);
    EXPECT_EQ(written + counted, LINES);
  }
}

// Lines about one fault: the first goes out, the rest within the interval are counted, and the
// next one after it names how many were left out. The clock is the test's own.
TEST(LimitedLog, OneLinePerIntervalWithTheCountLeftOut) {
  auto now = LimitedLog::Clock::time_point{} + 1h;
  LimitedLog log(10s, [&] { return now; });
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(err[1], STDERR_FILENO);
  log.log("fault");
  for (int i = 0; i < 500; ++i) log.log("fault");
  now += 9s;
  log.log("fault");
  now += 1s;
  log.log("fault");
  log.log("fault");
  now += 1h;
  log.log("fault");
  ASSERT_TRUE(flush_log(30s));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(err[1]);
  // What is in the pipe now (the log may still hold its own end open).
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(lines_of(read_all(err[0])),
            (std::vector<std::string>{"fault", "fault (and 501 more like it since the last such line)",
                                      "fault (and 1 more like it since the last such line)"}));
  ::close(err[0]);
}

}  // namespace
}  // namespace orvane
