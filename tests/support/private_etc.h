#pragma once
// Test-only helpers for tests that need /etc files of their own or a peer that has read
// everything sent to it.
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

// An /etc path and the text it should read as.
using EtcFiles = std::vector<std::pair<const char*, std::string>>;

// Gives the calling thread (and the threads it starts) a mount namespace of its own, also
// unsharing `more_namespaces` (CLONE_NEWNET, say), in which each of `files` reads as given.
// Needs root and mount namespaces.
inline bool private_etc_files(const EtcFiles& files, int more_namespaces = 0) {
  if (::unshare(CLONE_NEWNS | more_namespaces) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  for (const auto& [target, text] : files) {
    char path[] = "/tmp/orvane-etc-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    const bool mounted = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);
    if (!mounted) return false;
  }
  return true;
}

// Until the peer has acknowledged every byte sent on `fd` (for at most ten seconds): a
// close before that may reset the connection and drop what the peer has not read.
inline void wait_until_acknowledged(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int unacknowledged = 0;
  while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace orvane::test
