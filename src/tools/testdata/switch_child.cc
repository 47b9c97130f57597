// The process the kill-loop tests kill: it works on the tool homes and the data folder that
// its environment names, exactly as the application does, until it is killed.
//   switch_child cycle N : switches both tools on and off, with an exit's suspend and a
//                          start's resume in between (the cycle's steps, repeated), one byte
//                          on standard output when ready and after each step; after N steps
//                          it waits to be killed, so the test knows where a kill lands.
//                          Exits 3 when a switch fails by itself.
//   switch_child startup : the start-up steps once (reconcile, resume, port migration).
//   switch_child step S  : one step by name (boot_reconcile, resume, migrate, codex_on,
//                          codex_off, claude_on, claude_off), for the tests that race two
//                          processes; exits 3 when a switch fails.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tools/lifecycle.h"
#include "tools/switch_commands.h"

namespace {

using orvane::AppState;
using orvane::Json;
using orvane::Result;

Result<Json, std::string> no_reply(const AppState&) { return Json(); }

// The gateway base URL is only recorded: nothing is sent to it.
constexpr std::string_view GATEWAY = "https://gateway.example.test";

void done_one() {
  char c = '.';
  if (::write(STDOUT_FILENO, &c, 1) != 1) _exit(4);
}

void must(const Result<Json, std::string>& r, const char* what) {
  if (!r.ok()) {
    fprintf(stderr, "switch_child: %s failed: %s\n", what, r.error().c_str());
    _exit(3);
  }
}

// Step `i` of the cycle; kill_loop.h's CYCLE_STEPS counts these.
void run_step(int i) {
  switch (i) {
    case 0: return must(orvane::deduzi_codex_on(GATEWAY, no_reply), "codex on");
    case 1: return must(orvane::deduzi_claude_on(GATEWAY, no_reply), "claude on");
    case 2: return must(orvane::deduzi_codex_on(GATEWAY, no_reply), "codex on again");
    case 3: return orvane::suspend_tools_on_exit();
    case 4: return orvane::resume_tools_on_launch();
    case 5: return must(orvane::deduzi_codex_off(no_reply), "codex off");
    case 6: return must(orvane::deduzi_claude_on(GATEWAY, no_reply), "claude on again");
    default: return must(orvane::deduzi_claude_off(no_reply), "claude off");
  }
}
constexpr int CYCLE_STEPS = 8;

[[noreturn]] void cycle(long steps) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died before killing us
  done_one();                          // ready
  for (long done = 0; done < steps; ++done) {
    run_step(static_cast<int>(done % CYCLE_STEPS));
    done_one();
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "cycle" && argc > 2) cycle(std::strtol(argv[2], nullptr, 10));
  if (mode == "step" && argc > 2) {
    std::string_view step = argv[2];
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (step == "boot_reconcile") orvane::boot_reconcile();
    else if (step == "resume") orvane::resume_tools_on_launch();
    else if (step == "migrate") orvane::migrate_proxy_port();
    else if (step == "codex_on") must(orvane::deduzi_codex_on(GATEWAY, no_reply), "codex on");
    else if (step == "codex_off") must(orvane::deduzi_codex_off(no_reply), "codex off");
    else if (step == "claude_on") must(orvane::deduzi_claude_on(GATEWAY, no_reply), "claude on");
    else if (step == "claude_off") must(orvane::deduzi_claude_off(no_reply), "claude off");
    else return 2;
    return 0;
  }
  if (mode == "startup") {
    orvane::boot_reconcile();
    orvane::resume_tools_on_launch();
    orvane::migrate_proxy_port();
    return 0;
  }
  fprintf(stderr, "switch_child: unknown mode\n");
  return 2;
}
