#pragma once
// The permission table of the shell's own commands ("plugin:{plugin}|{command}").
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// nullopt when the table allows the shell command for the window; otherwise the
// rejection text "Command {} not allowed by ACL".
std::optional<std::string> judge_shell_command(std::string_view window_label, std::string_view command);

// Whether the opener may open this URL (its scope).
bool opener_url_allowed(std::string_view url);

// Who sent a call: the calling window's label, and whether the sending page is the
// one served from the embedded files under the application's own scheme.
struct ShellCaller {
  std::string window_label;
  bool local_content = true;
};

// Judges any call from the page: a shell command ("plugin:...") against the table, a
// program command by its origin alone (refused unless from local content). nullopt
// when allowed, else "Command {} not allowed by ACL".
std::optional<std::string> judge_call(const ShellCaller& caller, std::string_view name);

// Whether a call name names a shell command (begins with "plugin:").
bool is_shell_command(std::string_view name);

// The 97 allowed shell commands, sorted; and the opener's URL allow list.
std::span<const std::string_view> allowed_plugin_commands();
std::span<const std::string_view> opener_url_scope();

// The shell's glob over labels and URLs: '*' any run of characters, '?' any one.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace orvane
