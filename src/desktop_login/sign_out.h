#pragma once
// Sign-out: both tools off the gateway with their originals put back, the keys deleted, the
// sign-in in progress forgotten and the account e-mail removed, all under STATE_LOCK.
#include "core/json_file.h"
#include "core/result.h"
#include "tools/switch_commands.h"

namespace orvane {

// Stops at the first failure with its error's text; each tool restored is saved as off at
// once. `reply` builds the answer from the state as sign-out leaves it, still under the lock.
// A preferences.json that cannot be read is an error, found before anything is changed; one
// that does not parse counts as no preferences (one line on standard error, never rewritten).
[[nodiscard]] Result<Json, std::string> sign_out(const SwitchReply& reply);

}  // namespace orvane
