#pragma once
// The command table: each of the page's 31 commands with its arguments, the thread its
// body runs on, and the body. A command whose body is not built yet has no body and
// answers like an unknown name; wiring it is filling in its `body`.
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/arg_decode.h"
#include "commands/dispatcher.h"
#include "core/json_file.h"
#include "core/result.h"

namespace orvane {

// The kinds of argument a command takes. `Window` and `AppHandle` come from the shell
// (the call's ShellHandle), never from the argument object.
enum class ArgKind { String, Boolean, OptionalString, Bytes, StringList, EnvConflicts, Window, AppHandle };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

enum class RunsOn { Main, Task };

// The decoded arguments of one call, by key.
class CommandArgs {
 public:
  using Value = std::variant<std::string, bool, std::optional<std::string>, std::vector<uint8_t>,
                             std::vector<std::string>, std::vector<EnvConflictArg>>;

  void set(std::string_view key, Value value);
  // The caller asks by the key and type its entry declares; a mismatch is a table bug.
  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const std::optional<std::string>& optional_string(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  const std::vector<uint8_t>& bytes(std::string_view key) const { return get<std::vector<uint8_t>>(key); }
  const std::vector<std::string>& string_list(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const std::vector<EnvConflictArg>& env_conflicts(std::string_view key) const {
    return get<std::vector<EnvConflictArg>>(key);
  }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return std::get<T>(v);
    // Only reachable when a body asks for a key its own entry does not declare.
    throw std::logic_error("command body asked for an undeclared argument");
  }
  std::vector<std::pair<std::string, Value>> values_;
};

// A body's answer: the result as JSON, or the one error text of the rejection.
using CommandOutcome = Result<Json, std::string>;
using CommandBody = std::function<CommandOutcome(const CommandArgs&, ShellHandle&)>;

struct CommandEntry {
  std::string_view name;
  std::vector<ArgSpec> args;
  RunsOn runs = RunsOn::Main;
  CommandBody body;  // empty: not built yet, the name is answered as unknown
};

// The program's table, in the page's documented order.
std::span<const CommandEntry> command_table();

// The entry with exactly this name (byte for byte), or nullptr.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// Decodes the arguments of `entry` from `args` in the order of its argument list; the error is
// the whole rejection text ("invalid args `{}` for command `{}`: {}").
[[nodiscard]] Result<CommandArgs, std::string> decode_args(const CommandEntry& entry, const Json& args);

// invoke_handler over any table (tests use a table of their own).
bool dispatch(std::span<const CommandEntry> table, CommandCall call);

}  // namespace orvane
