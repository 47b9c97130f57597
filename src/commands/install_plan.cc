/*
 * Builds the plan from the fixed installer command, always marked supported, and renders it as
 * JSON.
 */
#include "commands/install_plan.h"

namespace orvane {

InstallPlan claude_install_plan() { return InstallPlan{std::string(INSTALLER_ONE_LINER), true}; }

Json install_plan_to_json(const InstallPlan& plan) {
  Json j = Json::object();
  j["command"] = plan.command;
  j["supported"] = plan.supported;
  return j;
}

}  // namespace orvane
