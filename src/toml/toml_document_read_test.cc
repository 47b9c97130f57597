// Reading a document: one path finds a key however its tables are written, and the
// layout around a value can be read back.
#include <gtest/gtest.h>

#include "toml/toml_document.h"

namespace orvane {
namespace {

// Returns a value, so it cannot use ASSERT, which needs a void function. After a failed parse it
// records the failure and hands back an empty document, and the caller's checks then fail normally
// instead of reading a missing result.
TomlDocument parsed(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().message;
  return doc.ok() ? *doc : TomlDocument();
}

// Callers name a key by its decoded path and need not know whether a header, a dotted key, an
// inline table or a mix of them holds it.
TEST(TomlRead, SamePathWhateverTheTableForm) {
  const std::vector<std::string> forms = {
      "[model_providers.gateway]\nbase_url = \"http://127.0.0.1:1/v1\"\n",
      "[model_providers]\ngateway.base_url = \"http://127.0.0.1:1/v1\"\n",
      "model_providers.gateway.base_url = \"http://127.0.0.1:1/v1\"\n",
      "model_providers = { gateway = { base_url = \"http://127.0.0.1:1/v1\" } }\n",
      "[model_providers]\ngateway = { base_url = 'http://127.0.0.1:1/v1' }\n",
      "model_providers = { gateway.base_url = \"\"\"http://127.0.0.1:1/v1\"\"\" }\n",
      "[\"model_providers\" . 'gateway']\n\"base_url\" = \"http://127.0.0.1:\\u0031/v1\"\n",
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    TomlDocument doc = parsed(text);
    EXPECT_EQ(doc.get_string({"model_providers", "gateway", "base_url"}), "http://127.0.0.1:1/v1");
    EXPECT_EQ(doc.keys({"model_providers"}), std::vector<std::string>{"gateway"});
    EXPECT_EQ(doc.keys({"model_providers", "gateway"}), std::vector<std::string>{"base_url"});
    EXPECT_TRUE(doc.contains({"model_providers", "gateway"}));
    EXPECT_FALSE(doc.contains({"model_providers", "other"}));
    // The path goes on below a string, which has no children. That is answered with false, not
    // with an error.
    EXPECT_FALSE(doc.contains({"model_providers", "gateway", "base_url", "deeper"}));
  }
}

// Tables without a header of their own, such as dot, imp and impa, still count as tables, because
// a key or a deeper header names them.
TEST(TomlRead, KindsAndDecodedValues) {
  TomlDocument doc = parsed(
      "s = \"a\\tb\"\nl = 'c:\\x'\nm = \"\"\"\nline\"\"\"\ni = 0x1E\nj = -1_000\nf = 1e3\nb = true\n"
      "d = 1979-05-27 07:32:00Z\nt = 07:32:00\na = [1, 2]\nit = { x = 1 }\n"
      "dot.x = 1\n[tab]\n[[aot]]\nq = 1\n[imp.sub]\n[[impa.list]]\n");
  struct Case {
    TomlPath path;
    TomlKind kind;
  };
  // A path leads into an inline table, so it.x is found, but not into an array of tables: aot.q is
  // None although the text has q = 1, as the path does not say which element is meant.
  const std::vector<Case> cases = {
      {{"s"}, TomlKind::String},        {{"l"}, TomlKind::String},       {{"m"}, TomlKind::String},
      {{"i"}, TomlKind::Integer},       {{"j"}, TomlKind::Integer},      {{"f"}, TomlKind::Float},
      {{"b"}, TomlKind::Boolean},       {{"d"}, TomlKind::DateTime},     {{"t"}, TomlKind::DateTime},
      {{"a"}, TomlKind::Array},         {{"it"}, TomlKind::InlineTable}, {{"it", "x"}, TomlKind::Integer},
      {{"dot"}, TomlKind::Table},       {{"tab"}, TomlKind::Table},      {{"aot"}, TomlKind::ArrayOfTables},
      {{"aot", "q"}, TomlKind::None},   {{"imp"}, TomlKind::Table},      {{"nope"}, TomlKind::None},
      {{"impa"}, TomlKind::Table},      {{"impa", "list"}, TomlKind::ArrayOfTables},
      {{}, TomlKind::Table},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.empty() ? "(root)" : c.path[0]);
    EXPECT_EQ(doc.kind(c.path), c.kind);
  }
  EXPECT_EQ(doc.get_string({"s"}), "a\tb");
  EXPECT_EQ(doc.get_string({"l"}), "c:\\x");
  // The line end right after the opening quotes is not part of a multi-line string. The raw value
  // further down still has it.
  EXPECT_EQ(doc.get_string({"m"}), "line");
  // Hexadecimal 1E is 16 + 14 = 30. The next line checks that the sign is kept and the underscore
  // ignored.
  EXPECT_EQ(doc.get_integer({"i"}), 30);
  EXPECT_EQ(doc.get_integer({"j"}), -1000);
  EXPECT_EQ(doc.get_boolean({"b"}), true);
  // A value of another kind is not converted.
  EXPECT_EQ(doc.get_string({"i"}), std::nullopt);
  // 1e3 is a whole number in value but is written as a float, and the written kind decides.
  EXPECT_EQ(doc.get_integer({"f"}), std::nullopt);
  EXPECT_EQ(doc.get_string({"tab"}), std::nullopt);
  EXPECT_EQ(doc.raw_value({"m"}), "\"\"\"\nline\"\"\"");
  EXPECT_EQ(doc.raw_value({"d"}), "1979-05-27 07:32:00Z");
  EXPECT_EQ(doc.raw_value({"tab"}), std::nullopt);
  // An inline table counts as plain because it stands as a value after an equals sign, whereas the
  // other two are made of headers and bodies.
  EXPECT_TRUE(is_plain(TomlKind::InlineTable));
  EXPECT_FALSE(is_plain(TomlKind::Table));
  EXPECT_FALSE(is_plain(TomlKind::ArrayOfTables));
  EXPECT_FALSE(is_plain(TomlKind::None));
}

// Order means first mention in the text. A table counts as mentioned as soon as a dotted key or a
// deeper header names it.
TEST(TomlRead, KeysAndTablesInDocumentOrder) {
  TomlDocument doc = parsed(
      "z = 1\nm.k = 1\na = 2\n[projects.\"/a b\"]\nx = 1\n[[servers]]\nn = 1\n[servers.env]\n"
      "[projects.'/c']\n[b.c.d]\n");
  EXPECT_EQ(doc.keys({}), (std::vector<std::string>{"z", "m", "a", "projects", "servers", "b"}));
  EXPECT_EQ(doc.keys({"projects"}), (std::vector<std::string>{"/a b", "/c"}));
  // Neither n nor env is listed, in line with paths not leading into an array of tables.
  EXPECT_TRUE(doc.keys({"servers"}).empty());
  // Parents come before their children, and each is listed once: projects appears at its first
  // sub-table and not again at the second. The array servers is listed, but its sub-table env is
  // not.
  EXPECT_EQ(doc.tables(), (std::vector<TomlPath>{{"m"},
                                                 {"projects"},
                                                 {"projects", "/a b"},
                                                 {"servers"},
                                                 {"projects", "/c"},
                                                 {"b"},
                                                 {"b", "c"},
                                                 {"b", "c", "d"}}));
}

// Decor starts after the equals sign, so the space in front of it is not reported. Members of
// inline tables and tables themselves have none.
TEST(TomlRead, DecorAndLeadingLines) {
  TomlDocument doc = parsed(
      "# top\n\n# about model\nmodel =\t \"m\"  # mine\nplain=1\n\n# servers\n[mcp.s]\nenv = { A = \"1\" }\n");
  EXPECT_EQ(doc.value_decor({"model"}), (ValueDecor{"\t ", "  # mine"}));
  EXPECT_EQ(doc.value_decor({"plain"}), (ValueDecor{"", ""}));
  EXPECT_EQ(doc.value_decor({"mcp", "s", "env", "A"}), std::nullopt);
  EXPECT_EQ(doc.value_decor({"mcp"}), std::nullopt);
  // Covers everything since the previous key or header, blank lines included, not only the comment
  // block that touches the key.
  EXPECT_EQ(doc.leading_lines({"model"}), "# top\n\n# about model\n");
  EXPECT_EQ(doc.leading_lines({"plain"}), "");
  // There is no [mcp] header, so the lines above its first sub-table stand for it.
  EXPECT_EQ(doc.leading_lines({"mcp"}), "\n# servers\n");
  EXPECT_EQ(doc.leading_lines({"mcp", "s"}), "\n# servers\n");
  EXPECT_EQ(doc.leading_lines({"nope"}), std::nullopt);
}

// The first line end in the text decides, even if later ones differ. A text without any gets a
// plain line feed.
TEST(TomlRead, LineEndOfTheDocument) {
  EXPECT_EQ(parsed("a = 1\r\nb = 2\n").line_end(), "\r\n");
  EXPECT_EQ(parsed("a = 1\nb = 2\r\n").line_end(), "\n");
  EXPECT_EQ(parsed("a = 1").line_end(), "\n");
}

TEST(TomlRead, WrittenForms) {
  EXPECT_EQ(toml_string("plain"), "\"plain\"");
  EXPECT_EQ(toml_string("q\"b\\n\nt\tc\x01\x7f\xE2\x80\x94"), "\"q\\\"b\\\\n\\nt\\tc\\u0001\\u007F\xE2\x80\x94\"");
  EXPECT_EQ(toml_key("bare_Key-1"), "bare_Key-1");
  EXPECT_EQ(toml_key("/home/a b"), "\"/home/a b\"");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(toml_key(""), "\"\"");
  // What they write reads back as the same text.
  for (std::string s : {"x", "a \"q\" \\ \n\r\t\b\f", "\x01\x1f\x7f", "\xF0\x9F\x9A\x80 \xEF\xBF\xBD"}) {
    // Uses each text as key and as value at once, so a wrong escape in either one makes the lookup
    // fail.
    TomlDocument doc = parsed(toml_key(s) + " = " + toml_string(s) + "\n");
    EXPECT_EQ(doc.get_string({s}), s);
  }
}

}  // namespace
}  // namespace orvane
