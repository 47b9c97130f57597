#include "tests/support/proxy_port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace orvane::test {

void hold_proxy_port_lock() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto path = std::filesystem::temp_directory_path() / "orvane-proxy-port-18737.lock";
    // Never closed: the kernel drops the lock when the process ends, and so does the listener.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw std::runtime_error("cannot lock " + path.string());
  });
}

}  // namespace orvane::test
