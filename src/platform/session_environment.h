#pragma once
// The environment of the running session's service manager: programs started from the
// desktop get their variables from it, whatever the files now say.
#include <string>
#include <vector>

#include "core/result.h"

namespace orvane::platform {

// Why the service manager still has the variables: whether a manager answered at all (it
// may have refused), and the system's words for the log.
struct SessionEnvError {
  bool manager_answered = false;
  std::string detail;
};

// Unsets the variables in the systemd user manager (UnsetEnvironment over the session bus,
// as `systemctl --user unset-environment` does). The error says why that was not possible:
// no session bus, no manager answering on it, or the manager's refusal.
[[nodiscard]] Result<void, SessionEnvError> unset_session_environment(const std::vector<std::string>& names);

}  // namespace orvane::platform
