#pragma once
// invoke_handler: the one door from the page to the backend's 31 commands.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_file.h"

namespace orvane {

// What a command may ask of the shell that delivered it. Implemented by the GTK shell
// and by test doubles (orvane-invoke, the tests). A body that sends events after it has
// answered (the installer) keeps the handle alive through shared_from_this.
class ShellHandle : public std::enable_shared_from_this<ShellHandle> {
 public:
  virtual ~ShellHandle() = default;
  // The label of the calling window ("main-windows").
  virtual std::string window_label() const = 0;
  // Sends a named event with a JSON payload to every window; callable from any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Applies the page's colour theme ("light", "dark" or "system") to the calling window;
  // main thread only.
  virtual void set_appearance(std::string_view /*theme*/) {}
};

// Answers a call exactly once: resolve with a JSON value, or reject with a JSON value
// (this program always rejects with a string). Callable from any thread.
using Responder = std::function<void(bool resolved, const Json& value)>;

struct CommandCall {
  std::string name;
  Json args = Json::object();
  std::shared_ptr<ShellHandle> shell;
  Responder respond;
};

// True when `call.name` is a command of the table; the call is then answered exactly
// once (before returning, or later by its task). False for an unknown name: the call is
// not answered and the shell rejects it with NOT_FOUND_TEXT.
bool invoke_handler(CommandCall call);

// The shell's rejection of an unknown name, with the name.
inline constexpr std::string_view NOT_FOUND_TEXT = "Command {} not found";

}  // namespace orvane
