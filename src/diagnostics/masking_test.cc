#include "diagnostics/masking.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Case {
  std::string in, out;
};

TEST(MaskSecret, ShowsAtMostTheLastFourOfAShortSecretAndSixPlusFourOfALongOne) {
  const std::string k40 = "sk-abcdefghijklmnopqrstuvwxyz0123456789AB";  // 41 characters
  const Case cases[] = {
      {"", "***"},
      {"abcdefghijk", "***"},                           // 11
      {"abcdefghijkl", "\u2026ijkl"},                   // 12: not 10 of 12
      {"abcdefghijklmnopqrstuvw", "\u2026tuvw"},        // 23
      {"abcdefghijklmnopqrstuvwx", "abcdef\u2026uvwx"}, // 24
      {k40, "sk-abc\u202689AB"},
      // Whole characters, never parts of their encoding.
      {"\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f4\u00f6\u00fb\u00fc\u00e7\u00ee\u00ef\u00f1\u00e5\u00f8"
       "\u00e6\u0153\u00df\u00fe\u00f0\u00e1\u00ed",
       "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u2026\u00fe\u00f0\u00e1\u00ed"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in), c.out) << c.in;
  EXPECT_EQ(mask_secret(k40).find("abcdefghij"), std::string::npos);
}

TEST(TokenLikeWord, NeedsTwentyBytesAndAPrefixOrTwentyLettersAndDigitsOfBothKinds) {
  const std::pair<std::string, bool> cases[] = {
      {"sk-short", false},                              // a prefix, but under 20 bytes
      {"SK-aaaaaaaaaaaaaaaaaaaa", true},                // prefix compared without case
      {"sk_live_aaaaaaaaaaaaaaaa", true},
      {"xoxp-aaaaaaaaaaaaaaaaaa", true},
      {"abcdefghijklmnopqrs1", true},                   // 19 letters and a digit
      {"abcdefghijklmnopqrst", false},                  // no digit
      {"12345678901234567890", false},                  // no letter
      {"a-b-c-d-e-f-g-h-i-j-1-2-3-4-5-6-7-8-9", false}, // 19 letters and digits only
      {"/home/user/work/project2024/bin", true},        // paths count as well
  };
  for (const auto& [word, like] : cases) EXPECT_EQ(is_token_like_word(word), like) << word;
}

TEST(MaskProfileLine, MasksTokenWordsAndAssignedSecretsKeepingEverythingElse) {
  const std::string key = "ab12cd34ef56gh78ij90kl12mn34op56qr78st90";  // 40 letters and digits
  const Case cases[] = {
      {"export ANTHROPIC_API_KEY=\"" + key + "\" # work", "export ANTHROPIC_API_KEY=\"ab12cd\u2026st90\" # work"},
      {"ANTHROPIC_AUTH_TOKEN=" + key, "ANTHROPIC_AUTH_TOKEN=ab12cd\u2026st90"},
      {"alias claude=/opt/tools/claude2024/versions/bin/claude",
       "alias claude=/opt/t\u2026aude"},
      {"export OPENAI_BASE_URL=https://x.test ", "export OPENAI_BASE_URL=https://x.test "},  // trailing space kept
      // A short value under a secret-marked name, in each shell's form.
      {"export OPENAI_API_KEY=hunter2", "export OPENAI_API_KEY=***"},
      {"set -gx ANTHROPIC_AUTH_TOKEN s3cr3t-pass", "set -gx ANTHROPIC_AUTH_TOKEN ***"},
      {"$env:OPENAI_API_KEY = \"short one\"", "$env:OPENAI_API_KEY = \"*** ***\""},
      {"export MY_PASSWORD='pa55'", "export MY_PASSWORD='***'"},
      {"curl -H \"Authorization: Bearer abc123\" https://api.openai.com",
       "curl -H \"Authorization: Bearer ***\" https://api.openai.com"},
      {"export https_proxy=http://bob:pw@proxy:3128", "export https_proxy=http://***@proxy:3128"},
      // A password holding "=" or "/" is still one password.
      {"export http_proxy=bob:p=w/x@proxy:3128", "export http_proxy=***@proxy:3128"},
      {"git clone https://bob:to=ken@git.test/r.git", "git clone https://***@git.test/r.git"},
      {"  # openai notes   ", "  # openai notes   "},
      // ANSI-C and locale quoting: the value inside is the secret, not the "$".
      {"export ANTHROPIC_API_KEY=$'ZSHANSIC43'", "export ANTHROPIC_API_KEY=$'***'"},
      {"export ANTHROPIC_API_KEY=$'ab\\'cd'", "export ANTHROPIC_API_KEY=$'***'***'"},  // \' does not end it
      {"export ANTHROPIC_AUTH_TOKEN=$\"tok en\"", "export ANTHROPIC_AUTH_TOKEN=$\"*** ***\""},
      // A command-line option and a header written without its space.
      {"alias c='claude --api-key KEYX99 --verbose'", "alias c='claude --api-key *** --verbose'"},
      {"claude --api-key \"two words\"", "claude --api-key \"*** ***\""},
      {"claude --api-key --print hi", "claude --api-key --print hi"},
      {"curl -H \"x-api-key:X\" https://api.anthropic.com", "curl -H \"x-api-key:***\" https://api.anthropic.com"},
      {"echo model:opus openai", "echo model:opus openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_profile_line(c.in), c.out) << c.in;
}

// Every name that marks a secret, in every form a line may give it: the value goes, the name
// and the punctuation stay.
TEST(RedactText, MasksTheValueUnderEverySecretWordInEveryForm) {
  const std::string names[] = {"X-Auth", "Authorization", "GW_TOKEN", "client_secret",
                               "x-api-key", "DB_PASSWORD", "aws_credential"};
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"{}=hunter2pass", "{}=***"},
      {"{}: hunter2pass", "{}: ***"},
      {"{}:hunter2pass", "{}:***"},
      {"\"{}\": \"hunter2pass\"", "\"{}\": \"***\""},
      {"\"{}\":\"hunter2pass\"", "\"{}\":\"***\""},
      {"\"{}\" : \"hunter2pass\"", "\"{}\" : \"***\""},
      {"\"{}\" = \"hunter2pass\"", "\"{}\" = \"***\""},
      {"'{}' = 'hunter2pass'", "'{}' = '***'"},
  };
  for (const std::string& name : names) {
    for (const auto& [in, out] : forms) {
      const std::string line = fmt::format(fmt::runtime(in), name);
      EXPECT_EQ(redact_text(line), fmt::format(fmt::runtime(out), name)) << line;
      EXPECT_EQ(mask_profile_line(line), fmt::format(fmt::runtime(out), name)) << line;
    }
  }
}

TEST(RedactText, MasksCredentialsOnceSeenInClear) {
  const Case cases[] = {
      // A header value with no scheme word; a scheme word itself stays.
      {"Authorization: hunter2pass", "Authorization: ***"},
      {"X-Auth: hunter2pass", "X-Auth: ***"},
      {"Proxy-Authorization: hunter2pass", "Proxy-Authorization: ***"},
      {"Authorization: Basic YWRtaW46", "Authorization: Basic ***"},
      {R"("Authorization": "Bearer hunter2pass")", R"("Authorization": "Bearer ***")"},
      {"curl -H 'X-Auth: hunter2pass' https://gw.test/v1", "curl -H 'X-Auth: ***' https://gw.test/v1"},
      // The password of a user option, in each of its spellings.
      {"curl -u admin:hunter2pass https://gw.test", "curl -u admin:*** https://gw.test"},
      {"curl -uadmin:hunter2pass https://gw.test", "curl -uadmin:*** https://gw.test"},
      {"curl --user admin:hunter2pass https://gw.test", "curl --user admin:*** https://gw.test"},
      {"curl --user=admin:hunter2pass https://gw.test", "curl --user=admin:*** https://gw.test"},
      {"curl -u 'admin:two words' https://gw.test", "curl -u 'admin:*** ***' https://gw.test"},
      {"curl -U bob:hunter2pass -x http://proxy:3128 https://gw.test",
       "curl -U bob:*** -x http://proxy:3128 https://gw.test"},
      {"curl --proxy-user bob:hunter2pass https://gw.test", "curl --proxy-user bob:*** https://gw.test"},
      // A URL's user information.
      {"git clone https://admin:hunter2pass@git.test/r.git", "git clone https://***@git.test/r.git"},
      // A JSON-style line in a profile.
      {R"(  "OPENAI_API_KEY": "hunter2pass",)", R"(  "OPENAI_API_KEY": "***",)"},
      // A quoted TOML key inside a provider line.
      {R"(model_providers.gw = { name = "gw", http_headers = { "X-Auth" = "hunter2pass" } })",
       R"(model_providers.gw = { name = "gw", http_headers = { "X-Auth" = "***" } })"},
      {R"(model_providers.gw = { http_headers = { "My Token" = "hunter2pass" } })",
       R"(model_providers.gw = { http_headers = { "My Token" = "***" } })"},
      // Headers inside a variable's value.
      {"export OTEL_EXPORTER_OTLP_HEADERS=x-auth=hunter2pass", "export OTEL_EXPORTER_OTLP_HEADERS=x-auth=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.in), c.out) << c.in;
    EXPECT_EQ(mask_profile_line(c.in), c.out) << c.in;
  }
}

// Lines without a secret come through whole, so the dump still says what is set up.
TEST(RedactText, KeepsOrdinaryLinesWhole) {
  const std::string lines[] = {
      R"(model_providers.gw = { name = "gw", base_url = "https://gw.test/v1", env_key = "GW_KEY", requires_openai_auth = true })",
      R"("requiresAuth": false,)",
      "[model_providers.gw]",
      R"(model = "gpt-5")",
      R"("model": "claude-opus",)",
      R"(export PATH="$HOME/.local/bin:$PATH")",
      "alias ll='ls -la'",
      "git push -u origin main",
      "export OTEL_EXPORTER_OTLP_ENDPOINT=https://otel.test:4318",
      "Content-Type: application/json",
      "curl -u admin https://gw.test",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(redact_text(line), line);
    EXPECT_EQ(mask_profile_line(line), line);
  }
}

TEST(RedactProxyUrl, HidesEverythingUpToTheLastAt) {
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"https://alice:s3cret@proxy.corp:8443/x?y=1", "https://***@proxy.corp:8443/x?y=1"},
      {"http://a@b:c@proxy:80", "http://***@proxy:80"},
      {"alice:s3cret@proxy:3128", "***@proxy:3128"},           // no scheme: curl still uses it
      {"http://alice:pa/ss@proxy:3128", "http://***@proxy:3128"},  // "/" in the password
      {"http://proxy:3128/p@th", "http://***@th"},             // an "@" in a path goes too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_proxy_url(c.in), c.out) << c.in;
}

TEST(RedactText, KeepsUrlsButMasksTheirCredentialsAndTokensBesideThem) {
  const Case cases[] = {
      {R"(base_url = "https://api2.gateway.example.com/v1")", R"(base_url = "https://api2.gateway.example.com/v1")"},
      {R"(base_url = "https://u:p@gw.test/v1?key=abc")", R"(base_url = "https://***@gw.test/v1?key=***")"},
      {R"(model_providers.gw = { name = "gw", env_key = "GW_KEY", experimental_bearer_token = "tok" })",
       R"(model_providers.gw = { name = "gw", env_key = "GW_KEY", experimental_bearer_token = "***" })"},
      {R"(model_providers.gw = { http_headers = { "X-Token" = "sk-proj-abcdefghijklmnopqrst" } })",
       R"(model_providers.gw = { http_headers = { "X-Token" = "sk-pro…qrst" } })"},
      {"X-Api-Key: abc", "X-Api-Key: ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
  EXPECT_EQ(redact_url_value("/home/runner/work/project2024/.codex"), "/home/runner/work/project2024/.codex");
  EXPECT_EQ(redact_url_value("https://user:pw@gw.test"), "https://***@gw.test");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A value under a secret name however it is quoted, glued or grouped, with the exact text it gives.
TEST(RedactText, MasksTheValueHoweverItIsQuotedGluedOrGrouped) {
  const Case cases[] = {
      {"curl -u admin:'p4ss' https://gw.test", "curl -u admin:'***' https://gw.test"},
      {"curl -u \"admin\":\"p4ss\" https://gw.test", "curl -u \"admin\":\"***\" https://gw.test"},
      {"curl -u 'admin':p4ss https://gw.test", "curl -u 'admin':*** https://gw.test"},
      {"curl -uadmin:'p4ss' https://gw.test", "curl -uadmin:'***' https://gw.test"},
      {"curl -H 'Authorization:Bearer tok' https://gw.test", "curl -H 'Authorization:Bearer ***' https://gw.test"},
      {"curl -H Authorization:Bearer \"tok en\" https://gw.test", "curl -H Authorization:Bearer \"*** ***\" https://gw.test"},
      {"X-Auth:token tok", "X-Auth:token ***"},
      {"experimental_bearer_token = \"\"\"p4ss\"\"\"", "experimental_bearer_token = \"\"\"***\"\"\""},
      {"experimental_bearer_token = '''p4ss'''", "experimental_bearer_token = '''***'''"},
      {"api_keys = [\"k1\", \"k2\"]", "api_keys = [\"***\", \"***\"]"},
      {"api_keys = [1234, 5678] # two", "api_keys = [***, ***] # two"},
      {"args = [\"--api-key\", \"p4ss\", \"-v\"]", "args = [\"--api-key\", \"***\", \"-v\"]"},
      {"args = [\"-u\", \"admin:p4ss\"]", "args = [\"-u\", \"admin:***\"]"},
      {"export OPENAI_API_KEY=`echo p4ss`", "export OPENAI_API_KEY=`*** ***`"},
      {"export OPENAI_API_KEY=$(echo p4ss) # work", "export OPENAI_API_KEY=$(*** ***) # work"},
      {R"(export CFG="{\"OPENAI_API_KEY\":\"p4ss\"}")", R"(export CFG="{\"OPENAI_API_KEY\":\"***\"}")"},
      {R"(export CFG="{\"OPENAI_API_KEY\": \"p4 ss\"}")", R"(export CFG="{\"OPENAI_API_KEY\": \"*** ***\"}")"},
      {R"(export OPENAI_API_KEY=${OPENAI_API_KEY:-"p4ss"})", R"(export OPENAI_API_KEY=${…EY:-"***"})"},
      {"OPENAI_API_KEY+=p4ss", "OPENAI_API_KEY+=***"},
      {"OPENAI_API_KEY ?= p4ss", "OPENAI_API_KEY ?= ***"},
      {"'OPENAI_API_KEY' => 'p4ss',", "'OPENAI_API_KEY' => '***',"},
      {R"([ "$OPENAI_API_KEY" == "p4ss" ])", R"([ "$OPENAI_API_KEY" == "***" ])"},
      {"setenv OPENAI_API_KEY p4ss", "setenv OPENAI_API_KEY ***"},
      {R"([Environment]::SetEnvironmentVariable("OPENAI_API_KEY", "p4ss", "User"))",
       R"([Environment]::SetEnvironmentVariable("OPENAI_API_KEY", "***", "User"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.in), c.out) << c.in;
    EXPECT_EQ(mask_profile_line(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvane
