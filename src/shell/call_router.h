#pragma once
// Routing of the page's calls: the shell's own commands ("plugin:{plugin}|{command}")
// through the permission table to the few this shell provides, the program's commands
// to invoke_handler.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/permissions.h"
#include "shell/updater.h"

namespace orvane {

inline constexpr std::string_view NOT_PROVIDED_TEXT = "Command {} is not available in this shell";
inline constexpr std::string_view OPENER_REFUSED_TEXT = "Not allowed to open url {}";

// Event subscriptions the page made through "plugin:event|listen". Safe from any thread.
class EventListeners {
 public:
  struct Target {
    uint64_t event_id;
    int64_t handler;  // the page's own handler number
  };
  uint64_t add(std::string event, int64_t handler);
  bool remove(std::string_view event, uint64_t event_id);
  std::vector<Target> targets(std::string_view event) const;
  // A new document starts with no subscriptions.
  void clear();

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<std::string, Target>> subs_;
};

// The script that hands one event to each of its subscriptions in the page (main world).
std::string event_dispatch_script(std::string_view event, const Json& payload,
                                  const std::vector<EventListeners::Target>& targets);

// What the provided shell commands act on.
struct ShellServices {
  EventListeners* listeners = nullptr;
  // Opens an allowed URL in the default browser and answers the call itself.
  std::function<void(std::string url, Responder respond)> open_url;
  // Restarts the application (the call is never answered: the process goes away).
  std::function<void()> restart;
  // "plugin:updater|check" and "plugin:updater|download_and_install"; null: not provided.
  std::shared_ptr<Updater> updater;
};

// Answers one call from the page exactly once.
void route_call(const ShellCaller& caller, CommandCall call, ShellServices& services);

}  // namespace orvane
