#pragma once
// A fixed port (the built-in gateway's and portal's, which the stand-in must take) is used by
// several test processes that ctest runs at once: one process at a time holds each, for as
// long as this guard lives.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::test {

// The port of a built-in address ("https://host:port"; 443 without one).
inline uint16_t port_of(std::string_view url) {
  const size_t colon = url.rfind(':');
  return colon == std::string_view::npos || colon < 6 ? 443 : uint16_t(std::stoi(std::string(url.substr(colon + 1))));
}

class FixedPortLock {
 public:
  explicit FixedPortLock(uint16_t port) {
    const std::string path = "/tmp/orvane-test-port-" + std::to_string(port) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FixedPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orvane::test
