// The sections on the process environment and the proxy settings.
#include <array>

#include <fmt/format.h>

#include "diagnostics/masking.h"
#include "diagnostics/sections.h"

namespace orvane {

namespace {

constexpr std::string_view kProcessEnvTitle = "Process env (note: a hard `export` here wins over settings.json env)";
constexpr std::string_view kProxyEnvTitle =
    "Proxy env (overrides the OS proxy settings; expected all-unset for a GUI launch)";
constexpr std::string_view kOsProxyTitle = "OS proxy settings (what the rest of the machine uses)";
constexpr std::string_view kSet = "{}: {}";
constexpr std::string_view kUnset = "{}: (unset)";
constexpr std::string_view kNoneSet = "None set.";
constexpr std::string_view kNotCollected = "(not collected on this platform)";

// Each name here gives one line, set or not, in this order. A new name whose value is a key must
// end in TOKEN or API_KEY, or shown_env_value will not mask it.
constexpr std::array<std::string_view, 11> DUMP_ENV_NAMES = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",  "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
    "OPENAI_BASE_URL",    "CLAUDE_HOME",           "CODEX_HOME",        "ORVANE_TEST_HOME",
    "ORVANE_CC_DEDUZI_HOME", "ORVANE_RC_HOME",     "ORVANE_REMOTE_URL"};

// Environment names are case-sensitive, so both spellings are asked for; when both are set, both
// are listed, since their values may differ.
constexpr std::array<std::string_view, 8> PROXY_ENV_NAMES = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                             "NO_PROXY",   "http_proxy",  "https_proxy",
                                                             "all_proxy",  "no_proxy"};

// The value of a variable whose name marks a key is masked; any other is shown, less the
// user information a URL may carry.
std::string shown_env_value(std::string_view name, std::string_view value) {
  // The end of the name alone decides: ANTHROPIC_AUTH_TOKEN and OPENAI_API_KEY are masked, while
  // ANTHROPIC_BASE_URL and CODEX_HOME go on to the URL redaction below.
  if (name.ends_with("TOKEN") || name.ends_with("API_KEY")) return mask_secret(value);
  return redact_url_value(value);
}

}  // namespace

void write_env_sections(Report& out, const DumpWorld& world) {
  out.section(kProcessEnvTitle, [&](Report& r) {
    for (std::string_view name : DUMP_ENV_NAMES) {
      // A variable set to an empty text still counts as set here; "(unset)" stands only for
      // nullopt.
      if (auto v = world.env(name)) r.line(fmt::format(fmt::runtime(kSet), name, shown_env_value(name, *v)));
      else r.line(fmt::format(fmt::runtime(kUnset), name));
    }
  });
  out.section(kProxyEnvTitle, [&](Report& r) {
    bool any = false;
    for (std::string_view name : PROXY_ENV_NAMES) {
      auto v = world.env(name);
      // Unlike the section above, unset names are skipped, and one closing line stands for all
      // eight when none is set.
      if (!v) continue;
      any = true;
      r.line(fmt::format(fmt::runtime(kSet), name, redact_proxy_url(*v)));
    }
    if (!any) r.line(kNoneSet);
  });
  // The world is not asked at all, but the section is still written, so the report keeps the same
  // set of titles.
  out.section(kOsProxyTitle, [&](Report& r) { r.line(kNotCollected); });
}

}  // namespace orvane
