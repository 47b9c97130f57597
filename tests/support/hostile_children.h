#pragma once
// Programs that leave something running as they end: each thing they start writes its pid
// to a file before the program goes on, so a test knows every one of them and can look
// whether it still runs once the run has ended.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::test {

// None of them holds the program's output, so that its run would end with the program
// even where nothing ends them (a holder of the output is a case of its own).
struct HostileShape {
  const char* name;
  const char* starts;  // bash lines starting the ones left behind; each appends `$$` to "$PIDS"
  int count;           // how many pids they write
};

inline const std::vector<HostileShape>& hostile_shapes() {
  static const std::vector<HostileShape> shapes = {
      {"a sleep in the background", "sh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &", 1},
      {"a sleep in its own group", "set -m\nsh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &\nset +m", 1},
      {"a setsid grandchild", "setsid sh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &", 1},
      {"a double fork", "(sh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &)", 1},
      {"a child ignoring SIGTERM", "sh -c 'trap \"\" TERM; echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &", 1},
      {"all of them, the last in a new session and double forked",
       "sh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &\n"
       "set -m\nsh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &\nset +m\n"
       "(setsid sh -c 'trap \"\" TERM; echo $$ >>\"$PIDS\"; exec sleep 600' >/dev/null 2>&1 &)",
       3},
  };
  return shapes;
}

// A bash script that starts the shape, waits until each one has written its pid, prints
// "started" and exits with `code`.
inline std::string hostile_script(const HostileShape& shape, const std::filesystem::path& pids, int code) {
  return "PIDS='" + pids.string() + "'; export PIDS\n" + shape.starts + "\nwhile [ \"$(cat \"$PIDS\" 2>/dev/null | wc -l)\" -lt " +
         std::to_string(shape.count) + " ]; do sleep 0.01; done\necho started\nexit " + std::to_string(code) + "\n";
}

inline std::vector<pid_t> read_pids(const std::filesystem::path& pids) {
  std::vector<pid_t> out;
  std::ifstream in(pids);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Whether the process still runs (a zombie only waits for its reaper).
inline bool still_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

inline std::vector<pid_t> running_of(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t p : pids)
    if (still_runs(p)) out.push_back(p);
  return out;
}

// Ends what a failed test left behind.
inline void kill_all(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

}  // namespace orvane::test
