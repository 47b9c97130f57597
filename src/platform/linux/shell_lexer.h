#pragma once
// What the lines of a shell start-up file mean to the shell that reads it. A small lexer
// that knows just enough of bash's and zsh's grammar to tell where each line starts: at
// the file's top level, or inside something begun above (a quote, a substitution, a
// here-document, a block). A line that sets a variable is editable only where the lexer
// places it at the top level for certain; every other one is kept, with the reason.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env_store.h"

namespace orvane::platform {

// The shell that reads a file. They differ in where `}` and the other reserved words
// count: zsh takes a lone `}` as the end of a group wherever it stands, and a reserved
// word after an assignment or a redirection; bash only as a command's first word.
enum class ShellDialect { Bash, Zsh };

// One line of a text, without its line end, and the line end itself ("\n", "\r\n" or "").
struct TextLine {
  std::string_view text;
  std::string_view end;
};
std::vector<TextLine> split_lines(std::string_view text);

// "NAME=" at the start of `s` (after blanks and, where allowed, "export "): the name, and
// the rest of `s` after the '='.
std::optional<std::pair<std::string, std::string_view>> leading_assignment(std::string_view s, bool allow_export);

// The assignments of a start-up file's text, in line order. Where the lexer's reading of
// the file's blocks does not hold together (a closing word with nothing of its kind open,
// a block still open at the end, a form it does not follow), it cannot place any line for
// certain: every simple line is then kept as `Unplaced`.
std::vector<EnvAssignment> parse_shell_file(std::string_view text, ShellDialect dialect);

}  // namespace orvane::platform
