/*
 * Checks argument decoding from the JSON text of a call to the typed values, using the program's
 * own command table. Cases go through decode_args, so they cover the table's argument specs, the
 * converters and the wrapping of the reason together. One test compares complete error texts, the
 * other reads decoded values back through the accessors. No command body runs here, so no data
 * folder or shell is needed.
 */
#include "commands/arg_decode.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"

namespace orvane {
namespace {

// Throws in place of returning null, so a command renamed or removed in the table fails the test
// that asked for it, with no null dereference. The reference stays good after the call because
// command_table() keeps its entries in a static vector.
const CommandEntry& entry(std::string_view name) {
  const CommandEntry* e = find_command(command_table(), name);
  if (!e) throw std::runtime_error("no such command in the table");
  return *e;
}

// `args` is kept as JSON source, not as a built value, because the spelling decides the outcome:
// `2` parses as an integer, `2.0` and `1e20` as floating point, and the error text names the kind.
struct RejectCase {
  const char* command;
  const char* args;
  const char* text;
};

// Texts are compared whole, since the page receives them as they are. A change to a command's key,
// to the order of its arguments or to a phrase in the converters shows up here.
TEST(ArgDecode, RejectsWithTheShellsArgumentError) {
  // Some cases settle which of several faults is reported. With `baseUrl` 3 and a string for
  // `forceRefresh`, the table lists `baseUrl` first, so the page's own key order does not matter.
  // In `[137, 80, 256]` the first two elements are taken and 256 stops the loop. In
  // `{"sourcePath": "p", "varValue": 3}` the mistyped field wins over the absent `varName`. The
  // key `baseurl` counts as missing, because keys are matched with their case.
  const RejectCase cases[] = {
      // A required key that is absent, null or of another JSON type.
      {"deduzi_codex_on", R"({})",
       "invalid args `baseUrl` for command `deduzi_codex_on`: command deduzi_codex_on missing required key baseUrl"},
      {"deduzi_codex_on", R"({"baseurl": "https://gw"})",
       "invalid args `baseUrl` for command `deduzi_codex_on`: command deduzi_codex_on missing required key baseUrl"},
      {"deduzi_codex_on", R"({"baseUrl": null})",
       "invalid args `baseUrl` for command `deduzi_codex_on`: invalid type: null, expected a string"},
      {"deduzi_codex_on", R"({"baseUrl": 5})",
       "invalid args `baseUrl` for command `deduzi_codex_on`: invalid type: integer `5`, expected a string"},
      {"deduzi_claude_on", R"({"baseUrl": -7})",
       "invalid args `baseUrl` for command `deduzi_claude_on`: invalid type: integer `-7`, expected a string"},
      {"test_connection", R"({"baseUrl": 1.5})",
       "invalid args `baseUrl` for command `test_connection`: invalid type: floating point `1.5`, expected a string"},
      {"test_connection", R"({"baseUrl": 2.0})",
       "invalid args `baseUrl` for command `test_connection`: invalid type: floating point `2.0`, expected a string"},
      {"test_connection", R"({"baseUrl": 1e20})",
       "invalid args `baseUrl` for command `test_connection`: invalid type: floating point "
       "`100000000000000000000.0`, expected a string"},
      {"login_start", R"({"locale": true})",
       "invalid args `locale` for command `login_start`: invalid type: boolean `true`, expected a string"},
      {"detect_env_conflicts", R"({"app": ["codex"]})",
       "invalid args `app` for command `detect_env_conflicts`: invalid type: sequence, expected a string"},
      {"detect_env_conflicts", R"({"app": {}})",
       "invalid args `app` for command `detect_env_conflicts`: invalid type: map, expected a string"},
      {"set_window_appearance", R"({})",
       "invalid args `theme` for command `set_window_appearance`: command set_window_appearance missing required "
       "key theme"},
      // The boolean is required, strings are not booleans, and keys are read in table order.
      {"get_usage", R"({"baseUrl": "https://gw"})",
       "invalid args `forceRefresh` for command `get_usage`: command get_usage missing required key forceRefresh"},
      {"get_usage", R"({"baseUrl": "https://gw", "forceRefresh": "true"})",
       "invalid args `forceRefresh` for command `get_usage`: invalid type: string, expected a boolean"},
      {"get_usage", R"({"forceRefresh": "a\"b\n", "baseUrl": 3})",
       "invalid args `baseUrl` for command `get_usage`: invalid type: integer `3`, expected a string"},
      {"get_usage", R"({"baseUrl": "x", "forceRefresh": "a\"b\n"})",
       "invalid args `forceRefresh` for command `get_usage`: invalid type: string, expected a boolean"},
      {"validate_and_save_api_key", R"({"baseUrl": "https://gw"})",
       "invalid args `key` for command `validate_and_save_api_key`: command validate_and_save_api_key missing "
       "required key key"},
      // The optional name is still typed.
      {"set_display_name", R"({"name": 5})",
       "invalid args `name` for command `set_display_name`: invalid type: integer `5`, expected a string"},
      // Byte arrays.
      {"set_avatar", R"({})",
       "invalid args `bytes` for command `set_avatar`: command set_avatar missing required key bytes"},
      {"set_avatar", R"({"bytes": [137, 80, 256]})",
       "invalid args `bytes` for command `set_avatar`: invalid value: integer `256`, expected u8"},
      {"set_avatar", R"({"bytes": [-1]})",
       "invalid args `bytes` for command `set_avatar`: invalid value: integer `-1`, expected u8"},
      {"set_avatar", R"({"bytes": [1.0]})",
       "invalid args `bytes` for command `set_avatar`: invalid type: floating point `1.0`, expected u8"},
      {"set_avatar", R"({"bytes": ["1"]})",
       "invalid args `bytes` for command `set_avatar`: invalid type: string, expected u8"},
      {"set_avatar", R"({"bytes": "iVBORw0K"})",
       "invalid args `bytes` for command `set_avatar`: invalid type: string, expected a sequence"},
      {"set_avatar", R"({"bytes": null})",
       "invalid args `bytes` for command `set_avatar`: invalid type: null, expected a sequence"},
      // Lists of strings.
      {"health_repair", R"({"kinds": "proxy_down"})",
       "invalid args `kinds` for command `health_repair`: invalid type: string, expected a sequence"},
      {"health_repair", R"({"kinds": ["proxy_down", 1]})",
       "invalid args `kinds` for command `health_repair`: invalid type: integer `1`, expected a string"},
      // Environment conflicts: four string keys, or an array of four strings.
      {"fix_env_conflicts", R"({"conflicts": [{"varName": "A", "varValue": "b", "sourceType": "registry"}]})",
       "invalid args `conflicts` for command `fix_env_conflicts`: missing field `sourcePath`"},
      {"fix_env_conflicts", R"({"conflicts": [{"sourcePath": "p", "varValue": 3}]})",
       "invalid args `conflicts` for command `fix_env_conflicts`: invalid type: integer `3`, expected a string"},
      {"fix_env_conflicts", R"({"conflicts": [{}]})",
       "invalid args `conflicts` for command `fix_env_conflicts`: missing field `varName`"},
      {"fix_env_conflicts", R"({"conflicts": [5]})",
       "invalid args `conflicts` for command `fix_env_conflicts`: invalid type: integer `5`, expected struct "
       "EnvConflict"},
      {"fix_env_conflicts", R"({"conflicts": [["A", "b", "registry"]]})",
       "invalid args `conflicts` for command `fix_env_conflicts`: invalid length 3, expected struct EnvConflict "
       "with 4 elements"},
      {"fix_env_conflicts", R"({"conflicts": [["A", "b", "registry", "p", "x"]]})",
       "invalid args `conflicts` for command `fix_env_conflicts`: invalid length 5, expected fewer elements in "
       "array"},
      {"fix_env_conflicts", R"({"conflicts": {"varName": "A"}})",
       "invalid args `conflicts` for command `fix_env_conflicts`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_args(entry(c.command), Json::parse(c.args));
    // A case that decodes has no error to compare, so it ends the test here; a wrong text below
    // only marks a failure and lets the remaining cases run.
    ASSERT_FALSE(decoded.ok()) << c.command << " " << c.args;
    EXPECT_EQ(decoded.error(), c.text) << c.command << " " << c.args;
  }
}

// Covers the inputs that must not be rejected, including the ones that look faulty: absent and
// null optionals, unused keys of a wrong type, and both forms of an environment conflict.
TEST(ArgDecode, AcceptsWhatThePageSends) {
  auto name = [](const char* args) {
    auto decoded = decode_args(entry("set_display_name"), Json::parse(args));
    // An EXPECT is needed here, because the ASSERT macros return without a value and this lambda
    // returns one.
    EXPECT_TRUE(decoded.ok()) << args;
    // The marker text keeps a failed decode from passing as the nullopt that the first two checks
    // below look for.
    return decoded.ok() ? decoded->optional_string("name") : std::optional<std::string>("<failed>");
  };
  // Absent and null give the same result by different ways: decode_args stores the empty optional
  // itself when the key is absent, while decode_optional_string turns null into one.
  EXPECT_EQ(name(R"({})"), std::nullopt);
  EXPECT_EQ(name(R"({"name": null})"), std::nullopt);
  // Decoding leaves the white space around the name alone.
  EXPECT_EQ(name(R"({"name": " Ada "})"), " Ada ");

  // Keys a command does not use are ignored, and shell-supplied arguments are not read.
  EXPECT_TRUE(decode_args(entry("deduzi_claude_off"), Json::parse(R"({"baseUrl": 5})")).ok());
  // The one argument this command lists is of kind AppHandle, so an empty object lacks nothing.
  EXPECT_TRUE(decode_args(entry("install_claude_code"), Json::object()).ok());
  // The number under `window` would fail any of the string or list converters; it passes because
  // that kind is skipped before its key is looked up.
  auto theme = decode_args(entry("set_window_appearance"), Json::parse(R"({"theme": "dark", "window": 1})"));
  ASSERT_TRUE(theme.ok());
  EXPECT_EQ(theme->string("theme"), "dark");

  // A false flag has to arrive as a value and not be taken for a missing key.
  auto usage = decode_args(entry("get_usage"), Json::parse(R"({"baseUrl": "https://gw", "forceRefresh": false})"));
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->string("baseUrl"), "https://gw");
  EXPECT_FALSE(usage->boolean("forceRefresh"));

  // 0 and 255 are the two ends of the accepted range; 137 lies above 127 and would turn negative
  // in a signed byte.
  auto avatar = decode_args(entry("set_avatar"), Json::parse(R"({"bytes": [0, 137, 255]})"));
  ASSERT_TRUE(avatar.ok());
  EXPECT_EQ(avatar->bytes("bytes"), (std::vector<uint8_t>{0, 137, 255}));

  // Order and repeats are kept: the decoder neither sorts the list nor drops the second "b".
  auto kinds = decode_args(entry("health_repair"), Json::parse(R"({"kinds": ["b", "a", "b"]})"));
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds->string_list("kinds"), (std::vector<std::string>{"b", "a", "b"}));

  // The first conflict has its keys out of order and a numeric extra, so it is matched by key
  // name; the second is an array, where position alone decides the field. Both must end up in the
  // same field order.
  auto conflicts = decode_args(entry("fix_env_conflicts"), Json::parse(R"({"conflicts": [
      {"sourcePath": "p1", "extra": 1, "varName": "OPENAI_API_KEY", "varValue": "v", "sourceType": "registry"},
      ["ANTHROPIC_BASE_URL", "u", "registry", "p2"]]})"));
  ASSERT_TRUE(conflicts.ok()) << conflicts.error();
  EXPECT_EQ(conflicts->env_conflicts("conflicts"),
            (std::vector<EnvConflictArg>{{"OPENAI_API_KEY", "v", "registry", "p1"},
                                         {"ANTHROPIC_BASE_URL", "u", "registry", "p2"}}));
}

}  // namespace
}  // namespace orvane
