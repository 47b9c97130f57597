#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include <fmt/format.h>

#include "platform/bounded_file.h"
#include "platform/bounded_flock.h"
#include "platform/os_error.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

// Envelope: magic, source, key id, nonce, secretbox ciphertext (MAC first).
// The magic starts with a byte that no UTF-8 text starts with, so no plain key file
// can be mistaken for an envelope.
constexpr std::string_view kMagic{"\x89ORVKEY\n", 8};
enum class Source : uint8_t { SecretService = 1, File = 2 };
constexpr size_t kKeyIdBytes = 8;
constexpr size_t kHeaderBytes = kMagic.size() + 1 + kKeyIdBytes + crypto_secretbox_NONCEBYTES;

constexpr std::chrono::seconds kSecretServiceTimeout{5};
constexpr std::chrono::seconds kSecretServiceRetryAfter{60};
constexpr char kAppAttr[] = "application";
constexpr char kPurposeAttr[] = "purpose";
constexpr char kKeyIdAttr[] = "key-id";
constexpr char kAppValue[] = "orvane";
constexpr char kPurposeValue[] = "key-file-master";
constexpr char kItemLabel[] = "Orvane key-file master key";
constexpr std::string_view kNoticeTemplate = "key store: no Secret Service; master key kept in {}";
constexpr std::string_view kReplacedNotice =
    "key store: {} was damaged and no key file needed it; replaced it with a new master key";

const SecretSchema kSchema = {
    "app.orvane.KeyFileMaster",
    SECRET_SCHEMA_NONE,
    {
        {kAppAttr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kPurposeAttr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kKeyIdAttr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

using MasterKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;
using KeyId = std::array<unsigned char, kKeyIdBytes>;

struct Wiped {
  MasterKey key{};
  ~Wiped() { sodium_memzero(key.data(), key.size()); }
};

KeyId key_id_of(const MasterKey& key) {
  static constexpr unsigned char kContext[] = "orvane key-file master key id";
  KeyId id{};
  crypto_generichash(id.data(), id.size(), key.data(), key.size(), kContext, sizeof kContext - 1);
  return id;
}

std::string hex_of(const unsigned char* data, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

std::optional<MasterKey> key_from_hex(const char* hex) {
  MasterKey key{};
  size_t len = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex, std::strlen(hex), nullptr, &len, nullptr) != 0 ||
      len != key.size())
    return std::nullopt;
  return key;
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// ---- Secret Service --------------------------------------------------------------

// Cancels a blocking call that takes too long (a locked collection may wait for a prompt
// that nobody can answer).
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What a reader of a key file sees when the service let the deadline pass (rather than
// the library's bare "cancelled").
std::string timed_out_text() {
  return fmt::format("it timed out (no answer within {} s)", kSecretServiceTimeout.count());
}

std::optional<std::string> session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return std::nullopt;
  return std::string(bus);
}

// The Secret Service of one session bus, with the master keys this process has met.
// Calls are serialised: two threads must not each create a master key.
struct SecretServiceKeys {
  std::mutex mutex;
  std::string bus;
  std::vector<MasterKey> known;  // known[0] is the one new envelopes use
  std::chrono::steady_clock::time_point failed_at{};
  bool failed = false;

  void switch_bus(const std::string& b) {
    if (bus == b) return;
    bus = b;
    for (auto& k : known) sodium_memzero(k.data(), k.size());
    known.clear();
    failed = false;
  }
  bool recently_failed() const {
    return failed && std::chrono::steady_clock::now() - failed_at < kSecretServiceRetryAfter;
  }
  void mark_failed() {
    failed = true;
    failed_at = std::chrono::steady_clock::now();
  }
};

// Never destroyed: proxy threads may still read keys while the process exits.
SecretServiceKeys& ss_keys() {
  alignas(SecretServiceKeys) static unsigned char storage[sizeof(SecretServiceKeys)];
  static SecretServiceKeys* keys = ::new (storage) SecretServiceKeys();
  return *keys;
}

// Looks a master key up: any of ours when `id` is empty, else the one with that id.
// nullopt with an empty error: none stored; a non-empty error: the service failed.
std::optional<MasterKey> ss_lookup(const std::string* id, std::string& error) {
  Deadline deadline(kSecretServiceTimeout);
  GError* gerror = nullptr;
  gchar* secret = id ? secret_password_lookup_sync(&kSchema, deadline.get(), &gerror, kAppAttr, kAppValue,
                                                   kPurposeAttr, kPurposeValue, kKeyIdAttr, id->c_str(), nullptr)
                     : secret_password_lookup_sync(&kSchema, deadline.get(), &gerror, kAppAttr, kAppValue,
                                                   kPurposeAttr, kPurposeValue, nullptr);
  if (gerror) {
    bool timed_out = g_cancellable_is_cancelled(deadline.get());
    error = take_error(gerror);
    if (timed_out) error = timed_out_text();
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  auto key = key_from_hex(secret);
  secret_password_free(secret);
  if (!key) error = "the Secret Service holds a damaged master key";
  return key;
}

bool ss_store(const MasterKey& key, std::string& error) {
  Deadline deadline(kSecretServiceTimeout);
  GError* gerror = nullptr;
  std::string hex = hex_of(key.data(), key.size());
  KeyId id = key_id_of(key);
  std::string id_hex = hex_of(id.data(), id.size());
  // Each master key is its own item (by id), so storing never replaces a key that older
  // envelopes still need.
  gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kItemLabel, hex.c_str(),
                                           deadline.get(), &gerror, kAppAttr, kAppValue, kPurposeAttr,
                                           kPurposeValue, kKeyIdAttr, id_hex.c_str(), nullptr);
  sodium_memzero(hex.data(), hex.size());
  if (!ok) {
    bool timed_out = g_cancellable_is_cancelled(deadline.get());
    error = take_error(gerror);
    if (timed_out) error = timed_out_text();
    return false;
  }
  return true;
}

// The master key for new envelopes from the Secret Service, creating it on first use.
std::optional<MasterKey> ss_current_key() {
  auto bus = session_bus();
  if (!bus) return std::nullopt;
  auto& ss = ss_keys();
  std::lock_guard lock(ss.mutex);
  ss.switch_bus(*bus);
  if (!ss.known.empty()) return ss.known.front();
  if (ss.recently_failed()) return std::nullopt;
  std::string error;
  auto key = ss_lookup(nullptr, error);
  if (!key && error.empty()) {
    MasterKey fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    if (ss_store(fresh, error)) key = fresh;
    sodium_memzero(fresh.data(), fresh.size());
  }
  if (!key) {
    ss.mark_failed();
    return std::nullopt;
  }
  ss.known.insert(ss.known.begin(), *key);
  return key;
}

// The Secret Service's master key with the given id.
Result<MasterKey, std::string> ss_key_by_id(const KeyId& id) {
  auto bus = session_bus();
  if (!bus) return fail(std::string("no Secret Service answers (no session bus)"));
  auto& ss = ss_keys();
  std::lock_guard lock(ss.mutex);
  ss.switch_bus(*bus);
  for (const MasterKey& k : ss.known)
    if (key_id_of(k) == id) return k;
  // A service that just failed or timed out is not asked again at once: the proxy reads
  // the key for every request and must not wait each time.
  if (ss.recently_failed()) return fail(std::string("the Secret Service did not answer"));
  std::string id_hex = hex_of(id.data(), id.size());
  std::string error;
  auto key = ss_lookup(&id_hex, error);
  if (!key) {
    if (!error.empty()) ss.mark_failed();
    if (error.empty()) error = "the master key is not in the Secret Service";
    return fail("the Secret Service did not give the master key: " + error);
  }
  if (key_id_of(*key) != id) return fail(std::string("the Secret Service holds a damaged master key"));
  ss.known.push_back(*key);
  return *key;
}

// ---- master-key file ---------------------------------------------------------------

// Read like every other file of the data folder: a FIFO or a device in its place is refused,
// never opened.
Result<MasterKey, std::string> read_key_file(const fs::path& path) {
  auto bytes = read_bounded_file(path);
  if (!bytes) return fail(fmt::format("{}: {}", path.string(), bytes.error()));
  if (!*bytes) return fail(fmt::format("{}: {}", path.string(), os_error_text(ENOENT)));
  std::string& read = **bytes;
  MasterKey key{};
  const bool whole = read.size() == key.size();
  if (whole) std::memcpy(key.data(), read.data(), key.size());
  sodium_memzero(read.data(), read.size());
  if (!whole) return fail(fmt::format("{}: the master-key file is damaged", path.string()));
  return key;
}

// A new master key in a new 0600 file beside the master-key file, complete and synced.
struct FreshKeyFile {
  fs::path tmp;
  Wiped key;
};
Result<std::unique_ptr<FreshKeyFile>, std::string> write_fresh_key_file(const fs::path& folder) {
  auto fresh = std::make_unique<FreshKeyFile>();
  fresh->tmp = folder / fmt::format("{}.{}.{}", MASTER_KEY_FILE, ::getpid(), randombytes_random());
  int fd = ::open(fresh->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Failures name the master-key file: the temporary one is gone by the time they are read.
  const fs::path shown = folder / MASTER_KEY_FILE;
  if (fd < 0) return fail(fmt::format("{}: {}", shown.string(), os_error_text(errno)));
  randombytes_buf(fresh->key.key.data(), fresh->key.key.size());
  bool written = ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, fresh->key.key.data(), fresh->key.key.size()) ==
                     static_cast<ssize_t>(fresh->key.key.size()) &&
                 ::fsync(fd) == 0;
  int write_err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(fresh->tmp.c_str());
    return fail(fmt::format("{}: {}", shown.string(), os_error_text(write_err)));
  }
  return fresh;
}

// Puts the fresh file at `path`, which must not exist. link() never replaces: when another
// process won the race, its key is the one.
Result<MasterKey, std::string> link_fresh_key_file(const FreshKeyFile& fresh, const fs::path& path) {
  int rc = ::link(fresh.tmp.c_str(), path.c_str());
  int link_err = errno;
  ::unlink(fresh.tmp.c_str());
  if (rc != 0 && link_err != EEXIST) return fail(fmt::format("{}: {}", path.string(), os_error_text(link_err)));
  if (rc == 0) return fresh.key.key;
  return read_key_file(path);
}

// Whether what stands at `path` can never give a master key: a file of another size, a
// folder, a FIFO or device, a link to nothing. A file that merely cannot be read now (its
// permissions, an I/O error) is not damaged.
bool damaged_key_file(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != crypto_secretbox_KEYBYTES;
}

// Holds an exclusive lock on the folder, so that two processes replacing a damaged file do
// not each put a key of their own in its place.
// The window's main loop waits for it at most its bound (platform/bounded_flock.h): past it
// `busy` holds the refusal and nothing is replaced.
struct FolderLock {
  int fd = -1;
  std::optional<std::string> busy;
  explicit FolderLock(const fs::path& folder) {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock_exclusive(fd, flock_deadline()) == ETIMEDOUT)
      busy = fmt::format("data_folder_busy: another copy of the application is busy with the same data folder ({} "
                         "still locked after {} ms)",
                         folder.string(), flock_wait_bound().value_or(std::chrono::milliseconds(0)).count());
  }
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Replaces a damaged master-key file with a new key. A folder is removed only when empty:
// what someone put inside is never deleted.
Result<MasterKey, std::string> replace_damaged_key_file(const fs::path& folder, const fs::path& path,
                                                        std::string read_error) {
  FolderLock lock(folder);
  if (lock.busy) return fail(std::move(*lock.busy));
  if (auto key = read_key_file(path)) return key;  // replaced meanwhile by another process
  if (!damaged_key_file(path)) return fail(std::move(read_error));
  auto fresh = write_fresh_key_file(folder);
  if (!fresh) return fail(std::move(fresh).error());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) != 0) {
      int err = errno;
      ::unlink((*fresh)->tmp.c_str());
      return fail(fmt::format("{}: {}", path.string(), os_error_text(err)));
    }
    auto key = link_fresh_key_file(**fresh, path);
    if (key) std::fprintf(stderr, "%s\n", fmt::format(kReplacedNotice, path.string()).c_str());
    return key;
  }
  if (::rename((*fresh)->tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink((*fresh)->tmp.c_str());
    return fail(fmt::format("{}: {}", path.string(), os_error_text(err)));
  }
  std::fprintf(stderr, "%s\n", fmt::format(kReplacedNotice, path.string()).c_str());
  return (*fresh)->key.key;
}

// The file's key, creating the file (0600, whole or not at all) when it is missing, and with
// `replace_damaged` replacing a damaged one.
Result<MasterKey, std::string> file_key(const fs::path& folder, bool create, bool replace_damaged = false) {
  fs::path path = folder / MASTER_KEY_FILE;
  struct stat st{};
  if (!create || ::lstat(path.c_str(), &st) == 0) {
    auto key = read_key_file(path);
    if (key || !create || !replace_damaged) return key;
    return replace_damaged_key_file(folder, path, std::move(key).error());
  }
  std::error_code ec;
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    // The data folder may be made here first: it and the folders above it that are made
    // are private, like everything in it.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      bool made = ::mkdir(it->c_str(), 0700) == 0;
      if ((made && ::chmod(it->c_str(), 0700) != 0) || (!made && errno != EEXIST))
        return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
    }
  }
  auto fresh = write_fresh_key_file(folder);
  if (!fresh) return fail(std::move(fresh).error());
  return link_fresh_key_file(**fresh, path);
}

}  // namespace

bool is_protected_blob(std::string_view bytes) { return bytes.starts_with(kMagic); }

Result<std::string, std::string> protect_data(std::string_view plain, const fs::path& master_key_folder,
                                              bool replace_damaged_master_key) {
  if (!sodium_ready()) return fail(std::string("the crypto library could not start"));
  Wiped master;
  Source source = Source::SecretService;
  if (auto key = ss_current_key()) {
    master.key = *key;
  } else {
    auto file = file_key(master_key_folder, true, replace_damaged_master_key);
    if (!file) return fail(std::move(file).error());
    master.key = *file;
    source = Source::File;
    static std::once_flag notice;
    std::call_once(notice, [&] {
      std::fprintf(stderr, "%s\n",
                   fmt::format(kNoticeTemplate, (master_key_folder / MASTER_KEY_FILE).string()).c_str());
    });
  }
  std::string blob(kHeaderBytes + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[kMagic.size()] = static_cast<unsigned char>(source);
  KeyId id = key_id_of(master.key);
  std::memcpy(out + kMagic.size() + 1, id.data(), id.size());
  unsigned char* nonce = out + kMagic.size() + 1 + kKeyIdBytes;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + kHeaderBytes, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        nonce, master.key.data());
  return blob;
}

Result<std::string, std::string> unprotect_data(std::string_view blob, const fs::path& master_key_folder) {
  if (!sodium_ready()) return fail(std::string("the crypto library could not start"));
  if (!is_protected_blob(blob) || blob.size() < kHeaderBytes + crypto_secretbox_MACBYTES)
    return fail(std::string("the protected data is damaged"));
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  auto source = static_cast<Source>(in[kMagic.size()]);
  KeyId id{};
  std::memcpy(id.data(), in + kMagic.size() + 1, id.size());
  Wiped master;
  if (source == Source::SecretService) {
    auto key = ss_key_by_id(id);
    if (!key) return fail(std::move(key).error());
    master.key = *key;
  } else if (source == Source::File) {
    auto key = file_key(master_key_folder, false);
    if (!key) return fail(std::move(key).error());
    master.key = *key;
    if (key_id_of(master.key) != id) return fail(std::string("the data was protected under another master key"));
  } else {
    return fail(std::string("the protected data is damaged"));
  }
  const unsigned char* nonce = in + kMagic.size() + 1 + kKeyIdBytes;
  std::string plain(blob.size() - kHeaderBytes - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kHeaderBytes,
                                 blob.size() - kHeaderBytes, nonce, master.key.data()) != 0)
    return fail(std::string("the protected data is damaged or was protected under another master key"));
  return plain;
}

}  // namespace orvane::platform
