// Secrets written into the user's files in the many forms people write them, each in a
// world of its own: the dump never shows the secret, and still shows what a reader needs
// (the name, the host, the scheme word). Ordinary lines of the same files come through whole.
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"
#include "diagnostics/masking.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

enum class File { ConfigToml, SettingsJson, Bashrc, Zshrc, Profile, Fish, PowerShell, EnvironmentD, EtcEnvironment };

fs::path file_path(const test::DumpWorldDir& w, File f) {
  switch (f) {
    case File::ConfigToml: return w.home / ".codex" / "config.toml";
    case File::SettingsJson: return w.home / ".claude" / "settings.json";
    case File::Bashrc: return w.home / ".bashrc";
    case File::Zshrc: return w.home / ".zshrc";
    case File::Profile: return w.home / ".profile";
    case File::Fish: return w.home / ".config" / "fish" / "config.fish";
    case File::PowerShell: return w.home / ".config" / "powershell" / "Microsoft.PowerShell_profile.ps1";
    case File::EnvironmentD: return w.home / ".config" / "environment.d" / "50-ai.conf";
    case File::EtcEnvironment: return w.sys / "etc" / "environment";
  }
  return {};
}

// settings.json with one env member, so that each form is a value the file really holds.
std::string settings_with_env(const std::string& name, const std::string& json_value) {
  return "{\n  \"env\": {\n    \"" + name + "\": " + json_value + "\n  },\n  \"model\": \"opus\"\n}\n";
}

// The stored gateway key of the held-key forms: plain words, so that only knowing it finds it.
constexpr std::string_view kHeldKey = "gateway-held-plain-words";

struct Planted {
  File file;
  std::string content;
  std::vector<std::string> secrets;  // none of them may appear in the dump
  std::vector<std::string> kept;     // each of them must
  enum Held { Nothing, KeyFile, LegacyKeyFile, SavedToken } held = Nothing;  // where kHeldKey is stored
};

std::string hex_of(std::string_view s, bool upper) {
  std::string out;
  for (char c : s) out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), static_cast<unsigned char>(c));
  return out;
}

std::string percent_of(std::string_view s, std::string_view which = {}) {
  std::string out;
  for (char c : s) {
    if (which.empty() || which.find(c) != std::string_view::npos) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

std::vector<Planted> planted_forms() {
  using F = File;
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXYifQ.c2lnbmVkLWJ5LWdhdGV3YXk";
  const std::string ant = "sk-ant-api03-Qm7Xw2Lp9Rt4Vb6Nc8Zd";
  const std::string proj = "sk-proj-Hx4Nq7Vt2Rb9Lm6Ws3Ae5";
  const std::string random = "Lm3Nb7Vc1Xz9Qw5Er2Ty8Ui4";
  const std::string hf = "hf_abcdefghijklmnopqrstuvwxyzABCDEFGH";  // no digit
  const std::string hex = hex_of(kHeldKey, false);
  const std::string user_key_b64 = "dXNlcjpnYXRld2F5LWhlbGQtcGxhaW4td29yZHM=";  // "user:" and the held key
  const std::string sig = "Lm3Nb7Vc1Xz9%2BQw5Er2Ty8Ui4%2Fk7MDENG%3D";
  const std::string dotted = "MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs";
  return {
      // config.toml: the lines it shows (a model, a provider, an address, a table).
      {F::ConfigToml, "model_providers.gw = { name = \"gw\", experimental_bearer_token = \"\"\"tq-plain-pass\"\"\" }\n",
       {"tq-plain-pass"}, {"model_providers.gw", "experimental_bearer_token", "\"\"\""}},
      {F::ConfigToml, "model_providers.gw = { name = \"gw\", experimental_bearer_token = '''tq-plain-pass''' }\n",
       {"tq-plain-pass"}, {"experimental_bearer_token", "'''"}},
      {F::ConfigToml, "model_providers.gw = { name = \"gw\", api_keys = [\"key-one-plain\", \"key-two-plain\"] }\n",
       {"key-one-plain", "key-two-plain"}, {"api_keys = [\""}},
      {F::ConfigToml, "model_providers.gw = { name = \"gw\", api_keys = ['''key-one-plain'''] }\n",
       {"key-one-plain"}, {"api_keys"}},
      {F::ConfigToml, "model_providers.mcp = { command = \"gw\", args = [\"--api-key\", \"plain-pass-77\"] }\n",
       {"plain-pass-77"}, {"args = [\"--api-key\", \""}},
      {F::ConfigToml, "model_providers.mcp = { command = \"gw\", args = [\"-u\", \"admin:plain-pass-78\"] }\n",
       {"plain-pass-78"}, {"admin:"}},
      {F::ConfigToml, "[model_providers.gw]\nexperimental_bearer_token = \"\"\"\nmodel plain-secret-words\n\"\"\"\n",
       {"plain-secret-words"}, {"[model_providers.gw]"}},
      {F::ConfigToml, "[model_providers.gw]\nexperimental_bearer_token = '''\nbase_url plain-secret-literal\n'''\n",
       {"plain-secret-literal"}, {"[model_providers.gw]"}},
      {F::ConfigToml, "model_providers.gw = { http_headers = { \"Authorization\" = \"Bearer tok-plain-1\" } }\n",
       {"tok-plain-1"}, {"Authorization", "Bearer"}},
      {F::ConfigToml, "model_providers.gw = { http_headers = { \"Authorization\" = \"Bearer:tok-plain-2\" } }\n",
       {"tok-plain-2"}, {"Authorization"}},
      {F::ConfigToml, "base_url = \"https://gw.corp.test/v1?api_key=plain-query-key\"\n",
       {"plain-query-key"}, {"https://gw.corp.test/v1?api_key="}},
      {F::ConfigToml, "base_url = \"https://admin:plain-url-pass@gw.corp.test/v1\"\n",
       {"plain-url-pass", "admin"}, {"gw.corp.test/v1"}},
      {F::ConfigToml, "base_url = \"https://gw.corp.test/v1/" + jwt + "\"\n", {jwt, "c2lnbmVkLWJ5"},
       {"https://gw.corp.test/v1/"}},
      {F::ConfigToml, "base_url = \"https://hooks.corp.test/T0/B0/" + random + "\"\n", {random},
       {"https://hooks.corp.test/T0/B0"}},
      {F::ConfigToml, "model = \"gpt-5\" # old key " + ant + "\n", {ant}, {"model = \"gpt-5\" # old key"}},
      {F::ConfigToml, "model_provider = \"gw\" # token: plain-tok-99\n", {"plain-tok-99"},
       {"model_provider", "token:"}},
      {F::ConfigToml, "[model_providers.gw] # Bearer plaintok-3\n", {"plaintok-3"}, {"[model_providers.gw]", "Bearer"}},
      {F::ConfigToml, "model_providers.x = { name = \"x\", http_headers = { \"X-Relay\" = \"" + proj + "\" } }\n",
       {proj}, {"X-Relay"}},
      {F::ConfigToml, "model = \"gpt-5\" # " + std::string(kHeldKey) + "\n", {std::string(kHeldKey)},
       {"model = \"gpt-5\" #"}, Planted::KeyFile},
      // settings.json: env members under names that mark nothing, and the helper.
      {F::SettingsJson, settings_with_env("ANTHROPIC_CUSTOM_HEADERS", "\"Authorization:Bearer tok-plain-4\""),
       {"tok-plain-4"}, {"ANTHROPIC_CUSTOM_HEADERS", "Authorization:Bearer"}},
      {F::SettingsJson, settings_with_env("ANTHROPIC_CUSTOM_HEADERS", "\"authorization:bearer tok-plain-5\""),
       {"tok-plain-5"}, {"authorization:bearer"}},
      {F::SettingsJson, settings_with_env("ANTHROPIC_CUSTOM_HEADERS", "\"Proxy-Authorization:Basic dXNlcjpwYXNz\""),
       {"dXNlcjpwYXNz"}, {"Proxy-Authorization:Basic"}},
      {F::SettingsJson, settings_with_env("OTEL_EXPORTER_OTLP_HEADERS", "\"Authorization=Basic dXNlcjpwYXNz\""),
       {"dXNlcjpwYXNz"}, {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Basic"}},
      {F::SettingsJson, settings_with_env("ANTHROPIC_CUSTOM_HEADERS", "\"x-api-key:plain-key-6\""),
       {"plain-key-6"}, {"x-api-key:"}},
      {F::SettingsJson, settings_with_env("ANTHROPIC_CUSTOM_HEADERS",
                                          R"("{\"Authorization\":\"Bearer tok-plain-7\"}")"),
       {"tok-plain-7"}, {"Authorization", "Bearer"}},
      {F::SettingsJson, settings_with_env("ANTHROPIC_BASE_URL", "\"https://admin:plain-url-pass@gw.corp.test\""),
       {"plain-url-pass"}, {"ANTHROPIC_BASE_URL", "gw.corp.test"}},
      {F::SettingsJson, settings_with_env("ANTHROPIC_BASE_URL", "\"https://gw.corp.test/k/" + jwt + "\""),
       {jwt, "c2lnbmVkLWJ5"}, {"https://gw.corp.test/k/"}},
      {F::SettingsJson, settings_with_env("CLAUDE_EXTRA", "\"" + ant + "\""), {ant}, {"CLAUDE_EXTRA"}},
      {F::SettingsJson, settings_with_env("CLAUDE_SESSION", "\"" + jwt + "\""), {jwt, "c2lnbmVkLWJ5"},
       {"CLAUDE_SESSION"}},
      {F::SettingsJson, settings_with_env("CLAUDE_RELAY", "\"relay " + random + "\""), {random},
       {"CLAUDE_RELAY", "relay"}},
      {F::SettingsJson, settings_with_env("MCP_ARGS", "[\"--api-key\", \"plain-pass-8\"]"), {"plain-pass-8"},
       {"MCP_ARGS"}},
      {F::SettingsJson, settings_with_env("CLAUDE_CODE_EXTRA_ARGS", "\"--api-key plain-pass-9 --verbose\""),
       {"plain-pass-9"}, {"--api-key", "--verbose"}},
      {F::SettingsJson, settings_with_env("NODE_OPTIONS", "\"--require /opt/hook.js --token=plain-pass-10\""),
       {"plain-pass-10"}, {"--require /opt/hook.js --token="}},
      {F::SettingsJson, "{\"apiKeyHelper\": \"echo plain-helper-11\"}\n", {"plain-helper-11"}, {"apiKeyHelper"}},
      {F::SettingsJson, settings_with_env("CLAUDE_NOTE", "\"" + std::string(kHeldKey) + "\""),
       {std::string(kHeldKey)}, {"CLAUDE_NOTE"}, Planted::LegacyKeyFile},
      // The shell files: curl's user option in each of its spellings.
      {F::Bashrc, "curl -u admin:'p4ss-plain' https://api.anthropic.com\n", {"p4ss-plain"},
       {"curl -u admin:'", "https://api.anthropic.com"}},
      {F::Bashrc, "curl -u admin:\"p4ss plain\" https://api.openai.com\n", {"p4ss", "plain"},
       {"curl -u admin:\"", "https://api.openai.com"}},
      {F::Bashrc, "curl -u \"admin\":\"p4ss-plain\" https://api.anthropic.com\n", {"p4ss-plain"},
       {"curl -u \"admin\":\"", "api.anthropic.com"}},
      {F::Bashrc, "curl -u 'admin':'p4ss-plain' https://api.anthropic.com\n", {"p4ss-plain"},
       {"curl -u 'admin':'", "api.anthropic.com"}},
      {F::Bashrc, "curl -u \"admin\":p4ss-plain https://api.anthropic.com\n", {"p4ss-plain"},
       {"\"admin\":", "api.anthropic.com"}},
      {F::Bashrc, "curl -uadmin:'p4ss-plain' https://api.anthropic.com\n", {"p4ss-plain"},
       {"-uadmin:'", "api.anthropic.com"}},
      {F::Bashrc, "curl --user admin:'p4ss-plain' https://api.openai.com\n", {"p4ss-plain"},
       {"--user admin:'", "api.openai.com"}},
      {F::Zshrc, "curl -u \"admin:p4ss-plain\" https://api.openai.com\n", {"p4ss-plain"},
       {"-u \"admin:", "api.openai.com"}},
      // Headers with the scheme word glued to the name, in each case.
      {F::Bashrc, "curl -H 'Authorization:Bearer tok-plain-12' https://api.openai.com\n", {"tok-plain-12"},
       {"Authorization:Bearer", "api.openai.com"}},
      {F::Bashrc, "curl -H \"authorization:bearer tok-plain-13\" https://api.openai.com\n", {"tok-plain-13"},
       {"authorization:bearer", "api.openai.com"}},
      {F::Zshrc, "curl -H 'Authorization:Basic dXNlcjpwYXNz' https://api.anthropic.com\n", {"dXNlcjpwYXNz"},
       {"Authorization:Basic", "api.anthropic.com"}},
      {F::Zshrc, "export ANTHROPIC_CUSTOM_HEADERS='Authorization:Bearer tok-plain-14'\n", {"tok-plain-14"},
       {"ANTHROPIC_CUSTOM_HEADERS", "Authorization:Bearer"}},
      // A value computed by the shell under a secret name.
      {F::Bashrc, "export OPENAI_API_KEY=`echo plain-p4ss-15`\n", {"plain-p4ss-15", "echo"}, {"OPENAI_API_KEY=`"}},
      {F::Bashrc, "export OPENAI_API_KEY=$(echo plain-p4ss-16)\n", {"plain-p4ss-16"}, {"OPENAI_API_KEY=$("}},
      {F::Fish, "set -gx OPENAI_API_KEY (echo plain-p4ss-17)\n", {"plain-p4ss-17"}, {"set -gx OPENAI_API_KEY ("}},
      {F::Zshrc, "export ANTHROPIC_AUTH_TOKEN=\"`cat-key plain-p4ss-18`\"\n", {"plain-p4ss-18"},
       {"ANTHROPIC_AUTH_TOKEN=\""}},
      // JSON inside a shell string, with its quotes escaped or not.
      {F::Profile, "export CLAUDE_CFG=\"{\\\"ANTHROPIC_AUTH_TOKEN\\\":\\\"plain-p4ss-19\\\"}\"\n", {"plain-p4ss-19"},
       {"CLAUDE_CFG", "ANTHROPIC_AUTH_TOKEN"}},
      {F::Profile, "export CLAUDE_CFG=\"{\\\"ANTHROPIC_AUTH_TOKEN\\\": \\\"plain p4ss 20\\\"}\"\n",
       {"plain p4ss 20", "p4ss"}, {"CLAUDE_CFG", "ANTHROPIC_AUTH_TOKEN"}},
      {F::Profile, "export CLAUDE_CFG='{\"ANTHROPIC_AUTH_TOKEN\": \"plain-p4ss-21\"}'\n", {"plain-p4ss-21"},
       {"ANTHROPIC_AUTH_TOKEN"}},
      // Arrays under a secret name or after a secret option.
      {F::Bashrc, "alias cx='codex -c api_keys=[\"plain-k1-22\",\"plain-k2-22\"]'\n", {"plain-k1-22", "plain-k2-22"},
       {"alias cx='codex -c api_keys=["}},
      {F::Bashrc, "CLAUDE_ARGS=(\"--api-key\" \"plain-p4ss-23\")\n", {"plain-p4ss-23"}, {"CLAUDE_ARGS", "--api-key"}},
      {F::Zshrc, "export OPENAI_API_KEYS=(plain-k1-24 plain-k2-24)\n", {"plain-k1-24", "plain-k2-24"},
       {"OPENAI_API_KEYS=("}},
      // Assignments other than a plain "=".
      {F::Bashrc, "export OPENAI_API_KEY=${OPENAI_API_KEY:-\"plain-p4ss-29\"}\n", {"plain-p4ss-29"},
       {"export OPENAI_API_KEY=${"}},
      {F::Bashrc, "OPENAI_API_KEY+=plain-p4ss-30\n", {"plain-p4ss-30"}, {"OPENAI_API_KEY+="}},
      {F::Bashrc, "[ \"$OPENAI_API_KEY\" == \"plain-p4ss-31\" ] && echo same\n", {"plain-p4ss-31"},
       {"[ \"$OPENAI_API_KEY\" == \"", "echo same"}},
      {F::Zshrc, "export OPENAI_CFG=\"{ 'OPENAI_API_KEY' => 'plain-p4ss-32' }\"\n", {"plain-p4ss-32"},
       {"'OPENAI_API_KEY' => '"}},
      {F::Profile, "setenv ANTHROPIC_AUTH_TOKEN plain-p4ss-33\n", {"plain-p4ss-33"}, {"setenv ANTHROPIC_AUTH_TOKEN"}},
      {F::PowerShell,
       "[Environment]::SetEnvironmentVariable(\"OPENAI_API_KEY\", \"plain-p4ss-34\", \"User\")\n",
       {"plain-p4ss-34"}, {"SetEnvironmentVariable(\"OPENAI_API_KEY\", \"", "\"User\")"}},
      // Known key shapes and random tokens under names that mark nothing.
      {F::Zshrc, "# anthropic key " + ant + "\n", {ant}, {"# anthropic key"}},
      {F::Bashrc, "export CLAUDE_SESSION=" + jwt + "\n", {jwt, "c2lnbmVkLWJ5"}, {"CLAUDE_SESSION="}},
      {F::EnvironmentD, "OPENAI_ORG_HINT=" + proj + "\n", {proj}, {"OPENAI_ORG_HINT="}},
      {F::EtcEnvironment, "OPENAI_API_KEY=\"plain-p4ss-25\"\n", {"plain-p4ss-25"}, {"OPENAI_API_KEY=\""}},
      {F::EnvironmentD, "ANTHROPIC_HEADERS=Authorization:Bearer plain-tok-26\n", {"plain-tok-26"},
       {"ANTHROPIC_HEADERS=Authorization:Bearer"}},
      {F::Bashrc, "git clone https://oauth2:plain-p4ss-27@git.corp.test/codex.git\n", {"plain-p4ss-27", "oauth2"},
       {"git.corp.test/codex.git"}},
      {F::Bashrc, "codex exec -c 'model_providers.gw.http_headers={\"Authorization\"=\"Bearer plain-tok-28\"}'\n",
       {"plain-tok-28"}, {"Authorization", "Bearer"}},
      {F::Bashrc, "alias gw='curl https://api.anthropic.com --data " + std::string(kHeldKey) + "'\n",
       {std::string(kHeldKey)}, {"alias gw='curl https://api.anthropic.com --data"}, Planted::KeyFile},
      {F::Zshrc, "alias cl='claude --note " + std::string(kHeldKey) + "'\n", {std::string(kHeldKey)},
       {"alias cl='claude --note"}, Planted::SavedToken},
      // A known prefix and letters only after it, in a value, a comment and a script line.
      {F::SettingsJson, settings_with_env("CLAUDE_HUB", "\"" + hf + "\""), {hf, hf.substr(10)}, {"CLAUDE_HUB"}},
      {F::ConfigToml, "model = \"gpt-5\" # hub " + hf + "\n", {hf, hf.substr(10)}, {"model = \"gpt-5\" # hub "}},
      {F::Bashrc, "export HUB_HINT=" + hf + " # for claude\n", {hf, hf.substr(10)}, {"export HUB_HINT=", "# for claude"}},
      // The held key written in another form.
      {F::SettingsJson, settings_with_env("CLAUDE_NOTE", "\"" + hex + "\""), {hex.substr(12, 24)}, {"CLAUDE_NOTE"},
       Planted::KeyFile},
      {F::Bashrc, "echo " + hex_of(kHeldKey, true) + " | xxd -r -p | codex login --with-api-key\n",
       {hex_of(kHeldKey, true).substr(12, 24)}, {"echo ", " | xxd -r -p | codex login --with-api-key"}, Planted::KeyFile},
      {F::SettingsJson, settings_with_env("CLAUDE_NOTE", "\"" + percent_of(kHeldKey) + "\""),
       {percent_of(kHeldKey).substr(18, 30)}, {"CLAUDE_NOTE"}, Planted::KeyFile},
      {F::SettingsJson, settings_with_env("CLAUDE_NOTE", "\"" + percent_of(kHeldKey, "-") + "\""),
       {"plain%2Dwords", "held"}, {"CLAUDE_NOTE"}, Planted::KeyFile},
      {F::ConfigToml, "base_url = \"https://gw.corp.test/v1?k=" + percent_of(kHeldKey, "-") + "\"\n",
       {"plain%2Dwords", "held"}, {"base_url = \"https://gw.corp.test/v1?k="}, Planted::KeyFile},
      {F::Bashrc, "curl -H 'X-Login: Creds " + user_key_b64 + "' https://api.anthropic.com\n",
       {user_key_b64.substr(8, 20)}, {"curl -H 'X-Login: Creds ", "' https://api.anthropic.com"}, Planted::KeyFile},
      {F::Bashrc, "codex exec --note gateway-held-\\\n    plain-words # codex\n", {"gateway-held", "plain-words"},
       {"codex exec --note ***\\\n", "# codex"}, Planted::KeyFile},
      {F::Bashrc, "echo gateway-held\\\n-plain-words | codex login --with-api-key\n", {"-plain-words", "plain-words"},
       {"| codex login --with-api-key"}, Planted::KeyFile},
      {F::SettingsJson, settings_with_env("CLAUDE_NOTE", "\"gateway-held-\\\\\\n    plain-words\""),
       {"gateway-held", "plain-words"}, {"CLAUDE_NOTE"}, Planted::KeyFile},
      // A URL-encoded signature, a dotted token and a secret that holds "/".
      {F::ConfigToml, "base_url = \"https://acct.blob.core.test/c?sv=2022-11-02&sig=" + sig + "\"\n",
       {"Qw5Er2Ty8Ui4", "%2Fk7MDENG"}, {"base_url = \"https://acct.blob.core.test/c?sv=2022-11-02&sig="}},
      {F::SettingsJson, settings_with_env("CLAUDE_BOT", "\"" + dotted + "\""), {"NDgzNDcxOTI1", "ZnCjm1XVW7vRze4b7"},
       {"CLAUDE_BOT"}},
      {F::SettingsJson, settings_with_env("AWS_BACKUP", "\"Zq8Vd/3kZr+Tn7Lw2Xp/Hs9Yb4Mc6Qa1Rf5Gj0We\""),
       {"3kZr+Tn7", "Hs9Yb4Mc6Qa1"}, {"AWS_BACKUP"}},
      {F::Zshrc, "# anthropic backup q8Vd/3kZr+Tn7Lw2Xp/Hs9Yb4Mc6Qa1Rf5Gj0We5Ut\n", {"3kZr+Tn7Lw2Xp", "Hs9Yb4Mc6Qa1"},
       {"# anthropic backup"}},
  };
}

TEST(CredentialForms, NoPlantedSecretIsShownAndTheReadersPartsAre) {
  for (const Planted& form : planted_forms()) {
    test::DumpWorldDir w;
    fs::path file = file_path(w, form.file);
    w.write(file, form.content);
    const std::string held(kHeldKey);
    if (form.held == Planted::KeyFile) w.write(w.data / "secret-codex", held + "\n");
    if (form.held == Planted::LegacyKeyFile) w.write(w.data / "secret", held);
    if (form.held == Planted::SavedToken)
      w.write(w.data / "state.json", R"({"schema_version": 2, "claude": {"active": true, "original": )"
                                     R"({"anthropic_auth_token": ")" + held +
                                         R"(", "env_existed": true, "file_existed": true}}})");
    const std::string dump = w.dump();
    ASSERT_NE(dump.find("Competing tool footprints"), std::string::npos);
    for (const std::string& secret : form.secrets)
      EXPECT_EQ(dump.find(secret), std::string::npos) << "shown: " << secret << "\nof: " << form.content << dump;
    for (const std::string& kept : form.kept)
      EXPECT_NE(dump.find(kept), std::string::npos) << "lost: " << kept << "\nof: " << form.content << dump;
  }
}

// An ordinary line of each file, and the line of the dump that must show it unchanged.
struct Ordinary {
  File file;
  std::string content;
  std::string shown;
};

std::vector<Ordinary> ordinary_lines() {
  using F = File;
  auto toml = [](const std::string& line) { return Ordinary{F::ConfigToml, line + "\n", "  " + line}; };
  auto env = [](const std::string& name, const std::string& value) {
    return Ordinary{F::SettingsJson, settings_with_env(name, "\"" + value + "\""), "    " + name + ": " + value};
  };
  auto shell = [](File f, const std::string& line) { return Ordinary{f, line + "\n", "  line 1: " + line}; };
  return {
      toml("model = \"gpt-5-codex\""),
      toml("model = \"claude-3-5-sonnet-20241022\""),
      toml("model_provider = \"orvane\""),
      toml("openai_base_url = \"http://127.0.0.1:18737/v1\" # managed by Orvane"),
      toml("base_url = \"https://api.gw.corp-eu2.test/openai/deployments/gpt-5-2025-08-07/v1\""),
      toml("[model_providers.azure-eastus2-production]"),
      toml("[projects.\"/home/dev/src/orvane-desktop-2024/packages/gateway-client\"]"),
      toml("[mcp_servers.github]"),
      toml("model_providers.gw = { name = \"gw\", base_url = \"https://gw.test/v1\", env_key = \"GW_API_KEY\", "
           "wire_api = \"responses\" }"),
      toml("model = \"o4-mini\" # fast one for reviews"),
      toml("[profiles.release-2025-10-01]"),
      // A quote inside a one-line string opens no multi-line string.
      {F::ConfigToml, "api_key_hint = \"the value ends in '''\"\nbase_url = \"https://gw.corp.test/v1\"\n",
       "  base_url = \"https://gw.corp.test/v1\""},
      {F::ConfigToml, "model = \"gpt-5\" # a note with ''' in it\nbase_url = \"https://gw.corp.test/v1\"\n",
       "  base_url = \"https://gw.corp.test/v1\""},
      env("ANTHROPIC_BASE_URL", "https://api.gw.corp.test"),
      env("ANTHROPIC_MODEL", "claude-opus-4-1-20250805"),
      env("ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-sonnet-4-5-20250929"),
      env("NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/corp-root-ca-2024-intermediate.pem"),
      env("HTTPS_PROXY", "http://proxy.corp.test:3128"),
      env("GIT_COMMIT", "3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39"),
      env("OTEL_RESOURCE_ATTRIBUTES", "service.name=claude-code,deployment.environment=prod"),
      env("AWS_REGION", "us-east-1"),
      env("CLAUDE_CODE_USE_BEDROCK", "1"),
      env("ANTHROPIC_SMALL_FAST_MODEL", "us.anthropic.claude-3-5-haiku-20241022-v1:0"),
      env("CLAUDE_CODE_GIT_BASH_PATH", "C:/Program Files/Git/bin/bash.exe"),
      env("MCP_TIMEOUT", "30000"),
      env("ANTHROPIC_MODEL",
          "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.anthropic.claude-3-7-sonnet-20250219-v1:0"),
      env("CLAUDE_IMAGE",
          "ghcr.io/corp/claude-runner@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"),
      env("CLAUDE_PACKAGE", "@anthropic-ai/claude-code@2.0.14"),
      env("DISPLAY_NAME", "InternationalizationSettingsManager"),
      shell(F::Bashrc, "export ANTHROPIC_BASE_URL=https://api.gw.corp.test"),
      shell(F::Bashrc, "alias cx='codex --model gpt-5-codex'"),
      shell(F::Bashrc, "export CODEX_HOME=\"$HOME/.codex\""),
      shell(F::Bashrc, "alias claude-work='claude --model claude-sonnet-4-5-20250929'"),
      shell(F::Bashrc, "git -C ~/src/claude-plugins checkout 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39"),
      shell(F::Zshrc, "export ANTHROPIC_MODEL=claude-opus-4-1-20250805"),
      shell(F::Zshrc, "export OPENAI_BASE_URL=https://api.gw.corp.test/v1"),
      shell(F::Zshrc, "export CLAUDE_SESSION_ID=123e4567-e89b-12d3-a456-426614174000"),
      shell(F::Profile, "[ -f ~/.claude/env.sh ] && . ~/.claude/env.sh"),
      shell(F::Profile, "export ANTHROPIC_DEFAULT_HAIKU_MODEL=\"claude-haiku-4-5\""),
      shell(F::Fish, "set -gx OPENAI_BASE_URL https://api.gw.corp.test/v1"),
      shell(F::Fish, "abbr -a cc claude --continue"),
      shell(F::Bashrc, "unset \"OPENAI_API_KEY\" \"ANTHROPIC_API_KEY\""),
      shell(F::PowerShell, "Remove-Item Env:\\OPENAI_API_KEY -ErrorAction SilentlyContinue"),
      shell(F::EnvironmentD, "ANTHROPIC_MODEL=opus"),
      shell(F::EtcEnvironment, "OPENAI_BASE_URL=https://api.gw.corp.test/v1"),
      // Paths, hosts and names with "/", "." and the vendors' prefixes as words.
      env("HF_HUB_CACHE", "/home/dev/.cache/huggingface/hub"),
      env("CLAUDE_CONFIG_DIR", "/home/dev/Documents/Orvane/claude-config-2024/v2"),
      env("NPM_CONFIG_PREFIX", "/usr/local/lib/node_modules/npm_config_registry"),
      env("TZ", "Asia/Kolkata"),
      env("OTEL_SERVICE_NAME", "com.example.orvane.desktop2024"),
      shell(F::Bashrc, "export PATH=\"$HOME/.local/share/claude/bin:$PATH\""),
      shell(F::Bashrc, "alias hf='python -m hf_hub_download --repo openai/whisper'"),
      toml("[projects.\"/home/dev/src/Orvane/packages/gateway-client2024\"]"),
  };
}

TEST(CredentialForms, OrdinaryLinesOfEachFileStayWhole) {
  for (const Ordinary& o : ordinary_lines()) {
    test::DumpWorldDir w;
    w.write(file_path(w, o.file), o.content);
    const std::string dump = w.dump();
    EXPECT_NE(dump.find("\n" + o.shown + "\n"), std::string::npos) << "changed: " << o.shown << "\n" << dump;
  }
}

// Thirty random 40-character base64 secrets (a fixed seed) in a value and a comment line of
// the user's files: none shows more of itself in the dump than the mask's first six and
// last four characters.
TEST(CredentialForms, RandomBase64SecretsShowNoMoreThanTheMask) {
  std::mt19937 random(20261217);
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> secrets(30);
  for (std::string& secret : secrets)
    for (int i = 0; i < 40; ++i) secret += abc[random() % abc.size()];
  test::DumpWorldDir w;
  std::string bashrc, env = "{\n  \"env\": {\n";
  for (size_t n = 0; n < secrets.size(); ++n) {
    bashrc += "# anthropic backup " + secrets[n] + "\n";
    env += fmt::format("    \"BLOB_{}\": \"{}\"{}\n", n, secrets[n], n + 1 < secrets.size() ? "," : "");
  }
  w.write(file_path(w, File::Bashrc), bashrc);
  w.write(file_path(w, File::SettingsJson), env + "  }\n}\n");
  const std::string dump = w.dump();
  for (size_t n = 0; n < secrets.size(); ++n) {
    const std::string& s = secrets[n];
    EXPECT_NE(dump.find("# anthropic backup " + mask_secret(s) + "\n"), std::string::npos) << s << "\n" << dump;
    EXPECT_NE(dump.find(fmt::format("BLOB_{}: {}\n", n, mask_secret(s))), std::string::npos) << s << "\n" << dump;
    for (size_t i = 0; i + MASK_HEAD_CHARS + 1 <= s.size(); ++i)
      EXPECT_EQ(dump.find(s.substr(i, MASK_HEAD_CHARS + 1)), std::string::npos) << s << ": " << s.substr(i, 7);
  }
}

// The shape rule alone, on runs a reader needs and runs a scanner must catch.
TEST(CredentialShapes, MasksKeyShapesAndRandomRunsOnlyAndLeavesTheRestOfTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"key sk-proj-Hx4Nq7Vt2Rb9Lm6Ws3Ae5 end", "key sk-pro\u20263Ae5 end"},
      {"x:sk-ant-api03-Qm7Xw2Lp9Rt4Vb6Nc8Zd,", "x:sk-ant\u2026c8Zd,"},
      {"/T0/B0/Lm3Nb7Vc1Xz9Qw5Er2Ty8Ui4?x=1", "/T0/B0\u20268Ui4?x=1"},  // judged whole across "/"
      {"t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXYifQ.c2ln", "t=eyJhbG\u2026c2ln"},
      {"YWRtaW46cDRzc3dvcmQxMjM0NTY=", "YWRtaW\u2026NTY="},
      {"id Hq4Wz8Ty2Ux6Io-Pa3Sd7Kp9Lm3-Nb7Vc1Xz", "id Hq4Wz8\u2026c1Xz"},  // base64url with its "-"
      {"AbCdEf0123", "AbCdEf0123"},                                     // short
      {"sk-learn-something", "sk-learn-something"},          // a prefix, but no digit and short
      {"gpt-5-codex-2025-08-07-preview", "gpt-5-codex-2025-08-07-preview"},
      {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"},
      {"MyApplication2024Release", "MyApplication2024Release"},
      {"ConfigurationManagerFactory", "ConfigurationManagerFactory"},
      {"NonUtf8AndUtf16ContentIsInvalidJson", "NonUtf8AndUtf16ContentIsInvalidJson"},  // CamelCase with numbers
      {"a1a1a1a1a1a1a1a1a1a1a1a1", "a1a1a1a1a1a1a1a1a1a1a1a1"},  // changes often, but no entropy
      {"/home/dev/orvane2024desktop/bin", "/home/dev/orvane2024desktop/bin"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_credential_shapes(in), out) << in;
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A text written so that a reader can undo it without a secret: the held key's encodings.
struct Encoding {
  std::string name;
  std::string (*of)(const std::string& key);
};

std::string each_byte(std::string_view s, std::string_view format, std::string_view separator = {}) {
  std::string out;
  for (char c : s) {
    if (!out.empty()) out += separator;
    out += fmt::format(fmt::runtime(format), static_cast<unsigned char>(c));
  }
  return out;
}

std::string base32_of(std::string_view s, bool pad) {
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t bits = 0;
  int held = 0;
  for (char c : s) {
    bits = bits << 8 | static_cast<uint8_t>(c);
    for (held += 8; held >= 5; held -= 5) out += abc[(bits >> (held - 5)) & 31];
  }
  if (held > 0) out += abc[(bits << (5 - held)) & 31];
  while (pad && out.size() % 8 != 0) out += '=';
  return out;
}

std::string base64url_of(std::string_view s) {
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (char c : s) {
    bits = bits << 8 | static_cast<uint8_t>(c);
    for (held += 8; held >= 6; held -= 6) out += abc[(bits >> (held - 6)) & 63];
  }
  if (held > 0) out += abc[(bits << (6 - held)) & 63];
  return out;
}

std::string grouped(std::string_view s, size_t n, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += n) out += (i ? std::string(separator) : "") + std::string(s.substr(i, n));
  return out;
}

const Encoding kEncodings[] = {
    {"hex with ':'", [](const std::string& k) { return each_byte(k, "{:02x}", ":"); }},
    {"HEX with spaces", [](const std::string& k) { return each_byte(k, "{:02X}", " "); }},
    {"hex with '-'", [](const std::string& k) { return each_byte(k, "{:02x}", "-"); }},
    {"a 0x list", [](const std::string& k) { return each_byte(k, "0x{:02x}", ", "); }},
    {"a 0x list in braces", [](const std::string& k) { return "{" + each_byte(k, "0x{:02X}", ",") + "}"; }},
    {"0x and hex", [](const std::string& k) { return "0x" + each_byte(k, "{:02x}"); }},
    {"double percent-encoding", [](const std::string& k) { return each_byte(k, "%25{:02X}"); }},
    {"triple percent-encoding", [](const std::string& k) { return each_byte(k, "%2525{:02x}"); }},
    {"UTF-16 escapes", [](const std::string& k) { return each_byte(k, "\\u{:04x}"); }},
    {"\\x escapes", [](const std::string& k) { return each_byte(k, "\\x{:02x}"); }},
    {"percent-encoded \\x escapes", [](const std::string& k) { return each_byte(k, "%5Cx{:02x}"); }},
    {"HTML entities", [](const std::string& k) { return each_byte(k, "&#{};"); }},
    {"HTML hex entities", [](const std::string& k) { return each_byte(k, "&#x{:x};"); }},
    {"base32", [](const std::string& k) { return base32_of(k, true); }},
    {"base32 unpadded, lower case",
     [](const std::string& k) {
       std::string b = base32_of(k, false);
       for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       return b;
     }},
    {"base32 of user:key", [](const std::string& k) { return base32_of("user:" + k, false); }},
    {"base64url of a JSON text", [](const std::string& k) { return base64url_of("{\"key\":\"" + k + "\"}"); }},
    {"groups of four split by spaces", [](const std::string& k) { return grouped(k, 4, " "); }},
    {"groups of eight split by tabs", [](const std::string& k) { return grouped(k, 8, "\t"); }},
};

// Where a text stands in a file the dump reads (or in the process environment), and what
// of that place the dump must still show.
struct Place {
  std::string name;
  fs::path (*file)(const test::DumpWorldDir& w);
  std::string (*content)(const std::string& text);
  std::string kept;
};

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

const Place kPlaces[] = {
    {"settings.json env value", [](const test::DumpWorldDir& w) { return w.home / ".claude" / "settings.json"; },
     [](const std::string& t) { return settings_with_env("CLAUDE_NOTE", json_string(t)); }, "    CLAUDE_NOTE: "},
    {"config.toml base_url query", [](const test::DumpWorldDir& w) { return w.home / ".codex" / "config.toml"; },
     [](const std::string& t) { return "base_url = \"https://gw.corp.test/v1?k=" + t + "\"\n"; },
     "  base_url = \"https://gw.corp.test/v1?k="},
    {"config.toml comment", [](const test::DumpWorldDir& w) { return w.home / ".codex" / "config.toml"; },
     [](const std::string& t) { return "model = \"gpt-5\" # " + t + "\n"; }, "  model = \"gpt-5\" # "},
    {".bashrc", [](const test::DumpWorldDir& w) { return w.home / ".bashrc"; },
     [](const std::string& t) { return "export CODEX_NOTE='" + t + "'\n"; }, "  line 1: export CODEX_NOTE='"},
    {".zshrc", [](const test::DumpWorldDir& w) { return w.home / ".zshrc"; },
     [](const std::string& t) { return "alias cl=\"claude --note '" + t + "'\"\n"; }, "  line 1: alias cl=\"claude --note '"},
    {".profile", [](const test::DumpWorldDir& w) { return w.home / ".profile"; },
     [](const std::string& t) { return "# openai note " + t + "\n"; }, "  line 1: # openai note "},
    {"config.fish", [](const test::DumpWorldDir& w) { return w.home / ".config" / "fish" / "config.fish"; },
     [](const std::string& t) { return "set -gx CODEX_NOTE '" + t + "'\n"; }, "  line 1: set -gx CODEX_NOTE '"},
    {"PowerShell profile",
     [](const test::DumpWorldDir& w) {
       return w.home / ".config" / "powershell" / "Microsoft.PowerShell_profile.ps1";
     },
     [](const std::string& t) { return "$env:CODEX_NOTE = '" + t + "'\n"; }, "  line 1: $env:CODEX_NOTE = '"},
    {"environment.d", [](const test::DumpWorldDir& w) { return w.home / ".config" / "environment.d" / "50-ai.conf"; },
     [](const std::string& t) { return "OPENAI_NOTE=\"" + t + "\"\n"; }, "  line 1: OPENAI_NOTE=\""},
    {"/etc/environment", [](const test::DumpWorldDir& w) { return w.sys / "etc" / "environment"; },
     [](const std::string& t) { return "OPENAI_NOTE=\"" + t + "\"\n"; }, "  line 1: OPENAI_NOTE=\""},
    {"hosts", [](const test::DumpWorldDir& w) { return w.sys / "etc" / "hosts"; },
     [](const std::string& t) { return "127.0.0.1 api.anthropic.com # " + t + "\n"; },
     "  line 1: 127.0.0.1 api.anthropic.com # "},
    {"process env", nullptr, nullptr, "ANTHROPIC_BASE_URL: https://gw.corp.test/v1?k="},
};

// A key of the gateway's kind: letters, digits, "-" and "_", 24 to 48 of them.
std::string random_key(std::mt19937& random) {
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key;
  size_t size = 24 + random() % 25;
  while (key.size() < size) key += abc[random() % abc.size()];
  return key;
}

// Every encoding in every place, a key of its own for each: neither the key nor more of the
// encoded text than the mask's first six and last four characters is shown, and the place's
// own text is.
// The env object of settings.json, where Claude Code keeps credentials under any name: a
// value that looks random is masked, hex included, unless its name says it is a hash; a
// dotted token is masked as one run, whatever the length of its parts.
TEST(CredentialForms, RandomEnvValuesAreMaskedHexIncludedAndHashesKept) {
  std::mt19937 random(4471);
  auto pick = [&](std::string_view abc, size_t n) {
    std::string s;
    while (s.size() < n) s += abc[random() % abc.size()];
    return s;
  };
  constexpr std::string_view hex = "0123456789abcdef", base62 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::pair<std::string, std::string>> masked = {
      {"SESSION_ID", "123e4567-e89b-12d3-a456-426614174000"},
      {"CLAUDE_BOT", "a8Kq2.Zx7Lm.P4vN9.bW3cY.8dF1s"},
  }, kept;
  for (int n = 0; n < 20; ++n) {
    masked.push_back({"AZURE_OPENAI", pick(hex, 32)});
    std::string upper = pick(hex, 40);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    masked.push_back({"AZURE_OPENAI", upper});
    // Base62 parts of 3 to 8 characters, with a digit among them as the shape rule asks.
    std::string dotted = pick(base62, 3 + random() % 6);
    for (size_t parts = 2 + random() % 4; parts > 0; --parts) dotted += "." + pick(base62, 3 + random() % 6);
    if (dotted.size() >= RANDOM_TOKEN_MIN_CHARS && dotted.find_first_of("0123456789") != std::string::npos)
      masked.push_back({"CLAUDE_BOT", dotted});
  }
  for (std::string_view name : {"GIT_COMMIT", "SOURCE_REVISION", "BUILD_DIGEST", "CACHE_HASH", "IMAGE_SHA256",
                                "GIT_REV", "ARCHIVE_MD5", "LOCK_CHECKSUM"})
    kept.push_back({std::string(name), pick(hex, 40)});
  test::DumpWorldDir w;
  std::string env = "{\n  \"env\": {\n";
  for (size_t n = 0; n < masked.size() + kept.size(); ++n) {
    const auto& [name, value] = n < masked.size() ? masked[n] : kept[n - masked.size()];
    env += fmt::format("    \"{}_{}\": \"{}\",\n", name, n, value);
  }
  w.write(file_path(w, File::SettingsJson), env + "    \"END\": \"1\"\n  }\n}\n");
  const std::string dump = w.dump();
  for (size_t n = 0; n < masked.size(); ++n)
    EXPECT_NE(dump.find(fmt::format("\n    {}_{}: {}\n", masked[n].first, n, mask_secret(masked[n].second))),
              std::string::npos)
        << masked[n].second << "\n" << dump;
  for (size_t n = 0; n < kept.size(); ++n)
    EXPECT_NE(dump.find(fmt::format("\n    {}_{}: {}\n", kept[n].first, masked.size() + n, kept[n].second)),
              std::string::npos)
        << kept[n].second << "\n" << dump;
}

TEST(CredentialForms, TheHeldKeyIsShownInNoEncodingAnywhereTheDumpReads) {
  std::mt19937 random(5309);
  for (const Encoding& encoding : kEncodings) {
    for (const Place& place : kPlaces) {
      const std::string key = random_key(random);
      const std::string form = encoding.of(key);
      const std::string row = encoding.name + " in " + place.name + ", key " + key + ", written " + form;
      test::DumpWorldDir w;
      w.write(w.data / "secret-codex", key + "\n");
      if (place.file) w.write(place.file(w), place.content(form));
      else w.env["ANTHROPIC_BASE_URL"] = "https://gw.corp.test/v1?k=" + form;
      const std::string dump = w.dump();
      EXPECT_NE(dump.find(place.kept), std::string::npos) << row << "\nlost: " << place.kept << "\n" << dump;
      EXPECT_EQ(dump.find(key), std::string::npos) << row << "\n" << dump;
      // Pieces one character longer than the mask's head and one character beside it; the
      // padding of base32 says nothing of the key.
      const std::string shown_form = form.substr(0, form.find_last_not_of('=') + 1);
      for (size_t i = 0; i + MASK_HEAD_CHARS + 2 <= shown_form.size(); ++i) {
        const std::string piece = shown_form.substr(i, MASK_HEAD_CHARS + 2);
        if (dump.find(piece) != std::string::npos) {
          ADD_FAILURE() << row << "\nshows " << piece << "\n" << dump;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
