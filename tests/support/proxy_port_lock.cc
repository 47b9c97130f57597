#include "tests/support/proxy_port_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

constexpr uint16_t PORT = 18737;

// True when a listener could bind the port now, as the proxy does (SO_REUSEADDR).
bool port_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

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
    // The previous holder's exit may close the lock before its listener, and an application it
    // started may still be ending: wait until the port is really free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_free() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
}

}  // namespace orvane::test
