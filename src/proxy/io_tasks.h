#pragma once
// The proxy's connections as tasks on a few worker threads. A task is written as blocking code
// on non-blocking sockets: where it would wait, io_wait parks it on its worker's epoll set, and
// the worker runs the tasks that are ready in the order they became ready. So a connection
// between requests costs a parked task, not a thread, and a few threads take the ready
// connections in turn, where a thread per connection left hundreds of them to the scheduler.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvane::proxy {

// Starts `task` on the least loaded of as many workers as half the CPUs the caller has now, two
// at least. False when there is no worker; `task` is then destroyed unrun, as it is when its stack
// cannot be had, and `unstarted` runs in its place (here, or on the worker), so that what the task
// would have served can still be answered. A worker that cannot be made is tried again only after
// a pause.
bool spawn_task(std::function<void()> task, std::function<void()> unstarted = {});

// As spawn_task, for a task that serves for the process's life (an accept loop): it is not
// counted among running_tasks.
bool spawn_service_task(std::function<void()> task);

// Counts work done by the calling task (bytes moved, or a unit per call); past a share of it the
// task goes to the back of its worker's ready tasks, so that a connection that never has to
// wait (a fast stream) does not hold the worker from the others.
void task_progress(size_t bytes);

// Whether the caller runs as a task.
bool in_task();

// As poll(2). Inside a task the task waits and its thread runs others meanwhile; what it reports
// are the descriptors whose readiness woke it (another may be ready as well).
int io_wait(pollfd* fds, nfds_t count, int timeout_ms);

// Tells io_wait that the calling task keeps `fd` open until it ends (its client): its waits on it
// for data or a hang-up then share one registration, which stays between them.
void io_kept_open(int fd);

// Tells io_wait what the calling task's last read of its kept descriptor found: `drained` when it
// took all there was (it read less than it asked, or nothing). The next wait for data on it then
// needs no call of its own; every other read must say false.
void io_read_drained(int fd, bool drained);

// How many times the calling task has given up its thread (each wait and yield), plus one; 0
// outside a task. While it is unchanged, no other task of its worker has run meanwhile.
uint64_t io_turns();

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
