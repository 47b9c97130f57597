#pragma once
// The permission table of the shell's own commands ("plugin:{plugin}|{command}").
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// nullopt when the table allows the shell command for the window; otherwise the
// rejection text "Command {} not allowed by ACL".
std::optional<std::string> judge_shell_command(std::string_view window_label, std::string_view command);

// Whether the opener may open this URL (its scope).
bool opener_url_allowed(std::string_view url);

}  // namespace orvane
