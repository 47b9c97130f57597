// The sections on the tools' executables and on files that other switcher tools leave.
#include <dirent.h>

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "diagnostics/json_summary.h"
#include "diagnostics/sections.h"
#include "platform/executable_lookup.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinaryTitle = "Binary lookup (PATH + common install dirs)";
constexpr std::string_view kFootprintTitle = "Competing tool footprints";
constexpr std::string_view kFound = "{}: {}";
constexpr std::string_view kNotFound = "{}: (not found)";
constexpr std::string_view kWeakEvidence =
    "(a \"not found\" here is weak evidence \u2014 the config files above are the reliable signal for whether a tool "
    "is installed)";
constexpr std::string_view kNoHome = "(no home dir)";
constexpr std::string_view kCcscMatches = "ccsc-*.settings.json matches in ~/.claude/:";
constexpr std::string_view kCcscMatch = "  {}";
constexpr std::string_view kCcscNone = "ccsc-*.settings.json: 0 matches in ~/.claude/";
constexpr std::string_view kCcscPrefix = "ccsc-";
constexpr std::string_view kCcscSuffix = ".settings.json";

constexpr std::array<std::string_view, 6> DUMP_BINARY_NAMES = {"claude", "codex", "tolvex", "ccclear", "ccinstall",
                                                               "ccsc"};

struct Footprint {
  std::string_view label;
  // Must stay relative: joining an absolute path to the home folder would drop the home folder
  // from the result.
  std::string_view path;  // under the home folder
};
constexpr std::array<Footprint, 4> kFootprints = {{
    {"cc-switch settings", ".cc-switch/settings.json"},
    {"cc-switch db", ".cc-switch/cc-deduzi.db"},
    {"claude settings.tolvex.json", ".claude/settings.tolvex.json"},
    {"claude home-level .claude.json", ".claude.json"},
}};

// PATH and npm's folder first, then ~/.local/bin, where the native installer puts claude.
std::optional<fs::path> find_binary(const DumpWorld& world, std::string_view name) {
  // A hit here ends the search, so a second copy in ~/.local/bin is not mentioned. The home folder
  // is resolved only for a name that was not found this way.
  if (auto hit = world.find_executable(name)) return hit;
  auto home = world.home();
  if (!home) return std::nullopt;
  return platform::find_executable_in(name, {*home / ".local" / "bin"}, fs::path());
}

// Writes nothing, a "0 matches" line, or a heading with one line for each match. The names are
// gathered before anything is written because the choice between the last two depends on whether
// there are any.
void list_ccsc_files(Report& r, const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;  // a missing or unlistable folder is left out without a line
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // A file name is plain bytes and may not be UTF-8, so it is converted before it reaches the
    // report. The copy is also needed because the entry's buffer may be overwritten by the next
    // readdir.
    std::string name = utf8_lossy(e->d_name);
    // Case counts, and the entry's type is not looked at, so a folder with such a name is listed
    // too. The prefix ends in a hyphen and the suffix has none, so they cannot overlap: the
    // shortest match is "ccsc-.settings.json".
    if (name.starts_with(kCcscPrefix) && name.ends_with(kCcscSuffix)) names.push_back(std::move(name));
  }
  ::closedir(d);
  if (names.empty()) {
    r.line(kCcscNone);
    return;
  }
  r.line(kCcscMatches);
  for (const auto& n : names) r.line(fmt::format(fmt::runtime(kCcscMatch), n));
}

}  // namespace

void write_footprint_sections(Report& out, const DumpWorld& world) {
  out.section(kBinaryTitle, [&](Report& r) {
    for (std::string_view name : DUMP_BINARY_NAMES) {
      if (auto hit = find_binary(world, name)) r.line(fmt::format(fmt::runtime(kFound), name, hit->string()));
      else r.line(fmt::format(fmt::runtime(kNotFound), name));
    }
    // Written after the loop whatever was found, so it is the last line even when all the names
    // have a path.
    r.line(kWeakEvidence);
  });
  out.section(kFootprintTitle, [&](Report& r) {
    auto home = world.home();
    // Both the presence lines and the listing need the home folder, so without one this line is
    // the whole section.
    if (!home) {
      r.line(kNoHome);
      return;
    }
    for (const Footprint& f : kFootprints) write_presence_line(f.label, *home / f.path, r);
    // Taken from the home folder rather than from world.claude_home(), which matches the
    // "~/.claude/" in the lines it writes; a Claude folder resolved elsewhere is not listed.
    list_ccsc_files(r, *home / ".claude");
  });
}

}  // namespace orvane
