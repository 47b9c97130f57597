/*
 * Pins down the edits and probes of config.toml by whole texts: most cases give an input and the
 * exact output, so a lost blank line, comment or line end fails as surely as a wrong value. The
 * edit tests work on strings; the probe test and the corpus test also go through a file in a
 * temporary folder. The corpus test chains the parts: apply, apply again, write, probe as on,
 * restore from the original, write, probe as off.
 */
#include "codex/config_toml.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The managed line without its line end, so a case can append "\n" or "\r\n". The URL is written
// out rather than taken from LOCAL_PROXY_URL, so a changed port in the header fails the apply
// cases.
const std::string M = std::string("openai_base_url = \"http://127.0.0.1:18737/v1\"") + std::string(MANAGED_COMMENT);
const std::string BEGIN(LEGACY_BLOCK_BEGIN);
const std::string END(LEGACY_BLOCK_END);

// A failure is recorded with EXPECT, because ASSERT does a bare return and does not compile in a
// function that returns a value. The caller then goes on with an empty string, so its own
// comparison may fail as well.
std::string apply_ok(std::string_view text) {
  auto out = apply_codex_config(text, LOCAL_PROXY_URL);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? *out : std::string();
}

// The texts are std::string and not char pointers, since many cases are joined at run time from M,
// BEGIN and END.
struct EditCase {
  const char* name;
  std::string in;
  std::string out;
};

// The cases fix where the line goes. An existing key is rewritten in its place and loses its own
// trailing comment ("# corp"). A new one goes after the last top-level key, ahead of the blank and
// comment lines that lead to the next header: "a = 1\n# end\n" gets it between its two lines. A
// removed key takes the comment lines directly above it along, as "# pick" shows.
TEST(ApplyCodexConfig, Rewrites) {
  const EditCase cases[] = {
      {"empty text", "", M + "\n"},
      {"user url keeps its place and comment lines",
       "model = \"gpt-5\"\n# mine\nopenai_base_url = \"https://x.example/v1\"  # corp\napproval_policy = \"never\"\n",
       "model = \"gpt-5\"\n# mine\n" + M + "\napproval_policy = \"never\"\n"},
      {"new key goes above the first header and its comment lines",
       "model = \"gpt-5\"\n\n# projects\n[projects.\"/home/a\"]\ntrust_level = \"trusted\"\n",
       "model = \"gpt-5\"\n" + M + "\n\n# projects\n[projects.\"/home/a\"]\ntrust_level = \"trusted\"\n"},
      {"file without tables: before the closing comments", "a = 1\n# end\n", "a = 1\n" + M + "\n# end\n"},
      {"any model_provider goes, with its comment lines", "# pick\nmodel_provider = \"azure\"\nmodel = \"m\"\n",
       "model = \"m\"\n" + M + "\n"},
      {"gateway provider and its table go",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"http://127.0.0.1:1/v1\"\n", M + "\n"},
      {"other providers stay",
       "[model_providers.gateway]\nbase_url = \"http://127.0.0.1:18737/v1\"\n\n[model_providers.other]\nname = \"o\"\n",
       M + "\n\n[model_providers.other]\nname = \"o\"\n"},
      {"the user's own provider named gateway stays, unused while on",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"https://llm.corp.example/v1\"\n",
       M + "\n[model_providers.gateway]\nbase_url = \"https://llm.corp.example/v1\"\n"},
      {"an empty model_providers table goes", "[model_providers]\n\n[tui]\nx = 1\n", M + "\n\n[tui]\nx = 1\n"},
      {"inline model_providers stays", "model_providers = { gateway = { base_url = \"x\" } }\n",
       "model_providers = { gateway = { base_url = \"x\" } }\n" + M + "\n"},
      {"CRLF file gets a CRLF line", "a = 1\r\n[t]\r\nb = 2\r\n", "a = 1\r\n" + M + "\r\n[t]\r\nb = 2\r\n"},
      {"older block is cut", "model = \"m\"\n" + BEGIN + "\n# old\n" + END + "\n[t]\nx = 1\n",
       "model = \"m\"\n" + M + "\n[t]\nx = 1\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = apply_ok(c.in);
    EXPECT_EQ(once, c.out);
    // In the second pass the managed line is already there and must come out as the same bytes,
    // neither added again nor given a second comment.
    EXPECT_EQ(apply_ok(once), once) << "apply twice differs from once";
  }
}

// Cutting the older block can split a value; such a result is refused, never returned.
TEST(ApplyCodexConfig, RefusesTextThatNoLongerParsesAfterTheCut) {
  // The whole text is valid TOML: a multi-line string holds the begin line, and the end line after
  // it is a plain comment. The cut takes everything from the one marker line to the other, the
  // closing quotes included, and leaves a = """ followed by b = 1, a string that never ends.
  std::string text = "a = \"\"\"\n" + BEGIN + "\n\"\"\"\n" + END + "\nb = 1\n";
  auto out = apply_codex_config(text, LOCAL_PROXY_URL);
  EXPECT_FALSE(out.ok());
  auto cleaned = clean_codex_config(text);
  EXPECT_FALSE(cleaned.ok());
}

// The four texts break in different ways: a missing value, a table defined twice, a string still
// open at the line end, a missing key. ASSERT guards the lines after it, since error() may be read
// only when the call has failed.
TEST(ApplyCodexConfig, InvalidTextFailsWithOneLineError) {
  for (std::string_view bad : {"a = ", "[t]\nx = 1\n[t]\n", "a = \"unterminated\n", "= 1"}) {
    auto out = apply_codex_config(bad, LOCAL_PROXY_URL);
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_FALSE(out.error().message.empty());
    EXPECT_EQ(out.error().message.find('\n'), std::string::npos);
  }
}

// Cleaning is milder than applying: model_provider = "azure" stays here but goes there. On a port
// other than 18737 the comment alone decides: port 9 with the managed comment goes, port 1234
// without it stays. The choice of "gateway" goes when no such entry is left, and stays beside an
// entry whose base_url is foreign or absent.
TEST(CleanCodexConfig, RemovesOnlyManagedParts) {
  const EditCase cases[] = {
      {"only the managed line", M + "\n", ""},
      {"our line with another port", "openai_base_url = \"http://127.0.0.1:9/v1\"" + std::string(MANAGED_COMMENT) +
       "\nmodel = \"m\"\n", "model = \"m\"\n"},
      {"the user's own local server", "openai_base_url = \"http://127.0.0.1:1234/v1\"\nmodel = \"m\"\n",
       "openai_base_url = \"http://127.0.0.1:1234/v1\"\nmodel = \"m\"\n"},
      {"trailing slash is the user's", "openai_base_url = \"http://127.0.0.1:18737/v1/\"\n",
       "openai_base_url = \"http://127.0.0.1:18737/v1/\"\n"},
      {"host by name is the user's", "openai_base_url = \"http://localhost:18737/v1\"\n",
       "openai_base_url = \"http://localhost:18737/v1\"\n"},
      {"gateway provider goes, another stays", "model_provider = \"gateway\"\nx = 1\n", "x = 1\n"},
      {"non-gateway provider stays", "model_provider = \"azure\"\n", "model_provider = \"azure\"\n"},
      {"empty model_providers goes", "x = 1\n[model_providers]\n", "x = 1\n"},
      {"dotted gateway provider goes",
       "model = \"m\"\nmodel_providers.gateway.base_url = \"http://127.0.0.1:4000/v1\"\n", "model = \"m\"\n"},
      {"the user's own gateway provider and its choice stay",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"https://llm.corp.example/v1\"\n",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"https://llm.corp.example/v1\"\n"},
      {"a gateway entry without a base_url is the user's",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nname = \"mine\"\n",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nname = \"mine\"\n"},
  };
  for (const EditCase& c : cases) {
    auto out = clean_codex_config(c.in);
    // The streamed error() is evaluated only when the check fails, so it is not read on a good
    // result. The ASSERT also keeps the next line from reading a text that is not there.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
    EXPECT_EQ(*out, c.out) << c.name;
  }
}

// The model follows the original, not the current text: with the original "a = 1" a model chosen
// meanwhile is dropped, and "a = 1" itself is not brought over. If the current text has a model
// line, just the value is swapped, its quotes included, so "new" becomes 'old' and the comment "#
// mine" stays. If it has none, the original's line comes in with its own spacing and comment.
TEST(RestoreCodexConfig, PutsTheOriginalKeysBack) {
  struct Case {
    const char* name;
    std::string current;
    std::optional<std::string> original;
    std::string out;
  } cases[] = {
      {"model added as written in the original", M + "\napproval_policy = \"never\"\n[t]\nx = 1\n",
       "model = 'gpt-4o'   # old\n", "approval_policy = \"never\"\nmodel = 'gpt-4o'   # old\n[t]\nx = 1\n"},
      {"model chosen meanwhile is dropped", "model = \"new\"\n" + M + "\n", "a = 1\n", ""},
      {"current line keeps its spacing and comment", "model  =  \"new\" # mine\n" + M + "\n",
       "model = 'old'   # orig\n", "model  =  'old' # mine\n"},
      {"no original: cleaned text", "model_provider = \"x\"\n" + M + "\n", std::nullopt, "model_provider = \"x\"\n"},
      {"unparsable original: cleaned text", "model = \"m\"\n" + M + "\n", "model = [", "model = \"m\"\n"},
      {"the older gateway provider is not put back without its table", M + "\nx = 1\n",
       "model_provider = \"gateway\"\nx = 1\n[model_providers.gateway]\nbase_url = \"http://127.0.0.1:18737/v1\"\n",
       "x = 1\n"},
      {"original provider and url come back after the last key",
       "# lead\nmodel = \"m\"\n" + M + "\n\n[p]\nq = 1\n",
       "model_provider = \"azure\"  # work\nopenai_base_url = \"https://corp/v1\"\nmodel = \"m\"\n",
       "# lead\nmodel = \"m\"\nmodel_provider = \"azure\"  # work\nopenai_base_url = \"https://corp/v1\"\n\n[p]\nq = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing original has to stay nullopt. Passed on as an empty text it would count as an
    // original without a model, and the current model would be dropped.
    std::optional<std::string_view> original;
    if (c.original) original = *c.original;
    auto out = restore_codex_config(c.current, original);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, c.out);
  }
}

// A provider of the user's own that happens to be named "gateway" survives a switch-on and
// switch-off byte for byte; only the shape with the local proxy's URL is the older managed one.
TEST(RestoreCodexConfig, TheUsersOwnGatewayProviderComesBack) {
  const std::string originals[] = {
      // The provider last among the top-level keys, where switch-off puts it back.
      "model = \"m\"\nmodel_provider = \"gateway\"\n\n[model_providers.gateway]\nname = \"Corp\"\n"
      "base_url = \"https://llm.corp.example/v1\"\n",
      "model_providers.gateway.base_url = \"https://llm.corp.example/v1\"\nmodel_provider = \"gateway\"\n",
      "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"http://127.0.0.1:8080/api\"\n",
  };
  for (const std::string& original : originals) {
    SCOPED_TRACE(original);
    const std::string on = apply_ok(original);
    auto off = restore_codex_config(on, std::string_view(original));
    ASSERT_TRUE(off.ok()) << off.error().message;
    EXPECT_EQ(*off, original);
    // Cleaning gets no original, so it cannot bring back the model_provider line that the
    // switch-on took out; what has to survive is the entry with its base_url.
    auto cleaned = clean_codex_config(on);
    ASSERT_TRUE(cleaned.ok());
    EXPECT_NE(cleaned->find("base_url"), std::string::npos) << "the start-up strip keeps the user's entry";
  }
}

// Here the original is good and the current text is broken. The reverse, an original of "model =
// [", is a case further up and gives the cleaned text.
TEST(RestoreCodexConfig, OnlyTheCurrentTextCanFail) {
  EXPECT_FALSE(restore_codex_config("x = ", std::string_view("model = \"m\"\n")).ok());
}

TEST(CodexModel, ReadAndSet) {
  EXPECT_EQ(*read_codex_model("model = \"gpt-5\"\n"), std::optional<std::string>("gpt-5"));
  // A value that is not a string reads as none and not as an error, and so does a model inside a
  // table, as only the top-level key counts.
  EXPECT_EQ(*read_codex_model("model = 5\n"), std::nullopt);
  EXPECT_EQ(*read_codex_model("[t]\nmodel = \"inner\"\n"), std::nullopt);
  EXPECT_FALSE(read_codex_model("model = ").ok());

  // An existing value is swapped in place, a new key goes ahead of the first header, and a removal
  // takes the comment line above along. The last case needs care with quotes both ways: the old
  // value does not end at its escaped inner quote, and the quotes around "one" must be written
  // with backslashes.
  struct Case {
    std::string in;
    std::optional<std::string_view> model;
    std::string out;
  } cases[] = {
      {"model   = \"a\"  # keep\nx = 1\n", "b", "model   = \"b\"  # keep\nx = 1\n"},
      {"x = 1\n[t]\ny = 2\n", "b", "x = 1\nmodel = \"b\"\n[t]\ny = 2\n"},
      {"# about the model\nmodel = \"a\"\nx = 1\n", std::nullopt, "x = 1\n"},
      {"model = \"q\\\"uote\"\n", "new \"one\"", "model = \"new \\\"one\\\"\"\n"},
  };
  for (const auto& c : cases) {
    auto out = set_codex_model(c.in, c.model);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.out);
  }
  // The older block is not cut by the model carry-over.
  std::string legacy = BEGIN + "\n" + END + "\nmodel = \"a\"\n";
  // To the parser both markers are plain comments directly above the model line. A removal would
  // take such lines along; a change of the value leaves them.
  EXPECT_EQ(*set_codex_model(legacy, "b"), BEGIN + "\n" + END + "\nmodel = \"b\"\n");
}

// Unlike read_codex_model, this gives none for a text that does not parse, so a caller cannot tell
// a broken file from a missing key.
TEST(ReadModelProvider, NeverFails) {
  EXPECT_EQ(read_model_provider("model_provider = \"azure\"\n"), std::optional<std::string>("azure"));
  EXPECT_EQ(read_model_provider("model_provider = 1\n"), std::nullopt);
  EXPECT_EQ(read_model_provider("model_provider = "), std::nullopt);
}

// Whole lines are cut, whatever else stands on them: in the mid-line case "a = 1" before the begin
// marker and "tail" after the end marker go too, and just d = 4 is left. Without an end marker
// behind the begin marker the text stays as it is. One call cuts one block, so a second block
// survives.
TEST(StripLegacyManagedBlock, CutsTheFirstWholeBlock) {
  const EditCase cases[] = {
      {"no block", "a = 1\n", "a = 1\n"},
      {"begin without end", "a = 1\n" + BEGIN + "\nb = 2\n", "a = 1\n" + BEGIN + "\nb = 2\n"},
      {"end only before begin", END + "\n" + BEGIN + "\n", END + "\n" + BEGIN + "\n"},
      {"block in the middle", "a = 1\n" + BEGIN + "\nx = 2\n" + END + "\nb = 3\n", "a = 1\nb = 3\n"},
      {"only the first of two", BEGIN + "\n" + END + "\nk = 1\n" + BEGIN + "\n" + END + "\n",
       "k = 1\n" + BEGIN + "\n" + END + "\n"},
      {"end as last line without newline", "a = 1\n" + BEGIN + "\n" + END, "a = 1\n"},
      {"markers found mid-line", "a = 1 " + BEGIN + "\r\nb = 2\r\nc = 3 " + END + " tail\r\nd = 4\r\n", "d = 4\r\n"},
      {"begin and end on one line", "x\n" + BEGIN + END + "\ny\n", "x\ny\n"},
  };
  for (const EditCase& c : cases) EXPECT_EQ(strip_legacy_managed_block(c.in), c.out) << c.name;
}

// The port is tested for digits, not for its range: 99999999 passes, while an empty port and 18a37
// fail. The rest must match exactly, in case and to the last character, so /V1, a trailing slash,
// a query or a leading space fails.
TEST(LocalProxyUrl, Shape) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:18737/v1", true}, {"http://127.0.0.1:1/v1", true},
      {"http://127.0.0.1:99999999/v1", true}, {"http://127.0.0.1:/v1", false},
      {"http://localhost:18737/v1", false}, {"http://127.0.0.1:18737/v1/", false},
      {"http://127.0.0.1:18737/V1", false}, {"HTTP://127.0.0.1:18737/v1", false},
      {"http://127.0.0.1:18737/v1?x=1", false}, {" http://127.0.0.1:18737/v1", false},
      {"http://127.0.0.1:18a37/v1", false}, {"https://127.0.0.1:18737/v1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_proxy_url(c.url), c.local) << c.url;
}

TEST(CodexProbes, ReadTheFileOnDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool on;
    std::optional<std::string> url;
    bool legacy;
  } cases[] = {
      {"managed line", M + "\n", true, std::string(LOCAL_PROXY_URL), false},
      {"our line with another port", "openai_base_url = \"http://127.0.0.1:9/v1\"" + std::string(MANAGED_COMMENT) + "\n",
       true, "http://127.0.0.1:9/v1", false},
      {"our URL without the comment", "openai_base_url = \"http://127.0.0.1:18737/v1\"\n", true,
       std::string(LOCAL_PROXY_URL), false},
      {"the user's own local server", "openai_base_url = \"http://127.0.0.1:1234/v1\" # LM Studio\n", false,
       std::nullopt, false},
      {"user's url", "openai_base_url = \"https://api.example/v1\"\n", false, std::nullopt, false},
      {"older gateway table", "[model_providers.gateway]\nbase_url = \"http://127.0.0.1:5/v1\"\n", true,
       "http://127.0.0.1:5/v1", false},
      {"older gateway inline, foreign url", "model_providers = { gateway = { base_url = \"https://gw/v1\" } }\n",
       false, "https://gw/v1", false},
      {"the user's own provider named gateway",
       "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"https://gw/v1\"\n", false, "https://gw/v1",
       false},
      {"older provider shape", "model_provider = \"gateway\"\n[model_providers.gateway]\nbase_url = \"http://127.0.0.1:9/v1\"\n",
       true, "http://127.0.0.1:9/v1", false},
      {"older begin line in an unparsable file", "a = [\n" + BEGIN + "\n", true, std::nullopt, true},
      {"unparsable file", "a = [\n", false, std::nullopt, false},
      {"missing file", std::nullopt, false, std::nullopt, false},
  };
  test::TempDir dir;
  fs::path path = dir / "config.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path. Without this removal the missing-file case would read the "a = ["
    // of the case before it, whose expected answers are the same, and would pass without testing a
    // missing file.
    fs::remove(path);
    if (c.text) test::write_file(path, *c.text);
    EXPECT_EQ(codex_is_switched_on(path), c.on);
    EXPECT_EQ(managed_codex_url(path), c.url);
    EXPECT_EQ(has_legacy_managed_block(path), c.legacy);
  }
}

// A single CRLF is enough, so a text with mixed line ends counts as CRLF.
bool has_crlf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

// Expects bare LF: an existing "\r\n" would become "\r\r\n". The corpus test therefore calls it
// only for an original without CRLF.
std::string to_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The test for i == 0 comes first, so text[i - 1] is not read before the start; a text that begins
// with "\n" counts as bare.
bool has_bare_lf(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

// Returns void so that ASSERT can be used; when it fails, the caller still goes on to the next
// file. The restored text must probe as off, so an expected text that itself holds the local
// proxy's URL cannot pass.
void check_round_trip(const test::TempDir& dir, const std::string& original, const std::string& restored_text) {
  std::string applied = apply_ok(original);
  EXPECT_EQ(apply_ok(applied), applied) << "apply twice differs from once";
  // Searching for the line together with its line end catches an LF written into a CRLF file, and
  // a managed line left without any line end.
  const std::string managed = has_crlf(original) ? M + "\r\n" : M + "\n";
  EXPECT_NE(applied.find(managed), std::string::npos) << applied;
  EXPECT_EQ(applied.find(BEGIN), std::string::npos);
  if (has_crlf(original)) {
    EXPECT_FALSE(has_bare_lf(applied)) << applied;
  }
  test::write_file(dir / "config.toml", applied);
  EXPECT_TRUE(codex_is_switched_on(dir / "config.toml"));

  auto restored = restore_codex_config(applied, std::string_view(original));
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(*restored, restored_text);
  test::write_file(dir / "config.toml", *restored);
  EXPECT_FALSE(codex_is_switched_on(dir / "config.toml"));
}

// Realistic files: switching on twice equals once, the result is managed, and switching off
// gives the original back, except where the restore rules move a key (<name>.restored.toml).
TEST(ConfigCorpus, ApplyThenRestore) {
  const fs::path corpus = fs::path(ORVANE_CODEX_TESTDATA) / "corpus";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::string name = entry.path().filename().string();
    // Expected results also end in .toml and would otherwise be run as originals.
    if (name.ends_with(".toml") && !name.ends_with(".restored.toml")) files.push_back(entry.path());
  }
  // The order of directory_iterator is unspecified; sorting gives each run the same order of
  // files.
  std::sort(files.begin(), files.end());
  // With no files found, the loop would run zero times and the test would pass.
  ASSERT_GE(files.size(), 5u);
  test::TempDir dir;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string original = test::read_file(file);
    fs::path expected = file;
    // Only the last extension is replaced, so work.toml looks for work.restored.toml. Without such
    // a file the original itself is the expected result.
    expected.replace_extension(".restored.toml");
    std::string restored_text = fs::exists(expected) ? test::read_file(expected) : original;
    check_round_trip(dir, original, restored_text);
    // The same file with CRLF line ends keeps CRLF everywhere, also on the lines written anew.
    if (!has_crlf(original)) {
      // Added to the file name in the trace, so a failure of this pass can be told from one of the
      // LF pass.
      SCOPED_TRACE("as CRLF");
      check_round_trip(dir, to_crlf(original), to_crlf(restored_text));
    }
  }
}

// The members a switch takes out come back only where it left them out: a `model_provider` or
// `openai_base_url` the user set while it was on (or after a put-back whose state was not
// saved) stays as the user left it.
TEST(RestoreCodexConfig, TheUsersNewerProviderAndUrlStay) {
  const std::string original = "model_provider = \"corp\"\nopenai_base_url = \"https://relay.corp/v1\"\n";
  const std::string managed = std::string("openai_base_url = \"") + std::string(LOCAL_PROXY_URL) + "\"" +
                              std::string(MANAGED_COMMENT) + "\n";
  struct Case {
    const char* name;
    std::string current, want;
  };
  // The two keys are decided one by one. In the second case the provider "other" stays, while the
  // managed URL is cleaned away and makes room for the original's. In the third neither is
  // managed, so nothing is put back.
  const Case cases[] = {
      {"the switch's", managed, "model_provider = \"corp\"\nopenai_base_url = \"https://relay.corp/v1\"\n"},
      {"a provider set while on", "model_provider = \"other\"\n" + managed,
       "model_provider = \"other\"\nopenai_base_url = \"https://relay.corp/v1\"\n"},
      {"the user's own again", "model_provider = \"other\"\nopenai_base_url = \"https://mine/v1\"\n",
       "model_provider = \"other\"\nopenai_base_url = \"https://mine/v1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = restore_codex_config(c.current, original);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(*restored, c.want);
  }
}

}  // namespace
}  // namespace orvane
