#include <boost/asio/post.hpp>

#include "app/app.h"
#include "commands/async_runtime.h"
#include "core/atomic_file.h"
#include "tools/lifecycle.h"
#include "usage/key_check.h"

namespace orvane {

// Steps 1 to 6 of the setup hook, in this order, before the window exists; none of them
// stops start-up (each writes its own lines).
void run_launch_steps(App&) {
  // A rewrite a killed process left cut short is undone before anything reads the files.
  restore_interrupted_writes();
  boot_reconcile();
  resume_tools_on_launch();
  migrate_proxy_port();
  remove_legacy_image_skills();
  // Not awaited: it may wait on the gateway, and start-up must not.
  boost::asio::post(async_runtime(), [] { legacy_key_boot_task(); });
}

// At the Exit event (Quit, a restart, or SIGTERM/SIGHUP/SIGINT): the active tools are
// switched off and remembered in resume_on_launch.
void run_exit_steps(App&) { suspend_tools_on_exit(); }

}  // namespace orvane
