#pragma once
// Whether a process waits for another's flock: what a test that holds a lock file waits for.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

// Whether process `pid` (any of its threads) is waiting for the flock on `file`: a "->" line of
// /proc/locks.
inline bool waits_for_lock(pid_t pid, const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, arrow, kind, mode, access, who, where;
    in >> id >> arrow >> kind >> mode >> access >> who >> where;
    if (arrow != "->" || kind != "FLOCK") continue;
    if (who == std::to_string(pid) && where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
      return true;
  }
  return false;
}

// Another process holding the flocks on `files` (made when missing) until release() or its
// own end, as a second copy of the application stopped inside a locked step would.
class FlockHolder {
 public:
  explicit FlockHolder(const std::vector<std::filesystem::path>& files) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test process has threads.
      ::close(ready[0]);
      ::close(go[1]);
      for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      }
      char c = 'h';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      while (::read(go[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~FlockHolder() { release(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

}  // namespace orvane::test
