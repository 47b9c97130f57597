#pragma once
// Per-user data protection for the key files: a secretbox envelope under a master key
// held by the Secret Service (or a 0600 file where none answers).
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane::platform {

// True when bytes begin with the envelope's header.
bool is_protected_blob(std::string_view bytes);
// The envelope for the plain bytes; the error is the system's message.
[[nodiscard]] Result<std::string, std::string> protect_data(std::string_view plain);
[[nodiscard]] Result<std::string, std::string> unprotect_data(std::string_view blob);

}  // namespace orvane::platform
