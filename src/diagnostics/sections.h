#pragma once
// The dump's sections, one group per file, and what they share. Each writer appends
// whole sections (title, lines, empty line) to the report.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time_stamp.h"
#include "diagnostics/dump_world.h"
#include "diagnostics/report.h"

namespace orvane {

// Header block: title, time, version, platform, empty line.
void write_dump_header(Report& out, const DumpWorld& world);
// "Orvane app state".
void write_app_state_section(Report& out, const DumpWorld& world);
// Process env, proxy env, OS proxy settings.
void write_env_sections(Report& out, const DumpWorld& world);
// settings.json, .claude.json, config.toml and auth.json (or the one "~/.codex/" section).
void write_tool_file_sections(Report& out, const DumpWorld& world);
// Hosts file, then the shell start-up and environment files.
void write_scan_sections(Report& out, const DumpWorld& world);
// Executables, then other tools' files.
void write_footprint_sections(Report& out, const DumpWorld& world);

// The keys the application stores (each vendor's gateway key file, the legacy one, and the
// Claude Code token saved in state.json), for the report to mask wherever they appear; a
// file that cannot be read holds none.
std::vector<std::string> held_secrets(const DumpWorld& world);

// RFC 3339 in UTC with "+00:00" for the offset and the fewest exact fraction digits.
std::string dump_time_text(UtcTime t);

// Lines split at LF; a CR before the LF belongs to no line; a final LF starts no line.
std::vector<std::string_view> split_text_lines(std::string_view text);

// The budget of the dump running on this thread: begun by diagnostic_dump, spent by every
// read below. Without one (a section written on its own), reads are only bounded per file.
class DumpReads : public BudgetedReads {
 public:
  explicit DumpReads(const DumpBudget& budget);
};

// Said in place of what the budget left out.
inline constexpr std::string_view DUMP_LEFT_OUT_BYTES = "left out: the dump has read its limit of {} bytes";
inline constexpr std::string_view DUMP_LEFT_OUT_TIME = "left out: the dump has run its limit of {} ms";
inline constexpr std::string_view DUMP_FILES_LEFT_OUT = "({} more files left out: the dump has reached its limit)";

// A file's bytes as the dump reads them (within its budget): nullopt when missing, the
// error is the reason it is unreadable or left out.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_dump_bytes(const std::filesystem::path& path);

// A file read as UTF-8 text: nullopt when missing, the error is the reason it is unreadable.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_dump_text(const std::filesystem::path& path);

// "Path: {}", the existence line, and the content when it was read (nullopt otherwise).
std::optional<std::string> write_file_heading(Report& out, const std::filesystem::path& path, bool as_text);

}  // namespace orvane
