#include "app/app.h"

namespace orvane {

// Steps 1 to 6 of the setup hook, in this order; none of them may stop start-up:
//  1. data folder and state.json, boot reconcile of Codex then Claude Code (which may
//     start the proxy), and saving state.json with drift_recovered_tools;
//  2. resume_tools_on_launch, then migrate_proxy_port;
//  3. removal of the legacy "orvane-image" skill folder from both tool homes;
//  4. legacy_key_boot_task spawned on the async runtime, not awaited.
// They come with the start-up reconcile and resume work.
void run_launch_steps(App&) {}

// At the Exit event: suspend_tools_on_exit (switch the active tools off, remember them
// in resume_on_launch). It comes with the resume and suspend work.
void run_exit_steps(App&) {}

}  // namespace orvane
