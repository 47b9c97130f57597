#pragma once
// Two processes on one data folder: an orvane-invoke process fed one call per line, and a
// hold that keeps a loopback stand-in's answer back until the other process has acted.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/flock_wait.h"
#include "tools/switch_fixture.h"

namespace orvane::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A safety net only: every wait below is for a state.
constexpr std::chrono::seconds kLimit{120};

// Holds the answers to one path until released.
class Hold {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kLimit, [&] { return released_; });
  }
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kLimit, [&] { return arrived_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    arrived_ = 0;
    released_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

// One orvane-invoke process fed one call per line through a pipe, its answers in a file.
class Invoke {
 public:
  // With `uid` the process runs as that user (and its group), as another account would.
  Invoke(const std::vector<std::string>& env, const fs::path& out, std::optional<uid_t> uid = std::nullopt) : out_(out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = ORVANE_INVOKE_BIN;
    char* argv[] = {bin.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || ::dup2(fds[0], 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(127);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0))
        ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~Invoke() {
    close_input();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The "ok …" and "err …" lines so far.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    std::string text = test::file_or_none(out_).value_or("");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;  // a line still being written
      std::string line = text.substr(pos, end - pos);
      if (line.starts_with("ok ") || line.starts_with("err ")) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  bool wait_answers(size_t n) const {
    for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (answers().size() >= n) return true;
    return false;
  }
  pid_t pid() const { return pid_; }
  // Ends the input and waits for the process; its answers.
  std::vector<std::string> finish() {
    close_input();
    int status = 0;
    for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        break;
      }
    }
    EXPECT_TRUE(ended_) << "orvane-invoke did not end: " << test::file_or_none(out_).value_or("");
    return answers();
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool ended_ = false;
};

inline bool wait_for_file(const fs::path& path) {
  for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(2)))
    if (fs::exists(path)) return true;
  return false;
}

// Until the process has answered its one call or waits for the lock on `file`.
inline bool wait_answered_or_blocked(const Invoke& p, const fs::path& file) {
  for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(2)))
    if (!p.answers().empty() || waits_for_lock(p.pid(), file)) return true;
  return false;
}

}  // namespace orvane::test
