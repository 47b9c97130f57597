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
// /etc/environment.d (by name). Files that do not exist are left out.
std::vector<EnvStoreFile> env_store_files(const EnvStoreRoots& roots);

// One variable assignment found in a file.
struct EnvAssignment {
  std::string name;
  std::string value;      // as the file's reader sees it for an editable line; else the raw text
  size_t line = 0;        // 1-based
  bool editable = false;  // a simple line at the top level
  std::string reason;     // why it is not editable
};

// The assignments of a file's text, in line order.
std::vector<EnvAssignment> parse_env_file(std::string_view text, EnvFileKind kind);

// An assignment found in the store.
struct EnvStoreEntry {
  EnvStoreFile file;
  EnvAssignment assignment;
};
// Every assignment of every file, in reading order; a file that cannot be read is skipped.
std::vector<EnvStoreEntry> scan_env_store(const EnvStoreRoots& roots);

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
// not writable), or the rewrite itself failed. `detail` is the system's text.
struct EnvStoreError {
  enum class Step { Open, Write } step = Step::Open;
  int err = 0;
  std::string detail;
};

// A rewrite of one file, worked out but not yet written.
struct EnvRewrite {
  EnvStoreFile file;
  EnvRemoval removal;
  std::string text;           // the new content
  std::filesystem::path target;  // where it is written (through a symbolic link)
  unsigned uid = 0, gid = 0, mode = 0;
};

// Works out the rewrite that comments out every editable line of the file that sets one
// of the targets to its value, each under `note` (a comment line of ours). A shell file
// must pass the shell's syntax check before and after, else its targets are reported as
// kept. Reads only; fails when the file cannot be read or its folder not written.
[[nodiscard]] Result<EnvRewrite, EnvStoreError> plan_env_removal(const EnvStoreFile& file,
                                                                 const std::vector<EnvTarget>& targets,
                                                                 std::string_view note);
// Writes the rewrite atomically, keeping the file's mode and owner; nothing when it removes nothing.
[[nodiscard]] Result<void, EnvStoreError> commit_env_removal(const EnvRewrite& rewrite);

}  // namespace orvane::platform
