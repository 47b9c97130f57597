// What the application writes in its data folder is never written through a link standing at
// that name: each writer replaces the link (or, for a folder, refuses with an error naming it),
// the file or folder the link leads to stays byte for byte as it was, and nothing appears
// outside the data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/backup_file.h"
#include "core/data_dir.h"
#include "core/key_store.h"
#include "core/preferences.h"
#include "core/state_file.h"
#include "core/state_lock.h"
#include "desktop_login/sign_out.h"
#include "platform/data_protection.h"
#include "remote/client_config.h"
#include "tests/support/stand_in.h"
#include "tools/switch_fixture.h"
#include "usage/usage_cache.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "{}\n";  // what every link leads to: readable as any of our JSON files

enum class Shape { None, LinkToSibling, LinkOutside, Dangling, HardLink };

std::string shape_name(Shape s) {
  switch (s) {
    case Shape::None: return "no link";
    case Shape::LinkToSibling: return "link to a sibling";
    case Shape::LinkOutside: return "link outside";
    case Shape::Dangling: return "dangling link";
    case Shape::HardLink: return "hard link";
  }
  return "";
}

// One writer: the entry it writes and how to make it write; "" when it succeeded, else the error.
struct Writer {
  const char* entry;
  bool folder;
  std::function<std::string(test::SwitchSandbox&)> write;
};

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "" : r.error().display();
}
template <class T>
std::string error_of(const Result<T, std::string>& r) {
  return r.ok() ? "" : r.error();
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(OwnFiles, NoWriterOfTheDataFolderWritesThroughALink) {
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::StandIn gateway{{{"gateway", true}}};
  gateway.add_keys({{test::CODEX_KEY, {{"vendor", "codex"}}}, {test::CLAUDE_KEY, {{"vendor", "claude"}}}});
  test::ScopedEnv remote("ORVANE_REMOTE_URL", gateway.base_url() + "/clients/orvane.json");
  const std::string png("\x89PNG\r\n\x1A\n-picture", 17);

  const Writer writers[] = {
      {"state.json", false, [](auto& box) { return error_of(save_state(box.state_file, AppState{})); }},
      {"state.json.bak", false,
       [](auto& box) {
         test::write_file(box.state_file, "{\"active\": false}\n");  // the older shape: converted
         return error_of(load_state(box.state_file));
       }},
      {"preferences.json", false, [](auto&) { return error_of(set_display_name("Ada")); }},
      {".preferences.lock", false, [](auto&) { return error_of(set_display_name("Ada")); }},
      {"avatar.png", false, [&](auto&) { return error_of(set_avatar(std::vector<uint8_t>(png.begin(), png.end()))); }},
      {"secret-codex", false, [](auto&) { return error_of(save_key(Vendor::Codex, "sk-codex-new")); }},
      {".master-key", false,
       [](auto& box) {
         // With no key file kept, a damaged master-key file (what a link gives) is replaced.
         fs::remove(box.data / "secret-codex");
         fs::remove(box.data / "secret-claude");
         return error_of(save_key(Vendor::Codex, "sk-codex-new"));
       }},
      {"usage.cache.codex.json", false, [&](auto&) { return error_of(get_usage(gateway.base_url(), true)); }},
      {"client-config.cache.json", false, [](auto&) { return error_of(refresh_remote_config()); }},
      {".sign-out", false, [](auto&) { return error_of(sign_out(test::SwitchSandbox::state_reply)); }},
      {".state.lock", false,
       [](auto&) {
         StateLockGuard lock;
         return std::string();
       }},
      {"auth-backups", true,
       [](auto& box) {
         const fs::path folder = box.data / AUTH_BACKUPS_FOLDER;
         if (auto made = prepare_backup_folder(folder); !made) return made.error().display();
         auto written = write_new_backup(folder, "auth-", "20261217T000000Z", ".json",
                                         [](const fs::path&) { return std::string("{\"kept\": 1}\n"); });
         return written.ok() ? std::string() : written.error().display();
       }},
  };

  for (const Writer& w : writers) {
    for (Shape shape : {Shape::None, Shape::LinkToSibling, Shape::LinkOutside, Shape::Dangling, Shape::HardLink}) {
      if (w.folder && shape == Shape::HardLink) continue;  // no hard links to folders
      SCOPED_TRACE(fmt::format("{}, {}", w.entry, shape_name(shape)));
      test::SwitchSandbox box;
      const fs::path outside = box.root / "outside", entry = box.data / w.entry;
      const fs::path sibling = box.data / (w.folder ? "sibling-dir" : "sibling");
      const fs::path target = outside / (w.folder ? "target-dir" : "target");
      fs::create_directories(outside);
      for (const fs::path& p : {sibling, target}) {
        if (w.folder) {
          fs::create_directories(p);
          ::chmod(p.c_str(), 0755);
          test::write_file(p / "inside", kTarget);
        } else {
          test::write_file(p, kTarget);
        }
      }
      if (shape != Shape::None) fs::remove(entry);
      switch (shape) {
        case Shape::None: break;
        case Shape::LinkToSibling: fs::create_symlink(sibling.filename(), entry); break;
        case Shape::LinkOutside: fs::create_symlink(target, entry); break;
        case Shape::Dangling: fs::create_symlink(outside / "missing", entry); break;
        case Shape::HardLink: fs::create_hard_link(target, entry); break;
      }
      const auto outside_before = test::tree(outside);
      auto sibling_now = [&]() -> std::map<std::string, std::string> {
        if (w.folder) return test::tree(sibling);
        return {{"sibling", test::read_file(sibling)}};
      };
      const auto sibling_before = sibling_now();

      const std::string error = w.write(box);

      EXPECT_EQ(test::tree(outside), outside_before) << "written outside the data folder";
      EXPECT_EQ(sibling_now(), sibling_before);
      if (w.folder) {
        EXPECT_EQ(mode_of(target) & 07777, 0755u);
        EXPECT_EQ(mode_of(sibling) & 07777, 0755u);
      }
      struct stat st{};
      if (::lstat(entry.c_str(), &st) != 0) {
        ADD_FAILURE() << "nothing at the name";
        continue;
      }
      if (shape == Shape::None || !w.folder) {
        // A file's writer replaces the link; a folder is written when no link stands there.
        EXPECT_EQ(error, "");
        EXPECT_TRUE(w.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) << "still a link";
      } else {
        EXPECT_NE(error.find(entry.string()), std::string::npos) << error;
        EXPECT_NE(error.find(BACKUP_FOLDER_IS_LINK), std::string::npos) << error;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the user's link is left as it was";
      }
    }
  }
}

// The older state's bytes are kept in a file of their own, whatever link stands where the copy
// goes: the copy never lands in state.json itself, where the converted state would replace it.
TEST(OwnFiles, TheOlderStateIsKeptBesideItWhateverLinkStandsThere) {
  const std::string older = "{\"active\": true, \"base_url\": \"https://gateway.example.test\", \"relay\": \"tok-1\"}\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& bak, const fs::path& outside)> place;
  };
  const Case cases[] = {
      {"link to state.json", [](const fs::path& bak, const fs::path&) { fs::create_symlink("state.json", bak); }},
      {"link outside", [](const fs::path& bak, const fs::path& o) { fs::create_symlink(o / "copy", bak); }},
      {"dangling link", [](const fs::path& bak, const fs::path& o) { fs::create_symlink(o / "missing", bak); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SwitchSandbox box;
    const fs::path outside = box.root / "outside", bak = box.data / "state.json.bak";
    fs::create_directories(outside);
    test::write_file(outside / "copy", "the user's own\n");
    test::write_file(box.state_file, older);
    c.place(bak, outside);
    const auto outside_before = test::tree(outside);

    auto loaded = load_state(box.state_file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_TRUE(loaded->codex.active);
    EXPECT_EQ(test::read_file(box.state_file), state_text(*loaded));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bak)));
    EXPECT_EQ(test::read_file(bak), older);
    EXPECT_EQ(test::tree(outside), outside_before);
  }
}

}  // namespace
}  // namespace orvane
