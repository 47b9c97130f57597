// The whole dump of one fixture world: a home with both tools' files, a data folder with
// state, keys and caches, an environment with proxies, a hosts file, shell profiles with
// exported tokens, executables and other tools' files. Its text is checked in; every
// secret planted in the world must be absent from it, also in part.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Each secret of the world, as planted.
struct Secrets {
  std::string claude_settings_token = "sk-ant-oat01-Qm7Xw2Lp9Rt4Vb6Nc8Zd1Fh3Jk5";
  std::string custom_header_bearer = "hdr-Bearer-9Tq2Wm4Xe6Ry8";
  std::string claude_json_primary = "sk-ant-api03-Zx8Cv6Bn4Mm2Lk0Jh9Gf7";
  std::string saved_original_token = "orig-7Hk2Lq9W";  // 13 characters
  std::string config_toml_token = "tomlBearer-5Yp3Kd8Wq1";
  std::string config_toml_header_token = "sk-proj-Hx4Nq7Vt2Rb9Lm6Ws3";
  std::string auth_json_key = "sk-proj-Ae5Ui8Oy3Tr6Ew1Qz9Xc4";
  std::string auth_json_refresh = "rt-Uj7Ik9Ol2Pm4Nb6Vc8";
  std::string key_file_codex = "sk-gw-codex-Kp4Lo7Ij1Uh3Yg6Tf9";
  std::string key_file_claude = "sk-gw-claude-Rd5Es2Wa8Qz7Xs4Cd1";
  std::string env_auth_token = "sk-ant-env-Fv6Gb3Hn9Jm2Ku5Li8";
  std::string env_openai_key = "short-Pq2Wr8";  // 12 characters
  std::string proxy_user = "proxyuserZk4";
  std::string proxy_pass = "Pr0xyPa55wd";
  std::string socks_pass = "S0cksP4ss";
  std::string slash_pass = "sl/ash-Pw7q";
  std::string remote_url_pass = "cfgPass-3Vx";
  std::string bashrc_key = "Lm3Nb7Vc1Xz9Qw5Er2Ty8Ui4Op6As0Df";
  std::string zshrc_short = "zshPass-4kQ";
  std::string fish_token = "fishTok-8Jn";
  std::string envd_token = "envdTok-2Wx7Rc9Pb4Lm6Qs1";
  std::string profile_proxy_pass = "pfPass-6Gh";
  std::string hosts_token = "Hq4Wz8Ty2Ux6Io0Pa3Sd7";
  std::string zshrc_ansi_c = "ZshAnsiC43";
  std::string bashrc_option_key = "CliKey-77Qx";
  std::string bashrc_header_key = "HdrKey-5Mn";

  std::vector<std::string> all() const {
    return {claude_settings_token, custom_header_bearer, claude_json_primary, saved_original_token,
            config_toml_token,     config_toml_header_token, auth_json_key, auth_json_refresh, key_file_codex,
            key_file_claude,       env_auth_token,       env_openai_key, proxy_user, proxy_pass, socks_pass,
            slash_pass,            remote_url_pass,      bashrc_key, zshrc_short, fish_token, envd_token,
            profile_proxy_pass,    hosts_token,          zshrc_ansi_c, bashrc_option_key, bashrc_header_key};
  }
};

void make_executable(const fs::path& path) {
  test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

void build_fixture(test::DumpWorldDir& w, const Secrets& s) {
  const fs::path claude = w.home / ".claude", codex = w.home / ".codex";
  w.write(claude / "settings.json", R"({
  "env": {
    "ANTHROPIC_BASE_URL": "https://api.gw.orvane.test",
    "ANTHROPIC_AUTH_TOKEN": ")" + s.claude_settings_token + R"(",
    "ANTHROPIC_CUSTOM_HEADERS": "Authorization: Bearer )" + s.custom_header_bearer + R"(",
    "API_TIMEOUT_MS": 600000
  },
  "model": "opus",
  "permissions": {"allow": []}
}
)");
  w.write(w.home / ".claude.json", R"({"numStartups": 12, "primaryApiKey": ")" + s.claude_json_primary +
                                       R"(", "oauthAccount": {"emailAddress": "dev@example.com", "accountUuid": "u"},
 "customApiKeyResponses": {"approved": ["Zx8Cv6Bn4Mm2Lk0Jh9Gf7"], "rejected": []}})");
  w.write(codex / "config.toml", "model = \"gpt-5-codex\"\n"
                                 "model_provider = \"orvane\"\n"
                                 "openai_base_url = \"http://127.0.0.1:18737/v1\" # managed by Orvane\n"
                                 "approval_policy = \"on-request\"\n"
                                 "\n"
                                 "[model_providers.orvane]\n"
                                 "name = \"Orvane\"\n"
                                 "base_url = \"http://127.0.0.1:18737/v1\"\n"
                                 "\n"
                                 "[profiles.alt]\n"
                                 "model_providers.alt = { name = \"alt\", base_url = \"https://relay.test/v1\", "
                                 "experimental_bearer_token = \"" + s.config_toml_token + "\" }\n"
                                 "model_providers.hdr = { http_headers = { \"X-Relay\" = \"" +
                                 s.config_toml_header_token + "\" } }\n");
  w.write(codex / "auth.json", R"({"OPENAI_API_KEY": ")" + s.auth_json_key +
                                   R"(", "tokens": {"refresh_token": ")" + s.auth_json_refresh + R"("}})");

  w.write(w.data / "state.json", R"({
  "schema_version": 2,
  "codex": {"active": true, "active_since": "2026-03-01T08:00:00.5Z", "base_url": "https://api.gw.orvane.test"},
  "claude": {"active": false, "original": {"anthropic_auth_token": ")" + s.saved_original_token +
                                     R"(", "env_existed": true, "file_existed": true}},
  "drift_recovered_tools": ["claude"]
}
)");
  w.write(w.data / "secret-codex", s.key_file_codex + "\n");
  w.write(w.data / "secret-claude", s.key_file_claude);
  w.write(w.data / "client-config.cache.json", R"({"config": {"schema_version": 1, "base_url": "https://relay.test"},
 "etag": "\"e1\"", "fetched_at": "2026-03-01T00:00:00Z", "source_url": "https://api.gw.orvane.test/clients/orvane.json"})");
  w.write(w.data / "usage.cache.codex.json", "{\"data\": {}, \"fetched_at\": \"2026-03-01T00:00:00Z\"}");

  w.env = {
      {"PATH", (w.root / "bin").string()},
      {"ANTHROPIC_BASE_URL", "https://api.gw.orvane.test"},
      {"ANTHROPIC_AUTH_TOKEN", s.env_auth_token},
      {"OPENAI_API_KEY", s.env_openai_key},
      {"ORVANE_REMOTE_URL", "https://cfg:" + s.remote_url_pass + "@cfg.test/clients/orvane.json"},
      {"HTTPS_PROXY", "http://" + s.proxy_user + ":" + s.proxy_pass + "@proxy.corp:3128"},
      {"ALL_PROXY", "socks:" + s.socks_pass + "@socks.corp:1080"},
      {"http_proxy", "http://bob:" + s.slash_pass + "@proxy.corp:3128"},
      {"NO_PROXY", "localhost,127.0.0.1"},
  };
  w.write(w.sys / "etc" / "hosts", "127.0.0.1 localhost\n10.0.0.5 api.gw.orvane.test\n"
                                   "# 0.0.0.0 api.openai.com\n127.0.0.1 api.anthropic.com\n"
                                   "10.0.0.7 api.openai.com # " + s.hosts_token + "\n");
  w.write(w.sys / "etc" / "environment", "PATH=\"/usr/bin\"\nOPENAI_BASE_URL=https://api.gw.orvane.test/v1\n");
  w.write(w.home / ".bashrc", "# claude setup\nexport ANTHROPIC_API_KEY=\"" + s.bashrc_key + "\"\nalias c=claude\n"
                              "alias cc='claude --api-key " + s.bashrc_option_key + "'\n"
                              "alias ping-gw='curl -H \"x-api-key:" + s.bashrc_header_key +
                              "\" https://api.anthropic.com'\n");
  w.write(w.home / ".zshrc", "export OPENAI_API_KEY='" + s.zshrc_short + "'\r\nexport ANTHROPIC_API_KEY=$'" +
                                 s.zshrc_ansi_c + "'\n");
  w.write(w.home / ".profile", "export HTTPS_PROXY=http://pf:" + s.profile_proxy_pass + "@proxy.corp:3128 # openai\n");
  w.write(w.home / ".config" / "fish" / "config.fish", "set -gx ANTHROPIC_AUTH_TOKEN " + s.fish_token + "\n");
  w.write(w.home / ".config" / "environment.d" / "50-ai.conf", "ANTHROPIC_MODEL=opus\nOPENAI_ORG_TOKEN=" +
                                                                   s.envd_token + "\n");
  make_executable(w.root / "bin" / "codex");
  make_executable(w.root / "bin" / "ccsc");
  make_executable(w.home / ".local" / "bin" / "claude");
  w.write(w.home / ".cc-switch" / "settings.json", "{}");
  w.write(claude / "ccsc-work.settings.json", "{}");
}

std::string without_generated_line(std::string text) {
  size_t at = text.find("\nGenerated: ");
  if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
  return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

const fs::path kExpected = fs::path(DIAG_TESTDATA) / "fixture_world.txt";

TEST(FixtureWorld, DumpMatchesTheCheckedInText) {
  test::DumpWorldDir w;
  Secrets s;
  build_fixture(w, s);
  std::string got = replace_all(w.dump(), w.root.path().string(), "/FIXTURE");
  if (std::getenv("DIAG_WRITE_EXPECTED")) test::write_file(kExpected, got);  // to renew the text after a change
  EXPECT_EQ(without_generated_line(got), without_generated_line(test::read_file(kExpected)));
}

TEST(FixtureWorld, NoPlantedSecretAppearsNorAnyEightCharacterRunOfOne) {
  test::DumpWorldDir w;
  Secrets s;
  build_fixture(w, s);
  const std::string dump = w.dump();
  ASSERT_NE(dump.find("Competing tool footprints"), std::string::npos);
  for (const std::string& secret : s.all()) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    for (size_t i = 0; i + 8 <= secret.size(); ++i)
      EXPECT_EQ(dump.find(secret.substr(i, 8)), std::string::npos) << secret << " run " << secret.substr(i, 8);
  }
}

}  // namespace
}  // namespace orvane
