#include "shell/executable_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/app_error.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes the temporary file unless it was renamed into place.
struct TempName {
  std::string path;
  ~TempName() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string failure(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + os_error_text(err);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

void remove_update_leftovers(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::string_view(entry->d_name).starts_with(UPDATE_TEMP_PREFIX)) continue;
    Fd f;
    f.fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) continue;
    // A writer holds its lock until the rename: a file whose lock can be taken has none left.
    struct stat by_fd{}, by_name{};
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(f.fd, &by_fd) != 0 || !S_ISREG(by_fd.st_mode) ||
        ::fstatat(::dirfd(dir), entry->d_name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || by_name.st_ino != by_fd.st_ino ||
        by_name.st_dev != by_fd.st_dev)
      continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void remove_update_leftovers() {
  auto exe = running_executable();
  if (!exe) return;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(exe->c_str(), nullptr), &std::free);
  if (real) remove_update_leftovers(fs::path(real.get()).parent_path());
}

Result<fs::path, std::string> running_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return p;
}

Status<std::string> replace_executable(const fs::path& target_in, std::string_view bytes) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(target_in.c_str(), nullptr), &std::free);
  if (!real) return fail(failure("cannot find the executable", target_in, errno));
  fs::path target(real.get());
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail(failure("cannot read", target, errno));
  if (!S_ISREG(st.st_mode)) return fail("cannot update " + target.string() + ": it is not a regular file");
  fs::path folder = target.parent_path();
  remove_update_leftovers(folder);

  TempName tmp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    std::string name = (folder / UPDATE_TEMP_PREFIX).string() + std::to_string(::getpid()) + "-" +
                       std::to_string(attempt);
    out.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out.fd >= 0) {
      tmp.path = name;
      // Held until the rename: the kernel drops it if this process is killed, and the next
      // update or start then knows the file for a leftover.
      if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0) return fail(failure("cannot write", target, errno));
    } else if (errno != EEXIST) {
      int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS)
        return fail("cannot install the update: this user may not write in the folder " + folder.string() +
                    " that holds the executable (" + os_error_text(err) + ")");
      return fail(failure("cannot create a file in", folder, err));
    }
  }
  if (out.fd < 0) return fail("cannot create a temporary file in " + folder.string());

  // Failures name the executable: the temporary file is gone by the time they are read.
  if (!write_all(out.fd, bytes)) return fail(failure("cannot write", target, errno));
  // The owner first: changing it clears the set-id bits that the mode then restores.
  if (::fchown(out.fd, st.st_uid, st.st_gid) != 0)
    return fail("cannot install the update: the owner of " + target.string() + " cannot be kept (" +
                os_error_text(errno) + ")");
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(failure("cannot set the mode of", target, errno));
  if (::fsync(out.fd) != 0) return fail(failure("cannot sync", target, errno));
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) return fail(failure("cannot replace", target, errno));
  tmp.path.clear();
  // The rename itself reaches the disk with the folder's entry.
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace orvane
