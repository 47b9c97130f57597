#pragma once
// The application's version: the answer of `app_version` and the version of the shell's
// application context, which the updater compares with the update manifest.
#include <string_view>

namespace orvane {

#ifdef ORVANE_APP_VERSION_OVERRIDE
// Only the test build's second executable, offered as the next version by the self-update
// tests, is built with another version.
inline constexpr std::string_view APP_VERSION = ORVANE_APP_VERSION_OVERRIDE;
#else
inline constexpr std::string_view APP_VERSION = "2.0.2";
#endif

}  // namespace orvane
