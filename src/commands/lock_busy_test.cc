// The window's commands while another process holds the data folder's locks: on the main
// loop's thread (its lock wait bounded, as the application sets it) every command that takes a
// lock answers the busy code at once, does nothing, and works again once the holder has let go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "commands/command_fixture.h"
#include "core/file_lock.h"
#include "tests/support/flock_wait.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto SAFETY_NET = 120s;  // only against a hang


class LockedDataFolder : public CommandEnv {
 protected:
  // The call on a thread bounded as the main loop is; nullopt when it hangs.
  std::optional<Answer> call_bounded(const std::string& name, const Json& args) {
    auto done = std::async(std::launch::async, [&] {
      set_lock_wait_bound(200ms);
      return call(name, args);
    });
    if (done.wait_for(SAFETY_NET) != std::future_status::ready) {
      ADD_FAILURE() << name << " hangs behind the other process's lock";
      std::abort();  // the thread cannot be left behind
    }
    return done.get();
  }
};

bool busy(const Json& v) {
  return v.is_string() && v.get<std::string>().rfind(std::string(DATA_FOLDER_BUSY) + ": ", 0) == 0;
}

TEST_F(LockedDataFolder, EveryLockTakingCommandAnswersBusyAndWorksOnceTheHolderLetsGo) {
  fs::create_directories(home);
  write_file(home / "config.toml", "model = \"gpt-5\"\n");
  write_file(data / "secret-codex", "sk-codex-busy-0001");
  const std::string gateway = "https://api.example.invalid";
  struct Row {
    std::string command;
    Json args;
  };
  const std::vector<Row> rows = {
      {"deduzi_codex_on", {{"baseUrl", gateway}}},
      {"deduzi_codex_off", Json::object()},
      {"deduzi_claude_on", {{"baseUrl", gateway}}},
      {"deduzi_claude_off", Json::object()},
      {"dismiss_drift_notice", Json::object()},
      {"fix_stale_codex_auth", Json::object()},
      {"sign_out", Json::object()},
      {"set_display_name", {{"name", "Ada"}}},
      {"health_repair", {{"kinds", {"proxy_down"}}}},
  };
  const std::string before = read_file(home / "config.toml");
  FlockHolder holder({data / ".state.lock", data / ".preferences.lock"});
  ASSERT_TRUE(holder.held());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    auto answer = call_bounded(row.command, row.args);
    ASSERT_TRUE(answer.has_value());
    if (row.command == "health_repair") {
      // Never rejected: each kind says why it was not repaired.
      ASSERT_TRUE(answer->resolved);
      ASSERT_EQ(answer->value.size(), 1u) << answer->value.dump();
      EXPECT_FALSE(answer->value[0].value("ok", true));
      EXPECT_TRUE(busy(answer->value[0]["detail"])) << answer->value.dump();
    } else {
      EXPECT_FALSE(answer->resolved) << answer->value.dump();
      EXPECT_TRUE(busy(answer->value)) << answer->value.dump();
    }
  }
  EXPECT_EQ(read_file(home / "config.toml"), before) << "nothing switched without the lock";
  EXPECT_FALSE(fs::exists(data / "state.json"));
  EXPECT_FALSE(fs::exists(data / "preferences.json"));

  holder.release();
  auto off = call_bounded("deduzi_codex_off", Json::object());
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->resolved) << off->value.dump();
  auto named = call_bounded("set_display_name", {{"name", "Ada"}});
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->resolved) << named->value.dump();
}

}  // namespace
}  // namespace orvane::test
