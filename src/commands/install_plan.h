#pragma once
// What the Claude Code install panel shows before an install starts.
#include <string>
#include <string_view>

#include "core/json_file.h"

namespace orvane {

// The vendor's published Linux installer. It is shown to the user as it is, printed
// after "$ " as the first install-log line, and run as `bash -o pipefail -c <text>` so a
// failed download fails the install instead of piping an empty script into bash. The
// script is fetched over TLS 1.2+ only, and a redirect cannot drop to plain http.
inline constexpr std::string_view INSTALLER_ONE_LINER =
    "curl --proto '=https' --tlsv1.2 -fsSL https://claude.ai/install.sh | bash";

struct InstallPlan {
  std::string command;
  bool supported = true;
};

InstallPlan claude_install_plan();
// {"command", "supported"} in that order.
Json install_plan_to_json(const InstallPlan& plan);

}  // namespace orvane
