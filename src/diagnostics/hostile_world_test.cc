// A world that would hang or flood a careless reader: the dump still answers at once,
// with every section and each problem on its own line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diagnostics/dump_fixture.h"
#include "diagnostics/masking.h"
#include "diagnostics/sections.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The dump of a world, or a failed test when it does not answer within a generous limit.
std::string dump_with_hang_guard(const DumpWorld& world) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  std::thread([world, done] { done->set_value(diagnostic_dump(world)); }).detach();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the dump did not answer within 30 s";
    std::_Exit(1);  // the stuck thread cannot be joined
  }
  return answer.get();
}

TEST(HostileWorld, FifoDeviceHugeFileAndLineFeedNameEachBecomeALine) {
  test::DumpWorldDir w;
  const fs::path state = w.data / "state.json";
  const fs::path settings = w.home / ".claude" / "settings.json";
  const fs::path bashrc = w.home / ".bashrc";
  const fs::path odd = w.home / ".config" / "environment.d" / "a\n=== Forged ===\nb.conf";
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((w.sys / "etc" / "hosts").c_str(), 0600), 0);
  fs::create_directories(settings.parent_path());
  fs::create_symlink("/dev/zero", settings);
  {
    int fd = ::open(bashrc.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);  // sparse: 2 GiB of nothing on disk
    ::close(fd);
  }
  w.write(odd, "OPENAI_API_KEY=x\n");
  w.write(w.home / ".claude" / "ccsc-\n.settings.json", "{}");

  std::string dump = dump_with_hang_guard(w.world());
  EXPECT_EQ(test::section_titles(dump).size(), 12u);
  EXPECT_EQ(dump.find("\n=== Forged"), std::string::npos);
  EXPECT_EQ(test::section_lines(dump, "Orvane app state")[0],
            "(failed to load state.json: io error on " + state.string() + ": not a regular file (FIFO))");
  EXPECT_EQ(test::section_lines(dump, "~/.claude/settings.json"),
            (Lines{"Path: " + settings.string(), "Exists: unreadable (not a regular file (character device))"}));
  EXPECT_EQ(test::section_lines(dump, "Hosts file scan for Anthropic / OpenAI / tolvex pinning")[1],
            "(unreadable: not a regular file (FIFO))");
  Lines profiles =
      test::section_lines(dump, "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references");
  EXPECT_EQ(profiles[2], bashrc.string() + ": (unreadable: too large to read (2147483648 bytes; at most "
                                           "33554432 are read))");
  std::string odd_shown = (w.home / ".config" / "environment.d").string() + "/a\\n=== Forged ===\\nb.conf:";
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), odd_shown), profiles.end()) << dump;
  Lines footprints = test::section_lines(dump, "Competing tool footprints");
  EXPECT_EQ(footprints.back(), "  ccsc-\\n.settings.json");
}

// One long line of values that each open a group and never close it: every value is masked
// once, not looked into again for each group inside it.
TEST(HostileWorld, ALongLineOfUnclosedSecretValuesIsMaskedInOnePass) {
  test::DumpWorldDir w;
  std::string toml = "model_providers.x = { ", shell = "export OPENAI_API_KEY=";
  for (int i = 0; i < 200000; ++i) {
    toml += "api_key = [ ";
    shell += "KEY=$( ";
  }
  w.write(w.home / ".codex" / "config.toml", toml + "\n");
  w.write(w.home / ".bashrc", shell + "\n");
  std::string dump = dump_with_hang_guard(w.world());
  EXPECT_EQ(test::section_titles(dump).size(), 12u);
  EXPECT_NE(dump.find("  model_providers.x = { api_key = [ *** = [ "), std::string::npos);
}

// Lines of escapes nested deep, of entity ends without a start and of hex groups, with a
// key held: each escape is undone once as the line is read, never the line read again for
// each layer, and the key at the end of the line is still found.
TEST(HostileWorld, DeeplyNestedEscapesAreUndoneInOnePass) {
  test::DumpWorldDir w;
  const std::string key = "held-Key-9Tq2Wm4Xe6Ry8Lp3";
  w.write(w.data / "secret-codex", key + "\n");
  std::string deep = "export CLAUDE_A=";
  for (int i = 0; i < 200000; ++i) deep += "%25";
  deep += "41 ";
  for (char c : key) deep += fmt::format("%{}{:02x}", [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "25";
    return s;
  }(), static_cast<unsigned char>(c));
  std::string ends = "export CLAUDE_B=&";
  for (int i = 0; i < 200000; ++i) ends += "x;\\x5";
  std::string hex = "export CLAUDE_C=";
  for (int i = 0; i < 200000; ++i) hex += "0a:";
  w.write(w.home / ".bashrc", deep + "\n" + ends + "\n" + hex + "\n");
  std::string dump = dump_with_hang_guard(w.world());
  Lines lines = test::section_lines(dump, "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references");
  auto line = [&](std::string_view head) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); });
    return it == lines.end() ? std::string() : *it;
  };
  EXPECT_EQ(dump.find(key), std::string::npos);
  const std::string a = line("  line 1: export CLAUDE_A=%25%25%25");
  EXPECT_TRUE(a.ends_with("%25%2541 " + mask_secret(deep.substr(deep.rfind(' ') + 1)))) << a.substr(0, 100);
  EXPECT_EQ(line("  line 2: ").size(), 10 + ends.size());
  EXPECT_EQ(line("  line 3: ").size(), 10 + hex.size());
}

TEST(HostileWorld, AFailureInsideOneSectionIsOneLineAndTheOthersAreBuilt) {
  test::DumpWorldDir w;
  DumpWorld world = w.world();
  world.env = [](std::string_view) -> std::optional<std::string> { throw std::runtime_error("environment gone"); };
  std::string dump = dump_with_hang_guard(world);
  EXPECT_EQ(test::section_titles(dump).size(), 12u);
  EXPECT_EQ(test::section_lines(dump, "Process env (note: a hard `export` here wins over settings.json env)"),
            Lines{"(section failed: environment gone)"});
  EXPECT_EQ(test::section_lines(dump, "OS proxy settings (what the rest of the machine uses)"),
            Lines{"(not collected on this platform)"});
  // The profile scan had written its home files before it needed the environment.
  Lines profiles =
      test::section_lines(dump, "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references");
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(profiles.back(), "(section failed: environment gone)");
  EXPECT_EQ(profiles.front(), (w.home / ".profile").string() + ": (not present)");

  // A failure where a group decides which sections it writes still leaves the others.
  world = w.world();
  world.codex_home = []() -> Result<std::filesystem::path> { throw std::runtime_error("no codex"); };
  dump = dump_with_hang_guard(world);
  EXPECT_NE(dump.find("\n(section failed: no codex)\n\n=== Hosts file scan"), std::string::npos) << dump;
  EXPECT_EQ(test::section_titles(dump).back(), "Competing tool footprints");
}

// Many names in environment.d for one large file: the dump reads what its one budget allows
// in all, whatever the number of names, says in place of each file what it left out, and
// stops reading when its time is up (on a clock that moves one second for each look).
TEST(HostileWorld, ManyNamesForOneLargeFileAreReadWithinOneBudget) {
  constexpr const char* kProfiles = "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references";
  struct Case {
    const char* name;
    size_t file_bytes;
    uint64_t budget_bytes;
    bool moving_clock;
    size_t read, left_out_each, left_out_together;
  } cases[] = {
      {"each name past the budget", 20u << 20, 16u << 20, false, 0, 10, 0},
      {"three names within the budget", 300u << 10, 1u << 20, false, 3, 7, 0},
      {"the budget just met, then spent", 256u << 10, 1u << 20, false, 4, 0, 6},
      {"time runs out", 1u << 10, 16u << 20, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DumpWorldDir w;
    const fs::path folder = w.home / ".config" / "environment.d", file = w.root / "big";
    std::string text(c.file_bytes - 26, 'x');
    for (size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
    w.write(file, text + "\nexport OPENAI_API_KEY=z1\n");
    fs::create_directories(folder);
    for (int i = 0; i < 10; ++i) fs::create_symlink(file, folder / ("name" + std::to_string(i) + ".conf"));
    DumpWorld world = w.world();
    world.budget.bytes = c.budget_bytes;
    auto ticks = std::make_shared<int64_t>(0);
    if (c.moving_clock) {
      w.write(w.home / ".claude" / "settings.json", "{}");
      world.budget.time = std::chrono::seconds(1);
      world.budget.clock = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds((*ticks)++)); };
    }
    std::string dump = dump_with_hang_guard(world);
    EXPECT_EQ(test::section_titles(dump).size(), 12u);
    EXPECT_LT(dump.size(), c.budget_bytes + (64u << 10)) << "no more is shown than was read";
    Lines profiles = test::section_lines(dump, kProfiles);
    size_t read = 0, each = 0, together = 0, timed = 0;
    const std::string left_out = fmt::format(fmt::runtime(DUMP_LEFT_OUT_BYTES), c.budget_bytes);
    for (const std::string& l : profiles) {
      if (l.find("/name") != std::string::npos && l.ends_with(".conf:")) ++read;
      if (l.find("/name") != std::string::npos && l.ends_with(left_out + ")")) ++each;
      if (l == fmt::format(fmt::runtime(DUMP_FILES_LEFT_OUT), 6)) ++together;
    }
    for (size_t at = 0; (at = dump.find(fmt::format(fmt::runtime(DUMP_LEFT_OUT_TIME), 1000), at)) != std::string::npos; ++at)
      ++timed;
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(each, c.left_out_each);
    EXPECT_EQ(together, c.left_out_together ? 1u : 0u);
    if (c.moving_clock) {
      EXPECT_GT(timed, 0u) << dump;
      EXPECT_EQ(read, 0u);
      EXPECT_NE(std::find(profiles.begin(), profiles.end(), fmt::format(fmt::runtime(DUMP_FILES_LEFT_OUT), 10)),
                profiles.end())
          << dump;
    }
  }
}

}  // namespace
}  // namespace orvane
