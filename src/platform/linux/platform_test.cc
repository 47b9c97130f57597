/*
 * Checks how the interface language, the user's folders and executables are found from the
 * environment and the disk. The language and folder tests set variables through scoped guards and
 * then call lookups that take no arguments, so the process environment is their shared input. The
 * executable test passes its search path and working folder as arguments instead, and runs against
 * real files in a temporary folder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/executable_lookup.h"
#include "platform/folders.h"
#include "platform/ui_language.h"
#include "tests/support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// LANGUAGE entries come first, then one locale: "zh_TW:en_US" with LC_ALL "en_GB.UTF-8" gives
// zh-TW, en-US, en-GB. A "C.UTF-8" in LC_ALL still hides a Chinese LC_MESSAGES, leaving the
// default "en".
TEST(UiLanguage, FromTheLocaleVariablesInOrder) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> tags;
    bool chinese;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "zh_CN.UTF-8", {"zh-CN"}, true},
      {"zh_TW:en_US", "en_GB.UTF-8", std::nullopt, std::nullopt, {"zh-TW", "en-US", "en-GB"}, true},
      {"", "C.UTF-8", "zh_CN.UTF-8", std::nullopt, {"en"}, false},
      {std::nullopt, std::nullopt, "de_DE@euro", "zh_CN", {"de-DE"}, false},
      {std::nullopt, std::nullopt, std::nullopt, "POSIX", {"en"}, false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"en"}, false},
      {":zh", std::nullopt, std::nullopt, "en_US.UTF-8", {"zh", "en-US"}, true},
      // Any letter case of "zh" is Chinese.
      {"ZH_CN", std::nullopt, std::nullopt, std::nullopt, {"ZH-CN"}, true},
      {std::nullopt, std::nullopt, std::nullopt, "ZH_TW.UTF-8", {"ZH-TW"}, true},
      {std::nullopt, "Zh_Hans_CN", std::nullopt, std::nullopt, {"Zh-Hans-CN"}, true},
      {std::nullopt, std::nullopt, std::nullopt, "EN_US", {"EN-US"}, false},
  };
  for (const Case& c : cases) {
    // Each row covers all four variables, so the locale of the machine running the test can't
    // decide a result.
    test::ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), d("LC_MESSAGES", c.lc_messages),
        e("LANG", c.lang);
    EXPECT_EQ(preferred_ui_languages(), c.tags);
    EXPECT_EQ(prefers_chinese_ui(), c.chinese);
  }
}

TEST(Folders, HomeVariableWhenAbsoluteAndXdgDataHome) {
  test::TempDir tmp;
  {
    test::ScopedEnv home("HOME", tmp.path().string()), xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(profile_folder(), tmp.path());
    EXPECT_EQ(roaming_app_data_folder(), tmp / ".local/share");
  }
  {
    test::ScopedEnv home("HOME", tmp.path().string()), xdg("XDG_DATA_HOME", (tmp / "data").string());
    EXPECT_EQ(roaming_app_data_folder(), tmp / "data");
  }
  // A relative HOME is not trusted; the password database answers instead.
  test::ScopedEnv home("HOME", "relative");
  auto p = profile_folder();
  // Having no folder is accepted too, since the answer depends on the account running the test.
  if (p) {
    EXPECT_TRUE(p->is_absolute());
  }
}

TEST(ExecutableLookup, SearchesFoldersInOrder) {
  test::TempDir tmp;
  auto make = [&](const fs::path& p, unsigned mode) {
    test::write_file(p, "x");
    // chmod sets the exact bits whatever the umask, which the 0644 and 0701 cases rely on.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // Has no execute bit, so a search through a must move on to the next entry.
  make(tmp / "a/tool", 0644);
  make(tmp / "b/tool", 0701);  // any execute bit counts
  make(tmp / "c/tool", 0755);
  make(tmp / "tool", 0755);
  const fs::path cwd = tmp.path();
  EXPECT_EQ(find_executable("tool", (tmp / "a").string() + ":" + (tmp / "b").string(), cwd), tmp / "b/tool");
  EXPECT_EQ(find_executable("tool", "a:c", cwd), tmp / "c/tool");             // relative to cwd
  EXPECT_EQ(find_executable("tool", (tmp / "a").string() + ":", cwd), tmp / "tool");  // empty entry is cwd
  EXPECT_EQ(find_executable("tool", "c", fs::path()), std::nullopt);          // no cwd: relative skipped
  EXPECT_EQ(find_executable("c/tool", "", cwd), tmp / "c/tool");               // a name with a folder part
  // a/tool exists under cwd but isn't executable, and the tool in c must not stand in for it.
  EXPECT_EQ(find_executable("a/tool", (tmp / "c").string(), cwd), std::nullopt);
  EXPECT_EQ(find_executable("missing", (tmp / "c").string(), cwd), std::nullopt);
  EXPECT_EQ(find_executable("", (tmp / "c").string(), cwd), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
