// The process the kill-loop tests kill: it works on the tool homes and the data folder that
// its environment names, exactly as the application does, until it is killed.
//   switch_child cycle N : switches both tools on and off, with an exit's suspend and a
//                          start's resume in between (the cycle's steps, repeated), one byte
//                          on standard output when ready and after each step; after N steps
//                          it waits to be killed, so the test knows where a kill lands.
//                          Exits 3 when a switch fails by itself.
//   switch_child startup : the start-up steps once (reconcile, resume, port migration).
//   switch_child run STEP... : each writer of a user's file once, in order, one line per step
//                          on standard output: "STEP ok[ detail]" or "STEP error: TEXT".
//                          Steps: codex-on codex-off claude-on claude-off suspend reconcile
//                          resume start (what a killed write left put back, the reconcile,
//                          the resume) sign-out stale-fix env-fix
//                          skill. env-fix reads the environment store under
//                          SWITCH_CHILD_ENV_ROOTS ("home:config:machine"), never the machine's.
//   switch_child step S  : one step by name (boot_reconcile, resume, migrate, codex_on,
//                          codex_off, claude_on, claude_off), for the tests that race two
//                          processes; exits 3 when a switch fails.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codex/image_skill.h"
#include "codex/stale_auth.h"
#include "core/atomic_file.h"
#include "core/state_lock.h"
#include "desktop_login/sign_out.h"
#include "platform/env_store.h"
#include "tools/env_conflicts.h"
#include "tools/lifecycle.h"
#include "tools/switch_commands.h"
#include "tools/tool_paths.h"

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

void say(std::string_view step, const std::string& what) { printf("%.*s %s\n", int(step.size()), step.data(), what.c_str()); }

template <class R>
void answer(std::string_view step, const R& r, const std::string& detail = {}) {
  if constexpr (requires { r.error().display(); }) {
    if (!r.ok()) return say(step, "error: " + r.error().display());
  } else {
    if (!r.ok()) return say(step, "error: " + r.error());
  }
  say(step, detail.empty() ? "ok" : "ok " + detail);
}

bool env_roots_from_environment() {
  const char* roots = std::getenv("SWITCH_CHILD_ENV_ROOTS");
  if (!roots) return false;
  std::string text = roots;
  size_t a = text.find(':'), b = text.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  orvane::platform::set_env_store_roots(
      orvane::platform::EnvStoreRoots{text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)});
  return true;
}

void run_writer(std::string_view step) {
  if (step == "codex-on") return answer(step, orvane::deduzi_codex_on(GATEWAY, no_reply));
  if (step == "codex-off") return answer(step, orvane::deduzi_codex_off(no_reply));
  if (step == "claude-on") return answer(step, orvane::deduzi_claude_on(GATEWAY, no_reply));
  if (step == "claude-off") return answer(step, orvane::deduzi_claude_off(no_reply));
  if (step == "suspend" || step == "reconcile") {
    // These answer nothing: what they did is in their lines and the files.
    if (step == "suspend") orvane::suspend_tools_on_exit(); else orvane::boot_reconcile();
    return say(step, "ok");
  }
  if (step == "resume" || step == "start") {
    // A start: the reconcile (and what it puts back first), then the resume.
    if (step == "start") {
      orvane::restore_interrupted_writes();
      orvane::boot_reconcile();
    }
    orvane::resume_tools_on_launch();
    return say(step, "ok");
  }
  if (step == "sign-out") return answer(step, orvane::sign_out(no_reply));
  if (step == "stale-fix") {
    orvane::StateLockGuard lock;
    auto fixed = orvane::repair_stale_codex_auth(orvane::CodexPaths::resolve);
    return answer(step, fixed, fixed.ok() && fixed->backup_path ? "backup" : "nothing");
  }
  if (step == "env-fix") {
    if (!env_roots_from_environment()) return say(step, "error: no SWITCH_CHILD_ENV_ROOTS");
    auto found = orvane::detect_env_conflicts("codex");
    if (found.empty()) return say(step, "ok nothing");
    auto fixed = orvane::fix_env_conflicts(found);
    return answer(step, fixed, fixed.ok() ? "removed " + std::to_string(fixed->removed.size()) : "");
  }
  if (step == "skill") {
    auto home = orvane::CodexPaths::resolve();
    if (!home) return answer(step, home);
    return answer(step, orvane::install_image_skill(*home));
  }
  say(step, "error: unknown step");
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "cycle" && argc > 2) cycle(std::strtol(argv[2], nullptr, 10));
  if (mode == "run") {
    for (int i = 2; i < argc; ++i) {
      run_writer(argv[i]);
      fflush(stdout);
    }
    return 0;
  }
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
