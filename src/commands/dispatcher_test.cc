/*
 * Tests the path from a call's name to its one answer, at two levels. The Dispatcher cases send
 * calls to the program's own table and look at the values, error texts and files that result. The
 * TaskDispatch cases use a small local table whose bodies block, throw or fail on demand, to show
 * which thread answers and when. Where timing or thread matters, an AnswerSlot supplies the call's
 * responder and then reports how many answers came, what they held and which thread gave them.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "commands/app_version.h"
#include "commands/command_fixture.h"
#include "commands/command_table.h"
#include "commands/install_plan.h"

namespace orvane {
namespace {

using test::AnswerSlot;

class Dispatcher : public test::CommandEnv {};

TEST_F(Dispatcher, TableHoldsThePagesThirtyOneCommands) {
  const std::vector<std::string_view> names = {
      "app_version", "claude_install_plan", "get_status", "diagnostic_dump", "get_avatar", "set_avatar",
      "clear_avatar", "get_display_name", "set_display_name", "set_window_appearance", "health_check",
      "health_repair", "deduzi_codex_on", "deduzi_codex_off", "deduzi_claude_on", "deduzi_claude_off",
      "dismiss_drift_notice", "detect_stale_codex_auth", "fix_stale_codex_auth", "detect_env_conflicts",
      "fix_env_conflicts", "install_claude_code", "sign_out", "get_effective_config", "login_cancel",
      "login_start", "login_poll", "test_connection", "get_usage", "validate_and_save_api_key",
      "refresh_remote_config"};
  // The network commands, and the dump, which reads what it is given for up to its budget.
  const std::set<std::string_view> tasks = {"diagnostic_dump", "login_start", "login_poll", "test_connection",
                                            "get_usage", "validate_and_save_api_key", "refresh_remote_config"};
  std::vector<std::string_view> got;
  for (const CommandEntry& e : command_table()) {
    got.push_back(e.name);
    // Fails in both directions: for a Task entry that is not in the set, and for a name in the set
    // that runs on Main.
    EXPECT_EQ(e.runs == RunsOn::Task, tasks.count(e.name) == 1) << e.name;
  }
  // Comparing vectors checks order as well as membership, so a moved, missing or repeated entry
  // fails here.
  EXPECT_EQ(got, names);
}

// An unknown name and an entry with an empty body leave dispatch through the same early return,
// before the responder is used or a task is posted. That is why the count can be read at once,
// without waiting.
TEST_F(Dispatcher, UnknownAndUnbuiltNamesAreLeftToTheShell) {
  // Near misses of a real name are unknown names: exact bytes only.
  for (const char* name : {"Get_status", "get_status ", " get_status", "get-status", "GET_STATUS", "", "plugin:event|listen",
                           "get_status\n"}) {
    AnswerSlot slot;
    EXPECT_FALSE(invoke_handler(CommandCall{name, Json::object(), nullptr, slot.responder()})) << name;
    EXPECT_EQ(slot.count(), 0) << name;
  }
  // A command whose body is not built answers exactly like an unknown one: no fake result.
  for (const CommandEntry& e : command_table()) {
    // Built commands are skipped, so this loop checks nothing once every entry has a body.
    if (e.body) continue;
    AnswerSlot slot;
    EXPECT_FALSE(invoke_handler(CommandCall{std::string(e.name), Json::object(), nullptr, slot.responder()}))
        << e.name;
    EXPECT_EQ(slot.count(), 0) << e.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(data)) << "no body ran";
}

TEST_F(Dispatcher, AnswersTheBuiltInCommands) {
  EXPECT_EQ(ok("app_version"), Json(std::string(APP_VERSION)));
  // dump() keeps the JSON quotes, hence the raw string. The version is spelled out here, so
  // changing APP_VERSION means changing this line too.
  EXPECT_EQ(ok("app_version").dump(), R"("2.0.2")");
  // A key the command does not declare must not cause a rejection.
  Json plan = ok("claude_install_plan", Json::parse(R"({"ignored": 1})"));
  // Parsing the expected text and dumping it again drops its layout, so what is compared is the
  // content and the key order.
  EXPECT_EQ(plan.dump(), Json::parse(R"({"command": "curl --proto '=https' --tlsv1.2 -fsSL https://claude.ai/install.sh | bash",
                                         "supported": true})").dump());
  EXPECT_EQ(plan["command"], std::string(INSTALLER_ONE_LINER));
}

TEST_F(Dispatcher, MainCommandsAnswerBeforeReturning) {
  AnswerSlot slot;
  ASSERT_TRUE(invoke_handler(CommandCall{"app_version", Json::object(), nullptr, slot.responder()}));
  // Read without waiting: a Main body runs inside invoke_handler, so its answer must already be
  // there when the call returns.
  EXPECT_EQ(slot.count(), 1);
  EXPECT_EQ(slot.wait()->thread, std::this_thread::get_id());
}

TEST_F(Dispatcher, PreferenceCommandsRoundTrip) {
  EXPECT_EQ(ok("get_display_name"), nullptr);
  // The spaces around the name are trimmed before it is stored, as the next read shows.
  EXPECT_EQ(ok("set_display_name", Json::parse(R"({"name": "  Ada  "})")), nullptr);
  EXPECT_EQ(ok("get_display_name"), "Ada");
  EXPECT_EQ(ok("set_display_name", Json::parse(R"({"name": null})")), nullptr);
  EXPECT_EQ(ok("get_display_name"), nullptr);
  // Stores a name again so that the call without a `name` key has something to clear. A missing
  // key and an explicit null both erase the name.
  EXPECT_EQ(ok("set_display_name", Json::parse(R"({"name": "Bo"})")), nullptr);
  EXPECT_EQ(ok("set_display_name", Json::object()), nullptr);
  EXPECT_EQ(ok("get_display_name"), nullptr);

  for (const char* theme : {"light", "dark", "system", "anything"})
    EXPECT_EQ(ok("set_window_appearance", Json{{"theme", theme}}), nullptr) << theme;
}

// The page takes at most 40 characters for the name; the command holds to the same limit,
// so that preferences.json stays a file that can be read (and the e-mail recorded in it).
TEST_F(Dispatcher, ADisplayNameLongerThanThePageAllowsIsAnArgumentError) {
  std::string forty_keys;
  for (int i = 0; i < 40; ++i) forty_keys += "\xF0\x9F\x94\x91";  // 160 bytes, 40 characters
  // 43 characters as sent, 40 once the two spaces and the newline are trimmed. The limit applies
  // to the trimmed name and counts characters, not its 160 bytes.
  EXPECT_EQ(ok("set_display_name", Json{{"name", "  " + forty_keys + "\n"}}), nullptr);
  EXPECT_EQ(ok("get_display_name"), forty_keys);
  const std::string stored = test::read_file(data / "preferences.json");

  // `chars` is the length the error must report, again after trimming. The second name is 161
  // bytes but 41 characters; the last is sent with 52428802 characters and reported as 52428800.
  const struct {
    std::string name;
    size_t chars;
  } cases[] = {
      {std::string(41, 'a'), 41},
      {forty_keys + "!", 41},
      {" " + std::string(50u << 20, 'x') + " ", 50u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    EXPECT_EQ(err("set_display_name", Json{{"name", c.name}}),
              "invalid args `name` for command `set_display_name`: invalid length " + std::to_string(c.chars) +
                  ", expected at most 40 characters");
    // The whole file is compared after each rejection, so a refused name may not cause even a
    // harmless rewrite.
    EXPECT_EQ(test::read_file(data / "preferences.json"), stored);
  }
  EXPECT_EQ(ok("get_display_name"), forty_keys);
}

TEST_F(Dispatcher, AvatarCommandsRoundTripAndJudgeTheBytes) {
  EXPECT_EQ(ok("get_avatar"), nullptr);
  // The eight-byte PNG signature and five more bytes, not a complete image. The values 0, 13, 10
  // and 255 would show up any text-mode or signed-byte handling on the way to the file and back.
  const std::vector<int> png = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 255};
  EXPECT_EQ(ok("set_avatar", Json{{"bytes", png}}), nullptr);
  EXPECT_EQ(ok("get_avatar"), Json(png));
  EXPECT_EQ(test::read_file(data / "avatar.png").size(), png.size());

  // These bytes decode well, so this rejection comes from the body and has no "invalid args"
  // prefix, unlike the next one, which comes from decoding.
  EXPECT_EQ(err("set_avatar", Json{{"bytes", {1, 2, 3}}}), "avatar is not a PNG (bad magic bytes)");
  // A byte out of range never reaches the body.
  EXPECT_EQ(err("set_avatar", Json::parse(R"({"bytes": [137, 80, 78, 71, 13, 10, 26, 256]})")),
            "invalid args `bytes` for command `set_avatar`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(ok("get_avatar"), Json(png)) << "the stored avatar is untouched";

  EXPECT_EQ(ok("clear_avatar"), nullptr);
  EXPECT_EQ(ok("get_avatar"), nullptr);
  EXPECT_EQ(ok("clear_avatar"), nullptr) << "a missing file counts as cleared";
}

TEST_F(Dispatcher, AFailingBodyIsRejectedWithItsTextOnly) {
  // preferences.json that cannot be parsed: the body's AppError text, unchanged.
  test::write_file(data / "preferences.json", "{not json");
  // Only the start of the text is checked, because the parser's own wording follows the colon.
  std::string text = err("get_display_name");
  EXPECT_TRUE(text.starts_with("invalid JSON in " + (data / "preferences.json").string() + ": ")) << text;
  EXPECT_EQ(test::read_file(data / "preferences.json"), "{not json") << "nothing was overwritten";
}

// A table of its own shows how task commands behave.
class TaskDispatch : public ::testing::Test {
 protected:
  // The gate that holds the "slow" bodies. It opens once per test, since a second set_value would
  // throw, and it is declared before `released`, whose initializer uses it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the bodies count themselves on worker threads while the test thread reads.
  std::atomic<int> started{0};
  // A posted task keeps a bare pointer to its entry, so the table must not grow or go away while a
  // call is pending. Each test therefore waits for its answers before it ends.
  std::vector<CommandEntry> table;

  void SetUp() override {
    table.push_back({"slow", {{"baseUrl", ArgKind::String}}, RunsOn::Task,
                     [this](const CommandArgs& args, ShellHandle&) -> CommandOutcome {
                       // Counted before blocking, so until the gate opens `started` is the number
                       // of bodies running at that moment.
                       ++started;
                       released.wait();
                       // Echoes the argument, which lets a test tell whose answer it got.
                       return Json(args.string("baseUrl"));
                     }});
    table.push_back({"boom", {}, RunsOn::Main, [](const CommandArgs&, ShellHandle&) -> CommandOutcome {
                       // Leaves through the catch in run_call, which turns what() into the
                       // rejection text.
                       throw std::runtime_error("body broke");
                     }});
    table.push_back({"fails", {}, RunsOn::Task,
                     [](const CommandArgs&, ShellHandle&) -> CommandOutcome { return fail(std::string("timeout")); }});
  }
};

TEST_F(TaskDispatch, TasksRunConcurrentlyAndAnswerFromTheirOwnThread) {
  AnswerSlot a, b;
  ASSERT_TRUE(dispatch(table, CommandCall{"slow", Json{{"baseUrl", "one"}}, nullptr, a.responder()}));
  ASSERT_TRUE(dispatch(table, CommandCall{"slow", Json{{"baseUrl", "two"}}, nullptr, b.responder()}));
  // Both returned at once and both bodies are running side by side.
  for (int i = 0; i < 1000 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above allows about 5 seconds, 1000 naps of 5 ms. The count reaches 2 only if the
  // second body starts while the first is still blocked; bodies run one after the other would
  // leave it at 1.
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(a.count() + b.count(), 0);
  // Must come before the waits below, since neither body can answer until the gate opens. One
  // set_value wakes both.
  release.set_value();
  auto first = a.wait(), second = b.wait();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->resolved);
  EXPECT_EQ(first->value, "one");
  EXPECT_EQ(second->value, "two");
  EXPECT_NE(first->thread, std::this_thread::get_id());
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 1);
}

TEST_F(TaskDispatch, DecodingErrorsOfTasksAreAnsweredByTheTask) {
  AnswerSlot slot;
  // Still true with the argument missing: dispatch looks only at the name and the body, and
  // decoding happens later in run_call on the worker thread.
  ASSERT_TRUE(dispatch(table, CommandCall{"slow", Json::object(), nullptr, slot.responder()}));
  auto answer = slot.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->value, "invalid args `baseUrl` for command `slow`: command slow missing required key baseUrl");
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(started.load(), 0) << "the body did not run";
  release.set_value();
}

// A returned failure on a task and an exception on the calling thread must look the same to the
// page: rejected, with a plain string.
TEST_F(TaskDispatch, ErrorsAndThrowsBecomeOneStringRejection) {
  AnswerSlot failed, thrown;
  ASSERT_TRUE(dispatch(table, CommandCall{"fails", Json::object(), nullptr, failed.responder()}));
  ASSERT_TRUE(dispatch(table, CommandCall{"boom", Json::object(), nullptr, thrown.responder()}));
  EXPECT_EQ(failed.wait()->value, "timeout");
  EXPECT_FALSE(failed.wait()->resolved);
  EXPECT_EQ(thrown.wait()->value, "body broke");
  EXPECT_FALSE(thrown.wait()->resolved);
  release.set_value();
}

}  // namespace
}  // namespace orvane
