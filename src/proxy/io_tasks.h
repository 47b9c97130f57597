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

// Runs `work` on a thread for calls that wait where io_wait cannot see (the resolver, libcurl),
// the calling task parked until it is done. Outside a task it runs here.
void run_blocking(const std::function<void()>& work);

// Tasks started and not ended.
size_t running_tasks();

}  // namespace orvane::proxy
