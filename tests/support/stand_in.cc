#include "tests/support/stand_in.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/ascii.h"
#include "tests/support/mock_http_server.h"

extern char** environ;

namespace orvane::test {
namespace {

std::string host_for(const std::string& name) {
  if (name == "gateway") return "api.gateway.localhost";
  if (name == "portal") return "portal.localhost";
  if (name == "other") return "api.other.localhost";
  return "127.0.0.1";
}

}  // namespace

std::string test_ca_dir() { return ORVANE_TEST_CA_DIR; }

std::optional<std::string> StandInRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

StandIn::StandIn() : StandIn(std::vector<Listener>{{"gateway", true}, {"portal", true}}) {}

StandIn::StandIn(std::vector<Listener> listeners, const std::filesystem::path& script) {
  const std::string info = (dir_ / "info.json").string();
  std::vector<std::string> args = {"/usr/bin/python3", ORVANE_STAND_IN_SCRIPT, "--info-file", info,
                                   "--log", (dir_ / "requests.jsonl").string()};
  if (!script.empty()) {
    args.push_back("--script");
    args.push_back(script.string());
  }
  bool tls = false;
  for (const auto& l : listeners) {
    args.push_back("--listen");
    args.push_back(l.name + "=" + (l.tls ? "https" : "http") + ":" + std::to_string(l.port));
    args.push_back("--host");
    args.push_back(l.name + "=" + host_for(l.name));
    tls = tls || l.tls;
  }
  if (tls) {
    if (test_ca_dir().empty())
      ADD_FAILURE() << "the stand-in's certificate is trusted only by the test build: configure with "
                       "-DORVANE_TEST_BUILD=ON (make test)";
    args.push_back("--cert-dir");
    args.push_back(test_ca_dir());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its "PORT" line is for scripts; the info file says more.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the stand-in");
  for (int i = 0; i < 2400 && !std::filesystem::exists(info); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the stand-in ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto parsed = nlohmann::json::parse(read_file(info), nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("the stand-in did not start in time");
  control_port_ = parsed.at("control").get<uint16_t>();
  listeners_ = parsed.at("listeners");
}

StandIn::~StandIn() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string StandIn::base_url(std::string_view listener) const {
  return listeners_.at(std::string(listener)).at("base_url").get<std::string>();
}

uint16_t StandIn::port(std::string_view listener) const {
  return listeners_.at(std::string(listener)).at("port").get<uint16_t>();
}

nlohmann::json StandIn::control(const char* method, std::string_view path, const nlohmann::json* body) const {
  RawHttpClient c(control_port_);
  std::string payload = body ? body->dump() : std::string();
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\nConnection: close\r\n\r\n" + payload;
  if (!c.send(request)) throw std::runtime_error("stand-in control: cannot send");
  auto answer = c.read();
  if (!answer || answer->message.status != 200)
    throw std::runtime_error("stand-in control " + std::string(path) + ": " +
                             (answer ? answer->message.body : std::string("no answer")));
  return nlohmann::json::parse(answer->message.body);
}

void StandIn::add_rule(const nlohmann::json& rule) { control("POST", "/rules", &rule); }
void StandIn::add_keys(const nlohmann::json& keys) { control("POST", "/keys", &keys); }

void StandIn::set_client_config(std::string_view listener, const nlohmann::json& document,
                                std::optional<std::string> etag) {
  nlohmann::json body = {{"on", listener}, {"document", document}};
  if (etag) body["etag"] = *etag;
  control("POST", "/client-config", &body);
}

void StandIn::set_client_config_raw(std::string_view listener, std::string_view text) {
  nlohmann::json body = {{"on", listener}, {"raw", text}};
  control("POST", "/client-config", &body);
}

void StandIn::approve_login(const nlohmann::json& approval) { control("POST", "/approve", &approval); }

void StandIn::expire_login() {
  nlohmann::json none = nlohmann::json::object();
  control("POST", "/expire", &none);
}

void StandIn::reset() {
  nlohmann::json none = nlohmann::json::object();
  control("POST", "/reset", &none);
}

std::vector<StandInRequest> StandIn::requests() const {
  std::vector<StandInRequest> out;
  const nlohmann::json log = control("GET", "/log", nullptr);
  for (const auto& e : log.at("requests")) {
    StandInRequest r;
    r.seq = e.at("seq").get<int64_t>();
    r.time = e.at("time").get<double>();
    r.connected = e.at("connected").get<double>();
    r.listener = e.at("listener").get<std::string>();
    r.scheme = e.at("scheme").get<std::string>();
    r.method = e.at("method").get<std::string>();
    r.path = e.at("path").get<std::string>();
    r.host = e.at("host").get<std::string>();
    r.body = e.at("body").get<std::string>();
    r.status = e.at("status").get<int>();
    for (const auto& h : e.at("header_list")) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<StandInRequest> StandIn::requests_to(std::string_view path) const {
  std::vector<StandInRequest> out;
  for (auto& r : requests())
    if (std::string_view(r.path).substr(0, r.path.find('?')) == path) out.push_back(std::move(r));
  return out;
}

}  // namespace orvane::test
