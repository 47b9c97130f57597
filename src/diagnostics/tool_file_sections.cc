// The sections on the tools' configuration files.
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "diagnostics/json_summary.h"
#include "diagnostics/masking.h"
#include "diagnostics/sections.h"

namespace orvane {

namespace {

constexpr std::string_view kClaudeSettingsTitle = "~/.claude/settings.json";
constexpr std::string_view kClaudeJsonTitle = "~/.claude.json (HOME-level, separate from settings.json)";
constexpr std::string_view kCodexHomeTitle = "~/.codex/";
constexpr std::string_view kCodexConfigTitle = "~/.codex/config.toml";
constexpr std::string_view kCodexAuthTitle = "~/.codex/auth.json";
constexpr std::string_view kResolveError = "(resolve error: {})";
constexpr std::string_view kNoHome = "(no home dir)";
constexpr std::string_view kShownLine = "  {}";
constexpr std::string_view kBasicMultiLine = R"(""")";
constexpr std::string_view kLiteralMultiLine = "'''";

constexpr std::array<std::string_view, 3> CLAUDE_SETTINGS_SUMMARY_KEYS = {"env", "apiKey", "apiKeyHelper"};
constexpr std::array<std::string_view, 4> CLAUDE_JSON_SUMMARY_KEYS = {"primaryApiKey", "apiKeyHelper", "oauthAccount",
                                                                      "customApiKeyResponses"};
constexpr std::array<std::string_view, 3> CODEX_AUTH_SUMMARY_KEYS = {"OPENAI_API_KEY", "tokens", "TOLVEX_OAI_KEY"};
constexpr std::array<std::string_view, 5> CODEX_CONFIG_LINE_PREFIXES = {"model_provider", "openai_base_url",
                                                                        "base_url", "model ", "["};

void write_json_file(Report& r, const std::filesystem::path& path, std::span<const std::string_view> keys) {
  if (auto bytes = write_file_heading(r, path, false)) write_json_summary(r, path, *bytes, keys);
}

// A TOML multi-line string ("""...""" or '''...''') that a line leaves open: its delimiter,
// and whether the key it is the value of names a secret.
struct OpenString {
  std::string_view delimiter;
  bool secret = false;
};

// The open string after `line`, given the one it started in. Single-line strings and a
// comment are stepped over, so a quote inside them opens nothing.
std::optional<OpenString> string_open_after(std::string_view line, std::optional<OpenString> open) {
  for (size_t at = 0; at < line.size();) {
    if (open) {
      size_t close = line.find(open->delimiter, at);
      if (close == std::string_view::npos) return open;
      at = close + open->delimiter.size();
      open.reset();
      continue;
    }
    std::string_view rest = line.substr(at);
    if (rest.starts_with(kBasicMultiLine) || rest.starts_with(kLiteralMultiLine)) {
      std::string_view before = line.substr(0, at);
      size_t equals = before.rfind('=');
      std::string_view key =
          equals == std::string_view::npos ? std::string_view{} : trim_unicode(before.substr(0, equals));
      while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
      if (size_t name = key.find_last_of(" .{,\"'"); name != std::string_view::npos) key = key.substr(name + 1);
      open = OpenString{rest.substr(0, 3), is_secret_name(key)};
      at += 3;
    } else if (line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at)
        if (line[at] == '\\') ++at;
      ++at;
    } else if (line[at] == '\'') {
      size_t close = line.find('\'', at + 1);
      at = close == std::string_view::npos ? line.size() : close + 1;
    } else if (line[at] == '#') {
      return std::nullopt;
    } else {
      ++at;
    }
  }
  return open;
}

// The lines of config.toml that choose a model, a provider or an address; a token in one
// (an inline provider table with a bearer token) is masked. A line inside a multi-line
// string is the string's text, not a setting: under a secret name it is masked whole.
void write_config_lines(Report& r, std::string_view text) {
  std::optional<OpenString> open;
  for (std::string_view raw : split_text_lines(text)) {
    std::string_view line = trim_unicode(raw);
    bool inside_secret = open && open->secret;
    open = string_open_after(raw, open);
    if (line.empty()) continue;
    for (std::string_view prefix : CODEX_CONFIG_LINE_PREFIXES) {
      if (line.starts_with(prefix)) {
        r.line(fmt::format(fmt::runtime(kShownLine), inside_secret ? mask_secret(line) : redact_text(line)));
        break;
      }
    }
  }
}

}  // namespace

void write_tool_file_sections(Report& out, const DumpWorld& world) {
  out.section(kClaudeSettingsTitle, [&](Report& r) {
    auto home = world.claude_home();
    if (!home) {
      r.line(fmt::format(fmt::runtime(kResolveError), home.error().display()));
      return;
    }
    write_json_file(r, *home / "settings.json", CLAUDE_SETTINGS_SUMMARY_KEYS);
  });
  out.section(kClaudeJsonTitle, [&](Report& r) {
    auto home = world.home();
    if (!home) {
      r.line(kNoHome);
      return;
    }
    write_json_file(r, *home / ".claude.json", CLAUDE_JSON_SUMMARY_KEYS);
  });
  auto codex_home = world.codex_home();
  if (!codex_home) {
    out.section(kCodexHomeTitle,
                [&](Report& r) { r.line(fmt::format(fmt::runtime(kResolveError), codex_home.error().display())); });
    return;
  }
  out.section(kCodexConfigTitle, [&](Report& r) {
    if (auto text = write_file_heading(r, *codex_home / "config.toml", true)) write_config_lines(r, *text);
  });
  out.section(kCodexAuthTitle,
              [&](Report& r) { write_json_file(r, *codex_home / "auth.json", CODEX_AUTH_SUMMARY_KEYS); });
}

}  // namespace orvane
