#pragma once
// Sign-out: both tools off the gateway with their originals put back, the keys deleted, the
// sign-in in progress forgotten and the account e-mail removed, all under STATE_LOCK.
#include "core/json_file.h"
#include "core/result.h"
#include "tools/switch_commands.h"

namespace orvane {

// Stops at the first failure with its error's text; each tool restored is saved as off at
// once. `reply` builds the answer from the state as sign-out leaves it, still under the lock.
// A preferences.json that cannot be read, so that the e-mail may still be in it, is an error.
[[nodiscard]] Result<Json, std::string> sign_out(const SwitchReply& reply);

}  // namespace orvane
