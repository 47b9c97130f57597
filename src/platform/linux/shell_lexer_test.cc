/*
 * Feeds short shell texts to parse_shell_file and checks which assignments come back editable and
 * which are kept. Two helpers reduce the parser's result to what a table row can state: one keeps
 * value, line and flag, the other sorts names into kept ones with their reason and editable ones.
 * Each test loops over such a table and prints the row's label when a comparison fails. Later
 * tables also name the dialect, since bash and zsh can place the same text differently.
 */
#include <gtest/gtest.h>

#include "platform/linux/shell_lexer.h"

namespace orvane::platform {

// Has to stay outside the unnamed namespace below: in there it would declare a different function
// that nothing defines. GoogleTest calls it to print a reason when a comparison fails.
void PrintTo(EnvKeepReason r, std::ostream* os);  // by its code; beside the store's tests

namespace {

// The tables fill this by position, so the order of the fields matters. The defaulted comparison
// covers all four, so a wrong line number fails a row as surely as a wrong value.
struct Found {
  std::string name, value;
  size_t line;
  bool editable;
  bool operator==(const Found&) const = default;
};
// Lets GoogleTest print a mismatch legibly: {"A", "1", 2, false} comes out as "A=1@2 (kept)".
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.name << "=" << f.value << "@" << f.line << (f.editable ? "" : " (kept)");
}

// Drops the keep reason, so tests built on this check that a line is kept, not why.
std::vector<Found> found(std::string_view text, ShellDialect dialect) {
  std::vector<Found> out;
  for (const auto& a : parse_shell_file(text, dialect)) out.push_back({a.name, a.value, a.line, a.editable});
  return out;
}

// The kept lines of a text (name and reason, in line order) and its editable names.
struct Placed {
  std::vector<std::pair<std::string, EnvKeepReason>> kept;
  std::vector<std::string> editable;
};
// Each list stays in line order, but how kept and editable lines alternate is lost, and so are
// values and line numbers.
Placed placed(std::string_view text, ShellDialect dialect) {
  Placed p;
  for (const auto& a : parse_shell_file(text, dialect)) {
    if (a.editable) {
      p.editable.push_back(a.name);
    } else {
      p.kept.emplace_back(a.name, a.reason);
    }
  }
  return p;
}

TEST(ShellLexer, ShellFilesEditOnlySimpleTopLevelLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"plain, exported, quoted, commented",
       "A=1\nexport B='two words'\n  C=\"x\\\"y\" # note\n# D=4\nE=$HOME/bin:${PATH}\n",
       {{"A", "1", 1, true}, {"B", "two words", 2, true}, {"C", "x\"y", 3, true}, {"E", "$HOME/bin:${PATH}", 5, true}}},
      {"CRLF and no final line end", "A=1\r\nB=2", {{"A", "1", 1, true}, {"B", "2", 2, true}}},
      {"inside if, function and loop",
       "if true; then\n  A=1\nfi\nf() {\n  B=2\n}\nfor x in 1; do C=3; done\nD=4\n",
       {{"A", "1", 2, false}, {"B", "2", 5, false}, {"C", "3", 7, false}, {"D", "4", 8, true}}},
      {"case arms close nothing they did not open",
       "case $x in\n  a) A=1 ;;\n  (b) B=2 ;;\nesac\nC=3\n",
       {{"A", "1", 2, false}, {"B", "2", 3, false}, {"C", "3", 5, true}}},
      {"continued lines and quotes over lines",
       "A=1 \\\n  B=2\nC=\"one\nD=2\"\nE=5\n",
       {{"A", "1", 1, false}, {"B", "2", 2, false}, {"C", "\"one", 3, false}, {"D", "2\"", 4, false}, {"E", "5", 5, true}}},
      {"here-documents, quoted and tab-stripped",
       "cat <<EOF\nA=1\nEOF\ncat <<-'END'\n\tB=2\n\tEND\nC=3\n",
       {{"A", "1", 2, false}, {"B", "2", 5, false}, {"C", "3", 7, true}}},
      {"not one simple assignment",
       "export A=1 B=2\n[ -n x ] && export C=\"3 4\"\nD=$(date)\nE=`date`\nF=1; G=2\nalias x='echo H=1'\n",
       {{"A", "1", 1, false}, {"B", "2", 1, false}, {"C", "\"3 4\"", 2, false}, {"D", "$(date)", 3, false},
        {"E", "`date`", 4, false}, {"F", "1", 5, false}, {"G", "2", 5, false}, {"x", "'echo H=1'", 6, false}}},
      {"substitutions that span lines",
       "X=$(echo a\nB=2)\nC=3\n",
       {{"X", "$(echo a", 1, false}, {"B", "2", 2, false}, {"C", "3", 3, true}}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.text, ShellDialect::Bash), c.want) << c.what;

  // A very long value is read in one pass, without deep recursion.
  const std::string big(4 << 20, 'x');
  // The value is 4 << 20 = 4,194,304 characters long and sits between `then` and `fi`, so the
  // lexer has to find an assignment that is only part of its line.
  auto long_line = found("if true; then export OPENAI_BLOB=" + big + "; fi\n", ShellDialect::Bash);
  // Must stop the test on failure, because the next line indexes the first element.
  ASSERT_EQ(long_line.size(), 1u);
  EXPECT_EQ(long_line[0].value.size(), big.size());
}

// Where the shell reads a line as the rest of something begun above, the line is kept with
// the reason; the line after it is free again.
TEST(ShellLexer, ShellLinesThatFinishSomethingBegunAboveAreKeptWithTheirReason) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, EnvKeepReason>> kept;  // name and reason, in line order
    std::vector<std::string> editable;
  };
  using R = EnvKeepReason;
  const Case cases[] = {
      {"lists and pipelines go on over the line end",
       "[ -f x ] &&\n  export A=1\ntrue ||\n  export B=2\necho |\n  export C=3\necho |&\n  export D=4\nZ=0\n",
       {{"A", R::ContinuesList}, {"B", R::ContinuesList}, {"C", R::ContinuesList}, {"D", R::ContinuesList}},
       {"Z"}},
      {"through comments and blank lines",
       "true &&  # then\n\n  # still waiting\n  export A=1\nZ=0\n", {{"A", R::ContinuesList}}, {"Z"}},
      {"what ends a command leaves the next line free",
       "true;\nA=1\ntrue &\nB=2\ntrue &|\nC=3\necho >| f\nD=4\necho 2>&1\nE=5\n", {}, {"A", "B", "C", "D", "E"}},
      {"after a here-document the pipeline goes on",
       "cat <<EOF |\nbody\nEOF\n  export A=1\nZ=0\n", {{"A", R::ContinuesList}}, {"Z"}},
      {"an escaped quote does not end $'...'",
       "M=$'one\\'\nexport A=1\n'\nexport Z=0\nN=$'two\\\\'\nexport Y=1\n",
       {{"M", R::NotSimple}, {"A", R::ContinuedLine}, {"N", R::NotSimple}}, {"Z", "Y"}},
      {"a here-document ends only at its word, a carriage return included",
       "cat <<EOF\nEOF\r\nexport A=1\nEOF\nexport Z=0\n", {{"A", R::HereDocument}}, {"Z"}},
      {"in a CRLF file the word has the carriage return too",
       "cat <<EOF\r\nexport A=1\r\nEOF\r\nexport Z=0\r\n", {{"A", R::HereDocument}}, {"Z"}},
      {"here-documents and case patterns inside $(...)",
       "X=$(cat <<EOF\na)\nexport A=1\nEOF\n)\nY=$(case x in\nx) echo ;;\nesac\nexport B=2\n)\nexport Z=0\n",
       {{"X", R::NotSimple}, {"A", R::HereDocument}, {"Y", R::NotSimple}, {"B", R::ContinuedLine}}, {"Z"}},
      {"quotes inside ${...}", "Q=${U:-'}\nexport A=1\n'}\nexport Z=0\n", {{"Q", R::NotSimple}, {"A", R::ContinuedLine}},
       {"Z"}},
      {"an arithmetic shift is no here-document", "(( n = 1 << 2 ))\nexport Z=0\n", {}, {"Z"}},
      {"$'...' and $\"...\" values are not taken as plain text", "export A=$'x'\nexport B=$\"y\"\n",
       {{"A", R::NotSimple}, {"B", R::NotSimple}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, EnvKeepReason>> kept;
    std::vector<std::string> editable;
    for (const auto& a : parse_shell_file(c.text, ShellDialect::Bash)) {
      if (a.editable) {
        editable.push_back(a.name);
      } else {
        kept.emplace_back(a.name, a.reason);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(editable, c.editable) << c.what;
  }
  // The codes the page words, and the texts of logs and details.
  EXPECT_EQ(env_keep_reason_code(EnvKeepReason::ContinuesList), "continues_list");
  // No table here produces ReadOnly, so its wording is checked directly.
  EXPECT_EQ(env_keep_reason_text(EnvKeepReason::ReadOnly), "the file is read-only");
  // Nesting past any real file does not take the stack with it.
  std::string deep = "X=";
  // Opens 100,000 strings and as many substitutions, each inside the one before, and closes none
  // of them.
  for (int i = 0; i < 100000; ++i) deep += "\"$(";
  const auto nested = parse_shell_file(deep + "\nexport A=1\n", ShellDialect::Bash);
  // X and A are both still reported. A follows openers that never close, so it must not be
  // editable.
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_FALSE(nested[1].editable);
}


using R = EnvKeepReason;
constexpr ShellDialect kBash = ShellDialect::Bash, kZsh = ShellDialect::Zsh;

// Rows fill this by position. An empty list is a claim as well: no assignment may land there.
struct PlaceCase {
  const char* what;
  ShellDialect dialect;
  std::string text;
  std::vector<std::pair<std::string, EnvKeepReason>> kept;
  std::vector<std::string> editable;
};

// Failures are reported at these lines whichever row caused them, so the label is what identifies
// the row. Both lists are compared even if the first differs.
void expect_placed(const PlaceCase& c) {
  const Placed p = placed(c.text, c.dialect);
  EXPECT_EQ(p.kept, c.kept) << c.what;
  EXPECT_EQ(p.editable, c.editable) << c.what;
}

// What a quote, a substitution or a group spread over lines holds is never the top level.
TEST(ShellLexer, WhatAStringOrGroupOverLinesHoldsIsKept) {
  // Where a row ends in `export Z=0`, an editable Z shows that the lexer found its way back to the
  // top level. Two pairs of rows turn on the dialect. After `B=${U:-{}`, zsh has closed only the
  // inner brace and reads A inside the expansion, while bash has closed the expansion and A is
  // free. Likewise the quote in "${U:-it's}" opens a string in bash only.
  const PlaceCase cases[] = {
      {"a backquote command inside a double-quoted string", kBash,
       "X=\"`echo \"a\nexport OPENAI_BASE_URL=https://inside.example/v1\n\"`\"\nexport X\nexport Z=0\n",
       {{"X", R::NotSimple}, {"OPENAI_BASE_URL", R::ContinuedLine}}, {"Z"}},
      {"the same inside ${...} in a string", kZsh, "Y=\"${U:-`echo \"b\nexport B=1\n\"`}\"\nexport Z=0\n",
       {{"Y", R::NotSimple}, {"B", R::ContinuedLine}}, {"Z"}},
      {"a quote inside a backquote command in a string ends neither", kBash,
       "Q=\"`echo '\"'`\"\nexport W=1\n", {{"Q", R::NotSimple}}, {"W"}},
      {"$[...] over lines", kBash, "N=$[1+\nX=2]\nexport Z=0\n", {{"N", R::NotSimple}, {"X", R::ContinuedLine}},
       {"Z"}},
      {"process substitution holds commands", kBash,
       "while read l; do :; done < <(case x in\nx) echo ;;\nesac\nexport A=1\n)\nexport Z=0\n",
       {{"A", R::ContinuedLine}}, {"Z"}},
      {"zsh's =(...) holds commands", kZsh, "diff =(case x in\nx) print ;;\nesac\nexport A=1\n) /dev/null\nexport Z=0\n",
       {{"A", R::ContinuedLine}}, {"Z"}},
      {"a condition over lines", kZsh, "[[ -z\nOPENAI_X=1\n]] || true\nexport Z=0\n", {{"OPENAI_X", R::InBlock}},
       {"Z"}},
      {"a for loop's arithmetic shifts", kBash, "for ((i = 0; i << 1; i++)); do :; done\nexport Z=0\n", {}, {"Z"}},
      {"arrays over lines hold words", kBash, "A=(\n  if\n  X=1\n)\nexport Z=0\n",
       {{"A", R::NotSimple}, {"X", R::InBlock}}, {"Z"}},
      {"zsh: braces nest inside ${...}", kZsh, "B=${U:-{}\nexport A=1\n}\nexport Z=0\n",
       {{"B", R::NotSimple}, {"A", R::ContinuedLine}}, {"Z"}},
      {"bash: ${...} ends at its first brace", kBash, "B=${U:-{}\nexport A=1\n", {{"B", R::NotSimple}}, {"A"}},
      {"but not inside a string", kZsh, "B=\"${U:-{}\"\nexport Z=0\n", {}, {"B", "Z"}},
      {"zsh: a single quote inside ${...} in a string is plain", kZsh, "Q=\"${U:-it's}\"\nexport Z=0\n", {},
       {"Q", "Z"}},
      {"bash: a single quote inside ${...} in a string quotes", kBash, "Q=\"${U:-it's}\"\nexport A=1\n'}\"\nexport Z=0\n",
       {{"Q", R::NotSimple}, {"A", R::ContinuedLine}}, {"Z"}},
  };
  for (const PlaceCase& c : cases) expect_placed(c);
}

// A reserved word counts only where the shell that reads the file takes it as one: bash
// as a command's first word, zsh also after an assignment or a redirection, and a lone
// "}" wherever it stands.
TEST(ShellLexer, BracesAndReservedWordsCountWhereTheirShellTakesThem) {
  // Each block holds a `}` or `fi` that bash takes as a plain word; the real closer stands on a
  // later line. Were `echo }` to close f, A would count as top level and the next `}` would close
  // nothing.
  const std::string words_only =
      "f() {\n  echo }\n  export A=1\n}\n"
      "{\n  : }\n  export B=1\n}\n"
      "g() { C0=1 }\n  export C=1\n}\n"
      "h() { >/dev/null }\n  export D=1\n}\n"
      "if true; then 2>x fi\n  export E=1\nfi\n"
      "for x in } done fi; do :; done\n"
      "export Z=0\n";
  const std::string zsh_closes =
      "f() { print a }\nexport A=1\n"
      "if true; then B0=1 fi\nexport B=1\n"
      "if true; then >/dev/null fi\nexport C=1\n"
      "for x in a; do 2>/dev/null done\nexport D=1\n";
  const std::string loops =
      "repeat 2 do\n  export A=1\ndone\nrepeat 2; do\n  export B=1\ndone\nrepeat 2\ndo\n  export C=1\ndone\n"
      "foreach x (a b)\n  export D=$x\nend\nforeach y in a b\n  export E=$y\nend\nexport Z=0\n";
  // The reason follows from where a line starts. B0 is NotSimple in zsh, where its line starts at
  // the top level, but InBlock in bash, where f is still open. In the pattern rows, taking `{` or
  // `if|fi` as reserved words would upset the count of blocks and cost Z its place.
  const PlaceCase cases[] = {
      {"bash: braces and keywords that are only words", kBash, words_only,
       {{"A", R::InBlock}, {"B", R::InBlock}, {"C0", R::NotSimple}, {"C", R::InBlock}, {"D", R::InBlock},
        {"E", R::InBlock}},
       {"Z"}},
      {"zsh: a brace anywhere, keywords after assignments and redirections", kZsh, zsh_closes,
       {{"B0", R::NotSimple}}, {"A", "B", "C", "D"}},
      {"bash reads the same as words", kBash, zsh_closes,
       {{"A", R::InBlock}, {"B0", R::InBlock}, {"B", R::InBlock}, {"C", R::InBlock}, {"D", R::InBlock}}, {}},
      {"zsh: repeat and foreach", kZsh, loops,
       {{"A", R::InBlock}, {"B", R::InBlock}, {"C", R::InBlock}, {"D", R::InBlock}, {"E", R::InBlock}}, {"Z"}},
      {"bash: repeat, foreach and end are commands", kBash, "repeat 2 echo\nexport Z=0\nforeach x\nexport Y=0\nend\n",
       {}, {"Z", "Y"}},
      {"a brace after a compound command closes", kBash, "{ (( 1 )) }\n{ [[ x ]] }\n{ (true) }\nexport Z=0\n", {},
       {"Z"}},
      {"function definitions", kBash,
       "function f {\n  export A=1\n}\nfunction g () {\n  export B=1\n}\nfunction h\n{\n  export C=1\n}\n"
       "k() {\n  export D=1\n}\nexport Z=0\n",
       {{"A", R::InBlock}, {"B", R::InBlock}, {"C", R::InBlock}, {"D", R::InBlock}}, {"Z"}},
      {"case patterns hold no reserved word", kBash,
       "case $w in\n  {) : ;;\n  if|fi) : ;;\n  \\(\\)) : ;;\n  @(a|b)) : ;&\n  (c) : ;;&\nesac\nexport Z=0\n", {}, {"Z"}},
      {"zsh: patterns with groups and glob flags", kZsh,
       "case $x in\n  (*(a|b)*) : ;;\n  (#i)x*) : ;|\n  (a|b)*:4) : ;;\n  <->) : ;;\nesac\nexport Z=0\n", {}, {"Z"}},
      {"zsh: groups and glob flags in conditions and arrays", kZsh,
       "[[ $x == <-> ]] && :\n[[ $p = ((#s)|*:)x ]] && :\nr=( (../)#m(N) /x{,/{y/,}<5->.([0-9]##)}(N) )\n"
       "for f in ~/.zsh/*.zsh(N); do\n  export A=1\ndone\nforeach x (a b); do\n  export B=1\ndone\nexport Z=0\n",
       {{"r", R::NotSimple}, {"A", R::InBlock}, {"B", R::InBlock}}, {"Z"}},
      {"zsh: function definitions", kZsh,
       "function f g {\n  export A=1\n}\nfunction {\n  export B=1\n}\n() {\n  export C=1\n}\nexport Z=0\n",
       {{"A", R::InBlock}, {"B", R::InBlock}, {"C", R::InBlock}}, {"Z"}},
  };
  for (const PlaceCase& c : cases) expect_placed(c);
}

// A closing word that closes nothing of its kind, or a block still open at the end, means
// the lexer misread the file somewhere it cannot tell: no simple line is editable then.
TEST(ShellLexer, AReadingThatDoesNotHoldTogetherPlacesNoLine) {
  const PlaceCase cases[] = {
      {"a closing word without its opener", kBash, "export A=1\nfi\nexport B=1\n",
       {{"A", R::Unplaced}, {"B", R::Unplaced}}, {}},
      {"a parenthesis that closes nothing", kBash, "export A=1\n)\n", {{"A", R::Unplaced}}, {}},
      {"a closing word of another kind", kBash, "if true; then\n{ :\nfi\n}\nexport A=1\n",
       {{"A", R::Unplaced}}, {}},
      {"a block open at the end", kBash, "export A=1\nwhile true; do\n", {{"A", R::Unplaced}}, {}},
      {"bash: a named coprocess, which it does not follow", kBash, "export A=1\ncoproc NAME { sleep 1; }\nexport B=1\n",
       {{"A", R::Unplaced}, {"B", R::Unplaced}}, {}},
      {"zsh: a short loop", kZsh, "export A=1\nfor f (a) print $f\nexport B=1\n",
       {{"A", R::Unplaced}, {"B", R::InBlock}}, {}},
      {"zsh: a short if", kZsh, "export A=1\nif [[ -n x ]] { print a }\nexport B=1\n",
       {{"A", R::Unplaced}, {"B", R::InBlock}}, {}},
      {"zsh: an always block", kZsh, "export A=1\n{ print a } always { print b }\nexport B=1\n",
       {{"A", R::Unplaced}, {"B", R::Unplaced}}, {}},
      {"a line that is not simple keeps that reason", kBash, "export A=1 B=2\n{\n",
       {{"A", R::NotSimple}, {"B", R::NotSimple}}, {}},
  };
  for (const PlaceCase& c : cases) expect_placed(c);
  EXPECT_EQ(env_keep_reason_code(EnvKeepReason::Unplaced), "unplaced");
}

}  // namespace
}  // namespace orvane::platform
