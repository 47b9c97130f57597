#pragma once
// The persistent environment: the files that give a user's sessions their variables.
// User scope: $XDG_CONFIG_HOME/environment.d/*.conf and the shell start-up files;
// machine scope: /etc/environment and /etc/environment.d/*.conf. Only simple
// `[export ]NAME=VALUE` lines at a file's top level may be edited; any other line that
// sets a variable is found but left alone, since no edit of ours could keep it right.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvane::platform {

enum class EnvScope { User, Machine };

// How a file is read: systemd's environment.d, pam_env's /etc/environment, or a shell.
enum class EnvFileKind { EnvironmentD, PamEnvironment, BashStartup, ZshStartup };

// Where the two scopes live.
struct EnvStoreRoots {
  std::filesystem::path home;         // the shell start-up files
  std::filesystem::path config_home;  // holds environment.d
  std::filesystem::path machine;      // holds environment and environment.d ("/etc")
};

// The roots of this user: the profile folder, $XDG_CONFIG_HOME when absolute (else
// ~/.config) and /etc; nullopt without a profile folder. An override set by
// set_env_store_roots wins: tests point both scopes into a temporary folder with it.
std::optional<EnvStoreRoots> env_store_roots();
void set_env_store_roots(std::optional<EnvStoreRoots> roots);

struct EnvStoreFile {
  std::filesystem::path path;
  EnvScope scope = EnvScope::User;
  EnvFileKind kind = EnvFileKind::EnvironmentD;
};

// The files of both scopes in reading order: the user's environment.d (by name), then
// ~/.profile, ~/.bash_profile, ~/.bashrc, ~/.zshenv, ~/.zshrc; then /etc/environment and
// /etc/environment.d (by name). Names that do not exist or are folders are left out; a
// FIFO or a device in a file's place is listed, so that reading it can say why it is not read.
std::vector<EnvStoreFile> env_store_files(const EnvStoreRoots& roots);

// Why a line that sets a variable is left alone. Each has a stable code (for the page,
// which words it in its own language) and an English text (for logs and repair details).
enum class EnvKeepReason {
  None,
  HereDocument,   // inside a here-document's body
  ContinuedLine,  // inside a word, quote or substitution begun above, or after a backslash-newline
  ContinuesList,  // the command above ends in &&, ||, | or |&: this line finishes it
  InBlock,        // inside if, case, a loop, a function or a group
  NotSimple,      // not one NAME=VALUE alone on its line
  SyntaxCheck,    // the shell rejects the file as it is, or as the edit would leave it
  ReadOnly,       // its owner took the write bit away
  Unplaced,       // a simple line, but the shell code around it could not be followed for certain
};
std::string_view env_keep_reason_code(EnvKeepReason reason);
std::string_view env_keep_reason_text(EnvKeepReason reason);

// One variable assignment found in a file.
struct EnvAssignment {
  std::string name;
  std::string value;      // as the file's reader sees it for an editable line; else the raw text
  size_t line = 0;        // 1-based
  bool editable = false;  // a simple line at the top level
  EnvKeepReason reason = EnvKeepReason::None;  // why it is not editable
};

// The assignments of a file's text, in line order.
std::vector<EnvAssignment> parse_env_file(std::string_view text, EnvFileKind kind);

// An assignment found in the store.
struct EnvStoreEntry {
  EnvStoreFile file;
  EnvAssignment assignment;
};
// A file of the store that is there but not to be read (not a regular file, too large,
// no permission), and the reason.
struct EnvStoreUnreadable {
  EnvStoreFile file;
  std::string reason;
};
// Every assignment of every file, in reading order, each file read within the thread's
// read budget (platform/read_budget.h) when one is begun. A file that cannot be read, or
// that the budget leaves out, is skipped and, when `unreadable` is given, listed there.
std::vector<EnvStoreEntry> scan_env_store(const EnvStoreRoots& roots,
                                          std::vector<EnvStoreUnreadable>* unreadable = nullptr);

// A variable to take out of one file, by name and value.
struct EnvTarget {
  std::string name;
  std::string value;
};

// What a removal did with each target.
struct EnvRemoval {
  struct Line {
    EnvTarget target;
    size_t line = 0;       // where it was before the rewrite
    std::string text;      // the line as it was, without its line end
  };
  std::vector<Line> removed;   // commented out
  std::vector<EnvAssignment> kept;  // found, but not on an editable line
  std::vector<EnvTarget> absent;    // not set in the file (any more)
};

// Why a removal failed: the file could not be opened for the rewrite (read, or its folder
// not writable), or the rewrite itself failed. `detail` is the system's text, or the
// reason the file is not read at all.
struct EnvStoreError {
  // Changed: another program wrote the file after it was read, and nothing was written.
  enum class Step { Open, Write, Changed } step = Step::Open;
  int err = 0;
  std::string detail;
};

// A rewrite of one file, worked out but not yet written.
struct EnvRewrite {
  EnvStoreFile file;
  EnvRemoval removal;
  std::string text;           // the new content
  std::string read;           // the content it was worked out from
  std::filesystem::path target;  // where it is written (through a symbolic link)
  unsigned uid = 0, gid = 0, mode = 0;
  bool other_names = false;  // a hard link: rewritten in place, so every name loses the line
  // Where the original waits while a file is rewritten in place (the data folder's
  // write-recovery folder); the caller sets it, and without it no file is rewritten in place.
  std::filesystem::path recovery_folder;
};

// Works out the rewrite that comments out every editable line of the file that sets one
// of the targets to its value, each under `note` (a comment line of ours). A file without
// its owner's write bit is not rewritten, and a shell file must pass the shell's syntax
// check before and after; else its targets are reported as kept. Reads only; fails when
// the file cannot be read or its folder not written.
[[nodiscard]] Result<EnvRewrite, EnvStoreError> plan_env_removal(const EnvStoreFile& file,
                                                                 const std::vector<EnvTarget>& targets,
                                                                 std::string_view note);
// Writes the rewrite atomically, keeping the file's mode and owner (a file with more than one
// name in place, its inode kept, after the caller's backup); nothing when it removes nothing.
// A file that no longer holds what the plan read is not written (Step::Changed).
[[nodiscard]] Result<void, EnvStoreError> commit_env_removal(const EnvRewrite& rewrite);

}  // namespace orvane::platform
