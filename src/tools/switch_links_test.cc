// Tool files that are symbolic links into a dotfiles tree, through a switch-on and a
// switch-off (the command, or suspend at exit): the links and what they lead to come back
// byte for byte, and no key, placeholder or gateway address is left anywhere.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/settings_json.h"
#include "codex/codex_files.h"
#include "codex/config_toml.h"
#include "tools/lifecycle.h"
#include "tools/switch_fixture.h"

namespace orvane {
namespace {

using test::GATEWAY;
using test::SwitchSandbox;
namespace fs = std::filesystem;

// Every entry under `root` but `skip`: a link as its text, a folder as "<dir>", a file as
// its bytes. Links are not followed, so a dangling one is seen as it is.
std::map<std::string, std::string> picture(const fs::path& root, const std::vector<fs::path>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p.filename() == ".state.lock") continue;
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = p.lexically_relative(root).string();  // fs::relative would follow links
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(p).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = test::read_file(p);
  }
  return out;
}

// The texts a switched-on tool file holds that must not outlive the switch.
enum class Tool { Codex, Claude };
enum class Kind { Live, Dangling, Chain };
enum class Off { Command, SuspendAtExit };

struct ToolFile {
  const char* name;
  Tool tool;
  std::string user_bytes;  // what a live link's file holds
};

const ToolFile TOOL_FILES[] = {
    {"config.toml", Tool::Codex, "model = \"o3\"\napproval_policy = \"never\"\n"},
    {"auth.json", Tool::Codex, "{\"OPENAI_API_KEY\": null}\n"},
    {"settings.json", Tool::Claude, "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}\n"},
};

fs::path path_in(const SwitchSandbox& box, const ToolFile& f) {
  return f.tool == Tool::Claude ? box.settings : box.home / f.name;
}

TEST(SwitchLinks, LinkedToolFilesComeBackAsTheUserHadThem) {
  for (const ToolFile& f : TOOL_FILES) {
    for (Kind kind : {Kind::Live, Kind::Dangling, Kind::Chain}) {
      for (Off off : {Off::Command, Off::SuspendAtExit}) {
        SCOPED_TRACE(std::string(f.name) + (kind == Kind::Live ? " live" : kind == Kind::Dangling ? " dangling" : " chain") +
                     (off == Off::Command ? ", switch-off" : ", suspend at exit"));
        SwitchSandbox box;
        const fs::path dotfiles = box.root / "dotfiles";
        const fs::path target = dotfiles / f.name;
        const fs::path link = path_in(box, f);
        fs::create_directories(dotfiles);
        if (kind == Kind::Live) test::write_file(target, f.user_bytes);
        if (kind == Kind::Chain) {
          fs::create_symlink(f.name, dotfiles / (std::string("hop-") + f.name));
          fs::create_symlink(dotfiles / (std::string("hop-") + f.name), link);
        } else {
          fs::create_symlink(target, link);
        }
        // The profile holds what the desktop's settings library caches.
        const std::vector<fs::path> skip = {box.data, box.home / "skills", box.root / "profile"};
        const auto before = picture(box.root.path(), skip);

        if (f.tool == Tool::Codex)
          box.codex_on(GATEWAY);
        else
          box.claude_on(GATEWAY);
        EXPECT_TRUE(fs::is_symlink(link));
        ASSERT_TRUE(fs::exists(target)) << "the switch writes where the link leads";

        if (off == Off::SuspendAtExit)
          suspend_tools_on_exit();
        else if (f.tool == Tool::Codex)
          box.codex_off();
        else
          box.claude_off();
        EXPECT_FALSE(box.state().codex.active || box.state().claude.active);
        EXPECT_EQ(picture(box.root.path(), skip), before);
        for (const auto& [rel, bytes] : picture(box.root.path(), {box.data}))
          for (const std::string& text : test::switch_texts())
            EXPECT_EQ(bytes.find(text), std::string::npos) << rel << " still holds " << text;
      }
    }
  }
}

// The user points a tool file's link at another checkout while the switch is on. Switch-off
// undoes its writes in the file it wrote (the first checkout's), and the file the link leads
// to now, which the switch never wrote, gets nothing of the first one's original. Also when
// the first checkout is gone by then: nothing is made in its place.
TEST(SwitchLinks, ALinkRepointedWhileOnLeavesTheOtherFileAlone) {
  const std::map<std::string, std::string> other_bytes = {
      {"config.toml", "model = \"gpt-4.1\"\n"},
      {"auth.json", "{\"OPENAI_API_KEY\": \"sk-the-users-own-key-B\"}\n"},
      {"settings.json", "{\n  \"theme\": \"light\"\n}\n"},
  };
  for (const ToolFile& f : TOOL_FILES) {
    for (bool first_gone : {false, true}) {
      for (int off_way = 0; off_way < 3; ++off_way) {
        const bool on_again = off_way == 2;  // switched on again before the switch-off
        const Off off = off_way == 1 ? Off::SuspendAtExit : Off::Command;
        SCOPED_TRACE(std::string(f.name) + (first_gone ? ", first checkout removed" : "") +
                     (on_again ? ", on again, switch-off" : off == Off::Command ? ", switch-off" : ", suspend at exit"));
        SwitchSandbox box;
        const fs::path first = box.root / "dotfiles-a" / f.name, second = box.root / "dotfiles-b" / f.name;
        const fs::path link = path_in(box, f);
        test::write_file(first, f.user_bytes);
        test::write_file(second, other_bytes.at(f.name));
        fs::create_symlink(first, link);
        if (f.tool == Tool::Codex)
          box.codex_on(GATEWAY);
        else
          box.claude_on(GATEWAY);
        ASSERT_NE(test::read_file(first), f.user_bytes) << "switched on where the link led";

        fs::remove(link);
        fs::create_symlink(second, link);
        if (first_gone) fs::remove_all(first.parent_path());
        if (on_again) {
          if (f.tool == Tool::Codex)
            box.codex_on(GATEWAY);
          else
            box.claude_on(GATEWAY);
          // (an auth.json with a key of the user's own gets no placeholder)
          if (f.name != std::string("auth.json"))
            EXPECT_NE(test::read_file(second), other_bytes.at(f.name)) << "the switch now writes where the link leads";
        }

        if (off == Off::SuspendAtExit)
          suspend_tools_on_exit();
        else if (f.tool == Tool::Codex)
          box.codex_off();
        else
          box.claude_off();
        EXPECT_FALSE(box.state().codex.active || box.state().claude.active);
        EXPECT_EQ(fs::read_symlink(link), second);
        EXPECT_EQ(test::read_file(second), other_bytes.at(f.name)) << "the file the switch never wrote";
        if (first_gone) {
          EXPECT_FALSE(fs::exists(first.parent_path())) << "nothing made where the first checkout was";
        } else if (f.tool == Tool::Claude) {
          EXPECT_EQ(Json::parse(test::read_file(first)), Json::parse(f.user_bytes));
        } else {
          EXPECT_EQ(test::read_file(first), f.user_bytes) << "the file the switch wrote is the user's again";
        }
        for (const auto& [rel, bytes] : picture(box.root.path(), {box.data}))
          for (const std::string& text : test::switch_texts())
            EXPECT_EQ(bytes.find(text), std::string::npos) << rel << " still holds " << text;
      }
    }
  }
}

// The file a switch wrote is known by its path: a file at another path that has the written
// file's device and inode (a new file reusing a deleted one's inode) is another file, and
// switch-off takes out of it only what this switch put there; a token of the user's own for
// the same gateway stays.
TEST(SwitchLinks, ARepointedLinkIsAnotherFileWhateverItsInodeAndKeepsTheUsersOwnToken) {
  const std::string own =
      "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + GATEWAY +
      "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"the-users-own-token\"\n  },\n  \"model\": \"opus\"\n}\n";
  for (bool same_inode : {false, true}) {
    for (const ToolFile& f : TOOL_FILES) {
      SCOPED_TRACE(std::string(f.name) + (same_inode ? ", the new file has the written file's inode" : ""));
      SwitchSandbox box;
      const fs::path first = box.root / "dotfiles-a" / f.name, second = box.root / "dotfiles-b" / f.name;
      const fs::path link = path_in(box, f);
      const std::string second_bytes = f.tool == Tool::Claude ? own
                                       : f.name == std::string("config.toml")
                                           ? "model = \"gpt-4.1\"\nmodel_provider = \"other\"\n"
                                           : "{\"OPENAI_API_KEY\": \"sk-the-users-own-key-B\"}\n";
      test::write_file(first, f.user_bytes);
      test::write_file(second, second_bytes);
      fs::create_symlink(first, link);
      f.tool == Tool::Codex ? box.codex_on(GATEWAY) : box.claude_on(GATEWAY);
      fs::remove(link);
      fs::create_symlink(second, link);
      if (same_inode) {
        // The inode the written file had is now the new file's (as after a delete and a create).
        fs::remove(first);
        AppState s = box.state();
        auto& record = f.tool == Tool::Codex ? s.codex.switched : s.claude.switched;
        ASSERT_TRUE(record);
        struct stat st {};
        ASSERT_EQ(::stat(second.c_str(), &st), 0);
        for (SwitchedFile& file : record->files)
          if (file.name == f.name) {
            file.device = st.st_dev;
            file.inode = st.st_ino;
          }
        box.set_state(s);
      }
      f.tool == Tool::Codex ? box.codex_off() : box.claude_off();
      EXPECT_EQ(test::read_file(second), second_bytes) << "the other file is the user's as it was";
      EXPECT_FALSE(box.state().codex.active || box.state().claude.active);
    }
  }
}

// A link that leads into a folder that does not exist gets no folder made for it: the
// switch-on is refused naming the link, and nothing is written, state.json included.
TEST(SwitchLinks, ALinkIntoAMissingFolderIsRefusedBySwitchOn) {
  for (const ToolFile& f : TOOL_FILES) {
    for (bool chain : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (chain ? " chain" : " link"));
      SwitchSandbox box;
      const fs::path missing = box.root / "dotfiles" / "tools";
      const fs::path link = path_in(box, f);
      fs::create_directories(box.root / "dotfiles");
      if (chain) {
        fs::create_symlink(missing / f.name, box.root / "dotfiles" / "hop");
        fs::create_symlink(box.root / "dotfiles" / "hop", link);
      } else {
        fs::create_symlink(missing / f.name, link);
      }
      const std::vector<fs::path> skip = {box.root / "profile"};
      const auto before = picture(box.root.path(), skip);
      test::hold_proxy_port_lock();
      auto r = f.tool == Tool::Codex ? deduzi_codex_on(GATEWAY, SwitchSandbox::state_reply)
                                     : deduzi_claude_on(GATEWAY, SwitchSandbox::state_reply);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "io error on " + link.string() +
                               ": symbolic link leads to a folder that does not exist: " + missing.string());
      EXPECT_FALSE(fs::exists(missing));
      EXPECT_EQ(picture(box.root.path(), skip), before);
    }
  }
}

}  // namespace
}  // namespace orvane
