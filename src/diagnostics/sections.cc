/*
 * Shared helpers for the dump's sections: time text, line splitting and file reads. The reads keep
 * three outcomes apart: an error, an empty optional for a missing file, and the content.
 * write_file_heading turns these into the "Exists:" lines and hands back content only in the last
 * case.
 */
#include "diagnostics/sections.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/bounded_file.h"

namespace orvane {

namespace {

constexpr std::string_view kPathLine = "Path: {}";
constexpr std::string_view kExistsNo = "Exists: no";
constexpr std::string_view kExistsUnreadable = "Exists: unreadable ({})";
constexpr std::string_view kExistsYes = "Exists: yes ({} bytes)";
constexpr std::string_view kUtcOffset = "+00:00";

}  // namespace

std::string dump_time_text(UtcTime t) {
  std::string text = format_rfc3339(t);
  // Swaps the "Z" for a numeric offset, so "12:00:00Z" ends as "12:00:00+00:00"; other text is
  // returned as it is.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += kUtcOffset;
  }
  return text;
}

// Returns views into `text`, so the caller must keep it alive. "a\r\n\nb" gives "a", "" and "b"; a
// final line feed adds no empty line, and empty text gives no lines.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    // A "\r" is dropped only as part of "\r\n"; on a last line without a line feed it stays.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

DumpReads::DumpReads(const DumpBudget& budget)
    : BudgetedReads(budget, {DUMP_LEFT_OUT_BYTES, DUMP_LEFT_OUT_TIME}) {}

Result<std::optional<std::string>, std::string> read_dump_bytes(const std::filesystem::path& path) {
  return read_budgeted_file(path);
}

Result<std::optional<std::string>, std::string> read_dump_text(const std::filesystem::path& path) {
  auto bytes = read_dump_bytes(path);
  if (!bytes) return bytes;
  // The system's own words for a text that is not UTF-8.
  if (*bytes && !is_valid_utf8(**bytes)) return fail(os_error_text(EILSEQ));
  return bytes;
}

std::optional<std::string> write_file_heading(Report& out, const std::filesystem::path& path, bool as_text) {
  out.line(fmt::format(fmt::runtime(kPathLine), path.string()));
  auto content = as_text ? read_dump_text(path) : read_dump_bytes(path);
  if (!content) {
    out.line(fmt::format(fmt::runtime(kExistsUnreadable), content.error()));
    return std::nullopt;
  }
  if (!*content) {
    out.line(kExistsNo);
    return std::nullopt;
  }
  out.line(fmt::format(fmt::runtime(kExistsYes), (*content)->size()));
  return std::move(*content);
}

}  // namespace orvane
