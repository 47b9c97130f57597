// The process the kill-loop tests kill: it works on the tool homes and the data folder that
// its environment names, exactly as the application does, until it is killed.
//   switch_child cycle   : switches both tools on and off in a loop, with an exit's suspend
//                          and a start's resume in between, one byte on standard output
//                          after each step; exits 3 when a switch fails by itself.
//   switch_child startup : the start-up steps once (reconcile, resume, port migration).
#include <unistd.h>

#include <cstdio>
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
  done_one();
}

[[noreturn]] void cycle() {
  done_one();  // ready
  for (;;) {
    must(orvane::deduzi_codex_on(GATEWAY, no_reply), "codex on");
    must(orvane::deduzi_claude_on(GATEWAY, no_reply), "claude on");
    must(orvane::deduzi_codex_on(GATEWAY, no_reply), "codex on again");
    orvane::suspend_tools_on_exit();
    done_one();
    orvane::resume_tools_on_launch();
    done_one();
    must(orvane::deduzi_codex_off(no_reply), "codex off");
    must(orvane::deduzi_claude_on(GATEWAY, no_reply), "claude on again");
    must(orvane::deduzi_claude_off(no_reply), "claude off");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "cycle") cycle();
  if (mode == "startup") {
    orvane::boot_reconcile();
    orvane::resume_tools_on_launch();
    orvane::migrate_proxy_port();
    return 0;
  }
  fprintf(stderr, "switch_child: unknown mode\n");
  return 2;
}
