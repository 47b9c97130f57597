#include "core/sign_out_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/data_dir.h"
#include "core/state_lock.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Random rather than counted: no earlier value, however the file was left, can come back.
Status<> write_new_mark(const fs::path& dir, std::string& mark) {
  std::random_device rd;
  mark.clear();
  for (int i = 0; i < 4; ++i) mark += fmt::format("{:08x}", rd());
  mark += '\n';
  return write_own_file(dir / SIGN_OUT_MARK_FILE, mark);
}

}  // namespace

Result<std::string> read_sign_out_mark(const fs::path& dir) {
  auto bytes = read_file_optional(dir / SIGN_OUT_MARK_FILE);
  if (!bytes) return std::move(bytes).error();
  if (*bytes) return std::move(**bytes);
  // A missing mark is a new one: a mark removed by hand after a sign-out must not read as the
  // value work begun before that sign-out took.
  std::string mark;
  ORVANE_TRY(write_new_mark(dir, mark));
  return mark;
}

Result<std::string, std::string> sign_out_mark_now() {
  StateLockGuard lock;
  if (auto held = lock.held(); !held) return fail(held.error().display());
  auto dir = data_dir();
  if (!dir) return fail(dir.error().display());
  auto mark = read_sign_out_mark(*dir);
  if (!mark) return fail(mark.error().display());
  return std::move(*mark);
}

Status<> check_sign_out_mark(const fs::path& dir) {
  const fs::path path = dir / SIGN_OUT_MARK_FILE;
  // A link or any other entry at the name is replaced by the new mark; a folder is not.
  struct stat st{};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) return AppError::io_errno(path, EISDIR);
  if (there && S_ISREG(st.st_mode)) {
    if (auto readable = read_file_optional(path); !readable) return std::move(readable).error();
  }
  // The new mark is written beside it and renamed over it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return AppError::io_errno(dir, errno);
  return {};
}

Status<> mark_sign_out(const fs::path& dir) {
  std::string mark;
  return write_new_mark(dir, mark);
}

}  // namespace orvane
