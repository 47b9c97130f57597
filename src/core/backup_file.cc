/*
 * Creates each backup as a new file in a private folder, never over an existing one.
 * prepare_backup_folder comes first, since write_new_backup does not make the folder; the latter
 * claims a free name, fills the file and syncs it before returning its path.
 */
#include "core/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr int kMaxSameSecond = 1000;
}  // namespace

Status<> prepare_backup_folder(const fs::path& folder) {
  // Backups hold keys: never put where a link in the data folder leads.
  struct stat st{};
  // lstat looks at the name itself, where stat would follow the link; a missing folder passes and
  // is made next.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return AppError::io(folder, BACKUP_FOLDER_IS_LINK);
  ORVANE_TRY(create_private_folders(folder));
  // An existing folder is made private too: it holds keys.
  if (::chmod(folder.c_str(), kFolderMode) != 0) return AppError::io_errno(folder, errno);
  return {};
}

Result<fs::path> write_new_backup(const fs::path& folder, std::string_view prefix, std::string_view stamp,
                                  std::string_view suffix, const BackupContent& content) {
  for (int n = 1; n <= kMaxSameSecond; ++n) {
    // A taken name is followed by stamp-2, stamp-3 and so on up to stamp-1000.
    fs::path path = folder / (n == 1 ? fmt::format("{}{}{}", prefix, stamp, suffix)
                                     : fmt::format("{}{}-{}{}", prefix, stamp, n, suffix));
    // O_EXCL checks and creates in one step, so two writers cannot claim the same name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return AppError::io_errno(path, errno);
    }
    // The caller passes errno by value, before close and unlink can change it.
    auto abandon = [&](int err) -> Result<fs::path> {
      ::close(fd);
      ::unlink(path.c_str());
      return AppError::io_errno(path, err);
    };
    if (::fchmod(fd, kFileMode) != 0) return abandon(errno);
    // Called only now because the content receives the path actually claimed.
    const std::string bytes = content(path);
    size_t done = 0;
    // A write may take only part of the bytes.
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno);
      done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    ::close(fd);
    return path;
  }
  return AppError::io_errno(folder, EEXIST);
}

}  // namespace orvane
