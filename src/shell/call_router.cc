/*
 * Decides what becomes of each call a page makes and keeps the table of event subscriptions.
 * route_call asks judge_call first, then runs shell commands from the PROVIDED table and passes
 * other names to invoke_handler. The shell handlers check their arguments one at a time and answer
 * with the first error, or hand the responder on to whoever finishes the work. EventListeners
 * guards its list with a mutex, and event_dispatch_script turns a snapshot of its targets into
 * JavaScript for the page.
 */
#include "shell/call_router.h"

#include <fmt/core.h>

#include <algorithm>

#include "commands/arg_decode.h"

namespace orvane {

namespace {

constexpr std::string_view EVENT_NAME_REASON =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// The pattern arrives as a parameter, so fmt can't check it at compile time; runtime() moves that
// check to the call, where a malformed pattern throws.
std::string format_text(std::string_view pattern, std::string_view arg) {
  return fmt::format(fmt::runtime(pattern), arg);
}

void reject(const Responder& respond, std::string text) { respond(false, Json(std::move(text))); }

// Tests single bytes, so any non-ASCII letter is refused along with the empty name.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// A required argument, or the shell's argument error.
Result<const Json*, std::string> require(const Json& args, std::string_view command, std::string_view key) {
  // Arguments that are no object, a missing key and an explicit null all get the same missing-key
  // error. The test must precede the lookup below, since a const Json can't be indexed by an
  // absent key.
  if (!args.is_object() || !args.contains(key) || args[std::string(key)].is_null())
    return fail(invalid_args_text(key, command, missing_key_reason(command, key)));
  // Points into args, so the result is good only while the call's arguments live.
  return &args[std::string(key)];
}

// The test is on the JSON type, not the value: 3 passes, while 3.0 and "3" are refused.
Result<int64_t, std::string> require_integer(const Json& args, std::string_view command, std::string_view key) {
  auto v = require(args, command, key);
  if (!v) return fail(std::move(v).error());
  if (!(*v)->is_number_integer())
    return fail(invalid_args_text(key, command,
                                  fmt::format("invalid type: {}, expected an integer", (*v)->type_name())));
  return (*v)->get<int64_t>();
}

Result<std::string, std::string> require_string(const Json& args, std::string_view command, std::string_view key) {
  auto v = require(args, command, key);
  if (!v) return fail(std::move(v).error());
  auto s = decode_string(**v);
  if (!s) return fail(invalid_args_text(key, command, s.error()));
  return std::move(*s);
}

Result<std::string, std::string> require_event_name(const Json& args, std::string_view command) {
  auto name = require_string(args, command, "event");
  // An error from require_string skips this test and is returned unchanged, so a missing name is
  // not reported as a badly spelled one.
  if (name && !valid_event_name(*name)) return fail(invalid_args_text("event", command, EVENT_NAME_REASON));
  return name;
}

void event_listen(CommandCall& call, ShellServices& services) {
  auto event = require_event_name(call.args, "listen");
  if (!event) return reject(call.respond, std::move(event).error());
  auto handler = require_integer(call.args, "listen", "handler");
  if (!handler) return reject(call.respond, std::move(handler).error());
  // The answer is the new subscription's id, the value unlisten expects back as eventId.
  call.respond(true, Json(services.listeners->add(std::move(*event), *handler)));
}

void event_unlisten(CommandCall& call, ShellServices& services) {
  auto event = require_event_name(call.args, "unlisten");
  if (!event) return reject(call.respond, std::move(event).error());
  auto id = require_integer(call.args, "unlisten", "eventId");
  if (!id) return reject(call.respond, std::move(id).error());
  // The result is ignored on purpose of the reply: an id that is already gone is answered with
  // null like a successful removal.
  services.listeners->remove(*event, static_cast<uint64_t>(*id));
  call.respond(true, Json());
}

void opener_open_url(CommandCall& call, ShellServices& services) {
  auto url = require_string(call.args, "open_url", "url");
  if (!url) return reject(call.respond, std::move(url).error());
  // Must stay ahead of open_url: a URL outside the scope is answered here and goes no further.
  if (!opener_url_allowed(*url)) return reject(call.respond, format_text(OPENER_REFUSED_TEXT, *url));
  services.open_url(std::move(*url), std::move(call.respond));
}

void updater_check(CommandCall& call, ShellServices& services) {
  // With no updater set, the command is answered just like a shell command that has no entry in
  // PROVIDED.
  if (!services.updater) return reject(call.respond, format_text(NOT_PROVIDED_TEXT, call.name));
  answer_update_check(services.updater, std::move(call.respond));
}

void updater_download_and_install(CommandCall& call, ShellServices& services) {
  if (!services.updater) return reject(call.respond, format_text(NOT_PROVIDED_TEXT, call.name));
  answer_update_install(services.updater, call.args, std::move(call.respond));
}

struct Provided {
  std::string_view name;
  void (*run)(CommandCall&, ShellServices&);
};
// Names must match in full. Each entry answers through call.respond or passes it on, except
// restart, which sends no reply.
constexpr Provided PROVIDED[] = {
    {"plugin:event|listen", event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:opener|open_url", opener_open_url},
    {"plugin:process|restart", [](CommandCall&, ShellServices& s) { s.restart(); }},
    {"plugin:updater|check", updater_check},
    {"plugin:updater|download_and_install", updater_download_and_install},
};

}  // namespace

uint64_t EventListeners::add(std::string event, int64_t handler) {
  std::lock_guard lock(mu_);
  // Taken under the lock, so two threads can't get the same id.
  uint64_t id = next_id_++;
  subs_.push_back({std::move(event), Target{id, handler}});
  return id;
}

bool EventListeners::remove(std::string_view event, uint64_t event_id) {
  std::lock_guard lock(mu_);
  // Both the name and the id must match; an id given with another event's name removes nothing.
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const auto& s) { return s.first == event && s.second.event_id == event_id; });
  if (it == subs_.end()) return false;
  subs_.erase(it);
  return true;
}

// Returns copies in order of subscription, so the caller can build its script without holding the
// lock.
std::vector<EventListeners::Target> EventListeners::targets(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<Target> out;
  for (const auto& s : subs_)
    if (s.first == event) out.push_back(s.second);
  return out;
}

// Leaves next_id_ as it is, so an id from before the clear can't match a later subscription.
void EventListeners::clear() {
  std::lock_guard lock(mu_);
  subs_.clear();
}

std::string event_dispatch_script(std::string_view event, const Json& payload,
                                  const std::vector<EventListeners::Target>& targets) {
  if (targets.empty()) return {};
  // The script runs in its own function scope and does nothing when the page has no __ORVANE__
  // object. Each target gets one __dispatch call with the same event and payload but its own id
  // and handler. The true passed to dump escapes non-ASCII characters, which keeps the script
  // plain ASCII.
  std::string script = "(() => { const b = window.__ORVANE__; if (!b) return;\n";
  for (const auto& t : targets) {
    Json m = {{"event", event}, {"id", t.event_id}, {"payload", payload}, {"handler", t.handler}};
    // JSON is a JavaScript expression; error_handler::replace keeps bad UTF-8 from throwing.
    script += "b.__dispatch(" + m.dump(-1, ' ', true, Json::error_handler_t::replace) + ");\n";
  }
  script += "})();";
  return script;
}

void route_call(const ShellCaller& caller, CommandCall call, ShellServices& services) {
  // Comes before any lookup, so a refused caller gets this text whether or not the command exists.
  if (auto refused = judge_call(caller, call.name)) return reject(call.respond, std::move(*refused));
  if (is_shell_command(call.name)) {
    for (const auto& p : PROVIDED)
      if (p.name == call.name) return p.run(call, services);
    // A shell command without an entry ends here and is never offered to invoke_handler.
    return reject(call.respond, format_text(NOT_PROVIDED_TEXT, call.name));
  }
  // Both are copied because call is moved away below, and they are still needed to answer when no
  // handler takes the name.
  std::string name = call.name;
  Responder respond = call.respond;
  if (!invoke_handler(std::move(call))) reject(respond, format_text(NOT_FOUND_TEXT, name));
}

}  // namespace orvane
