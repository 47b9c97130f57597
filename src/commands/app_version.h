#pragma once
// The application's version: the answer of `app_version` and the version of the shell's
// application context, which the updater compares with the update manifest.
#include <string_view>

namespace orvane {

inline constexpr std::string_view APP_VERSION = "2.0.2";

}  // namespace orvane
