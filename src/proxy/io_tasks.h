#pragma once
// The proxy's connections as tasks on a few worker threads. A task is written as blocking code
// on non-blocking sockets: where it would wait, io_wait parks it on its worker's epoll set, and
// the worker runs the tasks that are ready in the order they became ready. So a connection
// between requests costs a parked task, not a thread, and a few threads take the ready
// connections in turn, where a thread per connection left hundreds of them to the scheduler.
#include <poll.h>

#include <cstddef>
#include <functional>

namespace orvane::proxy {

// Starts `task` on the least loaded of as many workers as the caller has CPUs now. False when
// there is no worker; `task` is then destroyed unrun, as it is when its stack cannot be had.
bool spawn_task(std::function<void()> task);

// Whether the caller runs as a task.
bool in_task();

// As poll(2). Inside a task the task waits and its thread runs others meanwhile; what it reports
// are the descriptors whose readiness woke it (another may be ready as well).
int io_wait(pollfd* fds, nfds_t count, int timeout_ms);

// Threads for calls that wait where io_wait cannot see (libcurl): at most this many, made as
// they are wanted; calls past them wait in turn.
inline constexpr size_t BLOCKING_THREADS = 64;

// Runs `work` on one of those threads, the calling task parked until it is done; never on the
// task's own worker. Outside a task it runs here. False when it could not be run: no such
// thread is there and none can be made.
[[nodiscard]] bool run_blocking(const std::function<void()>& work);

// The threads for blocking calls made so far.
size_t blocking_threads_made();

// Tasks started and not ended.
size_t running_tasks();

}  // namespace orvane::proxy
