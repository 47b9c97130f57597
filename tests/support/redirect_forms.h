#pragma once
// Spellings of a redirect's Location headers that a reader of the first header alone takes for
// the current origin (or for no redirect), while the HTTP library follows them to another place:
// another host, another port, plain http. For the tests of every request that carries a key or a
// secret, none of which may ever reach that place.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stand_in.h"

namespace orvane::test {

// The listeners such a stand-in needs beside the one the request goes to.
inline std::vector<StandIn::Listener> with_redirect_targets(std::string own) {
  return {{std::move(own), true}, {"other", true}, {"plain", false}};
}

struct RedirectForm {
  std::string name;
  nlohmann::json headers;  // [[name, value], ...], as a stand-in rule sends them
};

// Forms for a request to listener `own` of `s` (made with with_redirect_targets), each leading
// to `path` somewhere the request must not go.
inline std::vector<RedirectForm> off_origin_redirects(const StandIn& s, std::string_view own, const std::string& path) {
  const std::string own_base = s.base_url(own);  // https://host:port
  const std::string own_authority = own_base.substr(std::string("https://").size());
  const std::string own_host = own_authority.substr(0, own_authority.rfind(':'));
  const std::string other_port = std::to_string(s.port("other"));
  const std::string other = s.base_url("other") + path;
  const std::string other_authority = s.base_url("other").substr(std::string("https://").size());
  using J = nlohmann::json;
  auto two = [](const std::string& first, const std::string& second, const char* second_name = "Location") {
    return J::array({J::array({"Location", first}), J::array({second_name, second})});
  };
  return {
      {"empty, then another host", two("", other)},
      {"white space only, then another host", two(" \t ", other)},
      {"empty, then another host in capitals", two("", other, "LOCATION")},
      {"empty, then plain http on the same host", two("", "http://" + own_host + ":" + std::to_string(s.port("plain")) + path)},
      {"empty, then another port on the same host", two("", "https://" + own_host + ":" + other_port + path)},
      {"empty, then the same host as user info", two("", "https://" + own_authority + "@" + other_authority + path)},
      {"empty, then scheme-relative to another host", two("", "//" + other_authority + path)},
      {"folded own path, then another host", two("\r\n\t" + path, other)},
      {"another host folded onto an empty one", J::array({J::array({"Location", "\r\n " + other})})},
      {"own path, then another host", two(path, other)},
      {"another host alone", J::array({J::array({"Location", other})})},
      {"the same host as user info alone", J::array({J::array({"Location", "https://" + own_authority + "@" + other_authority + path})})},
  };
}

// A stand-in rule that answers `path` on `own` with the form's redirect.
inline nlohmann::json redirect_rule(const RedirectForm& form, std::string_view own, const std::string& path,
                                    int status = 307) {
  return {{"path", path}, {"on", std::string(own)}, {"status", status}, {"headers", form.headers}};
}

// What reached a listener other than `own`.
inline std::vector<StandInRequest> strays(const StandIn& s, std::string_view own) {
  std::vector<StandInRequest> out;
  for (auto& r : s.requests())
    if (r.listener != own) out.push_back(r);
  return out;
}

}  // namespace orvane::test
