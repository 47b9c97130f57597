#include "diagnostics/masking.h"

#include "core/ascii.h"

#include <random>
#include <vector>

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

namespace orvane {
namespace {

std::string hex_of(std::string_view s, bool upper) {
  std::string out;
  for (char c : s) out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), static_cast<unsigned char>(c));
  return out;
}

std::string base64_of(std::string_view s, bool url, bool pad) {
  static constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<uint8_t>(s[i + 2]);
    for (size_t k = 0; k < 4; ++k) {
      if (i + k > s.size()) {
        if (pad) out += '=';
        continue;
      }
      char c = abc[(v >> (18 - 6 * k)) & 63];
      out += url && c == '+' ? '-' : url && c == '/' ? '_' : c;
    }
  }
  return out;
}

// Every character written as "%XX", or only those in `which`.
std::string percent_of(std::string_view s, std::string_view which = {}) {
  std::string out;
  for (char c : s) {
    if (which.empty() || which.find(c) != std::string_view::npos) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

std::string each_char(std::string_view s, std::string_view format, std::string_view separator = {}) {
  std::string out;
  for (char c : s) {
    if (!out.empty()) out += separator;
    out += fmt::format(fmt::runtime(format), static_cast<unsigned char>(c));
  }
  return out;
}

std::string repeated(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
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

// No run of more than `most` characters of `secret` is left in `shown`.
void expect_at_most_a_run_of(const std::string& shown, std::string_view secret, size_t most, const std::string& what) {
  for (size_t i = 0; i + most + 1 <= secret.size(); ++i)
    ASSERT_EQ(shown.find(secret.substr(i, most + 1)), std::string::npos)
        << what << "\nshows " << secret.substr(i, most + 1) << " of " << secret << " in " << shown;
}

// The held key in each common encoding, in a line that holds nothing else secret: the shape
// rule alone would leave it (the key is words), so only knowing the key finds it.
TEST(MaskHeldSecrets, MasksTheHeldKeyInEveryCommonEncoding) {
  const std::string key = "correct-horse-battery-staple-gateway";  // 36 characters
  const std::vector<std::string> held = {"someone-elses-key", key};
  const std::pair<std::string, std::string> forms[] = {
      {"plain", key},
      {"hex", hex_of(key, false)},
      {"HEX", hex_of(key, true)},
      {"hex of mixed case", hex_of(key, false).substr(0, 30) + hex_of(key, true).substr(30)},
      {"percent-encoded whole", percent_of(key)},
      {"percent-encoded in part", percent_of(key, "-")},
      {"percent-encoded in lower case", "correct%2dhorse%2Dbattery-staple-gateway"},
      {"base64", base64_of(key, false, true)},
      {"base64 unpadded", base64_of(key, false, false)},
      {"base64url", base64_of(key, true, false)},
      {"base64 of user:key", base64_of("user:" + key, false, true)},
      {"base64 of ab:key", base64_of("ab:" + key, false, true)},
      {"base64 of a:key", base64_of("a:" + key, false, true)},
      {"base64url of name:key", base64_of("svc-account:" + key, true, false)},
      {"base64 of user:key and a line feed", base64_of("user:" + key + "\n", false, true)},
      {"base64 percent-encoded", percent_of(base64_of("u:" + key, false, true), "+/=")},
      {"JSON \\u escapes", each_char(key, "\\u{:04x}")},
      {"JSON \\u escapes in part", "correct\\u002dhorse\\u002Dbattery-staple-gateway"},
      {"shell \\x escapes", "$'" + each_char(key, "\\x{:02x}") + "'"},
      {"shell octal escapes", "$'" + each_char(key, "\\{:03o}") + "'"},
      {"shell backslashes", "correct\\-horse\\-battery\\-staple\\-gateway"},
      {"a line continuation", "correct-horse-battery-\\\nstaple-gateway"},
      {"a line continuation and indentation", "correct-horse-\\\n      battery-staple-gateway"},
      {"a CRLF line continuation", "correct-horse-battery-staple\\\r\n\tgateway"},
      {"hex with colons", each_char(key, "{:02x}", ":")},
      {"HEX with spaces", each_char(key, "{:02X}", " ")},
      {"hex with dashes", each_char(key, "{:02x}", "-")},
      {"a 0x list", each_char(key, "0x{:02x}", ", ")},
      {"0x and hex", "0x" + hex_of(key, true)},
      {"double percent-encoding", each_char(key, "%25{:02X}")},
      {"percent-encoding four deep", each_char(key, "%252525{:02x}")},
      {"percent-encoding forty deep", each_char(key, "%" + repeated("25", 39) + "{:02x}")},
      {"percent-encoded escapes of percent-encoding", each_char(key, "\\x25{:02x}")},
      {"percent-encoded \\x escapes", each_char(key, "%5Cx{:02x}")},
      {"JSON \\u escapes of JSON \\u escapes", each_char(key, "\\u005cu00{:02x}")},
      {"\\u{...} escapes", each_char(key, "\\u{{{:x}}}")},
      {"\\U escapes", each_char(key, "\\U{:08x}")},
      {"HTML entities", each_char(key, "&#{};")},
      {"HTML hex entities", each_char(key, "&#x{:X};")},
      {"HTML entities escaped again", each_char(key, "&amp;#{};")},
      {"a named HTML entity", "correct&hyphen;horse&#45;battery&dash;staple-gateway"},
      {"base32", base32_of(key, true)},
      {"base32 in lower case", ascii_lowered(base32_of(key, false))},
      {"base32 of user:key", base32_of("user:" + key, true)},
      {"base32 of ab:key", base32_of("ab:" + key, false)},
      {"groups of four split by spaces", "corr ect- hors e-ba tter y-st aple -gat eway"},
      {"split by tabs and spaces", "correct-horse-\t battery-staple-  gateway"},
  };
  for (const auto& [name, form] : forms) {
    const std::string line = "codex note " + form + " end";
    const std::string shown = mask_held_secrets(line, held);
    EXPECT_EQ(shown.find(form), std::string::npos) << name << ": " << shown;
    EXPECT_TRUE(shown.starts_with("codex note ") && shown.ends_with(" end")) << name << ": " << shown;
    // The quotes of $'...' are the shell's, not the key's.
    std::string_view inner = form.starts_with("$'") ? std::string_view(form).substr(2, form.size() - 3) : form;
    // The mask's head and the character before it may spell a piece of the form.
    if (inner.size() >= 12) expect_at_most_a_run_of(shown, inner, MASK_HEAD_CHARS + 1, name);
    expect_at_most_a_run_of(shown, key, MASK_HEAD_CHARS, name);
  }
}

// The dump takes a continued line apart: each line is masked alone, and the key's start
// before the backslash and its end on the next line go, while other words stay.
TEST(MaskHeldSecrets, MasksTheKeysPiecesOnTheLinesOfAContinuation) {
  const std::string key = "correct-horse-battery-staple-gateway";
  const std::vector<std::string> held = {key};
  const Case cases[] = {
      {"  line 3: echo correct-horse-batt\\", "  line 3: echo ***\\"},
      {"  line 3: export NOTE=\"correct-horse-battery-\\", "  line 3: export NOTE=\"***\\"},
      {"  line 4:     ery-staple-gateway | codex login --with-api-key",
       "  line 4:     *** | codex login --with-api-key"},
      {"  line 4: staple-gateway\" # codex", "  line 4: ***\" # codex"},
      {"  line 4:   horse-battery-staple\\", "  line 4:   ***\\"},  // a middle line
      // Pieces of five characters or more only, and only where a piece stands.
      {"  line 4:     eway | codex", "  line 4:     eway | codex"},
      {"  line 5: codex --profile gateway-client", "  line 5: codex --profile gateway-client"},
      {"  line 6: codex battery-staple # a note", "  line 6: codex battery-staple # a note"},
      {"  line 7: cd /srv/correct \\", "  line 7: cd /srv/correct \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_held_secrets(c.in, held), c.out) << c.in;
}

// Known prefixes with a tail of letters only, random runs with "/" and "=" inside, a
// percent-encoded signature and dotted tokens; beside them, what a reader needs stays.
TEST(CredentialShapes, JudgesACredentialLookingRunWhole) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // no digit
  const Case masked[] = {
      {"hf_" + letters.substr(0, 34), "hf_abc\u2026EFGH"},
      {"x ghp_" + letters + " y", "x ghp_ab\u2026GHIJ y"},
      {"github_pat_11ABCDEFG0abcdefghijklmnop_qrstuvwxyzABCDEFGHIJKLMNOP", "github\u2026MNOP"},
      {"glpat-" + letters.substr(0, 20), "glpat-\u2026qrst"},
      {"xoxb-" + letters.substr(0, 20), "xoxb-a\u2026qrst"},
      {"npm_" + letters, "npm_ab\u2026GHIJ"},
      {"pypi-AgEIcHlwaS5vcmcCJGFiY2RlZg", "pypi-A\u2026RlZg"},
      {"AKIAIOSFODNNSEXAMPLE", "\u2026MPLE"},
      {"AIzaSyDabcdefghijklmnopqrstuvwxyzABCD", "AIzaSy\u2026ABCD"},
      {"SG.abcdefghijklmnopqrstuv.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq", "SG.abc\u2026nopq"},
      {"dop_v1_" + letters, "dop_v1\u2026GHIJ"},
      {"shpat_" + letters, "shpat_\u2026GHIJ"},
      {"sk_live_" + letters, "sk_liv\u2026GHIJ"},
      {"pk_live_" + letters, "pk_liv\u2026GHIJ"},
      {"rk_live_" + letters, "rk_liv\u2026GHIJ"},
      {"xoxp-" + letters, "xoxp-a\u2026GHIJ"},
      // Standard base64 holds "/" and "+": one run, masked whole.
      {"aws Zq8Vd/3kZr+Tn7Lw2Xp/Hs9Yb4Mc6Qa1Rf5Gj0We end", "aws Zq8Vd/\u2026j0We end"},
      {"q8Vd/3kZr+Tn7Lw2Xp/Hs9Yb4Mc6Qa1Rf5Gj0We5Ut", "q8Vd/3\u2026e5Ut"},
      {"\"blob\": \"/9j/4AAQSkZJRgABAQ8Ax3Bz==\"", "\"blob\": \"/9j/4A\u2026Bz==\""},
      {"/T0/B0/Lm3Nb7Vc1Xz9Qw5Er2Ty8Ui4?x=1", "/T0/B0\u20268Ui4?x=1"},
      // A URL-encoded base64 value: a storage link's signature.
      {"https://acct.blob.core.test/c/f.txt?sv=2022-11-02&sr=b&sig=Lm3Nb7Vc1Xz9%2BQw5Er2Ty8Ui4%2Fk7MDENG%3D",
       "https://acct.blob.core.test/c/f.txt?sv=2022-11-02&sr=b&sig=Lm3Nb7\u2026G%3D"},
      // Dotted tokens: a JWT with a header that is not '{"', a chat bot token.
      {"t=ewogICJhbGciOiAiSFMyNTYiCn0.ewogICJzdWIiOiAiZGV2Igp9.c2lnbmF0dXJlLXNpZ25lZA end",
       "t=ewogIC\u20265lZA end"},
      {"MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs", "MTk4Nj\u2026kKWs"},
      // Short parts: one run still.
      {"bot a8Kq2.Zx7Lm.P4vN9.bW3cY.8dF1s end", "bot a8Kq2.\u2026dF1s end"},
      {"Yjv3T.TrbpHY.zEDgm.uguHqabT", "Yjv3T.\u2026qabT"},
  };
  for (const auto& c : masked) EXPECT_EQ(mask_credential_shapes(c.in), c.out) << c.in;
  const std::string kept[] = {
      "sk-learn-something", "hf_hub_download", "npm_config_registry", "github_pat_", "xoxb-", "AKIA",
      "SG.corporate.example.com", "Asia/Kolkata", "ASIAN-PACIFIC-REGIONS",
      "/usr/lib/x86_64-linux-gnu/libssl.so.3", "src/diagnostics/masking_test.cc",
      "refs/heads/release-2025-10-01", "C:/Program Files/Git/bin/bash.exe",
      "node_modules/@anthropic-ai/claude-code/cli.js", "/home/dev/Documents/orvane2024desktop/v2/Build7x",
      "api.gw.corp-eu2.test", "d1a2b3c4d5e6f7a8.cloudfront.net", "com.example.orvane.desktop2024",
      "us.anthropic.claude-3-5-haiku-20241022-v1:0", "claude-sonnet-4-5-20250929", "v2.0.14",
      "3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39", "123e4567-e89b-12d3-a456-426614174000",
      "objects/9f/86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "https://api.gw.corp.test/openai/deployments/gpt-5-2025-08-07/v1",
      "https://gw.corp.test/v1/models?api-version=2024-10-21&sig=abc%2Fdef",
      "image-1.2.3.tar.gz", "backup.2025-10-01.sqlite3", "Microsoft.PowerShell_profile.ps1",
      "System.Net.Http.HttpClientHandler", "org.apache.commons.lang3.StringUtils", "ip-10-0-1-23.ec2.internal",
      "k8s.io/client-go/v12.Config", "xyz7f3k9q2.ngrok.io", "DOM.pushNodeByPathToFrontend2",
      "Source/WebKit/UIProcess/API/gtk/WebKitWebViewGtk3.cpp", "roots_table_100_gcc_X64_SSE2.qbk",
      "16.95h2V19.5h-2v2.95zm-7.45-3.91l1.41", "TestCache.OnFreeSlot",
  };
  for (const std::string& k : kept) EXPECT_EQ(mask_credential_shapes(k), k);
  // A path with one random part loses that part only.
  EXPECT_EQ(mask_credential_shapes("/home/dev/cache/Lm3Nb7Vc1Xz9Qw5Er2Ty8Ui4/state"),
            "/home/dev/cache/Lm3Nb7\u20268Ui4/state");
}

// Thirty random 40-character base64 secrets (a fixed seed), each alone in a line: every one
// is masked whole, showing its first six and last four characters and nothing more.
TEST(CredentialShapes, ShowsNoMoreOfARandomBase64SecretThanTheMask) {
  std::mt19937 random(20261217);
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int n = 0; n < 30; ++n) {
    std::string secret;
    for (int i = 0; i < 40; ++i) secret += abc[random() % abc.size()];
    for (std::string_view form : {"backup {} end", "\"blob\": \"{}\",", "aws_backup={}"}) {
      const std::string line = fmt::format(fmt::runtime(form), secret);
      EXPECT_EQ(mask_credential_shapes(line), fmt::format(fmt::runtime(form), mask_secret(secret))) << line;
    }
  }
}

}  // namespace
}  // namespace orvane
