// One write of a user's file, for the fault tests to run under strace (an error or a kill
// injected at one system call) and then the start-up restore.
//   user_write_child write PATH CONTENT_FILE [MODE]  write_user_file of the content file's bytes
//   user_write_child envfix PATH                      the environment fix: OPENAI_X=1 commented out
//   user_write_child asread PATH CONTENT_FILE READ_FILE  write_user_file_as_read, as read: READ_FILE's bytes
//   user_write_child restore                          restore_interrupted_writes (data_dir)
// Prints the error's display text and exits 1 when the write fails; the environment fix exits
// 4 when it kept the line (nothing written).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "platform/env_store.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "restore") {
    orvane::restore_interrupted_writes();
    return 0;
  }
  if (step == "envfix" && argc == 3) {
    namespace p = orvane::platform;
    auto plan = p::plan_env_removal({argv[2], p::EnvScope::User, p::EnvFileKind::BashStartup}, {{"OPENAI_X", "1"}}, "n");
    if (!plan) return 3;
    // The syntax check failed (its own calls hit): the line is kept, nothing is written.
    if (plan->removal.removed.empty()) return 4;
    auto dir = orvane::data_dir();
    if (!dir) return 3;
    plan->recovery_folder = orvane::write_recovery_folder(*dir);
    if (auto done = p::commit_env_removal(*plan); !done) {
      std::printf("io error on %s: %s\n", argv[2], done.error().detail.c_str());
      return 1;
    }
    return 0;
  }
  if (step == "asread" && argc == 5) {
    auto written = orvane::write_user_file_as_read(argv[2], orvane::test::read_file(argv[3]),
                                                   orvane::test::read_file(argv[4]));
    if (!written) {
      std::printf("%s\n", written.error().display().c_str());
      return 1;
    }
    return 0;
  }
  if (step != "write" || argc < 4) {
    std::fprintf(stderr, "usage: user_write_child write PATH CONTENT_FILE [MODE] | restore\n");
    return 2;
  }
  const std::string bytes = orvane::test::read_file(argv[3]);
  auto written = argc > 4 ? orvane::write_user_file(argv[2], bytes, static_cast<unsigned>(std::strtoul(argv[4], nullptr, 8)))
                          : orvane::write_user_file(argv[2], bytes);
  if (!written) {
    std::printf("%s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}
