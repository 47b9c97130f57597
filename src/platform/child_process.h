#pragma once
// Child processes with piped output. A child gets only the three standard descriptors,
// whatever else this process has open (libcurl's sockets are not close-on-exec), and
// default signal handling (an ignored SIGPIPE would otherwise be inherited), in a process
// group of its own. It runs under a keeper process of ours, which ends whatever the child
// started (in its group or not: setsid, a double fork) once the child has ended, when told
// to end it, or when this application is gone; the pid a caller holds is the keeper's, and
// it ends with the child's own exit once nothing of the run is left.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvane::platform {

// A started child: its id and the read ends of its output pipes (owned by the caller).
struct SpawnedChild {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts argv[0] (looked up along PATH when it has no '/') with standard input from the
// null device and both output streams on pipes. What the child leaves running when it ends,
// or all of the run when it is ended, gets SIGTERM, and SIGKILL `term_grace` later. The
// error is the errno of the failure.
[[nodiscard]] Result<SpawnedChild, int> spawn_piped(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds term_grace);

// How a child ended.
struct ChildExit {
  std::optional<int> code;    // the exit code when it exited
  std::optional<int> signal;  // the signal that ended it otherwise
};
// Waits for the child (retrying on EINTR); the error is the errno.
[[nodiscard]] Result<ChildExit, int> wait_child(pid_t pid);

// What a child run to its end may take. At the time limit, or once it has printed more than
// the output bound, all of the run is sent SIGTERM, and SIGKILL after the grace time: a
// program found first on PATH may sleep, print without end or ignore SIGTERM.
struct ChildLimits {
  std::chrono::milliseconds time{30'000};
  size_t output_bytes = 1 << 20;
  std::chrono::milliseconds term_grace{2'000};
};

// Whether the child has ended; it is left unreaped (its group id stays its own).
[[nodiscard]] Result<bool, int> child_ended(pid_t pid);

// Ends the run of `pid` (a keeper): all of it gets SIGTERM, then SIGKILL once `grace` has
// passed, and the keeper is reaped.
[[nodiscard]] Result<ChildExit, int> end_child_group(pid_t pid, std::chrono::milliseconds grace);

// Runs a program to its end with `input` on its standard input; both output streams are
// collected together, up to the output bound. The error is the errno of starting or waiting.
struct ChildRun {
  ChildExit exit;
  std::string output;
  bool timed_out = false;   // ended at the time limit
  bool output_cut = false;  // ended for printing past the output bound; `output` holds the bound
};
[[nodiscard]] Result<ChildRun, int> run_to_end(const std::vector<std::string>& argv, std::string_view input,
                                               const ChildLimits& limits = {});

}  // namespace orvane::platform
