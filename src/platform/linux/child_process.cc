#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/executable_lookup.h"

extern char** environ;

namespace orvane::platform {

namespace {

// Closes the descriptors it holds unless released.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// How long the caller waits for a keeper told to end, past the grace it gives the run:
// a bound for a keeper that hangs, never reached by one that works.
constexpr std::chrono::milliseconds kKeeperMargin{5'000};
// How often a keeper looks again while it ends a run.
constexpr long kKeeperStepNs = 10'000'000;

// Everything the keeper needs, worked out before the fork: after it, in a process that
// had other threads, only async-signal-safe calls may be made.
struct KeeperPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1, out_fd = -1, err_fd = -1;
  int report_fd = -1;  // the write end that carries an errno back when the program cannot start
  pid_t parent = 0;
  long grace_ns = 0;
};

long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

void report_errno(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

// Sends `sig` to the program's group and to every child the keeper has now, and to the
// group each of them leads: what the program started in a group or a session of its own
// comes to the keeper as its child once its parent is gone.
void signal_all(pid_t group, int sig) {
  ::kill(-group, sig);
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long pid = 0;
  bool digits = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        digits = true;
      } else if (digits) {
        ::kill(static_cast<pid_t>(pid), sig);
        ::kill(-static_cast<pid_t>(pid), sig);
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits) {
    ::kill(static_cast<pid_t>(pid), sig);
    ::kill(-static_cast<pid_t>(pid), sig);
  }
  ::close(fd);
}

// The process between us and the program. It is a subreaper, so whatever the program
// starts, in its group or out of it (a double fork, setsid), stays below it; when the
// program ends, when we ask (SIGTERM), or when this application is gone, it sends all of
// that SIGTERM, then SIGKILL after the grace time, and ends only once nothing is left,
// with the program's own exit. Signals stay blocked here and are taken by sigtimedwait.
[[noreturn]] void keep(const KeeperPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != plan.parent) ::_exit(127);

  if (plan.stdin_fd >= 0) {
    ::dup2(plan.stdin_fd, 0);
  } else {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) {
      report_errno(plan.report_fd, errno);
      ::_exit(127);
    }
    if (null_fd != 0) ::close(null_fd);
  }
  ::dup2(plan.out_fd, 1);
  ::dup2(plan.err_fd, 2);
  ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);

  const pid_t program = ::fork();
  if (program < 0) {
    report_errno(plan.report_fd, errno);
    ::_exit(127);
  }
  if (program == 0) {
    // Its own process group, so that what it starts can be ended with it.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    report_errno(plan.report_fd, errno);
    ::_exit(127);
  }
  ::setpgid(program, program);  // either side may get there first
  ::close(plan.report_fd);
  // The streams are the program's: the keeper keeps none of them open.
  if (int null_fd = ::open("/dev/null", O_RDWR); null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wanted, sig);
  enum { Running, Terminating, Killing } phase = Running;
  bool program_done = false;
  int program_status = 0;
  long deadline = 0;
  auto begin_end = [&] {
    if (phase != Running) return;
    phase = Terminating;
    deadline = now_ns() + plan.grace_ns;
    signal_all(program, SIGTERM);
  };
  for (;;) {
    for (;;) {
      int status = 0;
      pid_t w = ::waitpid(-1, &status, WNOHANG);
      if (w > 0) {
        if (w == program) {
          program_done = true;
          program_status = status;
        }
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == ECHILD && program_done) {
        if (WIFEXITED(program_status)) ::_exit(WEXITSTATUS(program_status));
        const int sig = WIFSIGNALED(program_status) ? WTERMSIG(program_status) : SIGKILL;
        ::prctl(PR_SET_DUMPABLE, 0);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
      }
      break;
    }
    if (program_done) begin_end();
    if (phase == Terminating && now_ns() >= deadline) phase = Killing;
    if (phase == Killing) signal_all(program, SIGKILL);
    timespec wait{};
    timespec* timeout = nullptr;
    if (phase != Running) {
      long left = phase == Terminating ? deadline - now_ns() : kKeeperStepNs;
      if (left > kKeeperStepNs) left = kKeeperStepNs;
      if (left < 0) left = 0;
      wait.tv_nsec = left;
      timeout = &wait;
    }
    siginfo_t info{};
    const int sig = ::sigtimedwait(&wanted, &info, timeout);
    // The parent's end comes as SIGHUP; one of its threads ending sends it too.
    if (sig == SIGTERM || (sig == SIGHUP && ::getppid() != plan.parent)) begin_end();
  }
}

// Starts the program under a keeper (see keep) with stdin from `stdin_fd` (or the null
// device when -1) and stdout/stderr on `out_fd`/`err_fd`; no other descriptor reaches it.
// `*pid` is the keeper's: waiting for it is waiting for the program and all it started.
int spawn(const std::vector<std::string>& argv, int stdin_fd, int out_fd, int err_fd,
          std::chrono::milliseconds grace, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    auto found = find_executable(path, search ? search : "/bin:/usr/bin", {});
    if (!found) return ENOENT;
    path = found->string();
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fds held{{report[0], report[1]}};

  KeeperPlan plan;
  plan.path = path.c_str();
  plan.argv = args.data();
  plan.envp = environ;
  plan.stdin_fd = stdin_fd;
  plan.out_fd = out_fd;
  plan.err_fd = err_fd;
  plan.report_fd = report[1];
  plan.parent = ::getpid();
  plan.grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t keeper = ::fork();
  const int fork_err = errno;
  if (keeper == 0) keep(plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper < 0) return fork_err;
  ::close(std::exchange(held.fds[1], -1));
  int err = 0;
  ssize_t n = 0;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    (void)wait_child(keeper);
    return err;
  }
  *pid = keeper;
  return 0;
}

// Blocks SIGPIPE on this thread for its lifetime and drops one raised meanwhile.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~BlockSigpipe() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

Result<SpawnedChild, int> spawn_piped(const std::vector<std::string>& argv, std::chrono::milliseconds term_grace) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  Fds held{{out[0], out[1]}};
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno);
  held.fds.push_back(err[0]);
  held.fds.push_back(err[1]);
  pid_t pid = -1;
  if (int rc = spawn(argv, -1, out[1], err[1], term_grace, &pid); rc != 0) return fail(rc);
  held.fds = {out[1], err[1]};  // the read ends go to the caller
  return SpawnedChild{pid, out[0], err[0]};
}

Result<ChildExit, int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return fail(errno);
  }
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

Result<bool, int> child_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return fail(errno);
  }
}

Result<ChildExit, int> end_child_group(pid_t pid, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // The keeper ends the run: SIGTERM to all of it, SIGKILL after the grace time.
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + grace + kKeeperMargin;
  for (;;) {
    auto ended = child_ended(pid);
    if (!ended) return fail(ended.error());
    if (*ended) return wait_child(pid);
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return wait_child(pid);
}

Result<ChildRun, int> run_to_end(const std::vector<std::string>& argv, std::string_view input,
                                 const ChildLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.time;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(errno);
  Fds held{{in[0], in[1]}};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  held.fds.push_back(out[0]);
  held.fds.push_back(out[1]);
  pid_t pid = -1;
  if (int rc = spawn(argv, in[0], out[1], out[1], limits.term_grace, &pid); rc != 0) return fail(rc);
  ::close(in[0]);
  ::close(out[1]);
  held.fds = {in[1], out[0]};
  int& to_child = held.fds[0];
  int& from_child = held.fds[1];
  ::fcntl(to_child, F_SETFL, O_NONBLOCK);

  // Feed and drain at once, so neither side can fill a pipe and stall the other. A child
  // that exits without reading its input must not take this process down with SIGPIPE.
  BlockSigpipe quiet;
  ChildRun run;
  size_t fed = 0;
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  while (from_child >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{from_child, POLLIN, 0}, {to_child, POLLOUT, 0}};
    int n = ::poll(fds, to_child >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (to_child >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(to_child, input.data() + fed, input.size() - fed);
      if (w > 0) fed += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[8192];
      ssize_t r = ::read(from_child, buf, sizeof buf);
      if (r > 0) {
        size_t room = limits.output_bytes - run.output.size();
        run.output.append(buf, std::min(room, static_cast<size_t>(r)));
        if (static_cast<size_t>(r) > room) {
          run.output_cut = true;
          break;
        }
      } else if (r == 0 || errno != EINTR) {
        ::close(from_child);
        from_child = -1;
      }
    }
  }
  // A pipe still open past the child's end belongs to something it left behind; waiting for
  // the child is bounded by the same limit.
  if (!run.timed_out && !run.output_cut) {
    for (;;) {
      auto ended = child_ended(pid);
      if (!ended) return fail(ended.error());
      if (*ended) break;
      if (Clock::now() >= deadline) {
        run.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Result<ChildExit, int> exit = fail(0);
  if (run.timed_out || run.output_cut) exit = end_child_group(pid, limits.term_grace);
  else exit = wait_child(pid);
  if (!exit) return fail(exit.error());
  run.exit = *exit;
  return run;
}

}  // namespace orvane::platform
