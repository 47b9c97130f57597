/*
 * Pins down which calls from the page are let through. A program command needs only local content,
 * while a shell command must also be listed in the table and come from a window with one of two
 * labels. The tests reach these rules through judge_shell_command, which takes local content for
 * granted, and judge_call, which is told the origin. The table's order and the glob matcher have
 * tests of their own, since the judging depends on both.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct JudgeCase {
  const char* window;
  const char* command;
  bool allowed;
};

TEST(PermissionTable, JudgesShellCommandsByNameAndWindow) {
  const JudgeCase cases[] = {
      // What the page itself uses.
      {"main-windows", "plugin:event|listen", true},
      {"main-windows", "plugin:event|unlisten", true},
      {"main-windows", "plugin:opener|open_url", true},
      {"main-windows", "plugin:updater|check", true},
      {"main-windows", "plugin:updater|download_and_install", true},
      {"main-windows", "plugin:process|restart", true},
      {"main-macos", "plugin:window|current_monitor", true},
      // Queries and the one changing window command of the default sets.
      {"main-windows", "plugin:window|inner_size", true},
      {"main-windows", "plugin:window|internal_toggle_maximize", true},
      {"main-windows", "plugin:app|version", true},
      {"main-windows", "plugin:resources|close", true},
      // Left out of the grant.
      {"main-windows", "plugin:window|set_size", false},
      {"main-macos", "plugin:window|set_size", false},
      {"main-windows", "plugin:window|hide", false},
      {"main-windows", "plugin:window|set_title", false},
      {"main-windows", "plugin:process|exit", false},
      {"main-windows", "plugin:updater|download", false},
      {"main-windows", "plugin:updater|install", false},
      {"main-windows", "plugin:opener|open_path", false},
      {"main-windows", "plugin:fs|read_file", false},
      {"main-windows", "plugin:shell|execute", false},
      // Exact names only: letter case, blanks and a missing prefix all miss.
      {"main-windows", "plugin:Event|listen", false},
      {"main-windows", "plugin:event|listen ", false},
      {"main-windows", "plugin:event|", false},
      {"main-windows", "plugin:", false},
      // Any other window, including one whose label only starts like the main one.
      {"settings", "plugin:event|listen", false},
      {"", "plugin:event|listen", false},
      {"main-windows2", "plugin:event|listen", false},
      {"main-window", "plugin:event|listen", false},
      {"Main-Windows", "plugin:updater|check", false},
  };
  for (const auto& c : cases) {
    // An empty verdict means allowed. The origin is fixed to local content here, so a refusal can
    // come only from the name or the label.
    auto verdict = judge_shell_command(c.window, c.command);
    if (c.allowed) {
      EXPECT_FALSE(verdict.has_value()) << c.window << " " << c.command << ": " << verdict.value_or("");
    } else {
      // Ends the test here on an empty verdict, which the next line would otherwise dereference.
      ASSERT_TRUE(verdict.has_value()) << c.window << " " << c.command;
      EXPECT_EQ(*verdict, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionTable, ProgramCommandsPassOnlyFromLocalContent) {
  // The label plays no part for a program command, so even an empty one passes.
  for (const char* label : {"main-windows", "anything", ""})
    EXPECT_FALSE(judge_call(ShellCaller{label, true}, "get_status").has_value()) << label;

  // A page from a remote address gets nothing: neither the program's commands nor the
  // shell's, whatever its window.
  ShellCaller remote{"main-windows", false};
  // An empty optional is unequal to any text, so a call wrongly let through fails this comparison
  // without being unwrapped.
  EXPECT_EQ(judge_call(remote, "get_status"), "Command get_status not allowed by ACL");
  EXPECT_EQ(judge_call(remote, "plugin:event|listen"), "Command plugin:event|listen not allowed by ACL");
  // Label and command are those of the refusal above; only the origin differs, so the origin
  // decided it.
  EXPECT_FALSE(judge_call(ShellCaller{"main-windows", true}, "plugin:event|listen").has_value());
}

TEST(PermissionTable, HoldsTheResolvedGrantSortedWithoutDuplicates) {
  auto table = allowed_plugin_commands();
  EXPECT_EQ(table.size(), 97u);
  // judge_call finds names by binary search, so an entry out of order could be refused although it
  // is listed. Equal neighbours still count as sorted, hence the separate check for duplicates.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  EXPECT_EQ(std::set<std::string_view>(table.begin(), table.end()).size(), table.size());
  std::map<std::string, int> per_plugin;
  for (std::string_view name : table) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    size_t bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    // 7 is the length of "plugin:". In "plugin:app|name" the bar is at 10, so substr(7, 3) gives
    // "app".
    per_plugin[std::string(name.substr(7, bar - 7))]++;
  }
  // These counts add up to the 97 above, so adding or dropping a command means changing both.
  const std::map<std::string, int> expected = {{"app", 8},     {"event", 4},  {"image", 5},   {"menu", 22},
                                               {"path", 8},    {"resources", 1}, {"tray", 12}, {"webview", 4},
                                               {"window", 28}, {"opener", 2}, {"process", 1}, {"updater", 2}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(OpenerScope, OpensOnlyMailTelAndWebAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://portal.orvane.app/zh/connect?login=1&code=AB", true},
      {"http://localhost:1420/", true},
      {"mailto:support@orvane.app", true},
      {"tel:+861234", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"HTTPS://portal.orvane.app/", false},
      {" https://portal.orvane.app/", false},
      {"httpsx://portal", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_url_allowed(url), allowed) << url;
  auto scope = opener_url_scope();
  EXPECT_EQ(std::vector<std::string_view>(scope.begin(), scope.end()),
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(GlobMatch, StarAndQuestionMark) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main-windows", "main-windows", true}, {"main-windows", "main-windows-2", false},
      {"main-*", "main-windows", true},       {"*", "", true},
      {"a*b*c", "axxbyyc", true},             {"a*b*c", "axxbyy", false},
      {"a?c", "abc", true},                   {"a?c", "ac", false},
      {"*s", "https", true},                  {"", "x", false},
  };
  // For "*s" on "https" the star first takes nothing, then one more character after each mismatch,
  // until 's' meets the final letter. "a*b*c" on "axxbyy" runs out of text with 'c' still
  // unmatched and fails, while "*" on "" passes because trailing stars are skipped.
  for (const auto& [pattern, text, expected] : cases)
    EXPECT_EQ(glob_match(pattern, text), expected) << pattern << " ~ " << text;
}

}  // namespace
}  // namespace orvane
