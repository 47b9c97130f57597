#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "core/log_line.h"
#include "platform/bounded_file.h"
#include "platform/in_place_file.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kDefaultMode = 0600;
constexpr unsigned kFolderMode = 0700;
constexpr int kMaxLinkFollows = 40;  // the kernel's MAXSYMLINKS

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string s(6, ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

// A temporary name carries the writer's process id, for a person looking at the folder; a
// leftover is told by its lock (remove_temporary_leftovers).
std::string temp_name() {
  return std::string(TEMP_FILE_PREFIX) + std::to_string(::getpid()) + "-" + random_suffix();
}

// Whether a name has the shape of our temporary names: the prefix, a number, "-", more.
bool is_temp_name(std::string_view name) {
  if (!name.starts_with(TEMP_FILE_PREFIX)) return false;
  name.remove_prefix(TEMP_FILE_PREFIX.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc() && pid > 0 && end != name.data() + name.size() && *end == '-';
}

}  // namespace

void remove_temporary_leftovers(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name)) continue;
    // Its writer holds the file's lock until the rename, and the kernel drops it when the
    // writer dies: a lock that can be taken means no writer, whatever became of its pid.
    int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat by_fd{}, by_name{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &by_fd) == 0 && S_ISREG(by_fd.st_mode) &&
        ::fstatat(::dirfd(dir), entry->d_name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && by_name.st_ino == by_fd.st_ino &&
        by_name.st_dev == by_fd.st_dev)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

void remove_temporary_leftovers_beside(std::initializer_list<fs::path> paths) {
  std::vector<fs::path> folders;
  for (const fs::path& path : paths)
    for (const fs::path& folder : {path.parent_path(), write_target(path).parent_path()})
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  for (const fs::path& folder : folders) remove_temporary_leftovers(folder);
}

namespace {

// Closes and deletes the temporary file unless released.
struct TempFile {
  int fd = -1;
  fs::path path;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Status<> atomic_write(const fs::path& path, std::string_view bytes) {
  // A replaced file keeps its own mode (the tools' files are the user's).
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return atomic_write(path, bytes, st.st_mode & 07777);
  return atomic_write(path, bytes, kDefaultMode);
}

namespace {

// The extended attributes (ACLs among them) a replaced file of the user's had, for its
// replacement. `failed` tells the caller to rewrite the file in place instead.
struct Carry {
  fs::path from;
  std::vector<std::string> names;
  bool failed = false;
};

// Writes all bytes, carries the attributes, sets the mode and syncs; the error names `shown`,
// the file being written (never the temporary file, which will not be there).
Status<> write_and_sync(int fd, std::string_view bytes, unsigned mode, Carry* carry, const fs::path& shown) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(shown, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (carry && !carry->names.empty()) {
    if (int err = copy_extended_attributes(carry->from, carry->names, fd)) {
      carry->failed = true;
      return AppError::io_errno(shown, err);
    }
    // An ACL brings its mask into the group bits: the mode asked for is set after it.
    if (::fchmod(fd, mode) != 0) return AppError::io_errno(shown, errno);
  }
  if (::fsync(fd) != 0) return AppError::io_errno(shown, errno);
  return {};
}

// An unnamed file in the folder that gets its temporary name only once it is complete, so
// a writer killed while writing leaves nothing behind. nullopt where the file system has
// no unnamed files (the caller then uses a named temporary file).
std::optional<Status<>> try_unnamed_write(const fs::path& given, const fs::path& parent, std::string_view bytes,
                                          unsigned mode, Carry* carry, TempFile& tmp) {
  int fd = ::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return Status<>(AppError::io_errno(given, errno));
  }
  tmp.fd = fd;
  fs::path shown = parent / temp_name();
  // Held from before the file has a name until the rename (remove_temporary_leftovers).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Status<>(AppError::io_errno(given, errno));
  if (::fchmod(fd, mode) != 0) return Status<>(AppError::io_errno(given, errno));
  if (auto w = write_and_sync(fd, bytes, mode, carry, given); !w) return w;
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, shown.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tmp.path = shown;
      return Status<>();
    }
    if (errno != EEXIST) break;
    shown = parent / temp_name();
  }
  // No /proc to name the file by: start again with a named temporary file.
  ::close(tmp.fd);
  tmp.fd = -1;
  return std::nullopt;
}

}  // namespace

fs::path write_target(const fs::path& path) {
  fs::path target = path;
  for (int follows = 0;; ++follows) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    // The kernel follows 40 links; a 41st is a loop to it, and so to us.
    if (follows == kMaxLinkFollows) break;
    std::error_code ec;
    fs::path link = fs::read_symlink(target, ec);
    if (ec) return target;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return path;  // a loop: let the rename replace the link
}

namespace {

AppError link_refusal(const fs::path& link, const fs::path& folder) {
  return AppError::io(link, fmt::format(LINK_FOLDER_MISSING, folder.string()));
}

bool is_folder(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders of `folder` (itself first, then upwards) that do not exist yet. A dangling
// link among them is refused: mkdir would not follow it, and nothing is made where it leads.
// Other failures name `folder`, the one asked for.
Result<std::vector<fs::path>> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return AppError::io_errno(folder, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return AppError::io_errno(folder, errno);
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_refusal(p, write_target(p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  return missing;
}

// The folder a write to `path` lands in, once check_write_target passed.
fs::path target_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

Status<> check_write_target(const fs::path& path) {
  const fs::path target = write_target(path);
  const fs::path folder = target_folder(target);
  if (target != path) {
    if (!is_folder(folder)) return link_refusal(path, folder);
    return {};
  }
  auto missing = missing_folders(folder);
  if (!missing) return std::move(missing).error();
  return {};
}

Status<> create_private_folders(const fs::path& folder) {
  auto missing = missing_folders(folder);
  if (!missing) return std::move(missing).error();
  for (auto it = missing->rbegin(); it != missing->rend(); ++it) {
    if (::mkdir(it->c_str(), kFolderMode) != 0) {
      if (errno == EEXIST && is_folder(*it)) continue;  // made meanwhile by another writer
      return AppError::io_errno(folder, errno);
    }
    // mkdir applies the umask; the mode must be exact.
    if (::chmod(it->c_str(), kFolderMode) != 0) return AppError::io_errno(folder, errno);
  }
  return {};
}

namespace {

// A temporary file in `parent` holding the bytes, renamed onto `path` (never followed: what
// stands at that name is replaced); every error names `given`.
Status<> replace_with_new_file(const fs::path& given, const fs::path& path, const fs::path& parent,
                               std::string_view bytes, unsigned mode, Carry* carry = nullptr,
                               const std::optional<std::string>* as_read = nullptr) {
  remove_temporary_leftovers(parent);
  TempFile tmp;
  auto unnamed = try_unnamed_write(given, parent, bytes, mode, carry, tmp);
  if (unnamed && !*unnamed) return std::move(*unnamed).error();
  if (!unnamed) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = parent / temp_name();
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        tmp.fd = fd;
        tmp.path = candidate;
        // Another writer's clean-up may have locked it first: it then deletes it, so start again.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return AppError::io_errno(given, errno);
        break;
      }
      if (errno != EEXIST) return AppError::io_errno(given, errno);
    }
    if (tmp.fd < 0) return AppError::io_errno(given, EEXIST);
    // open() applies the umask; the mode must be exact.
    if (::fchmod(tmp.fd, mode) != 0) return AppError::io_errno(given, errno);
    ORVANE_TRY(write_and_sync(tmp.fd, bytes, mode, carry, given));
  }

  if (as_read && !*as_read) {
    // There was no file: the new one goes in only while there still is none.
    if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return AppError::io(given, CHANGED_SINCE_READ);
      if (errno != EINVAL && errno != ENOSYS) return AppError::io_errno(given, errno);
      // A file system without it: looked at just before.
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0) return AppError::io(given, CHANGED_SINCE_READ);
      if (::rename(tmp.path.c_str(), path.c_str()) != 0) return AppError::io_errno(given, errno);
    }
  } else {
    // As late as a rename allows: the file read once more just before it is replaced.
    if (as_read) {
      auto now = read_file_optional(path);
      if (!now) return std::move(now).error();
      if (*now != *as_read) return AppError::io(given, CHANGED_SINCE_READ);
    }
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) return AppError::io_errno(given, errno);
  }
  tmp.path.clear();  // renamed: nothing to delete
  ::close(tmp.fd);
  tmp.fd = -1;
  // Make the rename itself durable.
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Status<> atomic_write(const fs::path& given, std::string_view bytes, unsigned mode) {
  if (given.empty() || !given.has_filename())
    return AppError::io(given, "path has no parent");
  const fs::path path = write_target(given);
  const fs::path parent = target_folder(path);
  // Through a link only an existing folder is written into.
  if (path != given) {
    if (!is_folder(parent)) return link_refusal(given, parent);
  } else {
    ORVANE_TRY(create_private_folders(parent));
  }
  return replace_with_new_file(given, path, parent, bytes, mode);
}

Status<> write_own_file(const fs::path& path, std::string_view bytes) {
  // lstat: the mode of a link's target is not ours to take, nor that of a file hard-linked here.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
    return write_own_file(path, bytes, st.st_mode & 07777);
  return write_own_file(path, bytes, kDefaultMode);
}

Status<> write_own_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (path.empty() || !path.has_filename()) return AppError::io(path, "path has no parent");
  const fs::path parent = target_folder(path);
  ORVANE_TRY(create_private_folders(parent));
  return replace_with_new_file(path, path, parent, bytes, mode);
}

fs::path write_recovery_folder(const fs::path& data_folder) { return data_folder / WRITE_RECOVERY_FOLDER; }

namespace {

// The in-place rewrite of a user's file, its original kept in the data folder until done.
Status<> write_in_place(const fs::path& given, const fs::path& target, std::string_view bytes, unsigned mode,
                        const std::optional<std::string>* as_read) {
  auto dir = data_dir();
  if (!dir) return AppError::io(given, NO_RECOVERY_FOLDER);
  InPlaceWrite how{write_recovery_folder(*dir), mode};
  if (as_read) {
    if (!*as_read) return AppError::io(given, CHANGED_SINCE_READ);  // there was no file
    how.as_read = **as_read;
  }
  if (int err = overwrite_in_place(target, bytes, how)) {
    if (err == FILE_CHANGED) return AppError::io(given, CHANGED_SINCE_READ);
    return AppError::io_errno(given, err);
  }
  return {};
}

Status<> write_user_file_checked(const fs::path& given, std::string_view bytes, unsigned mode,
                                 const std::optional<std::string>* as_read) {
  if (given.empty() || !given.has_filename()) return AppError::io(given, "path has no parent");
  const fs::path target = write_target(given);
  struct stat st{};
  const bool exists = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (exists && (has_other_names(st) || st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    return write_in_place(given, target, bytes, mode, as_read);
  if (target != given && !is_folder(target_folder(target))) return link_refusal(given, target_folder(target));
  if (!exists) {
    if (!as_read) return atomic_write(target, bytes, mode);
    const fs::path parent = target_folder(target);
    ORVANE_TRY(create_private_folders(parent));
    return replace_with_new_file(target, target, parent, bytes, mode, nullptr, as_read);
  }
  // A replacement carries the file's ACL and extended attributes; where it cannot (a file
  // system that keeps none for new files, an attribute only the kernel may set), the file is
  // rewritten in place and keeps them.
  Carry carry{target, extended_attribute_names(target)};
  if (carry.names.empty()) return replace_with_new_file(target, target, target_folder(target), bytes, mode, nullptr, as_read);
  auto replaced = replace_with_new_file(given, target, target_folder(target), bytes, mode, &carry, as_read);
  if (!replaced && carry.failed) return write_in_place(given, target, bytes, mode, as_read);
  return replaced;
}

std::string outcome_line(const InPlaceLeftover& l) {
  const std::string file = l.file.empty() ? std::string(RECORD_FILE_UNKNOWN) : l.file.string();
  const std::string err = l.err ? AppError::io_errno(l.file.empty() ? l.record : l.file, l.err).display() : l.why;
  switch (l.outcome) {
    case InPlaceLeftover::Outcome::Restored: return fmt::format(LOG_RESTORED, file);
    case InPlaceLeftover::Outcome::Failed: return fmt::format(LOG_RESTORE_FAILED, file, err);
    case InPlaceLeftover::Outcome::Dropped: return fmt::format(LOG_RECORD_DROPPED, file, l.why);
    case InPlaceLeftover::Outcome::Unjudged: break;
  }
  return fmt::format(LOG_RECORD_UNJUDGED, l.record.string(), file, err);
}

}  // namespace

Status<> write_user_file(const fs::path& path, std::string_view bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return write_user_file(path, bytes, st.st_mode & 07777);
  return write_user_file(path, bytes, kDefaultMode);
}

Status<> write_user_file(const fs::path& given, std::string_view bytes, unsigned mode) {
  return write_user_file_checked(given, bytes, mode, nullptr);
}

Status<> write_user_file_as_read(const fs::path& path, std::string_view bytes, const std::optional<std::string>& as_read,
                                 std::optional<unsigned> mode) {
  if (!mode) {
    struct stat st{};
    mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 07777 : kDefaultMode;
  }
  return write_user_file_checked(path, bytes, *mode, &as_read);
}

void restore_interrupted_writes(const fs::path& data_folder) {
  for (const InPlaceLeftover& l : restore_in_place_leftovers(write_recovery_folder(data_folder)))
    log_line(outcome_line(l));
}

void restore_interrupted_writes() {
  if (auto dir = data_dir()) restore_interrupted_writes(*dir);
}

void forget_interrupted_writes(const fs::path& data_folder) {
  restore_interrupted_writes(data_folder);
  for (const InPlaceLeftover& l : discard_in_place_records(write_recovery_folder(data_folder)))
    log_line(fmt::format(LOG_RECORD_DISCARDED, l.record.string(),
                         l.file.empty() ? std::string(RECORD_FILE_UNKNOWN) : l.file.string()));
}

std::vector<WaitingRecord> waiting_recovery_records(const fs::path& data_folder) {
  std::vector<WaitingRecord> out;
  for (const InPlaceLeftover& l : waiting_in_place_records(write_recovery_folder(data_folder))) {
    WaitingRecord w{l.record, l.file.empty() ? std::string(RECORD_FILE_UNKNOWN) : l.file.string(), {}};
    if (l.outcome == InPlaceLeftover::Outcome::Unjudged)
      w.why = l.err ? fmt::format("cannot be read: {}", std::strerror(l.err)) : l.why;
    else
      w.why = "its file's original is still waiting to be put back";
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::optional<std::string>> read_file_optional(const fs::path& path) {
  auto bytes = read_bounded_file(path);
  if (!bytes) return AppError::io(path, bytes.error());
  return std::move(*bytes);
}

Status<> remove_file_if_exists(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return AppError::io_errno(path, EISDIR);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return AppError::io_errno(path, errno);
  return {};
}

Status<> remove_target_if_exists(const fs::path& path) { return remove_file_if_exists(write_target(path)); }

}  // namespace orvane
