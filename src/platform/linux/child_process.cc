#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Spawns with stdin from `stdin_fd` (or the null device when -1) and stdout/stderr on
// `out_fd`/`err_fd`; every other descriptor is closed in the child.
int spawn(const std::vector<std::string>& argv, int stdin_fd, int out_fd, int err_fd, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  SpawnParts parts;
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&parts.actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&parts.actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&parts.actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&parts.attr, &none);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  // Its own process group, so what it starts can be ended with it.
  posix_spawnattr_setpgroup(&parts.attr, 0);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return posix_spawnp(pid, args[0], &parts.actions, &parts.attr, args.data(), environ);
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

Result<SpawnedChild, int> spawn_piped(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  Fds held{{out[0], out[1]}};
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno);
  held.fds.push_back(err[0]);
  held.fds.push_back(err[1]);
  pid_t pid = -1;
  if (int rc = spawn(argv, -1, out[1], err[1], &pid); rc != 0) return fail(rc);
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
  ::kill(-pid, SIGTERM);
  const auto until = Clock::now() + grace;
  for (;;) {
    auto ended = child_ended(pid);
    if (!ended) return fail(ended.error());
    if (*ended || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is left of the group, the leader too when it ignored SIGTERM.
  ::kill(-pid, SIGKILL);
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
  if (int rc = spawn(argv, in[0], out[1], out[1], &pid); rc != 0) return fail(rc);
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
