#include "platform/in_place_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/bounded_file.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordMagic = "velmora-recovery 2\n";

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
int read_all(int fd, std::string& out, size_t cap = READ_FILE_MAX_BYTES) {
  out.clear();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    at += n;
    if (out.size() > cap) return EFBIG;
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

// A record is written under this prefix and renamed to its own name once whole and synced:
// a record under its own name was complete, so a damaged one is told from one cut short.
constexpr std::string_view kPartPrefix = ".part-";

std::string random_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string s;
  for (int i = 0; i < 12; ++i) s += kAlphabet[pick(rng)];
  return s;
}

struct Record {
  fs::path file;
  dev_t dev = 0;
  ino_t ino = 0;
  // The birth time where the file system keeps one: a file made later that got the freed
  // inode number is not the one the copy is of.
  unsigned long long birth_s = 0, birth_ns = 0;
  unsigned mode = 0, new_mode = 0;
  std::string original, fresh;  // the content before the write, and the one it writes
};

std::string digest_hex(std::string_view bytes) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  std::string hex;
  for (unsigned char c : out) hex += fmt::format("{:02x}", c);
  return hex;
}

// The header (the file's path first, so that a damaged record still names it), both contents,
// then a digest of all that: a record cut or with a byte changed is told as damaged.
std::string record_text(const Record& r) {
  std::string text = fmt::format("{}path {}\n", kRecordMagic, r.file.native().size());
  text += r.file.native();
  text += fmt::format("\ndev {}\nino {}\nbirth {}\nbirthns {}\nmode {:o}\nnewmode {:o}\nold {}\nnew {}\n",
                      static_cast<unsigned long long>(r.dev), static_cast<unsigned long long>(r.ino), r.birth_s,
                      r.birth_ns, r.mode, r.new_mode, r.original.size(), r.fresh.size());
  text += r.original;
  text += r.fresh;
  text += fmt::format("sum {}\n", digest_hex(text));
  return text;
}

// The path a record names, read as far as its header allows (empty when it does not), and
// where the header goes on after it.
fs::path record_file(std::string_view text, size_t* after = nullptr) {
  const size_t whole = text.size();
  if (!text.starts_with(kRecordMagic)) return {};
  text.remove_prefix(kRecordMagic.size());
  if (!text.starts_with("path ")) return {};
  text.remove_prefix(5);
  size_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '\n') return {};
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  if (size == 0 || text.size() < size) return {};
  if (after) *after = whole - text.size() + size;
  return std::string(text.substr(0, size));
}

std::optional<Record> parse_record(std::string_view whole) {
  constexpr size_t kSumLine = 4 + 64 + 1;
  if (whole.size() < kSumLine) return std::nullopt;
  const std::string_view body = whole.substr(0, whole.size() - kSumLine);
  if (whole.substr(body.size()) != "sum " + digest_hex(body) + "\n") return std::nullopt;
  Record r;
  size_t after = 0;
  r.file = record_file(body, &after);
  if (r.file.empty()) return std::nullopt;
  std::string_view text = body.substr(after);
  if (!text.starts_with("\n")) return std::nullopt;
  text.remove_prefix(1);
  auto field = [&](std::string_view key, int base, unsigned long long& value) {
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') return false;
    text.remove_prefix(key.size() + 1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '\n') return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
    return true;
  };
  unsigned long long dev = 0, ino = 0, mode = 0, new_mode = 0, old_size = 0, new_size = 0;
  if (!field("dev", 10, dev) || !field("ino", 10, ino) || !field("birth", 10, r.birth_s) ||
      !field("birthns", 10, r.birth_ns) || !field("mode", 8, mode) || !field("newmode", 8, new_mode) ||
      !field("old", 10, old_size) || !field("new", 10, new_size))
    return std::nullopt;
  if (text.size() != old_size + new_size) return std::nullopt;
  r.dev = static_cast<dev_t>(dev);
  r.ino = static_cast<ino_t>(ino);
  r.mode = static_cast<unsigned>(mode & 07777);
  r.new_mode = static_cast<unsigned>(new_mode & 07777);
  r.original = std::string(text.substr(0, old_size));
  r.fresh = std::string(text.substr(old_size));
  return r;
}

// The record being written, locked (flock) for as long as its writer runs: the kernel drops
// the lock when the writer dies, so a record whose lock can be taken has no writer left.
struct HeldRecord {
  fs::path path;
  int fd = -1;
  // Deletes the record, then lets the lock go.
  void drop() {
    ::unlink(path.c_str());
    sync_folder(path.parent_path());
    release();
  }
  // Leaves the record for the next locked step to judge.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldRecord() { release(); }
};

// Writes the record, synced with its folder entry, before the file is touched; its lock is
// held from before its first byte.
int write_record(const fs::path& folder, const Record& r, HeldRecord& out) {
  if (int err = make_private_folder(folder)) return err;
  fs::path part;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    part = folder / (std::string(kPartPrefix) + random_name());
    fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int err = ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
  if (!err) err = write_all(fd, record_text(r));
  if (!err && ::fsync(fd) != 0) err = errno;
  const fs::path named = folder / random_name();
  if (!err && ::rename(part.c_str(), named.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(part.c_str());
    ::close(fd);
    return err;
  }
  sync_folder(folder);
  out.path = named;
  out.fd = fd;
  return 0;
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

// What a file holds against one write's old and new content.
enum class Holds { Old, New, Torn, Other };

// Torn: each byte the old content's or the new one's at that offset, the length between the
// two, and neither whole. That covers a write cut anywhere (new bytes over a prefix, the old
// tail not yet cut) and a put-back cut anywhere; an edit, an append or another file is not.
Holds judge(std::string_view now, std::string_view old, std::string_view fresh) {
  if (now == old) return Holds::Old;
  if (now == fresh) return Holds::New;
  if (now.size() < std::min(old.size(), fresh.size()) || now.size() > std::max(old.size(), fresh.size()))
    return Holds::Other;
  for (size_t i = 0; i < now.size(); ++i) {
    const bool from_old = i < old.size() && now[i] == old[i];
    const bool from_new = i < fresh.size() && now[i] == fresh[i];
    if (!from_old && !from_new) return Holds::Other;
  }
  return Holds::Torn;
}

// The original content and mode back into the open file, synced. The mode is set only where
// it differs: a file whose mode is not ours to change (another owner's) still gets its content.
int put_back(int fd, const Record& r) {
  if (int err = write_all_at(fd, r.original, 0)) return err;
  if (::ftruncate(fd, static_cast<off_t>(r.original.size())) != 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & 07777) != r.mode && ::fchmod(fd, r.mode) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// A file that holds one whole content of the write with the mode between the two (only the
// bits the new mode takes away were taken): that content's mode given.
void settle_mode(int fd, const Record& r, Holds holds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const unsigned now = st.st_mode & 07777, between = r.mode & r.new_mode;
  const unsigned want = holds == Holds::New ? r.new_mode : r.mode;
  if (now == between && now != want) (void)::fchmod(fd, want);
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
  if (how.as_read && *how.as_read != r.original) return done(FILE_CHANGED);
  const unsigned mode = how.mode.value_or(r.mode);
  if (r.original == bytes && r.mode == mode) return done(0);
  r.new_mode = mode;
  r.fresh = std::string(bytes);
  std::error_code ec;
  r.file = fs::absolute(path, ec);
  if (ec) r.file = path;

  HeldRecord record;
  if (int err = write_record(how.recovery_folder, r, record)) return done(err);
  const off_t old_size = static_cast<off_t>(r.original.size());
  const off_t new_size = static_cast<off_t>(bytes.size());
  // Every block either content needs is had before the first byte changes, so a full disk
  // fails here with the file untouched. A file system without fallocate has the copy.
  if (const off_t need = std::max(old_size, new_size); need > 0 &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, need) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    const int err = errno;
    release_reserve(fd, old_size, need);
    record.drop();
    return done(err);
  }
  // Read again through this descriptor, just before the first change: an edit made since the
  // plan's read (or while the record was synced) is never written over.
  {
    std::string again;
    const int err = read_all(fd, again);
    if (err || again != r.original) {
      release_reserve(fd, old_size, std::max(old_size, new_size));
      record.drop();
      return done(err ? err : FILE_CHANGED);
    }
  }
  auto fail = [&](int err) {
    // Put back only over this write's own bytes; an edit that landed meanwhile stays. The
    // record stays for the next locked step when even the put-back fails.
    std::string now;
    const Holds holds = read_all(fd, now) == 0 ? judge(now, r.original, r.fresh) : Holds::Torn;
    if (holds == Holds::Other || put_back(fd, r) == 0) {
      release_reserve(fd, old_size, std::max(old_size, new_size));
      record.drop();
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
  // A record left behind holds the new content: the next locked step finds the file whole
  // and drops it, so the write stands either way.
  record.drop();
  ::close(fd);
  return 0;
}

namespace {

using Outcome = InPlaceLeftover::Outcome;

// A record no running writer holds, locked by us for as long as this lives.
struct Taken {
  int fd = -1;
  ~Taken() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Take { Held, Gone, Taken, Unreadable };

Take take_record(const fs::path& record, Taken& t, int& err) {
  t.fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (t.fd < 0) {
    err = errno;
    return err == ENOENT ? Take::Gone : Take::Unreadable;
  }
  if (::flock(t.fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    return err == EWOULDBLOCK ? Take::Held : Take::Unreadable;
  }
  // Still the record at that name: its writer may have dropped it between the open and the lock.
  struct stat by_fd {}, by_name {};
  if (::fstat(t.fd, &by_fd) != 0 || ::lstat(record.c_str(), &by_name) != 0 || by_fd.st_dev != by_name.st_dev ||
      by_fd.st_ino != by_name.st_ino)
    return Take::Gone;
  if (!S_ISREG(by_fd.st_mode)) {
    err = EINVAL;
    return Take::Unreadable;
  }
  return Take::Taken;
}

// The names of the records in the folder, sorted; with `parts` also those still being written.
std::vector<std::string> record_names(const fs::path& folder, bool parts) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(kPartPrefix) && !parts) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A record's content, read and parsed; an Unjudged outcome when it cannot be.
std::optional<Record> read_record(const Taken& t, InPlaceLeftover& l) {
  // Both contents, each within the readers' cap.
  std::string text;
  if (int err = read_all(t.fd, text, 2 * READ_FILE_MAX_BYTES + (1u << 16)); err) {
    l.outcome = Outcome::Unjudged;
    l.err = err;
    return std::nullopt;
  }
  auto r = parse_record(text);
  if (!r) {
    l.file = record_file(text);
    l.outcome = Outcome::Unjudged;
    l.why = "damaged (cut short, or changed since it was written)";
  }
  return r;
}

std::string open_refusal(const fs::path& file, int err) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "the name is now a symbolic link";
    if (S_ISDIR(st.st_mode)) return "the name is now a folder";
  }
  return fmt::format("it cannot be opened ({})", std::strerror(err));
}

// Judges one record (locked by us) against its file, and acts on it.
void settle(const Record& r, InPlaceLeftover& l) {
  l.file = r.file;
  auto dropped = [&](std::string why) {
    l.outcome = Outcome::Dropped;
    l.why = std::move(why);
  };
  bool writable = true;
  int fd = ::open(r.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    writable = false;
    fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) {
    const int err = errno;
    return dropped(err == ENOENT ? "the file is gone" : open_refusal(r.file, err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return dropped(fmt::format("it cannot be looked at ({})", std::strerror(errno)));
  unsigned long long birth_s = 0, birth_ns = 0;
  birth_of(fd, birth_s, birth_ns);
  if (!S_ISREG(st.st_mode)) return dropped("the name is no longer a regular file");
  if (st.st_dev != r.dev || st.st_ino != r.ino || birth_s != r.birth_s || birth_ns != r.birth_ns)
    return dropped("the name now holds another file");
  std::string now;
  if (int err = read_all(fd, now)) {
    l.outcome = Outcome::Unjudged;
    l.err = err;
    return;
  }
  switch (const Holds holds = judge(now, r.original, r.fresh)) {
    case Holds::Old:
    case Holds::New:
      if (writable) settle_mode(fd, r, holds);
      return dropped(holds == Holds::Old ? "the file holds its whole original" : "the file holds the whole write");
    case Holds::Other:
      return dropped("the file was changed since");
    case Holds::Torn:
      break;
  }
  const int err = writable ? put_back(fd, r) : EACCES;
  l.outcome = err ? Outcome::Failed : Outcome::Restored;
  l.err = err;
}

}  // namespace

std::vector<InPlaceLeftover> restore_in_place_leftovers(const fs::path& recovery_folder) {
  std::vector<InPlaceLeftover> out;
  for (const std::string& name : record_names(recovery_folder, true)) {
    const fs::path record = recovery_folder / name;
    Taken t;
    int err = 0;
    const Take take = take_record(record, t, err);
    if (take == Take::Held || take == Take::Gone) continue;
    if (name.starts_with(kPartPrefix)) {
      // Cut short before it was whole: the file was never touched.
      if (take == Take::Taken) ::unlink(record.c_str());
      continue;
    }
    InPlaceLeftover l;
    l.record = record;
    if (take == Take::Unreadable) {
      l.outcome = Outcome::Unjudged;
      l.err = err;
      out.push_back(std::move(l));
      continue;
    }
    auto r = read_record(t, l);
    if (r) settle(*r, l);
    if (l.outcome == Outcome::Restored || l.outcome == Outcome::Dropped) {
      ::unlink(record.c_str());
      sync_folder(recovery_folder);
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<InPlaceLeftover> waiting_in_place_records(const fs::path& recovery_folder) {
  std::vector<InPlaceLeftover> out;
  for (const std::string& name : record_names(recovery_folder, false)) {
    const fs::path record = recovery_folder / name;
    Taken t;
    int err = 0;
    const Take take = take_record(record, t, err);
    if (take == Take::Held || take == Take::Gone) continue;
    InPlaceLeftover l;
    l.record = record;
    if (take == Take::Unreadable) {
      l.outcome = Outcome::Unjudged;
      l.err = err;
    } else if (auto r = read_record(t, l)) {
      l.file = r->file;
      l.outcome = Outcome::Failed;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<InPlaceLeftover> discard_in_place_records(const fs::path& recovery_folder) {
  std::vector<InPlaceLeftover> out;
  for (const std::string& name : record_names(recovery_folder, true)) {
    const fs::path record = recovery_folder / name;
    Taken t;
    int err = 0;
    const Take take = take_record(record, t, err);
    if (take == Take::Held || take == Take::Gone) continue;
    InPlaceLeftover l;
    l.record = record;
    if (take == Take::Taken && !name.starts_with(kPartPrefix)) {
      std::string text;
      if (read_all(t.fd, text, 2 * READ_FILE_MAX_BYTES + (1u << 16)) == 0) l.file = record_file(text);
    }
    if (::unlink(record.c_str()) != 0) continue;
    l.outcome = Outcome::Dropped;
    l.why = "deleted without being put back";
    if (!name.starts_with(kPartPrefix)) out.push_back(std::move(l));
  }
  sync_folder(recovery_folder);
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
