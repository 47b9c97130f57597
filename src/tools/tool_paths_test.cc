/*
 * Checks how the tools' home folders, executables and installed state follow from the environment
 * and the disk. A case describes its variables in an `Environment`, a `ScopedEnvironment` applies
 * them before the lookup is called, and the files live under a `TempDir`. The first two tests run
 * tables of independent cases; the last two build up their state step by step, so the order of
 * their statements matters.
 */
#include "tools/tool_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Every variable the lookups read, set or unset for one case.
struct Environment {
  // nullopt leaves a variable unset, so the lookup moves on to its next source. `path` and
  // `npm_prefix` default to that, which lets a case stop after `home`.
  std::optional<std::string> test_home, codex_home, claude_home, home, path = {}, npm_prefix = {};
};

// `g` takes no value from the case: the lower-case npm variable is kept unset so that one from the
// shell running the tests cannot steer the npm lookup.
struct ScopedEnvironment {
  test::ScopedEnv a, b, c, d, e, f, g;
  explicit ScopedEnvironment(const Environment& env)
      : a("ORVANE_TEST_HOME", env.test_home),
        b("CODEX_HOME", env.codex_home),
        c("CLAUDE_HOME", env.claude_home),
        d("HOME", env.home),
        e("PATH", env.path),
        f("NPM_CONFIG_PREFIX", env.npm_prefix),
        g("npm_config_prefix", std::nullopt) {}
};

// ASSERT_EQ needs a void function and ends only this helper, so after a failed chmod the calling
// test still goes on.
void make_executable(const fs::path& p, bool exec = true) {
  test::write_file(p, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(p.c_str(), exec ? 0755 : 0644), 0);
}

TEST(ToolHomes, ResolutionOrder) {
  test::TempDir tmp;
  const std::string t = (tmp / "t").string(), h = (tmp / "h").string();
  struct Case {
    const char* name;
    Environment env;
    std::string codex, claude;
  };
  const Case cases[] = {
      {"test home wins over both variables", {t, "/c", "/k", h}, t, t + "/.claude"},
      {"tool variables", {std::nullopt, "/c", "/k", h}, "/c", "/k"},
      {"values are used unchanged", {std::nullopt, "/c  ", "", h}, "/c  ", ""},
      {"profile folder", {std::nullopt, std::nullopt, std::nullopt, h}, h + "/.codex", h + "/.claude"},
      {"empty test home", {"", "/c", "/k", h}, "", ".claude"},
      {"not UTF-8 counts as absent", {std::nullopt, "/c\xFF", "/k\xFF", h}, h + "/.codex", h + "/.claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env(c.env);
    EXPECT_EQ(CodexPaths::resolve().value(), fs::path(c.codex));
    EXPECT_EQ(ClaudePaths::resolve().value(), fs::path(c.claude));
  }
}

TEST(ToolExecutables, PathFirstThenNpmGlobalBinAlone) {
  test::TempDir tmp;
  const fs::path home = tmp / "home", bin1 = tmp / "bin1", bin2 = tmp / "bin2", prefix = tmp / "prefix";
  // bin1 comes before bin2 on PATH and holds only unusable entries, so a search that stopped at
  // the first matching name would return bin1/codex instead of bin2/codex.
  make_executable(bin2 / "codex");
  make_executable(bin1 / "codex", false);  // no execute bit: skipped
  fs::create_directories(bin1 / "claude");   // a folder: skipped
  make_executable(home / ".npm-global/bin/claude");
  make_executable(home / ".npm-global/bin/codex");
  make_executable(prefix / "bin/claude");
  const std::string path = bin1.string() + ":" + bin2.string();
  struct Case {
    const char* name;
    Environment env;
    const char* tool;
    std::optional<fs::path> found;
  };
  // A given npm prefix replaces the folder under home: `prefix` holds no codex, so that case ends
  // in nullopt although home/.npm-global/bin/codex exists.
  const Case cases[] = {
      {"PATH hit wins", {{}, {}, {}, home.string(), path}, "codex", bin2 / "codex"},
      {"npm folder when PATH has none", {{}, {}, {}, home.string(), path}, "claude", home / ".npm-global/bin/claude"},
      {"npm prefix variable", {{}, {}, {}, home.string(), path, prefix.string()}, "claude", prefix / "bin/claude"},
      {"PATH unset", {{}, {}, {}, home.string(), std::nullopt}, "codex", home / ".npm-global/bin/codex"},
      {"only the npm folder is searched second", {{}, {}, {}, home.string(), "", prefix.string()}, "codex",
       std::nullopt},
      {"nothing anywhere", {{}, {}, {}, (tmp / "nohome").string(), bin1.string()}, "claude", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env(c.env);
    EXPECT_EQ(find_tool_executable(c.tool), c.found);
  }
}

TEST(ToolExecutables, DeletedWorkingFolderStillSearchesAbsoluteFolders) {
  test::TempDir tmp;
  const fs::path home = tmp / "home", bin = tmp / "bin", gone = tmp / "gone";
  make_executable(bin / "codex");
  make_executable(home / ".npm-global/bin/claude");
  fs::create_directories(gone);
  // Read while the working folder still exists, as current_path() fails once it is removed. The
  // checks below are EXPECTs, so a failed one still reaches the line that goes back.
  const fs::path before = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  // "rel" could only be resolved against the removed folder; the search has to pass over it and
  // reach `bin`.
  ScopedEnvironment env({{}, {}, {}, home.string(), "rel:" + bin.string()});
  EXPECT_EQ(find_tool_executable("codex"), bin / "codex");
  EXPECT_EQ(find_tool_executable("claude"), home / ".npm-global/bin/claude");
  fs::current_path(before);
}

TEST(ToolInstalled, HomeFolderExecutableOrNativeLauncher) {
  test::TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  ScopedEnvironment env({{}, {}, {}, home.string(), (tmp / "empty-bin").string()});
  EXPECT_FALSE(codex_installed(home / ".codex"));
  EXPECT_FALSE(claude_installed(home / ".claude"));

  fs::create_directories(home / ".codex");
  EXPECT_TRUE(codex_installed(home / ".codex"));

  // The native installer's launcher beside the default home counts, whatever kind of entry.
  fs::create_directories(home / ".local/bin");
  fs::create_symlink("/nonexistent", home / ".local/bin/claude");
  EXPECT_FALSE(claude_installed(home / ".claude"));  // a dangling link is no entry
  fs::remove(home / ".local/bin/claude");
  test::write_file(home / ".local/bin/claude", "");
  EXPECT_TRUE(claude_installed(home / ".claude"));
  // With the trailing slash, parent_path() is home/.claude itself and not home, so finding the
  // launcher beside the folder has to allow for it.
  EXPECT_TRUE(claude_installed(home / ".claude/"));
  EXPECT_FALSE(claude_installed(tmp / "elsewhere/.claude"));
  EXPECT_FALSE(claude_installed(""));

  // The same folder gave false above: the npm executable is found through HOME and counts whatever
  // home is passed.
  make_executable(home / ".npm-global/bin/claude");
  EXPECT_TRUE(claude_installed(tmp / "elsewhere/.claude"));
}

}  // namespace
}  // namespace orvane
