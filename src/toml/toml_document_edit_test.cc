// Edits change only what they name: a table of (text, edit, expected text) cases.
#include <gtest/gtest.h>

#include <functional>

#include "toml/toml_document.h"
#include "toml/toml_tree_check.h"

namespace orvane {
namespace {

// The second half of a value's decor: everything from the end of the value to the line end, so it
// starts with its own space. The dash is written as its three UTF-8 bytes, which an edit must
// carry through unchanged.
const std::string MANAGED = " # managed by Orvane \xE2\x80\x94 removed when the switch is turned off";

// One row of the tables below. The expected text is the whole rendered document and not only the
// edited line, so a change anywhere else in the text fails the case too.
struct EditCase {
  std::string name;
  std::string input;
  // Checks its own result inside the lambda and returns nothing, which lets one case make several
  // edits and look at the document between them.
  std::function<void(TomlDocument&)> edit;
  std::string expected;
};

// A failed ASSERT returns only from this helper. The lambda that called it goes on, and run_cases
// still compares the rendered text afterwards, so a refused edit usually shows up as two failures.
void ok(const Status<TomlError>& s) { ASSERT_TRUE(s.ok()) << s.error().message; }

// A differing text is an EXPECT, so the later cases still run. A text that does not parse or
// validate is an ASSERT, which leaves this function and skips the rest of the table.
void run_cases(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = TomlDocument::parse(c.input);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    c.edit(*doc);
    // Rendered once into a string, so that the comparison, the validation and the second parse all
    // look at the same bytes.
    std::string out = doc->render();
    EXPECT_EQ(out, c.expected);
    // The edited document must still be the text it renders: valid, and read the same
    // after a fresh parse.
    ASSERT_TRUE(validate_toml(out).ok()) << validate_toml(out).error().message;
    // Takes the edited document itself, not a fresh parse of its text. A key or value that the
    // edit left stale in memory would render correctly and still be caught here. An empty string
    // means no difference.
    EXPECT_EQ(toml_check::compare_with_tree(*doc, out), "");
    auto again = TomlDocument::parse(out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->render(), out);
  }
}

// Shows how set_value and replace_value differ. From model =   "a"   # old, set_value keeps the
// text up to the equals sign, writes one space and drops the comment, while replace_value changes
// only the bytes of the value. A new key goes after the last top-level key, and when the text has
// no final line end, the new last line has none either.
TEST(TomlEdit, TopLevelKeys) {
  run_cases({
      {"set existing keeps line up to '=' and drops the old comment",
       "# about model\nmodel =   \"a\"   # old\n[t]\nx = 1\n",
       [](TomlDocument& d) { ok(d.set_value({"model"}, "\"b\"")); },
       "# about model\nmodel = \"b\"\n[t]\nx = 1\n"},
      {"set existing without spacing",
       "model=\"a\"\n", [](TomlDocument& d) { ok(d.set_value({"model"}, "\"b\"")); }, "model= \"b\"\n"},
      {"replace keeps spacing and comment",
       "model =  'a'   # old\n", [](TomlDocument& d) { ok(d.replace_value({"model"}, "\"b\"")); },
       "model =  \"b\"   # old\n"},
      {"replace of a multi-line value",
       "a = [\n  1,\n  2,\n] # list\nb = 1\n", [](TomlDocument& d) { ok(d.replace_value({"a"}, "[]")); },
       "a = [] # list\nb = 1\n"},
      {"new key after the last top-level key, above the header and its comments",
       "a = 1\n\n# about t\n[t]\nx = 1\n", [](TomlDocument& d) { ok(d.set_value({"b"}, "2")); },
       "a = 1\nb = 2\n\n# about t\n[t]\nx = 1\n"},
      {"new key at the very beginning when there is no top-level key",
       "# head\n[t]\nx = 1\n", [](TomlDocument& d) { ok(d.set_value({"b"}, "2")); },
       "b = 2\n# head\n[t]\nx = 1\n"},
      {"new key before the comments that end a file without tables",
       "a = 1\n\n# tail\n", [](TomlDocument& d) { ok(d.set_value({"b"}, "2")); }, "a = 1\nb = 2\n\n# tail\n"},
      {"new key in the empty document", "", [](TomlDocument& d) { ok(d.set_value({"b"}, "2")); }, "b = 2\n"},
      {"new key in a text without final newline stays unterminated",
       "a = 1", [](TomlDocument& d) { ok(d.set_value({"b"}, "2")); }, "a = 1\nb = 2"},
      {"new key after a last header without newline",
       "[t]", [](TomlDocument& d) { ok(d.set_value({"t", "x"}, "1")); }, "[t]\nx = 1"},
      {"remove takes leading lines and same-line comment",
       "a = 1\n\n# about b\n# more\nb = 2 # c\nc = 3\n", [](TomlDocument& d) { EXPECT_TRUE(d.remove({"b"})); },
       "a = 1\nc = 3\n"},
      {"remove the last line of an unterminated text keeps it unterminated",
       "a = 1\nb = 2", [](TomlDocument& d) { EXPECT_TRUE(d.remove({"b"})); }, "a = 1"},
      {"remove the only line", "a = 1\n", [](TomlDocument& d) { EXPECT_TRUE(d.remove({"a"})); }, ""},
      {"remove a missing key changes nothing",
       "a = 1\n", [](TomlDocument& d) { EXPECT_FALSE(d.remove({"zz"})); }, "a = 1\n"},
      {"managed comment after a new value",
       "# url\nopenai_base_url = \"https://x\" # mine\nmodel = \"m\"\n",
       [](TomlDocument& d) {
         // Must come before the decor. Setting the value resets what surrounds it and drops the
         // comment # mine, so decor written first would be lost.
         ok(d.set_value({"openai_base_url"}, toml_string("http://127.0.0.1:18737/v1")));
         // The first part is the text between the equals sign and the value, the second is the
         // text from the value to the line end.
         ok(d.set_value_decor({"openai_base_url"}, {" ", MANAGED}));
       },
       "# url\nopenai_base_url = \"http://127.0.0.1:18737/v1\"" + MANAGED + "\nmodel = \"m\"\n"},
      {"copy a value with its written form and decor from another document",
       "model = \"x\"\n[t]\n",
       [](TomlDocument& d) {
         // The source uses a tab, a literal string and two spaces before its comment, none of
         // which set_value would write by itself. The comment line above the key belongs to
         // neither the value nor its decor, so it stays behind.
         auto src = TomlDocument::parse("# not copied\nmodel_provider =\t'lit'  # why\n");
         ASSERT_TRUE(src.ok());
         // The raw value still has its single quotes. Passing on the decoded string instead would
         // lose the written form, and without any quotes it would not be a value at all.
         ok(d.set_value({"model_provider"}, *src->raw_value({"model_provider"})));
         // Brings over the tab and the trailing comment. After set_value alone the line would have
         // a single space and no comment.
         ok(d.set_value_decor({"model_provider"}, *src->value_decor({"model_provider"})));
       },
       "model = \"x\"\nmodel_provider =\t'lit'  # why\n[t]\n"},
  });
}

// A start placement goes above the comments that lead the first key, at the very beginning for the
// root and directly under the header line for a table. Placing after a key puts the new line
// before the comments that belong to the next key. An unknown key is no error: the new line then
// goes to the end of the body, still above the next header.
TEST(TomlEdit, Placement) {
  run_cases({
      {"start of the root body is the very beginning",
       "# head\na = 1\n", [](TomlDocument& d) { ok(d.insert_value({"z"}, "0", TomlPlacement::start())); },
       "z = 0\n# head\na = 1\n"},
      {"after a given key", "a = 1\n# b\nb = 2\n",
       [](TomlDocument& d) { ok(d.insert_value({"n"}, "0", TomlPlacement::after("a"))); },
       "a = 1\nn = 0\n# b\nb = 2\n"},
      {"after a missing key is the end", "a = 1\n[t]\n",
       [](TomlDocument& d) { ok(d.insert_value({"n"}, "0", TomlPlacement::after("zz"))); },
       "a = 1\nn = 0\n[t]\n"},
      {"start of a table body is right under its header", "[t] # t\n# x\nx = 1\n",
       [](TomlDocument& d) { ok(d.insert_value({"t", "n"}, "0", TomlPlacement::start())); },
       "[t] # t\nn = 0\n# x\nx = 1\n"},
  });
}

// The place of a new key depends on how its table is written: at the end of the body under a
// header, next to the group for dotted keys, under a new header above the first sub-table for an
// implicit table, and under a new header at the end of the text when the table is missing. Removal
// has to find all the forms one path can take, because a table may have dotted keys and header
// sub-tables at once.
TEST(TomlEdit, Tables) {
  run_cases({
      {"new key at the end of a table body, before the next header's blank line",
       "[t]\nx = 1\n\n[u]\n", [](TomlDocument& d) { ok(d.set_value({"t", "y"}, "2")); },
       "[t]\nx = 1\ny = 2\n\n[u]\n"},
      {"key into a missing table gets a header of its own at the end",
       "a = 1\n", [](TomlDocument& d) { ok(d.set_value({"new", "k"}, "1")); }, "a = 1\n\n[new]\nk = 1\n"},
      {"no second blank line above a new header", "a = 1\n\n",
       [](TomlDocument& d) { ok(d.set_value({"n", "k"}, "1")); }, "a = 1\n\n[n]\nk = 1\n"},
      {"a missing table after the closing comments takes them above its header",
       "a = 1\n# end", [](TomlDocument& d) { ok(d.set_value({"n", "k"}, "1")); }, "a = 1\n# end\n\n[n]\nk = 1"},
      {"a key whose table names need quotes",
       "", [](TomlDocument& d) { ok(d.set_value({"projects", "/home/a b", "trust_level"}, "\"trusted\"")); },
       "[projects.\"/home/a b\"]\ntrust_level = \"trusted\"\n"},
      {"key into an implicit table gets its header above the first sub-table",
       "a = 1\n[m.g]\nx = 1\n", [](TomlDocument& d) { ok(d.set_value({"m", "k"}, "1")); },
       "a = 1\n[m]\nk = 1\n[m.g]\nx = 1\n"},
      {"key into a dotted-key table stays with its group",
       "m.a = 1\nm.b = 2\nz = 0\n", [](TomlDocument& d) { ok(d.set_value({"m", "c"}, "3")); },
       "m.a = 1\nm.b = 2\nm.c = 3\nz = 0\n"},
      {"remove a table with its header, body and sub-tables, keeping the next header's comments",
       "a = 1\n# p\n[p]\nx = 1\n# q\n[p.q]\ny = 2\n[[p.r]]\nz = 3\n# other\n[o]\nk = 1\n",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"p"})); }, "a = 1\n# other\n[o]\nk = 1\n"},
      {"remove an implicit table's entry, then the emptied implicit table",
       "[m.gateway]\nbase_url = \"x\"\n[m.other]\nb = 1\n[n.gateway]\nc = 1\n",
       [](TomlDocument& d) {
         // Takes away the header and body of one sub-table. The table m has no header of its own
         // and lives on only because [m.other] still names it.
         EXPECT_TRUE(d.remove({"m", "gateway"}));
         EXPECT_EQ(d.keys({"m"}), std::vector<std::string>{"other"});
         // Here [n.gateway] is the one thing that implies n, so n has to vanish together with it.
         EXPECT_TRUE(d.remove({"n", "gateway"}));
         EXPECT_TRUE(d.keys({"n"}).empty());
         // An empty key list does not prove that the table is gone, since an existing table can be
         // empty as well. The kind tells the two apart.
         EXPECT_EQ(d.kind({"n"}), TomlKind::None);
       },
       "[m.other]\nb = 1\n"},
      {"remove a table written with dotted keys",
       "m.gateway.base_url = \"x\"\n# n\nm.gateway.name = \"g\"\nm.other = 1\n[m.sub]\nq = 1\n",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"m", "gateway"})); }, "m.other = 1\n[m.sub]\nq = 1\n"},
      {"remove a dotted table and its header sub-tables",
       "m.x = 1\n[m.sub]\nq = 1\n[z]\n", [](TomlDocument& d) { EXPECT_TRUE(d.remove({"m"})); }, "[z]\n"},
      {"remove an empty table", "a = 1\n\n[model_providers]\n\n[z]\n",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"model_providers"})); }, "a = 1\n\n[z]\n"},
      {"remove an array of tables with its sub-tables",
       "[[p]]\nn = 1\n[p.sub]\nx = 1\n[[p]]\nn = 2\n[q]\n", [](TomlDocument& d) { EXPECT_TRUE(d.remove({"p"})); },
       "[q]\n"},
      {"a value set where a table with a header stood is added as a new key",
       "a = 1\n[model]\nname = \"x\"\n[t]\ny = 1\n", [](TomlDocument& d) { ok(d.set_value({"model"}, "\"m\"")); },
       "a = 1\nmodel = \"m\"\n[t]\ny = 1\n"},
      {"a value set where a dotted table stood takes its first line's place",
       "a = 1\n# about model\nmodel.name = \"x\"\nb = 2\nmodel.size = 3\n",
       [](TomlDocument& d) { ok(d.set_value({"model"}, "\"m\"")); }, "a = 1\n# about model\nmodel = \"m\"\nb = 2\n"},
      {"remove the last table of an unterminated text keeps it unterminated",
       "a = 1\n[t]\nx = 1", [](TomlDocument& d) { EXPECT_TRUE(d.remove({"t"})); }, "a = 1"},
  });
}

// Inside braces an edit also has to keep the commas right. Removing a member takes one comma with
// it whether it stands first, in the middle or last, a table that loses its only member becomes
// {}, and a new member goes after the last one.
TEST(TomlEdit, InlineTables) {
  // Shared by several cases without one affecting the next, since run_cases parses the text anew
  // for each. The trailing comment shows that an edit within the braces leaves the rest of the
  // line alone.
  const std::string p = "p = { a = 1, gateway = { base_url = \"x\" }, b = 2 } # keep\n";
  run_cases({
      {"remove a middle member", p, [](TomlDocument& d) { EXPECT_TRUE(d.remove({"p", "gateway"})); },
       "p = { a = 1, b = 2 } # keep\n"},
      {"remove the last member", p, [](TomlDocument& d) { EXPECT_TRUE(d.remove({"p", "b"})); },
       "p = { a = 1, gateway = { base_url = \"x\" } } # keep\n"},
      {"remove the first member", p, [](TomlDocument& d) { EXPECT_TRUE(d.remove({"p", "a"})); },
       "p = { gateway = { base_url = \"x\" }, b = 2 } # keep\n"},
      {"remove the only member of a nested table", p,
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"p", "gateway", "base_url"})); },
       "p = { a = 1, gateway = {}, b = 2 } # keep\n"},
      {"set a nested member", p,
       [](TomlDocument& d) { ok(d.set_value({"p", "gateway", "base_url"}, "'y'")); },
       "p = { a = 1, gateway = { base_url = 'y' }, b = 2 } # keep\n"},
      {"add a member", p, [](TomlDocument& d) { ok(d.set_value({"p", "c"}, "3")); },
       "p = { a = 1, gateway = { base_url = \"x\" }, b = 2, c = 3 } # keep\n"},
      {"add a member to an empty inline table", "e = {}\n", [](TomlDocument& d) { ok(d.set_value({"e", "k"}, "1")); },
       "e = { k = 1 }\n"},
      {"inline table under a header",
       "[mcp.s]\nenv = { A = \"1\", \"B C\" = \"2\" }\n",
       [](TomlDocument& d) {
         // The member left over keeps its key as written, quotes included, and moves up to the
         // opening brace without a leading comma.
         EXPECT_TRUE(d.remove({"mcp", "s", "env", "A"}));
         // The path segment D.E is one key that contains a dot, so it has to be written in quotes.
         // Bare, it would mean a key E in a table D.
         ok(d.set_value({"mcp", "s", "env", "D.E"}, "3"));
       },
       "[mcp.s]\nenv = { \"B C\" = \"2\", \"D.E\" = 3 }\n"},
      {"dotted keys inside an inline table", "a = { x.y = 1, x.z = 2, w = 0 }\n",
       [](TomlDocument& d) {
         // The table x exists only through dotted members, so the new one is written as x.q too.
         // It goes to the end of the braces, after w, and not beside x.z as a dotted key at the
         // top level would.
         ok(d.set_value({"a", "x", "q"}, "3"));
         // Removes just one of the members that make up x; the other two still form the table.
         EXPECT_TRUE(d.remove({"a", "x", "y"}));
       },
       "a = { x.z = 2, w = 0, x.q = 3 }\n"},
      {"remove a dotted table inside an inline table", "a = { x.y = 1, w = 0, x.z = 2 }\n",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"a", "x"})); }, "a = { w = 0 }\n"},
  });
}

// Each line an edit adds must end as the document's lines do, including the blank line above a new
// header. In the case with mixed leading lines the bare line feeds gain a carriage return while
// the existing CRLF is not doubled. When the last line was unterminated, it gets the CRLF and the
// new last line stays without one.
TEST(TomlEdit, CrlfFilesGetCrlfLines) {
  run_cases({
      {"new key", "a = 1\r\n[t]\r\nx = 1\r\n", [](TomlDocument& d) { ok(d.set_value({"b"}, "2")); },
       "a = 1\r\nb = 2\r\n[t]\r\nx = 1\r\n"},
      {"new table", "a = 1\r\n", [](TomlDocument& d) { ok(d.set_value({"t", "k"}, "1")); },
       "a = 1\r\n\r\n[t]\r\nk = 1\r\n"},
      {"leading lines", "a = 1\r\n", [](TomlDocument& d) { ok(d.set_leading_lines({"a"}, "# one\n\n# two\r\n")); },
       "# one\r\n\r\n# two\r\na = 1\r\n"},
      {"remove keeps the other CRLF lines", "# x\r\na = 1\r\nb = 2\r\n",
       [](TomlDocument& d) { EXPECT_TRUE(d.remove({"a"})); }, "b = 2\r\n"},
      {"new key after an unterminated last line", "a = 1\r\nb = 2",
       [](TomlDocument& d) { ok(d.set_value({"c"}, "3")); }, "a = 1\r\nb = 2\r\nc = 3"},
  });
}

// A refused edit must leave no trace. Checking the status alone would miss an edit that changes
// part of the document before it fails, so each case also compares the full text.
TEST(TomlEdit, RejectedEditsChangeNothing) {
  // Holds one of each thing the cases run into: a plain value with a comment, an inline table
  // below a header and an array of tables.
  const std::string text = "a = 1 # c\n[t]\nx = { y = 1 }\n[[arr]]\nn = 1\n";
  struct Bad {
    std::string name;
    // Returns the status instead of checking it, unlike the edits in EditCase, because here the
    // failure is the expected result.
    std::function<Status<TomlError>(TomlDocument&)> edit;
  };
  // Several of these would give valid TOML if they were simply pasted in. The value 1 followed by
  // a line b = 2 would add a second key, and 1 # c would bring in a comment, so the check has to
  // be that the text is exactly one value.
  const std::vector<Bad> cases = {
      {"two values", [](TomlDocument& d) { return d.set_value({"a"}, "1 2"); }},
      {"unterminated string", [](TomlDocument& d) { return d.set_value({"a"}, "\"open"); }},
      {"empty value", [](TomlDocument& d) { return d.set_value({"a"}, ""); }},
      {"value with a comment", [](TomlDocument& d) { return d.set_value({"a"}, "1 # c"); }},
      {"value and another line", [](TomlDocument& d) { return d.set_value({"a"}, "1\nb = 2"); }},
      {"not a value", [](TomlDocument& d) { return d.replace_value({"a"}, "hello"); }},
      {"key below a plain value", [](TomlDocument& d) { return d.set_value({"a", "b"}, "1"); }},
      {"key below an inline member's plain value", [](TomlDocument& d) { return d.set_value({"t", "x", "y", "z"}, "1"); }},
      {"key inside an array of tables", [](TomlDocument& d) { return d.set_value({"arr", "n"}, "2"); }},
      {"insert over an existing key", [](TomlDocument& d) { return d.insert_value({"a"}, "2"); }},
      {"the root", [](TomlDocument& d) { return d.set_value({}, "2"); }},
      {"decor with text that is no comment", [](TomlDocument& d) { return d.set_value_decor({"a"}, {" ", " x"}); }},
      {"decor with a line break", [](TomlDocument& d) { return d.set_value_decor({"a"}, {" ", " # x\ny = 1"}); }},
      {"decor before the value not spacing", [](TomlDocument& d) { return d.set_value_decor({"a"}, {"x", ""}); }},
      {"decor of a missing key", [](TomlDocument& d) { return d.set_value_decor({"q"}, {" ", ""}); }},
      {"leading line that is a key", [](TomlDocument& d) { return d.set_leading_lines({"a"}, "b = 2\n"); }},
      {"leading lines without a line end", [](TomlDocument& d) { return d.set_leading_lines({"a"}, "# x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed again for each case, so that a wrongly accepted edit cannot make the following cases
    // fail as well.
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc.ok());
    auto st = c.edit(*doc);
    EXPECT_FALSE(st.ok());
    // The EXPECT above does not stop the test, so the error is read only once the status is known
    // to hold one.
    if (!st.ok()) {
      EXPECT_FALSE(st.error().message.empty());
    }
    EXPECT_EQ(doc->render(), text);
  }
  // A removal reports a refusal as false and not as a status, so it does not fit the table above.
  // Both calls can share one document because neither may change it.
  auto doc = TomlDocument::parse(text);
  EXPECT_FALSE(doc->remove({"arr", "n"}));
  EXPECT_FALSE(doc->remove({"a", "b"}));
  EXPECT_EQ(doc->render(), text);
}

// Copying a document must give it layout data of its own. If the two shared any, the edit below
// would show in both renderings.
TEST(TomlEdit, CopiesAreIndependent) {
  auto doc = TomlDocument::parse("a = 1\n");
  ASSERT_TRUE(doc.ok());
  // Copied before the edit, so both start from the same text and only the copy may differ
  // afterwards.
  TomlDocument copy = *doc;
  ok(copy.set_value({"a"}, "2"));
  EXPECT_EQ(doc->render(), "a = 1\n");
  EXPECT_EQ(copy.render(), "a = 2\n");
}

}  // namespace
}  // namespace orvane
