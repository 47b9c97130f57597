#pragma once
// Test fixture of the updater's tests: a minisign key pair made at test time with the
// minisign tool, update packages made with tar, and the tool's own verdict on a signature.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/minisign.h"
#include "tests/support/temp_dir.h"

namespace orvane::test {

// Runs a program without a shell; its exit code (-1 when it could not run). Output is dropped.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string base64(std::string_view bytes) {
  std::string out(bytes.size() / 3 * 4 + 8, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A key pair in a folder of its own, the secret key without a password.
struct KeyPair {
  std::filesystem::path pub, key;
  std::string pub_file() const { return read_file(pub); }
  std::string pubkey_setting() const { return base64(pub_file()); }
};

class UpdateFixture {
 public:
  static constexpr const char* TOOL = MINISIGN_TOOL;

  UpdateFixture() {
    EXPECT_EQ(::access(TOOL, X_OK), 0) << "the minisign tool is missing: run scripts/install-deps.sh";
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  KeyPair make_key(const std::string& name) {
    KeyPair k{dir() / (name + ".pub"), dir() / (name + ".key")};
    EXPECT_EQ(run_program({TOOL, "-G", "-f", "-W", "-p", k.pub.string(), "-s", k.key.string()}), 0);
    return k;
  }

  // Signs a file and returns the .minisig text; `legacy` for a signature over the raw data.
  std::string sign(const KeyPair& k, const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) {
    std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {TOOL, "-S", "-s", k.key.string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run_program(argv), 0);
    return read_file(sig);
  }

  // The tool's own verdict on signature text for a file's bytes, with `-H` when asked.
  bool tool_accepts(const KeyPair& k, const std::string& data, const std::string& signature,
                    bool require_prehashed = false) {
    std::filesystem::path d = dir() / "verdict.data", s = dir() / "verdict.minisig";
    write_file(d, data);
    write_file(s, signature);
    std::vector<std::string> argv = {TOOL, "-V", "-q", "-p", k.pub.string(), "-m", d.string(), "-x", s.string()};
    if (require_prehashed) argv.push_back("-H");
    return run_program(argv) == 0;
  }

  // A package as the release makes it: `files` (name, bytes) packed with tar and gzip.
  std::string make_package(const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::path stage = dir() / "stage";
    std::filesystem::remove_all(stage);
    std::vector<std::string> argv = {"/bin/tar", "-czf", (dir() / "package.tar.gz").string(), "-C", stage.string()};
    for (const auto& [name, bytes] : files) {
      write_file(stage / name, bytes);
      std::filesystem::permissions(stage / name, std::filesystem::perms(0755));
      argv.push_back(name);
    }
    EXPECT_EQ(run_program(argv), 0);
    return read_file(dir() / "package.tar.gz");
  }

 private:
  TempDir dir_;
};

}  // namespace orvane::test
