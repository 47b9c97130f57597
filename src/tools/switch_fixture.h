#pragma once
// Test sandbox of the switch commands: a data folder with both keys stored and the tool homes
// under one temporary folder, an empty search path, no proxy variables, and helpers to read
// the state, take a picture of every file and stamp a file's identity.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/state_file.h"
#include "core/state_lock.h"
#include "tests/support/proxy_port_lock.h"
#include "tests/support/temp_dir.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "tools/switch_commands.h"

namespace orvane::test {

namespace fs = std::filesystem;

inline constexpr const char* CODEX_KEY = "sk-codex-stored-key-A1b2";
inline constexpr const char* CLAUDE_KEY = "sk-ant-claude-stored-key-C3d4";
// The gateway base URL the switches are given where no real gateway needs to answer.
inline const std::string GATEWAY = "https://gateway.example.test";

// What a switch puts into a tool's files: none of it may stay after the switch is off.
inline const std::vector<std::string>& switch_texts() {
  static const std::vector<std::string> texts = {std::string(CODEX_STUB_KEY), CLAUDE_KEY, CODEX_KEY,
                                                 std::string(LOCAL_PROXY_URL), GATEWAY};
  return texts;
}

// Every file under `root` (relative path to bytes; folders as "<dir>"), less the lock file.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.path().filename() == ".state.lock") continue;
    out[rel] = e.is_directory() ? std::string("<dir>") : read_file(e.path());
  }
  return out;
}

// Inode and modification time: a rewrite through atomic_write changes both.
struct Stamp {
  ino_t inode = 0;
  long long mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
inline Stamp stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

inline std::optional<std::string> file_or_none(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return read_file(p);
}

// One user's machine. Construct one per case; it sets the environment for its lifetime.
class SwitchSandbox {
 public:
  TempDir root;
  fs::path data = root / "data";
  fs::path home = root / "home";  // the Codex home
  fs::path claude_home = home / ".claude";
  fs::path config = home / "config.toml";
  fs::path auth = home / "auth.json";
  fs::path settings = claude_home / "settings.json";
  fs::path skill = home / "skills" / "orvane-image-api";
  fs::path state_file = data / "state.json";

  SwitchSandbox() {
    fs::create_directories(data);
    fs::create_directories(claude_home);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "profile");
    write_file(data / "secret-codex", CODEX_KEY);
    write_file(data / "secret-claude", CLAUDE_KEY);
  }

  AppState state() const {
    auto s = load_state(state_file);
    EXPECT_TRUE(s.ok()) << s.error().display();
    return s.ok() ? *s : AppState{};
  }
  void set_state(const AppState& s) const { ASSERT_TRUE(save_state(state_file, s).ok()); }

  // The reply every call gets: the state as JSON, after checking that the lock is still held.
  static Result<Json, std::string> state_reply(const AppState& s) {
    bool free = std::async(std::launch::async, [] {
                  if (!STATE_LOCK.try_lock()) return false;
                  STATE_LOCK.unlock();
                  return true;
                }).get();
    EXPECT_FALSE(free) << "the answer is built after STATE_LOCK was released";
    return state_to_json(s);
  }

  // A successful call's state; a failed call is a test failure.
  static AppState ok(const Result<Json, std::string>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return AppState{};
    auto s = load_state_json(*r);
    return s;
  }

  AppState codex_on(const std::string& url) const {
    hold_proxy_port_lock();
    return ok(deduzi_codex_on(url, state_reply));
  }
  AppState claude_on(const std::string& url) const { return ok(deduzi_claude_on(url, state_reply)); }
  AppState codex_off() const { return ok(deduzi_codex_off(state_reply)); }
  AppState claude_off() const { return ok(deduzi_claude_off(state_reply)); }

 private:
  // The reply's JSON read back the way state.json is.
  static AppState load_state_json(const Json& j) {
    TempDir tmp;
    write_file(tmp / "state.json", j.dump() + "\n");  // compact: a large original stays within the reader's bound
    auto s = load_state(tmp / "state.json");
    EXPECT_TRUE(s.ok()) << s.error().display();
    return s.ok() ? *s : AppState{};
  }

  ScopedEnv data_env_{"ORVANE_DATA_DIR", data.string()};
  ScopedEnv home_env_{"ORVANE_TEST_HOME", home.string()};
  ScopedEnv profile_env_{"HOME", (root / "profile").string()};
  ScopedEnv path_env_{"PATH", (root / "bin").string()};
  ScopedEnv unset_[14] = {{"CODEX_HOME", std::nullopt},  {"CLAUDE_HOME", std::nullopt},
                          {"APPDATA", std::nullopt},     {"XDG_DATA_HOME", std::nullopt},
                          {"NPM_CONFIG_PREFIX", std::nullopt}, {"npm_config_prefix", std::nullopt},
                          {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                          {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

}  // namespace orvane::test
