#include "platform/in_place_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "platform/bounded_file.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordMagic = "velmora-recovery 1\n";

int write_all_at(int fd, std::string_view bytes, off_t at) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The whole content of the open file, up to the readers' cap (EFBIG past it).
int read_all(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    at += n;
    if (out.size() > READ_FILE_MAX_BYTES) return EFBIG;
  }
}

void sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

// `folder` and the missing folders above it, each 0700: the copies hold the user's tokens.
int make_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (fs::path parent = folder.parent_path(); !parent.empty() && parent != folder)
    if (int err = make_private_folder(parent)) return err;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// A copy's name carries its writer's process id: a copy of a writer that still runs is its own.
std::string record_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string s = std::to_string(::getpid()) + "-";
  for (int i = 0; i < 8; ++i) s += kAlphabet[pick(rng)];
  return s;
}

pid_t writer_of(std::string_view name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return 0;
  return pid;
}

struct Record {
  fs::path file;
  dev_t dev = 0;
  ino_t ino = 0;
  // The birth time where the file system keeps one: a file made later that got the freed
  // inode number is not the one the copy is of.
  unsigned long long birth_s = 0, birth_ns = 0;
  unsigned mode = 0;
  std::string original;
};

// The header, then the file's path, then the original bytes. A copy cut short (its writer
// killed while writing it) is told by its length; the file was not touched yet then.
std::string record_text(const Record& r) {
  std::string text = fmt::format("{}dev {}\nino {}\nbirth {}\nbirthns {}\nmode {:o}\nsize {}\npath {}\n",
                                 kRecordMagic, static_cast<unsigned long long>(r.dev),
                                 static_cast<unsigned long long>(r.ino), r.birth_s, r.birth_ns, r.mode,
                                 r.original.size(), r.file.native().size());
  text += r.file.native();
  text += r.original;
  return text;
}

std::optional<Record> parse_record(std::string_view text) {
  if (!text.starts_with(kRecordMagic)) return std::nullopt;
  text.remove_prefix(kRecordMagic.size());
  auto field = [&](std::string_view key, int base, unsigned long long& value) {
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') return false;
    text.remove_prefix(key.size() + 1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '\n') return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
    return true;
  };
  unsigned long long dev = 0, ino = 0, mode = 0, size = 0, path_size = 0;
  Record r;
  if (!field("dev", 10, dev) || !field("ino", 10, ino) || !field("birth", 10, r.birth_s) ||
      !field("birthns", 10, r.birth_ns) || !field("mode", 8, mode) || !field("size", 10, size) ||
      !field("path", 10, path_size))
    return std::nullopt;
  if (path_size == 0 || text.size() != path_size + size) return std::nullopt;
  r.file = std::string(text.substr(0, path_size));
  r.dev = static_cast<dev_t>(dev);
  r.ino = static_cast<ino_t>(ino);
  r.mode = static_cast<unsigned>(mode & 07777);
  r.original = std::string(text.substr(path_size));
  return r;
}

// Writes the copy, synced with its folder entry, before the file is touched.
int write_record(const fs::path& folder, const Record& r, fs::path& out) {
  if (int err = make_private_folder(folder)) return err;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    out = folder / record_name();
    fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int err = write_all(fd, record_text(r));
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(out.c_str());
    return err;
  }
  sync_folder(folder);
  return 0;
}

void drop_record(const fs::path& record) {
  ::unlink(record.c_str());
  sync_folder(record.parent_path());
}

// The open file's birth time, 0 where the file system keeps none.
void birth_of(int fd, unsigned long long& s, unsigned long long& ns) {
  struct statx stx {};
  s = ns = 0;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME)) {
    s = static_cast<unsigned long long>(stx.stx_btime.tv_sec);
    ns = stx.stx_btime.tv_nsec;
  }
}

// The original content and mode back into the open file, synced.
int put_back(int fd, const Record& r) {
  if (int err = write_all_at(fd, r.original, 0)) return err;
  if (::ftruncate(fd, static_cast<off_t>(r.original.size())) != 0) return errno;
  if (::fchmod(fd, r.mode) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// The space past the old end that fallocate kept for a longer content, given back.
void release_reserve(int fd, off_t from, off_t to) {
  if (to > from) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
}

}  // namespace

int overwrite_in_place(const fs::path& path, std::string_view bytes, const InPlaceWrite& how) {
  if (how.recovery_folder.empty()) return EINVAL;
  // Non-blocking, so a FIFO put in the file's place meanwhile is refused rather than waited on.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  auto done = [fd](int err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(errno);
  if (!S_ISREG(st.st_mode)) return done(EINVAL);
  Record r;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.mode = st.st_mode & 07777;
  birth_of(fd, r.birth_s, r.birth_ns);
  if (int err = read_all(fd, r.original)) return done(err);
  const unsigned mode = how.mode.value_or(r.mode);
  if (r.original == bytes && r.mode == mode) return done(0);
  std::error_code ec;
  r.file = fs::absolute(path, ec);
  if (ec) r.file = path;

  fs::path record;
  if (int err = write_record(how.recovery_folder, r, record)) return done(err);
  const off_t old_size = static_cast<off_t>(r.original.size());
  const off_t new_size = static_cast<off_t>(bytes.size());
  // Every block either content needs is had before the first byte changes, so a full disk
  // fails here with the file untouched. A file system without fallocate has the copy.
  if (const off_t need = std::max(old_size, new_size); need > 0 &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, need) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    const int err = errno;
    release_reserve(fd, old_size, need);
    drop_record(record);
    return done(err);
  }
  auto fail = [&](int err) {
    // The copy stays for the next start when even the put-back fails.
    if (put_back(fd, r) == 0) {
      release_reserve(fd, old_size, std::max(old_size, new_size));
      drop_record(record);
    }
    return done(err);
  };
  // Bits the new mode takes away go first: a file about to hold a key is never readable by
  // others with it. The rest of the mode follows the content.
  if ((r.mode & ~mode) != 0 && ::fchmod(fd, r.mode & mode) != 0) return fail(errno);
  if (int err = write_all_at(fd, bytes, 0)) return fail(err);
  if (::ftruncate(fd, new_size) != 0) return fail(errno);
  if (mode != (r.mode & mode) && ::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // A copy left behind would put the original back at the next start over a write that
  // was answered as done: a copy that cannot go means the write did not happen.
  if (::unlink(record.c_str()) != 0) {
    const int err = errno;
    if (put_back(fd, r) == 0) drop_record(record);
    return done(err);
  }
  sync_folder(record.parent_path());
  ::close(fd);
  return 0;
}

std::vector<InPlaceLeftover> restore_in_place_leftovers(const fs::path& recovery_folder) {
  std::vector<InPlaceLeftover> out;
  DIR* dir = ::opendir(recovery_folder.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = writer_of(entry->d_name);
    if (pid == 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer still runs
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path record = recovery_folder / name;
    auto text = read_bounded_file(record, READ_FILE_MAX_BYTES + (1u << 16));
    if (!text || !*text) continue;
    auto r = parse_record(**text);
    if (!r) {
      // Cut short while it was written: the file was never touched.
      drop_record(record);
      continue;
    }
    int fd = ::open(r->file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == ENOENT) {
        drop_record(record);
        out.push_back({r->file, 0});
      } else {
        out.push_back({r->file, errno});
      }
      continue;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    unsigned long long birth_s = 0, birth_ns = 0;
    birth_of(fd, birth_s, birth_ns);
    if (!err && (!S_ISREG(st.st_mode) || st.st_dev != r->dev || st.st_ino != r->ino || birth_s != r->birth_s ||
                 birth_ns != r->birth_ns)) {
      // Another file at that name now: the user's, not ours to overwrite.
      ::close(fd);
      drop_record(record);
      out.push_back({r->file, 0});
      continue;
    }
    if (!err) err = put_back(fd, *r);
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) drop_record(record);
    out.push_back({r->file, err});
  }
  return out;
}

std::vector<std::string> extended_attribute_names(const fs::path& path) {
  std::vector<std::string> names;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return names;
    std::string buf(static_cast<size_t>(size), '\0');
    ssize_t got = ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got <= 0) return names;
    buf.resize(static_cast<size_t>(got));
    for (size_t at = 0; at < buf.size();) {
      size_t end = buf.find('\0', at);
      if (end == std::string::npos) end = buf.size();
      if (end > at) names.emplace_back(buf, at, end - at);
      at = end + 1;
    }
    return names;
  }
  return names;
}

int copy_extended_attributes(const fs::path& from, const std::vector<std::string>& names, int to_fd) {
  for (const std::string& name : names) {
    std::string value;
    for (;;) {
      ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
      if (size < 0) return errno;
      value.assign(static_cast<size_t>(size), '\0');
      ssize_t got = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
      if (got < 0 && errno == ERANGE) continue;
      if (got < 0) return errno;
      value.resize(static_cast<size_t>(got));
      break;
    }
    if (::fsetxattr(to_fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  return 0;
}

}  // namespace orvane
