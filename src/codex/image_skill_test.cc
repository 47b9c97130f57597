/*
 * Runs install and removal of the image skill on a Codex home in a temporary folder and checks the
 * rule both share: an existing file is replaced or deleted only if it holds the ownership marker.
 * The fixture just names the paths, and each test builds the state it needs there, such as foreign
 * files, links or an older folder. The last test runs the installed script through a shell, so it
 * needs python3 on the machine.
 */
#include "codex/image_skill.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Hits do not overlap, as the search goes on behind the last one. The searched text must not be
// empty, or the position would never move and the loop would not end.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

bool has_bare_lf(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

// Members are initialised in the order of declaration, each from those above it, so dir has to
// stay first and folder ahead of the two files. The names are written out instead of using the
// header's constants, so a changed constant fails here.
class ImageSkillTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path home = dir / "codex";
  fs::path folder = home / "skills" / "orvane-image-api";
  fs::path skill_md = folder / "SKILL.md";
  fs::path script = folder / "orvane_image.py";
};

// The counts tell how many places an install fills in. Both templates need the marker: without it
// a second install would refuse the files of the first, and a removal would leave them behind.
TEST(ImageSkillTemplates, CarryPlaceholdersMarkerAndCrlf) {
  std::string_view py = image_script_template();
  std::string_view md = skill_md_template();
  EXPECT_TRUE(py.starts_with("#!/usr/bin/env python3\r\n# managed by Orvane (velmora-switch) \xE2\x80\x94 removed"));
  EXPECT_EQ(count(py, "{{TOOL}}"), 1u);
  EXPECT_EQ(count(md, "{{SCRIPT_PATH}}"), 2u);
  EXPECT_NE(md.find("<!-- managed by Orvane (velmora-switch)"), std::string_view::npos);
  EXPECT_TRUE(md.starts_with("---\r\nname: orvane-image-api\r\n"));
  EXPECT_FALSE(has_bare_lf(py));
  EXPECT_FALSE(has_bare_lf(md));
}

TEST_F(ImageSkillTest, InstallWritesBothFilesAndCanRepeat) {
  ASSERT_TRUE(install_image_skill(home).ok());
  std::string py = read_file(script);
  std::string md = read_file(skill_md);
  EXPECT_NE(py.find("INSTALLED_FOR = \"codex\"\r\n"), std::string::npos);
  EXPECT_EQ(py.find("{{"), std::string::npos);
  // The path stands in double quotes, so a home folder with a space in its name still gives the
  // shell one argument.
  EXPECT_EQ(count(md, "python3 \"" + script.string() + "\""), 2u);
  EXPECT_EQ(md.find("{{SCRIPT_PATH}}"), std::string::npos);

  write_file(script, "# managed by Orvane (velmora-switch) old version\n");
  ASSERT_TRUE(install_image_skill(home).ok()) << "our own older files are replaced";
  EXPECT_EQ(read_file(script), py);
  EXPECT_EQ(read_file(skill_md), md);
}

// Install writes the script first, so checking each file just before its own write would leave a
// script beside a foreign SKILL.md. Both checks have to come before the first write, which is why
// the other file must not exist.
TEST_F(ImageSkillTest, InstallRefusesForeignFilesAndWritesNothing) {
  for (const fs::path& foreign : {skill_md, script}) {
    SCOPED_TRACE(foreign.filename().string());
    // Clears the foreign SKILL.md of the first turn, which would otherwise cause the refusal in
    // the second turn too.
    fs::remove_all(folder);
    write_file(foreign, "my own skill\n");
    auto installed = install_image_skill(home);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().display(),
              "io error on " + foreign.string() +
                  ": file exists and was not written by Orvane \xE2\x80\x94 refusing to overwrite it");
    EXPECT_EQ(read_file(foreign), "my own skill\n");
    const fs::path& other = foreign == skill_md ? script : skill_md;
    EXPECT_FALSE(fs::exists(other));
  }
}

TEST_F(ImageSkillTest, RemoveDeletesOnlyMarkedFiles) {
  // Nothing installed: nothing to do.
  EXPECT_TRUE(remove_image_skill(home, IMAGE_SKILL_NAME).ok());

  ASSERT_TRUE(install_image_skill(home).ok());
  ASSERT_TRUE(remove_image_skill(home, IMAGE_SKILL_NAME).ok());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(home / "skills"));

  ASSERT_TRUE(install_image_skill(home).ok());
  // With this file in it the folder cannot be removed; that failure is ignored, and the call still
  // reports success.
  write_file(folder / "notes.txt", "mine");
  ASSERT_TRUE(remove_image_skill(home, IMAGE_SKILL_NAME).ok());
  EXPECT_FALSE(fs::exists(skill_md));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(read_file(folder / "notes.txt"), "mine");

  write_file(folder / "SKILL.md", "a skill of the user's");
  ASSERT_TRUE(remove_image_skill(home, IMAGE_SKILL_NAME).ok());
  EXPECT_EQ(read_file(folder / "SKILL.md"), "a skill of the user's");
}

// Every link a user keeps in the skill's place, to files or folders of a dotfiles tree:
// after install and removal the links are as they were and nothing of ours is left where
// they lead.
TEST_F(ImageSkillTest, LinksInTheSkillsPlaceStayAsTheUserMadeThem) {
  const fs::path dotfiles = dir / "dotfiles";
  // The target is kept as the exact string given to create_symlink, so a relative one such as
  // "hop" can be compared with what read_symlink returns.
  struct Link {
    fs::path at;
    std::string to;
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
  } cases[] = {
      {"SKILL.md dangling", {{skill_md, (dotfiles / "SKILL.md").string()}}},
      {"script as a chain of two links",
       {{folder / "hop", (dotfiles / "orvane_image.py").string()}, {script, "hop"}}},
      {"skill folder linked to a folder", {{folder, (dotfiles / "skill").string()}}},
      {"skills folder linked to a folder", {{home / "skills", (dotfiles / "skills").string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(dotfiles);
    fs::create_directories(dotfiles / "skill");
    fs::create_directories(dotfiles / "skills");
    for (const Link& l : c.links) {
      fs::create_directories(l.at.parent_path());
      fs::create_symlink(l.to, l.at);
    }
    ASSERT_TRUE(install_image_skill(home).ok());
    // Reading follows links, so this would also pass if install had put a plain file in a link's
    // place. The is_symlink check after the removal catches that.
    EXPECT_NE(read_file(skill_md).find(SKILL_MARKER), std::string::npos);
    ASSERT_TRUE(remove_image_skill(home, IMAGE_SKILL_NAME).ok());
    for (const Link& l : c.links) {
      ASSERT_TRUE(fs::is_symlink(l.at)) << l.at;
      EXPECT_EQ(fs::read_symlink(l.at).string(), l.to);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dotfiles)) left.push_back(e.path().string());
    std::sort(left.begin(), left.end());
    // Both folders are made anew for each case, so one list fits them all; a file or temporary
    // file left behind would show up as an extra entry.
    EXPECT_EQ(left, (std::vector<std::string>{(dotfiles / "skill").string(), (dotfiles / "skills").string()}));
  }
  // A link into a folder that does not exist gets no folder made for it.
  fs::remove_all(home);
  fs::create_directories(folder.parent_path());
  fs::create_symlink(dotfiles / "missing" / "skill", folder);
  EXPECT_FALSE(install_image_skill(home).ok());
  EXPECT_FALSE(fs::exists(dotfiles / "missing"));
  // The dangling link does not count as a directory, so removal returns before it touches
  // anything.
  EXPECT_TRUE(remove_image_skill(home, IMAGE_SKILL_NAME).ok());
  EXPECT_TRUE(fs::is_symlink(folder));
}

// Install knows just the current folder name, so the older folder is built by hand; the marker is
// all its files need to be deleted.
TEST_F(ImageSkillTest, RemoveOlderFolderName) {
  fs::path old = home / "skills" / "orvane-image";
  write_file(old / "SKILL.md", "<!-- managed by Orvane (velmora-switch) -->");
  write_file(old / "orvane_image.py", "# managed by Orvane (velmora-switch)");
  ASSERT_TRUE(remove_image_skill(home, LEGACY_IMAGE_SKILL_NAME).ok());
  EXPECT_FALSE(fs::exists(old));
}

// The installed script is run the way SKILL.md says, `python3 path`. Installed for Codex it
// reads config.toml only, even with Claude Code's variables in its environment.
TEST_F(ImageSkillTest, InstalledScriptRunsWithPython) {
  ASSERT_TRUE(install_image_skill(home).ok());
  // A URL of the user's own, so the script has to report that the switch is off, although the
  // variables set below offer other credentials.
  write_file(home / "config.toml", "openai_base_url = \"https://api.example/v1\"\n");
  // The pipe carries standard output alone, so 2>&1 is needed to catch messages on standard error
  // as well.
  std::string command = "cd '" + dir.path().string() + "' && env CODEX_HOME='" + home.string() +
                        "' ANTHROPIC_BASE_URL=https://gw ANTHROPIC_AUTH_TOKEN=k python3 '" + script.string() +
                        "' 'a red fox' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The result is a wait status and not the exit code, so WIFEXITED must hold before WEXITSTATUS
  // means anything.
  int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out,
            "error: Orvane is not switched on \xE2\x80\x94 no gateway credentials found.\n"
            "  Open the Orvane app, turn the switch on for Codex, then restart this session so it picks up the "
            "new settings.\n");
}

}  // namespace
}  // namespace orvane
