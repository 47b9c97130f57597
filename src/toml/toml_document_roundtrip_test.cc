// Parsing and rendering: every valid text comes back byte for byte and reads as toml++
// reads it; every invalid text gets a one-line error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "toml/toml_document.h"
#include "toml/toml_tree_check.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Derived from the path of this source file, so the tests do not depend on the directory they are
// started in.
const fs::path TESTDATA = fs::path(__FILE__).parent_path() / "testdata";

std::string slurp(const fs::path& p) {
  // Binary mode keeps CRLF as it is on platforms that would otherwise translate it, which would
  // defeat a byte-for-byte comparison.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::pair<std::string, std::string>> files_in(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing directory gives an empty list, as iterating over it would throw. Tests that need
  // files have to check for that themselves.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.emplace_back(e.path().filename().string(), slurp(e.path()));
  // Directory iteration has no fixed order. Sorting by name gives the same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string to_crlf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Adds a carriage return only where none precedes the line feed, so a\r\nb\n becomes
    // a\r\nb\r\n and no line end is doubled.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Removes a single line end, the line feed first and then the carriage return before it. Blank
// lines further up remain.
std::string without_final_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

// Each corpus text as written, with CRLF line ends, behind a BOM, and without its final
// line end.
std::vector<std::pair<std::string, std::string>> variants(const std::string& name, const std::string& text) {
  return {{name, text},
          {name + " (CRLF)", to_crlf(text)},
          {name + " (BOM)", "\xEF\xBB\xBF" + text},
          {name + " (BOM, CRLF, no final newline)", "\xEF\xBB\xBF" + without_final_newline(to_crlf(text))},
          {name + " (no final newline)", without_final_newline(text)}};
}

void expect_round_trip(const std::string& label, const std::string& text) {
  SCOPED_TRACE(label);
  auto doc = TomlDocument::parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->render(), text);
  EXPECT_EQ(toml_check::compare_with_tree(*doc, text), "");
  // The expected value is worked out from the text alone: CRLF if the first \r\n ends at the first
  // \n. In a\nb\r\n these are at 4 and 1, so the answer is \n. The npos test has to come first,
  // because npos + 1 wraps to 0 and would match a text that starts with a line feed.
  EXPECT_EQ(doc->line_end(), text.find("\r\n") != std::string::npos &&
                                     text.find("\r\n") + 1 == text.find('\n')
                                 ? "\r\n"
                                 : "\n");
}

TEST(TomlRoundTrip, CorpusRendersBackByteForByteInEveryVariant) {
  auto corpus = files_in(TESTDATA / "valid");
  // Without this, a missing or empty directory would let the test pass with nothing checked.
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, text] : corpus)
    for (const auto& [label, variant] : variants(name, text)) expect_round_trip(label, variant);
}

// Inputs the fuzzer found worth keeping; some of them are not valid TOML.
TEST(TomlRoundTrip, FuzzFindingsParseOrFailCleanly) {
  for (const auto& [name, text] : files_in(TESTDATA / "fuzz")) {
    SCOPED_TRACE(name);
    // The validator alone decides which outcome is expected, so parse must accept and refuse
    // exactly the same files.
    if (validate_toml(text).ok()) {
      expect_round_trip(name, text);
      auto doc = TomlDocument::parse(text);
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ(toml_check::check_edits(*doc, 1000), "");
    } else {
      auto doc = TomlDocument::parse(text);
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().message.find('\n'), std::string::npos);
    }
  }
}

// Every key and table of the corpus can be removed, set or given a new key, and the
// result is still valid TOML that reads as toml++ reads it.
TEST(TomlRoundTrip, EditsOfEveryCorpusKeyKeepTheTextValid) {
  for (const auto& [name, text] : files_in(TESTDATA / "valid")) {
    SCOPED_TRACE(name);
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(toml_check::check_edits(*doc, 1000), "");
  }
}

// Not all of these are caught by the layout scanner, which reads over a duplicate key or a
// trailing comma without complaint. Refusing them takes the TOML check as well.
TEST(TomlRoundTrip, InvalidTextsGetOneLineError) {
  // The two texts with NUL bytes are built with an explicit length, 7 and 16, because a string
  // made from a plain literal would end at the first NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"duplicate key", "a = 1\na = 2\n"},
      {"unterminated string", "a = \"abc\nb = 1\n"},
      {"unterminated multi-line string", "a = \"\"\"abc\n"},
      {"missing value", "a =\n"},
      {"table defined twice", "[a]\nx = 1\n[a]\ny = 2\n"},
      {"key redefined as table", "a = 1\n[a]\n"},
      {"dotted key over a value", "a = 1\na.b = 2\n"},
      {"array of tables over a table", "[a]\n[[a]]\n"},
      {"lone carriage return", "a = 1\rb = 2\n"},
      {"control character in a string", "a = \"\x01\"\n"},
      {"invalid UTF-8", "a = \"\xff\xfe\"\n"},
      {"NUL byte", std::string("a = 1\0\n", 7)},
      {"bare word value", "a = hello\n"},
      {"unclosed header", "[a\nb = 1\n"},
      {"newline in inline table", "a = { b = 1,\n c = 2 }\n"},
      {"trailing comma in inline table", "a = { b = 1, }\n"},
      {"leading zero", "a = 01\n"},
      {"two pairs on one line", "a = 1 b = 2\n"},
      {"binary garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"deep nesting", "a = " + std::string(5000, '[') + std::string(5000, ']') + "\n"},
      {"key alone", "just_a_key\n"},
      {"header after value on a line", "a = 1 [t]\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto doc = TomlDocument::parse(text);
    ASSERT_FALSE(doc.ok());
    const std::string& msg = doc.error().message;
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    // A carriage return breaks a line of output too, and some of these inputs contain one that a
    // message could quote.
    EXPECT_EQ(msg.find('\r'), std::string::npos) << msg;
    // Both ways of checking a text must report the same error, so a caller may use either.
    EXPECT_EQ(validate_toml(text).error().message, msg);
  }
}

// The value is missing on the third line. Only the line number is searched for, which leaves the
// rest of the wording free to change.
TEST(TomlRoundTrip, ErrorNamesTheLine) {
  auto doc = TomlDocument::parse("a = 1\nb = 2\nc = \n");
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().message.find("line 3"), std::string::npos) << doc.error().message;
}

TEST(TomlRoundTrip, EmptyTextIsTheEmptyDocument) {
  auto doc = TomlDocument::parse("");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->render(), "");
  EXPECT_TRUE(doc->keys({}).empty());
  // A document made without parsing has to equal one parsed from empty text.
  EXPECT_EQ(TomlDocument().render(), "");
}

}  // namespace
}  // namespace orvane
