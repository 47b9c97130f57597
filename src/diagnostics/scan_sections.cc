// The hosts-file scan and the scan of the shell start-up and environment files.
#include <dirent.h>

#include <cerrno>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/text.h"
#include "diagnostics/masking.h"
#include "diagnostics/sections.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostsTitle = "Hosts file scan for Anthropic / OpenAI / tolvex pinning";
constexpr std::string_view kProfileTitle = "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references";
// The templates go through fmt::runtime, so the compiler does not check them: a placeholder
// without an argument throws when the line is formatted.
constexpr std::string_view kPathLine = "Path: {}";
constexpr std::string_view kUnreadable = "(unreadable: {})";
constexpr std::string_view kMatches = "Matches:";
constexpr std::string_view kNoMatches = "No matches.";
constexpr std::string_view kRecord = "  line {}: {}";
constexpr std::string_view kNoHome = "(no home dir)";
constexpr std::string_view kFileNotPresent = "{}: (not present)";
constexpr std::string_view kFileUnreadable = "{}: (unreadable: {})";
constexpr std::string_view kFileMatches = "{}:";
constexpr std::string_view kFileNoMatches = "{}: (no matches)";
constexpr std::string_view kNoConfFiles = "{}: (no files)";

// Has no leading slash on purpose: joining an absolute path with the "/" operator would drop
// system_root and read the real system's file.
constexpr std::string_view kHostsFile = "etc/hosts";
constexpr std::array<std::string_view, 3> kHostsWords = {"anthropic.com", "openai.com", "tolvex"};

// The shell start-up files under the home folder, in the order the scan reports them; the
// first five are the ones the environment store reads.
constexpr std::array<std::string_view, 5> kHomeShellFiles = {".profile", ".bash_profile", ".bashrc", ".zshenv",
                                                             ".zshrc"};
// Under the configuration folder ($XDG_CONFIG_HOME, else ~/.config).
constexpr std::array<std::string_view, 2> kConfigShellFiles = {"fish/config.fish",
                                                               "powershell/Microsoft.PowerShell_profile.ps1"};
constexpr std::string_view kEnvironmentD = "environment.d";
constexpr std::string_view kConfSuffix = ".conf";
// Only shown in the "(no files)" line; the folder filter itself tests kConfSuffix.
constexpr std::string_view kConfGlob = "*.conf";
constexpr std::string_view kEtcEnvironment = "etc/environment";
constexpr std::string_view kEtcEnvironmentD = "etc/environment.d";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A plain substring test on the lowered line, so "API.OPENAI.COM" matches, and so does a longer
// host name that contains one of the words.
bool hosts_line_matches(std::string_view trimmed) {
  std::string lower = ascii_lowered(trimmed);
  for (std::string_view w : kHostsWords)
    if (contains(lower, w)) return true;
  return false;
}

// anthropic/openai/tolvex/ccsc anywhere; claude or codex only outside a comment.
bool profile_line_matches(std::string_view line) {
  std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty()) return false;
  std::string lower = ascii_lowered(line);
  if (contains(lower, "anthropic") || contains(lower, "openai") || contains(lower, "tolvex") ||
      contains(lower, "ccsc"))
    return true;
  // Only a "#" that starts the trimmed line makes it a comment. "x=1 # claude" still matches,
  // because the search covers the whole line.
  bool comment = trimmed.starts_with('#');
  return !comment && (contains(lower, "claude") || contains(lower, "codex"));
}

void scan_hosts(Report& r, const DumpWorld& world) {
  fs::path path = world.system_root / kHostsFile;
  r.line(fmt::format(fmt::runtime(kPathLine), path.string()));
  auto text = read_dump_text(path);
  // Turning the empty optional into an error leaves one failure branch below and makes the later
  // double dereference valid.
  if (text && !*text) text = fail(os_error_text(ENOENT));  // a missing hosts file is unreadable
  if (!text) {
    r.line(fmt::format(fmt::runtime(kUnreadable), text.error()));
    return;
  }
  std::vector<std::string> records;
  size_t number = 0;
  // The lines are views into `text`, which has to outlive the loop; the records are strings of
  // their own.
  for (std::string_view raw : split_text_lines(**text)) {
    // Counted before blank and comment lines are skipped, so the number shown is the line's place
    // in the file.
    ++number;
    std::string_view line = trim_unicode(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (hosts_line_matches(line))
      records.push_back(fmt::format(fmt::runtime(kRecord), number, mask_profile_line(line)));
  }
  if (records.empty()) {
    r.line(kNoMatches);
    return;
  }
  r.line(kMatches);
  for (const auto& rec : records) r.line(rec);
}

// Writes a single status line for a file that is unreadable, missing or without matches, otherwise
// a heading with the records under it. Each status line starts with the path, since many files
// share one section.
void scan_profile(Report& r, const fs::path& path) {
  std::string shown = path.string();
  auto text = read_dump_text(path);
  if (!text) {
    r.line(fmt::format(fmt::runtime(kFileUnreadable), shown, text.error()));
    return;
  }
  if (!*text) {
    r.line(fmt::format(fmt::runtime(kFileNotPresent), shown));
    return;
  }
  std::vector<std::string> records;
  size_t number = 0;
  for (std::string_view line : split_text_lines(**text)) {
    ++number;
    // The line is matched and recorded untrimmed, unlike a hosts line, so its indentation and
    // trailing blanks show in the dump. It is masked as a profile line here, before Report::line
    // applies its own masking.
    if (profile_line_matches(line)) records.push_back(fmt::format(fmt::runtime(kRecord), number, mask_profile_line(line)));
  }
  if (records.empty()) {
    r.line(fmt::format(fmt::runtime(kFileNoMatches), shown));
    return;
  }
  r.line(fmt::format(fmt::runtime(kFileMatches), shown));
  for (const auto& rec : records) r.line(rec);
}

// The "*.conf" files of an environment.d folder in the order they are read (by name).
void scan_conf_folder(Report& r, const fs::path& folder) {
  // A folder that cannot be opened leaves this list empty, so it is reported as "(no files)", just
  // like a folder without matching names.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // The strict size test leaves out a file called just ".conf"; "a.conf" passes.
      if (name.size() > kConfSuffix.size() && name.ends_with(kConfSuffix)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  // readdir gives no particular order, so sorting is what makes the output stable and puts
  // "10-a.conf" before "20-b.conf".
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    r.line(fmt::format(fmt::runtime(kNoConfFiles), (folder / kConfGlob).string()));
    return;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Past the budget each name would be one more line saying so: one line says it for all.
    if (BudgetedReads* reads = BudgetedReads::current(); reads && reads->spent() && names.size() - i > 1) {
      // With five names and the budget spent at index 2, this reports 3 files and stops. A single
      // remaining name goes to scan_profile instead, as one line is needed either way. Without
      // current budgeted reads there is no cut-off.
      r.line(fmt::format(fmt::runtime(DUMP_FILES_LEFT_OUT), names.size() - i));
      return;
    }
    scan_profile(r, folder / names[i]);
  }
}

fs::path config_folder(const DumpWorld& world, const fs::path& home) {
  // An unset, empty or relative XDG_CONFIG_HOME falls back to ".config" under the home folder;
  // only a value starting with "/" is used.
  if (auto xdg = world.env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return fs::path(*xdg);
  return home / ".config";
}

}  // namespace

// Writes two independent sections, so an exception in the hosts scan still leaves the profile scan
// to run. The lambdas capture by reference, which is fine because section() calls them before it
// returns.
void write_scan_sections(Report& out, const DumpWorld& world) {
  out.section(kHostsTitle, [&](Report& r) { scan_hosts(r, world); });
  out.section(kProfileTitle, [&](Report& r) {
    if (auto home = world.home()) {
      for (std::string_view name : kHomeShellFiles) scan_profile(r, *home / name);
      fs::path config = config_folder(world, *home);
      for (std::string_view name : kConfigShellFiles) scan_profile(r, config / name);
      scan_conf_folder(r, config / kEnvironmentD);
    } else {
      r.line(kNoHome);
    }
    // Stands outside the home check, so the system-wide environment files are scanned even when no
    // home folder is known.
    scan_profile(r, world.system_root / kEtcEnvironment);
    scan_conf_folder(r, world.system_root / kEtcEnvironmentD);
  });
}

}  // namespace orvane
