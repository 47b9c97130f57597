// Two processes on one data folder, as two copies of the application are: every writer of the
// account's data holds the state lock's file lock against the other process, or does nothing
// and says which lock file stopped it; and a sign-out in one process voids what the other
// began before it. The processes run as an ordinary user (the tests run as root, to whom no
// file is read-only), which owns the whole sandbox.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/key_store.h"
#include "core/state_file.h"
#include "desktop_login/invoke_race.h"
#include "tests/support/mock_http_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Hold;
using test::Invoke;

constexpr uid_t kUser = 65534;  // the sandbox's owner and the processes' user
constexpr char kLegacy[] = "sk-legacy-codex-key-3c2b";
constexpr char kPasted[] = "sk-codex-pasted-meanwhile-8a7f";

enum class Shape { Plain, Folder, ReadOnly, OtherOwner };
struct LockShape {
  const char* name;
  Shape shape;
  bool lockable;  // flock needs no write access: a read-only file still locks
};
const LockShape kShapes[] = {{"a plain file", Shape::Plain, true},
                             {"a folder", Shape::Folder, false},
                             {"a read-only file", Shape::ReadOnly, true},
                             {"another owner's file", Shape::OtherOwner, false}};

void own_all(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

void shape_lock(const fs::path& file, Shape shape) {
  fs::remove_all(file);
  if (shape == Shape::Folder) {
    fs::create_directory(file);
    ASSERT_EQ(::lchown(file.c_str(), kUser, kUser), 0);
    return;
  }
  test::write_file(file, "");
  ASSERT_EQ(::chmod(file.c_str(), shape == Shape::ReadOnly ? 0400 : 0600), 0);
  // Another owner: what a run with sudo that kept HOME leaves behind.
  const uid_t owner = shape == Shape::OtherOwner ? 0 : kUser;
  ASSERT_EQ(::lchown(file.c_str(), owner, owner), 0);
}

std::string usage_body() {
  return R"({"code": true, "message": "", "data": {"name": "team key", "total_granted": 1000000, "total_used": 250000,
             "total_available": 750000, "unlimited_quota": false, "expires_at": 1700000000}})";
}

class SharedDataFolder : public ::testing::Test {
 public:
  std::optional<test::SwitchSandbox> box;
  Hold models, usage;
  std::string held_key;  // requests sent with this key wait for the hold
  test::MockHttpServer server{[this](const test::HttpMessage& request, test::MockConnection& conn) {
    const test::HeaderList json = {{"content-type", "application/json"}};
    const bool held = !held_key.empty() && request.header("authorization") == "Bearer " + held_key;
    if (request.target == "/v1/models") {
      if (held) models.arrive_and_wait();
      conn.respond(200, json, R"({"data": [{"id": "gpt-4o"}]})");
    } else if (request.target.starts_with("/api/usage/token")) {
      if (held) usage.arrive_and_wait();
      conn.respond(200, json, usage_body());
    } else if (request.target == "/api/desktop-auth/start") {
      conn.respond(200, json, R"({"login_id":"login-1","poll_secret":"poll-1","user_code":"AB12","expires_in":600,"interval":1})");
    } else {
      conn.respond(404, json, "{}");
    }
  }};
  int runs = 0;

  ~SharedDataFolder() override {
    models.release();
    usage.release();
  }
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // A fresh machine whose files all belong to kUser.
  void fresh() {
    box.reset();
    box.emplace();
    held_key.clear();
    models.reset();
    usage.reset();
    test::write_file(box->data / "preferences.json", "{\"display_name\": \"Ada\", \"account_email\": \"ada@example.com\"}");
    test::write_file(box->settings, "{\"env\": {\"FOO\": \"1\"}}\n");
    for (fs::path p = box->root.path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st{};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      ASSERT_TRUE(p == box->root.path() || (st.st_mode & S_IXOTH)) << p << " cannot be passed by another user";
    }
    own_all(box->root.path(), kUser);
  }
  fs::path data() const { return box->data; }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"HOME=" + (box->root / "profile").string(), "PATH=" + (box->root / "bin").string(),
                                  "ORVANE_DATA_DIR=" + box->data.string(), "ORVANE_TEST_HOME=" + box->home.string(),
                                  "ORVANE_PORTAL_BASE=" + server.base_url()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::unique_ptr<Invoke> start(const std::vector<std::string>& extra = {}) {
    return std::make_unique<Invoke>(env(extra), box->root / fmt::format("invoke-{}.out", runs++), kUser);
  }
  std::string run(const std::string& line) {
    auto p = start();
    p->send(line);
    auto answers = p->finish();
    return answers.empty() ? std::string("(no answer)") : answers.back();
  }
  std::string paste(const std::string& key) const {
    return fmt::format(R"({{"cmd": "validate_and_save_api_key", "args": {{"baseUrl": "{}", "key": "{}"}}}})",
                       server.base_url(), key);
  }
  std::string get_usage() const {
    return fmt::format(R"({{"cmd": "get_usage", "args": {{"baseUrl": "{}", "forceRefresh": true}}}})", server.base_url());
  }
  std::string claude_on() const {
    return fmt::format(R"({{"cmd": "deduzi_claude_on", "args": {{"baseUrl": "{}"}}}})", server.base_url());
  }
  // The key a key file holds (the vendors' files are sealed), or none.
  std::optional<std::string> key_file(std::string_view name) const {
    if (name == "secret") return test::file_or_none(data() / name);
    auto key = load_key(data(), name == "secret-codex" ? Vendor::Codex : Vendor::Claude);
    EXPECT_TRUE(key.ok()) << name << ": " << (key.ok() ? "" : key.error().display());
    return key.ok() ? *key : std::nullopt;
  }
};

// Each command that needs a lock, with each shape the lock file may have: where it cannot be
// taken the command answers an error naming it and changes nothing; otherwise it does its work.
TEST_F(SharedDataFolder, ALockFileThatCannotBeTakenStopsTheCommandAndIsNamed) {
  struct Row {
    const char* name;
    const char* lock;  // the lock file the command needs
    std::function<void(SharedDataFolder&)> prepare;
    std::function<std::string(SharedDataFolder&)> line;
    std::function<void(SharedDataFolder&, bool done)> check;  // done: the command did its work
  };
  const std::string settings_before = "{\"env\": {\"FOO\": \"1\"}}\n";
  const Row rows[] = {
      {"a pasted key", ".state.lock", nullptr, [](SharedDataFolder& t) { return t.paste(kPasted); },
       [](SharedDataFolder& t, bool done) {
         EXPECT_EQ(t.key_file("secret-codex"), std::optional<std::string>(done ? kPasted : test::CODEX_KEY));
       }},
      {"the legacy key's move by get_usage", ".state.lock",
       [](SharedDataFolder& t) {
         fs::remove(t.data() / "secret-codex");
         fs::remove(t.data() / "secret-claude");
         test::write_file(t.data() / "secret", kLegacy);
         own_all(t.data(), kUser);
       },
       [](SharedDataFolder& t) { return t.get_usage(); },
       [](SharedDataFolder& t, bool done) {
         EXPECT_EQ(fs::exists(t.data() / "secret-codex"), done);
         EXPECT_EQ(t.key_file("secret"), done ? std::nullopt : std::optional<std::string>(kLegacy));
       }},
      {"a sign-in's start", ".state.lock", nullptr,
       [](SharedDataFolder&) { return std::string(R"({"cmd": "login_start", "args": {"locale": "en"}})"); },
       [](SharedDataFolder&, bool) {}},
      {"Claude Code's switch-on", ".state.lock", nullptr, [](SharedDataFolder& t) { return t.claude_on(); },
       [&](SharedDataFolder& t, bool done) {
         EXPECT_EQ(t.box->state().claude.active, done);
         if (!done) {
           EXPECT_EQ(test::read_file(t.box->settings), settings_before);
         }
       }},
      {"sign-out", ".state.lock", nullptr, [](SharedDataFolder&) { return std::string(R"({"cmd": "sign_out"})"); },
       [](SharedDataFolder& t, bool done) {
         EXPECT_EQ(t.key_file("secret-codex"), done ? std::nullopt : std::optional<std::string>(test::CODEX_KEY));
         EXPECT_EQ(test::read_file(t.data() / "preferences.json").find("ada@example.com") != std::string::npos, !done);
       }},
      {"the display name", ".preferences.lock", nullptr,
       [](SharedDataFolder&) { return std::string(R"({"cmd": "set_display_name", "args": {"name": "Grace"}})"); },
       [](SharedDataFolder& t, bool done) {
         EXPECT_EQ(test::read_file(t.data() / "preferences.json").find("Grace") != std::string::npos, done);
       }},
  };
  for (const LockShape& shape : kShapes) {
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{} at {}: {}", shape.name, row.lock, row.name));
      fresh();
      if (row.prepare) row.prepare(*this);
      shape_lock(data() / row.lock, shape.shape);
      const std::string answer = run(row.line(*this));
      if (shape.lockable) {
        EXPECT_TRUE(answer.starts_with("ok ")) << answer;
      } else {
        EXPECT_TRUE(answer.starts_with("err ")) << answer;
        EXPECT_NE(answer.find((data() / row.lock).string()), std::string::npos) << "the lock file is named: " << answer;
      }
      row.check(*this, shape.lockable);
    }
  }
}

// A writer of the account's data held between its read and its save, while the other process
// signs out or pastes a key: with the lock file plain or read-only, the other process waits for
// the writer's save or the writer sees what the other did; and the same call with nothing in
// between stores as before.
TEST_F(SharedDataFolder, AWriterHeldBeforeItsSaveNeverUndoesTheOtherProcess) {
  enum class Act { SignOut, Paste, SignOutMarkRemoved };
  struct Row {
    const char* name;
    const char* hold;  // a hold point of the writer, or "" to hold its gateway request
    Hold SharedDataFolder::*gate;  // that request's hold
    Act act;
    std::function<void(SharedDataFolder&)> prepare;
    std::function<std::string(SharedDataFolder&)> line;
    std::function<void(SharedDataFolder&)> check;        // after the race
    std::function<void(SharedDataFolder&)> check_alone;  // after the same call alone
  };
  auto legacy = [](SharedDataFolder& t) {
    fs::remove(t.data() / "secret-codex");
    fs::remove(t.data() / "secret-claude");
    test::write_file(t.data() / "secret", kLegacy);
    own_all(t.data(), kUser);
    t.held_key = kLegacy;
  };
  auto codex_only = [](SharedDataFolder& t) {
    fs::remove(t.data() / "secret-claude");
    t.held_key = test::CODEX_KEY;
  };
  auto signed_out = [](SharedDataFolder& t) {
    for (const char* f : {"secret-codex", "secret-claude", "secret"}) EXPECT_FALSE(t.key_file(f)) << f;
    EXPECT_NE(t.run(R"({"cmd": "get_status"})").find("\"has_key\":false"), std::string::npos);
  };
  auto moved = [](SharedDataFolder& t) {
    EXPECT_EQ(t.key_file("secret-codex"), std::optional<std::string>(kLegacy));
    EXPECT_FALSE(t.key_file("secret"));
  };
  auto pasted_stands = [](SharedDataFolder& t) {
    EXPECT_EQ(t.key_file("secret-codex"), std::optional<std::string>(kPasted));
    EXPECT_FALSE(t.key_file("secret"));
  };
  auto no_cache = [](SharedDataFolder& t) { EXPECT_FALSE(fs::exists(t.data() / "usage.cache.codex.json")); };
  auto cached = [](SharedDataFolder& t) { EXPECT_TRUE(fs::exists(t.data() / "usage.cache.codex.json")); };
  auto get_usage = [](SharedDataFolder& t) { return t.get_usage(); };
  constexpr auto at_models = &SharedDataFolder::models;
  constexpr auto at_usage = &SharedDataFolder::usage;
  const Row rows[] = {
      {"the legacy move, held at the gateway, then a sign-out", "", at_models, Act::SignOut, legacy, get_usage,
       [&](SharedDataFolder& t) { signed_out(t), no_cache(t); }, moved},
      {"the legacy move, held before it files the key, then a sign-out", "legacy_move", at_models, Act::SignOut, legacy,
       get_usage, signed_out, moved},
      {"the legacy move, held before it files the key, then a pasted key", "legacy_move", at_models, Act::Paste, legacy,
       get_usage, pasted_stands, moved},
      {"the legacy move, held at the gateway, then a sign-out and the mark removed by hand", "", at_models,
       Act::SignOutMarkRemoved, legacy, get_usage, signed_out, moved},
      {"a usage fetch, held at the gateway, then a sign-out", "", at_usage, Act::SignOut, codex_only, get_usage,
       [&](SharedDataFolder& t) { signed_out(t), no_cache(t); }, cached},
      {"a usage fetch, held before it writes the cache, then a pasted key", "usage_cache", at_usage, Act::Paste,
       codex_only, get_usage,
       [](SharedDataFolder& t) {
         EXPECT_EQ(t.key_file("secret-codex"), std::optional<std::string>(kPasted));
         EXPECT_FALSE(fs::exists(t.data() / "usage.cache.codex.json")) << "the old key's usage as the new key's";
       },
       cached},
      {"a pasted key's check, held at the gateway, then a sign-out and the mark removed by hand", "", at_models,
       Act::SignOutMarkRemoved, [](SharedDataFolder& t) { t.held_key = "sk-codex-checked-first-1e2d"; },
       [](SharedDataFolder& t) { return t.paste("sk-codex-checked-first-1e2d"); }, signed_out,
       [](SharedDataFolder& t) {
         EXPECT_EQ(t.key_file("secret-codex"), std::optional<std::string>("sk-codex-checked-first-1e2d"));
       }},
  };
  for (const LockShape& shape : kShapes) {
    if (!shape.lockable) continue;  // the writer stops at once: the table above
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{}: {}", shape.name, row.name));
      fresh();
      row.prepare(*this);
      shape_lock(data() / ".state.lock", shape.shape);
      const fs::path hold = box->root / "hold";
      fs::create_directories(hold);
      own_all(hold, kUser);
      const bool at_point = *row.hold != '\0';
      if (at_point) held_key.clear();  // held inside, not at the gateway
      auto a = start(at_point ? std::vector<std::string>{fmt::format("ORVANE_TEST_HOLD={}={}", row.hold, hold.string())}
                              : std::vector<std::string>{});
      a->send(row.line(*this));
      if (at_point) {
        ASSERT_TRUE(test::wait_for_file(hold / (std::string(row.hold) + ".reached"))) << "never held";
      } else {
        ASSERT_TRUE((this->*row.gate).wait_arrived()) << "the request never came";
      }
      // The other process acts; at a hold point inside the writer's lock it waits for it.
      auto b = start();
      b->send(row.act == Act::Paste ? paste(kPasted) : std::string(R"({"cmd": "sign_out"})"));
      if (at_point) {
        ASSERT_TRUE(test::wait_answered_or_blocked(*b, data() / ".state.lock"));
        test::write_file(hold / (std::string(row.hold) + ".go"), "");
      }
      auto b_answers = b->finish();
      ASSERT_EQ(b_answers.size(), 1u);
      EXPECT_TRUE(b_answers[0].starts_with("ok ")) << b_answers[0];
      if (row.act == Act::SignOutMarkRemoved) fs::remove(data() / ".sign-out");
      models.release();
      usage.release();
      auto a_answers = a->finish();
      ASSERT_EQ(a_answers.size(), 1u);
      row.check(*this);

      // The same call with nothing in between.
      fresh();
      row.prepare(*this);
      shape_lock(data() / ".state.lock", shape.shape);
      held_key.clear();
      const std::string alone = run(row.line(*this));
      EXPECT_TRUE(alone.starts_with("ok ")) << alone;
      row.check_alone(*this);
    }
  }
}

}  // namespace
}  // namespace orvane
