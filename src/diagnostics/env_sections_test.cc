// The process-environment, proxy-environment and OS proxy sections.
#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

using test::section_lines;
constexpr std::string_view kProcessEnv = "Process env (note: a hard `export` here wins over settings.json env)";
constexpr std::string_view kProxyEnv = "Proxy env (overrides the OS proxy settings; expected all-unset for a GUI launch)";
constexpr std::string_view kOsProxy = "OS proxy settings (what the rest of the machine uses)";

TEST(EnvSections, EveryNameInOrderWithKeysMaskedAndUrlCredentialsGone) {
  test::DumpWorldDir w;
  w.env = {{"ANTHROPIC_BASE_URL", ""},
           {"ANTHROPIC_AUTH_TOKEN", "sk-ant-oat01-0123456789abcdefghij"},
           {"ANTHROPIC_API_KEY", ""},
           {"OPENAI_BASE_URL", "https://bob:pw@relay.test/v1"},
           {"CODEX_HOME", "/home/runner/work/project2024/.codex"},
           {"ORVANE_REMOTE_URL", "https://cfg.test/c.json?token=abc"}};
  EXPECT_EQ(section_lines(w.dump(), kProcessEnv),
            (std::vector<std::string>{"ANTHROPIC_BASE_URL: ", "ANTHROPIC_AUTH_TOKEN: sk-ant\u2026ghij",
                                      "ANTHROPIC_API_KEY: ***", "OPENAI_API_KEY: (unset)",
                                      "OPENAI_BASE_URL: https://***@relay.test/v1", "CLAUDE_HOME: (unset)",
                                      "CODEX_HOME: /home/runner/work/project2024/.codex", "ORVANE_TEST_HOME: (unset)",
                                      "ORVANE_CC_DEDUZI_HOME: (unset)", "ORVANE_RC_HOME: (unset)",
                                      "ORVANE_REMOTE_URL: https://cfg.test/c.json?token=***"}));
}

TEST(EnvSections, ProxyVariablesInListOrderWithCredentialsMasked) {
  test::DumpWorldDir w;
  EXPECT_EQ(section_lines(w.dump(), kProxyEnv), std::vector<std::string>{"None set."});
  w.env = {{"https_proxy", "alice:s3cret@proxy.corp:3128"},
           {"HTTPS_PROXY", "http://alice:s3/cret@proxy.corp:3128"},
           {"NO_PROXY", "localhost,127.0.0.1"},
           {"HTTP_PROXY", "http://proxy.corp:3128"}};
  EXPECT_EQ(section_lines(w.dump(), kProxyEnv),
            (std::vector<std::string>{"HTTP_PROXY: http://proxy.corp:3128", "HTTPS_PROXY: http://***@proxy.corp:3128",
                                      "NO_PROXY: localhost,127.0.0.1", "https_proxy: ***@proxy.corp:3128"}));
  EXPECT_EQ(section_lines(w.dump(), kOsProxy), std::vector<std::string>{"(not collected on this platform)"});
}

TEST(EnvSections, ControlCharactersInAValueCannotForgeALine) {
  test::DumpWorldDir w;
  w.env = {{"CLAUDE_HOME", "/tmp/x\n=== Forged ===\r\x1b[2J"}};
  std::string dump = w.dump();
  EXPECT_EQ(test::section_lines(dump, kProcessEnv)[5], "CLAUDE_HOME: /tmp/x\\n=== Forged ===\\r\\x1b[2J");
  EXPECT_EQ(dump.find("\n=== Forged"), std::string::npos);
}

}  // namespace
}  // namespace orvane
