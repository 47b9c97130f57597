#include "usage/sign_out_mark.h"

#include <random>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/state_lock.h"

namespace orvane {

namespace fs = std::filesystem;

Result<std::string> read_sign_out_mark(const fs::path& dir) {
  auto bytes = read_file_optional(dir / SIGN_OUT_MARK_FILE);
  if (!bytes) return std::move(bytes).error();
  return bytes->value_or(std::string());
}

Result<std::string, std::string> sign_out_mark_now() {
  StateLockGuard lock;
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto mark = read_sign_out_mark(*dir);
  if (!mark) return fail(mark.error().display());
  return std::move(*mark);
}

Status<> mark_sign_out(const fs::path& dir) {
  // Random rather than counted: no earlier value, however the file was left, can come back.
  std::random_device rd;
  std::string mark;
  for (int i = 0; i < 4; ++i) mark += fmt::format("{:08x}", rd());
  mark += '\n';
  return write_own_file(dir / SIGN_OUT_MARK_FILE, mark);
}

}  // namespace orvane
