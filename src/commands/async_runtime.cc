#include "commands/async_runtime.h"

#include <algorithm>
#include <thread>

namespace orvane {

boost::asio::thread_pool& async_runtime() {
  // Deliberately leaked, see the header.
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace orvane
