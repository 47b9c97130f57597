#include "platform/bounded_flock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

thread_local std::optional<std::chrono::milliseconds> t_bound;
thread_local std::function<void()> t_overrun;

int flock_without_bound(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The signal a timer of the waiting thread's own sends to cut its flock short. The handler
// does nothing and is installed without SA_RESTART, so the wait ends with EINTR; the timer
// aims at that thread alone.
int wake_signal() { return SIGRTMAX - 2; }

void ignore_wake(int) {}

void install_wake_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = ignore_wake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(wake_signal(), &sa, nullptr);
  });
}

}  // namespace

void set_flock_wait_bound(std::optional<std::chrono::milliseconds> bound) { t_bound = bound; }
std::optional<std::chrono::milliseconds> flock_wait_bound() { return t_bound; }

Clock::time_point flock_deadline() { return t_bound ? Clock::now() + *t_bound : NO_DEADLINE; }

void set_flock_overrun(std::function<void()> handler) { t_overrun = std::move(handler); }

bool flock_overrun() {
  if (!t_overrun) return false;
  t_overrun();
  return true;
}

int flock_exclusive(int fd, Clock::time_point deadline) {
  if (deadline == NO_DEADLINE) return flock_without_bound(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  install_wake_handler();
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = wake_signal();
  ev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return errno;
  sigset_t wake, saved;
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &wake, &saved);
  int err = ETIMEDOUT;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
    if (::timer_settime(timer, 0, &when, nullptr) != 0) {
      err = errno;
      break;
    }
    if (::flock(fd, LOCK_EX) == 0) {
      err = 0;
      break;
    }
    if (errno != EINTR) {  // EINTR: the timer, or another signal; the deadline decides
      err = errno;
      break;
    }
  }
  ::timer_delete(timer);  // a signal still pending is taken here, by the handler that does nothing
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (err == ETIMEDOUT && flock_overrun()) return flock_without_bound(fd);
  return err;
}

}  // namespace orvane::platform
