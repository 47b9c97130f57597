// orvane-invoke: calls commands of the dispatcher in-process, as the page would, and
// prints each answer as one line: "ok <json>" or "err <text>".
//   orvane-invoke COMMAND [ARGS_JSON]   one call
//   orvane-invoke < calls               one call per line: {"cmd": "...", "args": {...}}
// Events the commands send are printed as "event <name> <json>". The exit status is 0
// when every call was answered with a result, 1 otherwise, 2 for a usage error.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "core/log_line.h"

namespace orvane {
namespace {

constexpr std::string_view kWindowLabel = "main-windows";

std::mutex g_out_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The shell as far as a command sees it: one window, events printed as they come.
class PrintingShell final : public ShellHandle {
 public:
  std::string window_label() const override { return std::string(kWindowLabel); }
  void emit(std::string_view event, const Json& payload) override {
    print_line(fmt::format("event {} {}", event, compact(payload)));
  }
};

// Runs one call and waits for its answer (a task answers from a worker thread).
bool run_call(const std::shared_ptr<ShellHandle>& shell, const std::string& name, Json args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, Json>> answer;
  CommandCall call{name, std::move(args), shell, [&](bool resolved, const Json& value) {
                     std::lock_guard lock(mu);
                     answer.emplace(resolved, value);
                     cv.notify_all();
                   }};
  if (!invoke_handler(std::move(call))) {
    print_line("err " + fmt::format(fmt::runtime(NOT_FOUND_TEXT), name));
    return false;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  const auto& [resolved, value] = *answer;
  if (resolved) {
    print_line("ok " + compact(value));
    return true;
  }
  print_line("err " + (value.is_string() ? value.get<std::string>() : compact(value)));
  return false;
}

int run_lines(const std::shared_ptr<ShellHandle>& shell) {
  bool all_ok = true;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      print_line("err a line must be a JSON object {\"cmd\": \"...\", \"args\": {...}}");
      all_ok = false;
      continue;
    }
    Json args = request.contains("args") ? request["args"] : Json::object();
    all_ok = run_call(shell, request["cmd"].get<std::string>(), std::move(args)) && all_ok;
  }
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

int run(int argc, char** argv) {
  auto shell = std::make_shared<PrintingShell>();
  if (argc == 1) return run_lines(shell);
  if (argc > 3 || std::string_view(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: orvane-invoke COMMAND [ARGS_JSON]\n       orvane-invoke < lines of {\"cmd\":...,\"args\":...}\n");
    return 2;
  }
  Json args = Json::object();
  if (argc == 3) {
    args = Json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) {
      std::fprintf(stderr, "orvane-invoke: the arguments are not valid JSON\n");
      return 2;
    }
  }
  return run_call(shell, argv[1], std::move(args)) ? 0 : 1;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  const int status = orvane::run(argc, argv);
  // Ends as the application does, not by returning: the proxy's tasks and the pools' threads
  // (a TLS handshake among them) may still run, and the libraries' exit handlers and the static
  // destructors would free their state under them. Every answer is printed by now.
  std::fflush(nullptr);
  orvane::flush_log(std::chrono::seconds(1));
  std::_Exit(status);
}
