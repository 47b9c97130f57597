#pragma once
// The scripts the shell puts into its page at document start (from page_bridge.js and
// channel_relay.js beside this file).
#include <string>
#include <string_view>

namespace orvane {

// Main world: window.__ORVANE__.invoke / listen, and the portal base it names.
std::string page_bridge_script(std::string_view portal_base);
// The shell's own world: the relay to the script message handler.
std::string_view channel_relay_script();

// The name of the shell's script world and of its message handler.
inline constexpr const char* SHELL_SCRIPT_WORLD = "orvane-shell";
inline constexpr const char* CHANNEL_HANDLER = "orvane";
// The relay's report of the language the page shows.
inline constexpr const char* LANGUAGE_HANDLER = "orvaneLang";

}  // namespace orvane
