#pragma once
// Test fixture of the command tests: a data folder and tool homes in a temporary
// folder, an empty search path, and a way to call a command and catch its answer.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "tests/support/temp_dir.h"

namespace orvane::test {

// What a call was answered with.
struct Answer {
  bool resolved = false;
  Json value;
  std::thread::id thread;
};

// Collects the one answer of a call, from whichever thread gives it.
class AnswerSlot {
 public:
  Responder responder() {
    return [this](bool resolved, const Json& value) {
      std::lock_guard lock(mu_);
      ++count_;
      answer_ = Answer{resolved, value, std::this_thread::get_id()};
      cv_.notify_all();
    };
  }
  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

// Everything a command may look at lives under one temporary folder. The Codex home
// (ORVANE_TEST_HOME) is not created, so Codex counts as not installed until a test
// makes it.
class CommandEnv : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path data = root / "data";
  std::filesystem::path home = root / "home";  // the Codex home; Claude's is home/.claude
  std::filesystem::path bin = root / "bin";
  ScopedEnv data_env{"ORVANE_DATA_DIR", data.string()};
  ScopedEnv home_env{"ORVANE_TEST_HOME", home.string()};
  ScopedEnv path_env{"PATH", bin.string()};
  ScopedEnv profile_env{"HOME", (root / "profile").string()};
  ScopedEnv npm_env{"NPM_CONFIG_PREFIX", (root / "npm").string()};
  ScopedEnv codex_env{"CODEX_HOME", std::nullopt};
  ScopedEnv claude_env{"CLAUDE_HOME", std::nullopt};

  void SetUp() override {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(bin);
  }

  // Calls a command of the program's table; nullopt when it was not taken (unknown).
  std::optional<Answer> call(const std::string& name, const Json& args = Json::object()) {
    AnswerSlot slot;
    if (!invoke_handler(CommandCall{name, args, nullptr, slot.responder()})) {
      EXPECT_EQ(slot.count(), 0) << name;
      return std::nullopt;
    }
    auto answer = slot.wait();
    EXPECT_TRUE(answer.has_value()) << name << " was taken but never answered";
    return answer;
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    if (!answer) {
      ADD_FAILURE() << name << " unknown";
      return nullptr;
    }
    EXPECT_TRUE(answer->resolved) << name << ": " << answer->value.dump();
    return answer->value;
  }
  std::string err(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    if (!answer) {
      ADD_FAILURE() << name << " unknown";
      return {};
    }
    EXPECT_FALSE(answer->resolved) << name << ": " << answer->value.dump();
    EXPECT_TRUE(answer->value.is_string()) << "rejections are plain strings";
    return answer->value.is_string() ? answer->value.get<std::string>() : answer->value.dump();
  }
};

}  // namespace orvane::test
