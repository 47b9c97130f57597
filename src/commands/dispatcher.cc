#include "commands/dispatcher.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "commands/async_runtime.h"
#include "commands/command_table.h"

namespace orvane {

namespace {

// Stands in when a caller hands no shell: events go nowhere.
class DetachedShell final : public ShellHandle {
 public:
  std::string window_label() const override { return {}; }
  void emit(std::string_view, const Json&) override {}
};

// Decodes, runs the body and answers exactly once.
void run_call(const CommandEntry& entry, CommandCall& call) {
  auto args = decode_args(entry, call.args);
  if (!args) {
    call.respond(false, Json(std::move(args).error()));
    return;
  }
  DetachedShell detached;
  ShellHandle& shell = call.shell ? *call.shell : detached;
  CommandOutcome outcome = fail(std::string());
  try {
    outcome = entry.body(*args, shell);
  } catch (const std::exception& e) {
    // A body must not leave the page waiting forever, nor take a worker thread down.
    outcome = fail(std::string(e.what()));
  }
  if (outcome)
    call.respond(true, *outcome);
  else
    call.respond(false, Json(std::move(outcome).error()));
}

}  // namespace

bool dispatch(std::span<const CommandEntry> table, CommandCall call) {
  const CommandEntry* entry = find_command(table, call.name);
  if (!entry || !entry->body) return false;
  if (!call.respond) call.respond = [](bool, const Json&) {};  // a caller that wants no answer
  if (entry->runs == RunsOn::Task) {
    // Nobody waits for the task; it owns the call until it answers.
    boost::asio::post(async_runtime(), [entry, call = std::move(call)]() mutable { run_call(*entry, call); });
    return true;
  }
  run_call(*entry, call);
  return true;
}

bool invoke_handler(CommandCall call) { return dispatch(command_table(), std::move(call)); }

}  // namespace orvane
