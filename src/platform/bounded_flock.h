#pragma once
// flock(LOCK_EX) with a bound per thread: the window's main loop must not wait without end for
// a lock another process holds (a copy stopped with Ctrl-Z inside a locked step).
#include <chrono>
#include <functional>
#include <optional>

namespace orvane::platform {

// Bounds every flock_exclusive this thread makes from now on (nullopt: no bound, every
// thread's default).
void set_flock_wait_bound(std::optional<std::chrono::milliseconds> bound);
std::optional<std::chrono::milliseconds> flock_wait_bound();

// What this thread's waits do once the bound has passed: with no handler (the default) they
// give up; with one they call it and go on waiting without bound, for a thread whose waits
// need only say that they are held up.
void set_flock_overrun(std::function<void()> handler);
// Calls this thread's handler: true when there is one, and the wait goes on.
bool flock_overrun();

// The moment the calling thread's bound ends, counted from now; time_point::max() without one.
std::chrono::steady_clock::time_point flock_deadline();

// flock(fd, LOCK_EX), waiting until `deadline` at most: 0, ETIMEDOUT once it passed (unless
// flock_overrun() has the wait go on), or the errno. The wait is the kernel's own queued one (/proc/locks shows it), not a poll.
int flock_exclusive(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace orvane::platform
