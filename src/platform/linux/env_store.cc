#include "platform/env_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "platform/bounded_file.h"
#include "platform/child_process.h"
#include "platform/executable_lookup.h"
#include "platform/in_place_file.h"
#include "platform/read_budget.h"
#include "platform/folders.h"
#include "platform/linux/shell_lexer.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvironmentD = "environment.d";
constexpr std::string_view kMachineEnvironment = "environment";
constexpr std::string_view kConfSuffix = ".conf";
// The shell start-up files, in reading order, with the shell that reads them.
struct ShellFile {
  std::string_view name;
  EnvFileKind kind;
};
constexpr ShellFile kShellFiles[] = {
    {".profile", EnvFileKind::BashStartup}, {".bash_profile", EnvFileKind::BashStartup},
    {".bashrc", EnvFileKind::BashStartup},  {".zshenv", EnvFileKind::ZshStartup},
    {".zshrc", EnvFileKind::ZshStartup},
};

// Why a line is left alone: the code the page words, and the text of logs and details.
struct KeepReasonText {
  EnvKeepReason reason;
  std::string_view code;
  std::string_view text;
};
constexpr KeepReasonText kKeepReasons[] = {
    {EnvKeepReason::HereDocument, "here_document", "inside a here-document"},
    {EnvKeepReason::ContinuedLine, "continued_line", "part of a line continued over several lines"},
    {EnvKeepReason::ContinuesList, "continues_list", "finishes a list or pipeline begun on the line above"},
    {EnvKeepReason::InBlock, "in_block", "inside a block (if, case, loop or function)"},
    {EnvKeepReason::NotSimple, "not_simple", "not a simple NAME=VALUE line"},
    {EnvKeepReason::SyntaxCheck, "syntax_check", "the file does not pass the shell's syntax check"},
    {EnvKeepReason::ReadOnly, "read_only", "the file is read-only"},
    {EnvKeepReason::Unplaced, "unplaced", "its place in the file's shell code could not be told for certain"},
};

std::mutex g_roots_mu;
std::optional<EnvStoreRoots> g_roots_override;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_with_continuation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// --- environment.d and /etc/environment ---

// The value of a line of these formats: a quoted value unquoted, else the text trimmed.
// nullopt when a quote opened here closes on a later line.
std::optional<std::string> plain_value(std::string_view raw) {
  raw = trim_blanks(raw);
  if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return std::string(raw);
  const char q = raw[0];
  std::string value;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == q) {
      if (!trim_blanks(raw.substr(i + 1)).empty()) return std::string(raw);  // text after the quote: keep it raw
      return value;
    }
    if (q == '"' && c == '\\' && i + 1 < raw.size()) c = raw[++i];
    value.push_back(c);
  }
  return std::nullopt;
}

std::vector<EnvAssignment> parse_plain_file(std::string_view text, bool allow_export) {
  std::vector<EnvAssignment> out;
  const auto lines = split_lines(text);
  bool continued = false;       // the line before ended with a backslash
  std::optional<char> open_quote;  // a quoted value spans lines
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    const size_t no = i + 1;
    if (continued || open_quote) {
      if (auto a = leading_assignment(line, allow_export))
        out.push_back({a->first, std::string(a->second), no, false, EnvKeepReason::ContinuedLine});
      if (open_quote) {
        // Still open unless this line holds the closing quote.
        size_t count = std::count(line.begin(), line.end(), *open_quote);
        if (count % 2 == 1) open_quote.reset();
      } else {
        continued = ends_with_continuation(line);
      }
      continue;
    }
    std::string_view body = trim_blanks(line);
    if (body.empty() || body[0] == '#' || body[0] == ';') continue;
    auto a = leading_assignment(line, allow_export);
    if (!a) {
      continued = ends_with_continuation(line);
      continue;
    }
    if (ends_with_continuation(line)) {
      out.push_back({a->first, std::string(a->second), no, false, EnvKeepReason::ContinuedLine});
      continued = true;
      continue;
    }
    auto value = plain_value(a->second);
    if (!value) {
      out.push_back({a->first, std::string(trim_blanks(a->second)), no, false, EnvKeepReason::ContinuedLine});
      open_quote = trim_blanks(a->second)[0];
      continue;
    }
    out.push_back({a->first, std::move(*value), no, true, {}});
  }
  return out;
}

// --- writing ---

// The file as it is now: its bytes, its mode and owner, and where a rewrite lands.
struct FileNow {
  std::string bytes;
  fs::path target;  // the file itself when `path` is a symbolic link
  struct stat st {};
};

Result<FileNow, EnvStoreError> open_for_rewrite(const fs::path& path) {
  auto open_error = [](int err, std::string detail = {}) {
    return EnvStoreError{EnvStoreError::Step::Open, err, std::move(detail)};
  };
  FileNow now;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(open_error(errno));
  now.target = real;
  std::free(real);
  if (::stat(now.target.c_str(), &now.st) != 0) return fail(open_error(errno));
  // A FIFO or a device in the file's place is never opened; the reason names it.
  auto bytes = read_bounded_file(now.target);
  if (!bytes) return fail(open_error(0, std::move(bytes.error())));
  if (!*bytes) return fail(open_error(ENOENT));
  now.bytes = std::move(**bytes);
  // The rewrite puts a new file in the same folder: that folder must let us.
  if (::access(now.target.parent_path().c_str(), W_OK | X_OK) != 0) return fail(open_error(errno));
  return now;
}

// A new file beside the old one with the same mode and owner, synced, then renamed over it.
// All of `bytes` to `fd`: 0, or the errno of the write that failed.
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

Result<void, EnvStoreError> replace_file(const FileNow& now, std::string_view bytes,
                                         const fs::path& recovery_folder) {
  auto write_error = [](int err) { return EnvStoreError{EnvStoreError::Step::Write, err, {}}; };
  auto changed = [&] {
    return EnvStoreError{EnvStoreError::Step::Changed, 0,
                         fmt::format("{} changed after it was read; nothing was written", now.target.string())};
  };
  auto in_place = [&]() -> Result<void, EnvStoreError> {
    // Compared through the rewrite's own descriptor just before its first change.
    if (int err = overwrite_in_place(now.target, bytes, {recovery_folder, std::nullopt, now.bytes}))
      return fail(err == FILE_CHANGED ? changed() : write_error(err));
    return {};
  };
  // A rename would leave the line in the file's other names.
  if (has_other_names(now.st)) return in_place();
  const std::vector<std::string> attributes = extended_attribute_names(now.target);
  const fs::path dir = now.target.parent_path();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.orvane-{:08x}", now.target.filename().string(), static_cast<uint32_t>(rng()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(write_error(errno));
  }
  if (fd < 0) return fail(write_error(EEXIST));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(write_error(err));
  };
  if (int err = write_all(fd, bytes)) return abandon(err);
  // Owner first: changing it clears set-id bits, which the mode then puts back.
  if ((now.st.st_uid != ::geteuid() || now.st.st_gid != ::getegid()) &&
      ::fchown(fd, now.st.st_uid, now.st.st_gid) != 0)
    return abandon(errno);
  // The ACL and extended attributes go along; where they cannot, the file is rewritten in
  // place and keeps them. The mode after them: an ACL brings its mask into the group bits.
  if (copy_extended_attributes(now.target, attributes, fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return in_place();
  }
  if (::fchmod(fd, now.st.st_mode & 07777) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  // As late as a rename allows: read once more just before the file is replaced.
  if (auto again = read_bounded_file(now.target); !again || !*again || **again != now.bytes) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(changed());
  }
  if (::rename(tmp.c_str(), now.target.c_str()) != 0) return abandon(errno);
  ::close(fd);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The shell that checks a start-up file's syntax, or nullopt when it is not installed.
std::optional<std::vector<std::string>> syntax_checker(EnvFileKind kind) {
  const char* path = std::getenv("PATH");
  std::string_view search = path ? path : "/usr/bin:/bin";
  std::string_view shell = kind == EnvFileKind::ZshStartup ? "zsh" : "bash";
  auto found = find_executable(shell, search, {});
  if (!found) {
    // PATH may be narrowed; the system's shell still checks.
    fs::path fallback = fs::path("/bin") / shell;
    if (::access(fallback.c_str(), X_OK) != 0) return std::nullopt;
    found = fallback;
  }
  return std::vector<std::string>{found->string(), "-n"};
}

// The check runs where the page waits for its answer: a shell that hangs or prints without
// end fails it instead of stalling the window. Its only output is the error it finds.
constexpr ChildLimits kSyntaxCheckLimits{std::chrono::milliseconds(5'000), 64 << 10, std::chrono::milliseconds(1'000)};

// The shell checks a file, not a pipe: it reads a pipe one byte at a time. The copy holds
// the user's values, so it lives in a folder of our own, 0700 with a 0600 file, and goes
// as soon as the check is done.
bool passes_syntax_check(const std::vector<std::string>& checker, std::string_view text) {
  std::string folder = (fs::temp_directory_path() / "orvane-check-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return false;
  const fs::path file = fs::path(folder) / "startup";
  bool passed = false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool written = write_all(fd, text) == 0;
    if (::close(fd) == 0 && written) {
      std::vector<std::string> argv = checker;
      argv.push_back(file.string());
      auto run = run_to_end(argv, {}, kSyntaxCheckLimits);
      passed = run && !run->timed_out && !run->output_cut && run->exit.code && *run->exit.code == 0;
    }
    ::unlink(file.c_str());
  }
  ::rmdir(folder.c_str());
  return passed;
}

// Every line the removal was to comment out stays, for `reason`.
void keep_all(EnvRemoval& removal, EnvKeepReason reason) {
  for (const auto& r : removal.removed) {
    EnvAssignment a;
    a.name = r.target.name;
    a.value = r.target.value;
    a.line = r.line;
    a.reason = reason;
    removal.kept.push_back(std::move(a));
  }
  removal.removed.clear();
}

void fill_detail(EnvStoreError& e) {
  if (!e.detail.empty()) return;  // already the reason, in words
  char buf[256];
  const char* text = strerror_r(e.err, buf, sizeof buf);
  e.detail = fmt::format("{} (os error {})", text, e.err);
}

}  // namespace

std::string_view env_keep_reason_code(EnvKeepReason reason) {
  for (const auto& r : kKeepReasons)
    if (r.reason == reason) return r.code;
  return {};
}

std::string_view env_keep_reason_text(EnvKeepReason reason) {
  for (const auto& r : kKeepReasons)
    if (r.reason == reason) return r.text;
  return {};
}

std::optional<EnvStoreRoots> env_store_roots() {
  {
    std::lock_guard lock(g_roots_mu);
    if (g_roots_override) return g_roots_override;
  }
  auto home = profile_folder();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
  return EnvStoreRoots{*home, config, "/etc"};
}

void set_env_store_roots(std::optional<EnvStoreRoots> roots) {
  std::lock_guard lock(g_roots_mu);
  g_roots_override = std::move(roots);
}

std::vector<EnvStoreFile> env_store_files(const EnvStoreRoots& roots) {
  std::vector<EnvStoreFile> files;
  // A file reached twice (~/.bash_profile linked to ~/.profile) is read once.
  std::set<fs::path> seen;
  auto add = [&](fs::path p, EnvScope scope, EnvFileKind kind) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec || !seen.insert(real).second) return;
    files.push_back({std::move(p), scope, kind});
  };
  auto conf_folder = [&](const fs::path& folder, EnvScope scope) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename().string().ends_with(kConfSuffix) && !fs::is_directory(p, ec)) found.push_back(p);
    }
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (auto& p : found) add(std::move(p), scope, EnvFileKind::EnvironmentD);
  };
  auto single = [&](fs::path p, EnvScope scope, EnvFileKind kind) {
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) add(std::move(p), scope, kind);
  };
  conf_folder(roots.config_home / kEnvironmentD, EnvScope::User);
  for (const ShellFile& f : kShellFiles) single(roots.home / f.name, EnvScope::User, f.kind);
  single(roots.machine / kMachineEnvironment, EnvScope::Machine, EnvFileKind::PamEnvironment);
  conf_folder(roots.machine / kEnvironmentD, EnvScope::Machine);
  return files;
}

std::vector<EnvAssignment> parse_env_file(std::string_view text, EnvFileKind kind) {
  switch (kind) {
    case EnvFileKind::EnvironmentD: return parse_plain_file(text, false);
    case EnvFileKind::PamEnvironment: return parse_plain_file(text, true);
    case EnvFileKind::BashStartup: return parse_shell_file(text, ShellDialect::Bash);
    case EnvFileKind::ZshStartup: return parse_shell_file(text, ShellDialect::Zsh);
  }
  return {};
}

std::vector<EnvStoreEntry> scan_env_store(const EnvStoreRoots& roots, std::vector<EnvStoreUnreadable>* unreadable) {
  std::vector<EnvStoreEntry> entries;
  for (const EnvStoreFile& file : env_store_files(roots)) {
    auto bytes = read_budgeted_file(file.path);
    if (!bytes) {
      if (unreadable) unreadable->push_back({file, std::move(bytes.error())});
      continue;
    }
    if (!*bytes) continue;  // gone since it was listed
    for (EnvAssignment& a : parse_env_file(**bytes, file.kind)) entries.push_back({file, std::move(a)});
  }
  return entries;
}

Result<EnvRewrite, EnvStoreError> plan_env_removal(const EnvStoreFile& file, const std::vector<EnvTarget>& targets,
                                                   std::string_view note) {
  auto now = open_for_rewrite(file.path);
  if (!now) {
    EnvStoreError e = now.error();
    fill_detail(e);
    return fail(std::move(e));
  }
  const auto found = parse_env_file(now->bytes, file.kind);
  const auto lines = split_lines(now->bytes);

  EnvRewrite rewrite;
  rewrite.file = file;
  rewrite.target = now->target;
  rewrite.uid = now->st.st_uid;
  rewrite.gid = now->st.st_gid;
  rewrite.mode = now->st.st_mode & 07777;
  rewrite.other_names = has_other_names(now->st);
  rewrite.read = now->bytes;
  EnvRemoval& removal = rewrite.removal;
  std::vector<bool> comment(lines.size(), false);
  // The assignments of each target, found in one pass: a file of many lines that set the
  // same variable costs its size, not its size times the targets.
  using Key = std::pair<std::string_view, std::string_view>;
  std::map<Key, size_t> by_target;
  std::vector<bool> repeated(targets.size(), false);  // named before in the list: done there
  for (size_t t = 0; t < targets.size(); ++t)
    repeated[t] = !by_target.emplace(Key(targets[t].name, targets[t].value), t).second;
  std::vector<std::vector<const EnvAssignment*>> matches(targets.size());
  for (const EnvAssignment& a : found)
    if (auto t = by_target.find(Key(a.name, a.value)); t != by_target.end())
      matches[t->second].push_back(&a);
  for (size_t t = 0; t < targets.size(); ++t) {
    if (repeated[t]) continue;
    const EnvTarget& target = targets[t];
    for (const EnvAssignment* a : matches[t]) {
      if (!a->editable) {
        removal.kept.push_back(*a);
        continue;
      }
      if (comment[a->line - 1]) continue;  // the same line named twice
      comment[a->line - 1] = true;
      removal.removed.push_back({target, a->line, std::string(lines[a->line - 1].text)});
    }
    if (matches[t].empty()) removal.absent.push_back(target);
  }
  // Its owner took the write bit away: not ours to change, whoever we run as.
  if ((now->st.st_mode & S_IWUSR) == 0) keep_all(removal, EnvKeepReason::ReadOnly);
  const bool shell_file = file.kind == EnvFileKind::BashStartup || file.kind == EnvFileKind::ZshStartup;
  const bool unplaced = std::any_of(removal.kept.begin(), removal.kept.end(),
                                    [](const EnvAssignment& k) { return k.reason == EnvKeepReason::Unplaced; });
  if (removal.removed.empty() && !(shell_file && unplaced)) return rewrite;

  std::string& text = rewrite.text;
  if (!removal.removed.empty()) {
    text.reserve(now->bytes.size() + removal.removed.size() * (note.size() + 8));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!comment[i]) {
        text.append(lines[i].text).append(lines[i].end);
        continue;
      }
      std::string_view end = lines[i].end.empty() ? std::string_view("\n") : lines[i].end;
      text.append("# ").append(note).append(end);
      text.append("# ").append(lines[i].text).append(lines[i].end);
    }
  }

  if (shell_file) {
    auto checker = syntax_checker(file.kind);
    // A file the shell already rejects, or an edit it would reject, is not ours to change;
    // where the shell rejects the file, that is also why the lexer could not place a line.
    if (checker && !passes_syntax_check(*checker, now->bytes)) {
      keep_all(removal, EnvKeepReason::SyntaxCheck);
      for (EnvAssignment& k : removal.kept)
        if (k.reason == EnvKeepReason::Unplaced) k.reason = EnvKeepReason::SyntaxCheck;
      text.clear();
    } else if (checker && !removal.removed.empty() && !passes_syntax_check(*checker, text)) {
      keep_all(removal, EnvKeepReason::SyntaxCheck);
      text.clear();
    }
  }
  return rewrite;
}

Result<void, EnvStoreError> commit_env_removal(const EnvRewrite& rewrite) {
  if (rewrite.removal.removed.empty()) return {};
  FileNow now;
  now.target = rewrite.target;
  now.st.st_uid = rewrite.uid;
  now.st.st_gid = rewrite.gid;
  now.st.st_mode = S_IFREG | rewrite.mode;
  now.st.st_nlink = rewrite.other_names ? 2 : 1;
  now.bytes = rewrite.read;
  // Looked at once more just before the write: a line another program added since the plan
  // read the file would be lost with the planned text.
  auto bytes = read_bounded_file(now.target);
  if (!bytes || !*bytes || **bytes != rewrite.read)
    return fail(EnvStoreError{EnvStoreError::Step::Changed, 0,
                              fmt::format("{} changed after it was read; nothing was written", now.target.string())});
  if (auto w = replace_file(now, rewrite.text, rewrite.recovery_folder); !w) {
    EnvStoreError e = w.error();
    fill_detail(e);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace orvane::platform
