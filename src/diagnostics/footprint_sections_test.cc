// The executable lookup and the other tools' footprints.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"

namespace orvane {
namespace {

using test::section_lines;
using Lines = std::vector<std::string>;
constexpr std::string_view kBinaries = "Binary lookup (PATH + common install dirs)";
constexpr std::string_view kFootprints = "Competing tool footprints";
constexpr std::string_view kWeak =
    "(a \"not found\" here is weak evidence \u2014 the config files above are the reliable signal for whether a tool "
    "is installed)";

// The mode is set by chmod after the write, so the umask cannot take the execute bits away.
void make_executable(const std::filesystem::path& path) {
  test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

TEST(BinaryLookup, SearchesPathThenTheLocalBinFolder) {
  test::DumpWorldDir w;
  // The fixture's environment has no PATH yet, so its lookup gives up at once and only the missing
  // ~/.local/bin is left to search.
  EXPECT_EQ(section_lines(w.dump(), kBinaries),
            (Lines{"claude: (not found)", "codex: (not found)", "tolvex: (not found)", "ccclear: (not found)",
                   "ccinstall: (not found)", "ccsc: (not found)", std::string(kWeak)}));
  // Each tool is put in just one of the two places, so each path found below shows that its own
  // place was searched.
  make_executable(w.root / "bin" / "codex");
  make_executable(w.home / ".local" / "bin" / "claude");
  // Lies in a PATH folder under the right name but without execute permission, which must not
  // count as a hit.
  test::write_file(w.root / "bin" / "ccsc", "not executable");
  // Takes effect because each dump() builds a new world whose callbacks read this map.
  w.env["PATH"] = (w.root / "bin").string();
  auto l = section_lines(w.dump(), kBinaries);
  // The indices follow the order of the names in the report: claude is 0, codex 1 and ccsc 5.
  EXPECT_EQ(l[0], "claude: " + (w.home / ".local" / "bin" / "claude").string());
  EXPECT_EQ(l[1], "codex: " + (w.root / "bin" / "codex").string());
  EXPECT_EQ(l[5], "ccsc: (not found)");
}

TEST(Footprints, PresenceLinesThenTheCcscSettingsFilesOfTheClaudeFolder) {
  test::DumpWorldDir w;
  // Builds the four expected presence lines, with the flags in the order in which the section
  // lists its files.
  auto presence = [&](bool a, bool b, bool c, bool d) {
    auto p = [](bool x) { return x ? " (present)" : " (absent)"; };
    return Lines{"cc-switch settings: " + (w.home / ".cc-switch" / "settings.json").string() + p(a),
                 "cc-switch db: " + (w.home / ".cc-switch" / "cc-deduzi.db").string() + p(b),
                 "claude settings.tolvex.json: " + (w.home / ".claude" / "settings.tolvex.json").string() + p(c),
                 "claude home-level .claude.json: " + (w.home / ".claude.json").string() + p(d)};
  };
  // No .claude folder: no ccsc line at all.
  EXPECT_EQ(section_lines(w.dump(), kFootprints), presence(false, false, false, false));

  std::filesystem::create_directories(w.home / ".claude");
  // The upper-case prefix must not match, so the folder now exists but holds no match, and the "0
  // matches" line appears where there was none before.
  w.write(w.home / ".claude" / "CCSC-x.settings.json", "{}");
  Lines want = presence(false, false, false, false);
  want.push_back("ccsc-*.settings.json: 0 matches in ~/.claude/");
  EXPECT_EQ(section_lines(w.dump(), kFootprints), want);

  // The first and third files are created and the other two left out, so a state shown beside the
  // wrong label would fail the comparison.
  w.write(w.home / ".cc-switch" / "settings.json", "{}");
  w.write(w.home / ".claude" / "settings.tolvex.json", "{}");
  w.write(w.home / ".claude" / "ccsc-work.settings.json", "{}");
  w.write(w.home / ".claude" / "ccsc-a\nb.settings.json", "{}");
  auto l = section_lines(w.dump(), kFootprints);
  Lines head = presence(true, false, true, false);
  // Four presence lines, the heading and two matches make seven; CCSC-x.settings.json is still in
  // the folder and must not add an eighth. Asserted rather than expected, since the lines below
  // index up to 6.
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(Lines(l.begin(), l.begin() + 4), head);
  EXPECT_EQ(l[4], "ccsc-*.settings.json matches in ~/.claude/:");
  // Listing order, unsorted; a line feed in a name is escaped.
  Lines names{l[5], l[6]};
  // The order in which a folder is listed is up to the file system, so the two names are sorted
  // before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Lines{"  ccsc-a\\nb.settings.json", "  ccsc-work.settings.json"}));
}

}  // namespace
}  // namespace orvane
