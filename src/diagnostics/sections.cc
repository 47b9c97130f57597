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
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += kUtcOffset;
  }
  return text;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

namespace {
thread_local DumpReads* g_reads = nullptr;
}

DumpReads::DumpReads(const DumpBudget& budget)
    : budget_(budget), deadline_(budget.clock() + budget.time), outer_(g_reads) {
  g_reads = this;
}
DumpReads::~DumpReads() { g_reads = outer_; }
DumpReads* DumpReads::current() { return g_reads; }

std::optional<std::string> DumpReads::take(uint64_t size) {
  if (budget_.clock() >= deadline_) return fmt::format(fmt::runtime(DUMP_LEFT_OUT_TIME), budget_.time.count());
  if (size > budget_.bytes - used_) return fmt::format(fmt::runtime(DUMP_LEFT_OUT_BYTES), budget_.bytes);
  used_ += size;
  return std::nullopt;
}

bool DumpReads::spent() { return used_ >= budget_.bytes || budget_.clock() >= deadline_; }

Result<std::optional<std::string>, std::string> read_dump_bytes(const std::filesystem::path& path) {
  DumpReads* reads = DumpReads::current();
  if (!reads) return read_bounded_file(path);
  // Looked at first, so that a file past what is left is not read at all.
  FileCheck check = check_bounded_file(path);
  if (!check.exists) return std::optional<std::string>();
  if (check.unreadable) return fail(std::move(*check.unreadable));
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  if (auto left_out = reads->take(size)) return fail(std::move(*left_out));
  // It may have grown since: what is read past the size counted is capped by what was left.
  auto bytes = read_bounded_file(path, std::max<uint64_t>(size, 1));
  if (bytes && *bytes && (*bytes)->size() > size) {
    if (auto left_out = reads->take((*bytes)->size() - size)) return fail(std::move(*left_out));
  }
  return bytes;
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
