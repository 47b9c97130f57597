// The hosts-file scan and the shell start-up file scan.
#include <gtest/gtest.h>

#include "diagnostics/dump_fixture.h"
#include "platform/env_store.h"

namespace orvane {
namespace {

using test::section_lines;
using Lines = std::vector<std::string>;
// Both titles repeat the scan's own text word for word, because section_lines finds a section by
// its title; a changed title has to be changed here too.
constexpr std::string_view kHosts = "Hosts file scan for Anthropic / OpenAI / tolvex pinning";
constexpr std::string_view kProfiles = "Shell rc / profile scan for ANTHROPIC / OPENAI / claude / codex references";

TEST(HostsScan, RecordsPinningLinesWithTheirNumbersTrimmedInTheirOwnCase) {
  struct Case {
    std::string name, content;
    Lines lines;  // after the path line
  };
  const Case cases[] = {
      {"pins",
       "127.0.0.1 localhost\n\n# 10.0.0.1 api.openai.com\n4\n5\n6\n7\n8\n9\n10\n11\n"
       "127.0.0.1 api.anthropic.com\n   10.1.2.3   API.OPENAI.COM  \r\n1.2.3.4 relay.tolvex.io\n",
       {"Matches:", "  line 12: 127.0.0.1 api.anthropic.com", "  line 13: 10.1.2.3   API.OPENAI.COM",
        "  line 14: 1.2.3.4 relay.tolvex.io"}},
      {"nothing pinned", "127.0.0.1 localhost\n::1 localhost\n", {"No matches."}},
      // Masked as the same word is in every other section.
      {"a token beside a pin", "10.0.0.9 api.openai.com # sk-hosts-Ab3De5Fg7Hj9Kl2Zx\n",
       {"Matches:", "  line 1: 10.0.0.9 api.openai.com # sk-hos\u2026l2Zx"}},
  };
  for (const Case& c : cases) {
    // A new world for each case, so no hosts file is carried over to the next one.
    test::DumpWorldDir w;
    w.write(w.sys / "etc" / "hosts", c.content);
    Lines want{"Path: " + (w.sys / "etc" / "hosts").string()};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(section_lines(w.dump(), kHosts), want) << c.name;
  }
  // No hosts file is written here: the path line still comes first, and the missing file reads as
  // unreadable with the system's ENOENT text.
  test::DumpWorldDir missing;
  EXPECT_EQ(section_lines(missing.dump(), kHosts),
            (Lines{"Path: " + (missing.sys / "etc" / "hosts").string(),
                   "(unreadable: No such file or directory (os error 2))"}));
}

class ProfileScan : public ::testing::Test {
 protected:
  test::DumpWorldDir w;
  // Makes a new dump on each call, so a test can change `w` and call it again to see the effect.
  Lines lines() const { return section_lines(w.dump(), kProfiles); }
  // The line about one file, or the lines under it.
  Lines about(const std::filesystem::path& file) const {
    Lines out;
    Lines all = lines();
    for (size_t i = 0; i < all.size(); ++i) {
      // The colon after the path keeps a file from matching another whose name merely starts the
      // same way.
      if (!all[i].starts_with(file.string() + ":")) continue;
      out.push_back(all[i]);
      for (size_t k = i + 1; k < all.size() && all[k].starts_with("  line "); ++k) out.push_back(all[k]);
    }
    return out;
  }
};

TEST_F(ProfileScan, ScansTheShellAndEnvironmentFilesInOrder) {
  // Written in reverse name order to show that the scan sorts. "notes.txt" holds a matching word,
  // so it would show up if the suffix filter let it through.
  w.write(w.home / ".config" / "environment.d" / "20-b.conf", "X=1\n");
  w.write(w.home / ".config" / "environment.d" / "10-a.conf", "X=1\n");
  w.write(w.home / ".config" / "environment.d" / "notes.txt", "OPENAI=1\n");
  auto h = [&](const std::string& rel) { return (w.home / rel).string(); };
  EXPECT_EQ(lines(), (Lines{h(".profile") + ": (not present)", h(".bash_profile") + ": (not present)",
                            h(".bashrc") + ": (not present)", h(".zshenv") + ": (not present)",
                            h(".zshrc") + ": (not present)", h(".config/fish/config.fish") + ": (not present)",
                            h(".config/powershell/Microsoft.PowerShell_profile.ps1") + ": (not present)",
                            h(".config/environment.d/10-a.conf") + ": (no matches)",
                            h(".config/environment.d/20-b.conf") + ": (no matches)",
                            (w.sys / "etc" / "environment").string() + ": (not present)",
                            (w.sys / "etc" / "environment.d" / "*.conf").string() + ": (no files)"}));
  w.env["XDG_CONFIG_HOME"] = (w.root / "xdg").string();
  // Index 5 is the first entry after the five home files, where the configuration folder begins.
  EXPECT_EQ(lines()[5], (w.root / "xdg" / "fish" / "config.fish").string() + ": (not present)");
}

TEST_F(ProfileScan, CoversEveryFileTheEnvironmentStoreReads) {
  for (const char* rel : {".profile", ".bash_profile", ".bashrc", ".zshenv", ".zshrc",
                          ".config/environment.d/10-a.conf"})
    w.write(w.home / rel, "X=1\n");
  w.write(w.sys / "etc" / "environment", "X=1\n");
  w.write(w.sys / "etc" / "environment.d" / "20-b.conf", "X=1\n");
  auto files = platform::env_store_files({w.home, w.home / ".config", w.sys / "etc"});
  // Five home files, one file in the user's environment.d, etc/environment and one in
  // etc/environment.d make 8. The check also stops the loop below from passing on an empty list.
  ASSERT_EQ(files.size(), 8u);
  for (const auto& f : files)
    EXPECT_EQ(about(f.path), Lines{f.path.string() + ": (no matches)"}) << f.path;
}

TEST_F(ProfileScan, RecordsMatchingLinesMaskedWithTheirNumbers) {
  // 40 characters, so the mask shows "ab12cd" and "st90"; "short" and "tok" have at most 11 and
  // become "***".
  const std::string key = "ab12cd34ef56gh78ij90kl12mn34op56qr78st90";
  w.write(w.home / ".bashrc",
          "# claude only in a comment\n"
          "# openai in a comment\n"
          "\n"
          "export ANTHROPIC_API_KEY=\"" + key + "\"\r\n"
          "export OPENAI_API_KEY=short\n"
          "alias cx='codex --full-auto' \n"
          "set -gx ANTHROPIC_AUTH_TOKEN tok\n");
  EXPECT_EQ(about(w.home / ".bashrc"),
            (Lines{(w.home / ".bashrc").string() + ":", "  line 2: # openai in a comment",
                   "  line 4: export ANTHROPIC_API_KEY=\"ab12cd\u2026st90\"", "  line 5: export OPENAI_API_KEY=***",
                   "  line 6: alias cx='codex --full-auto' ", "  line 7: set -gx ANTHROPIC_AUTH_TOKEN ***"}));
}

TEST_F(ProfileScan, UnreadableFilesAreNamedWithTheReasonAndTheOthersStillScanned) {
  // The literal is split after "\xfe" because a hex escape would take the following "e" as another
  // digit. The explicit length 8 keeps the zero bytes, and 0xFF can never occur in UTF-8.
  w.write(w.home / ".zshrc", std::string("\xff\xfe" "e\0x\0p\0", 8));  // UTF-16
  // A folder in the file's place gives a read error instead of a missing file.
  std::filesystem::create_directories(w.home / ".profile");
  w.write(w.sys / "etc" / "environment", "OPENAI_BASE_URL=https://x.test\n");
  EXPECT_EQ(about(w.home / ".zshrc"),
            Lines{(w.home / ".zshrc").string() +
                  ": (unreadable: Invalid or incomplete multibyte or wide character (os error 84))"});
  EXPECT_EQ(about(w.home / ".profile"), Lines{(w.home / ".profile").string() + ": (unreadable: Is a directory (os error 21))"});
  EXPECT_EQ(about(w.sys / "etc" / "environment"),
            (Lines{(w.sys / "etc" / "environment").string() + ":", "  line 1: OPENAI_BASE_URL=https://x.test"}));
  // Without a home folder the notice replaces the home and configuration entries, so it becomes
  // the section's first line.
  w.no_home = true;
  EXPECT_EQ(lines()[0], "(no home dir)");
}

}  // namespace
}  // namespace orvane
