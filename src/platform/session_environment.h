#pragma once
// The environment of the running session's service manager: programs started from the
// desktop get their variables from it, whatever the files now say.
#include <string>
#include <vector>

#include "core/result.h"

namespace orvane::platform {

// Unsets the variables in the systemd user manager (UnsetEnvironment over the session bus,
// as `systemctl --user unset-environment` does). The error says why that was not possible:
// no session bus, or no manager answering on it.
[[nodiscard]] Result<void, std::string> unset_session_environment(const std::vector<std::string>& names);

}  // namespace orvane::platform
