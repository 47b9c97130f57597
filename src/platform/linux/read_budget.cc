#include "platform/read_budget.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/bounded_file.h"

namespace orvane {

namespace {
thread_local BudgetedReads* g_reads = nullptr;
}

BudgetedReads::BudgetedReads(const ReadBudget& budget, LeftOutTexts texts)
    : budget_(budget), texts_(texts), deadline_(budget.clock() + budget.time), outer_(g_reads) {
  g_reads = this;
}
BudgetedReads::~BudgetedReads() { g_reads = outer_; }
BudgetedReads* BudgetedReads::current() { return g_reads; }

std::optional<std::string> BudgetedReads::take(uint64_t size) {
  if (budget_.clock() >= deadline_) return fmt::format(fmt::runtime(texts_.time), budget_.time.count());
  if (size > budget_.bytes - used_) return fmt::format(fmt::runtime(texts_.bytes), budget_.bytes);
  used_ += size;
  return std::nullopt;
}

bool BudgetedReads::spent() { return used_ >= budget_.bytes || budget_.clock() >= deadline_; }

Result<std::optional<std::string>, std::string> read_budgeted_file(const std::filesystem::path& path) {
  BudgetedReads* reads = BudgetedReads::current();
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

}  // namespace orvane
