#pragma once
// The local proxy listens on its fixed port until its process ends, and ctest runs test
// processes in parallel: a test process takes this lock before it starts the proxy and keeps
// it until it exits, so only one process at a time holds the port.
namespace orvane::test {

// Blocks until no other process holds the lock; later calls in the same process return at once.
void hold_proxy_port_lock();

}  // namespace orvane::test
