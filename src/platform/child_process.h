#pragma once
// Child processes with piped output. A child gets only the three standard descriptors,
// whatever else this process has open (libcurl's sockets are not close-on-exec), and
// default signal handling (an ignored SIGPIPE would otherwise be inherited), in a process
// group of its own.
#include <sys/types.h>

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
// null device and both output streams on pipes. The error is the errno of the failure.
[[nodiscard]] Result<SpawnedChild, int> spawn_piped(const std::vector<std::string>& argv);

// How a child ended.
struct ChildExit {
  std::optional<int> code;    // the exit code when it exited
  std::optional<int> signal;  // the signal that ended it otherwise
};
// Waits for the child (retrying on EINTR); the error is the errno.
[[nodiscard]] Result<ChildExit, int> wait_child(pid_t pid);

// Runs a program to its end with `input` on its standard input; both output streams are
// collected together. The error is the errno of starting or waiting.
struct ChildRun {
  ChildExit exit;
  std::string output;
};
[[nodiscard]] Result<ChildRun, int> run_to_end(const std::vector<std::string>& argv, std::string_view input);

}  // namespace orvane::platform
