#include "core/state_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bounded_file.h"
#include "tests/support/flock_wait.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr char kInitialFile[] =
    "{\n"
    "  \"schema_version\": 2,\n"
    "  \"codex\": {\n"
    "    \"active\": false\n"
    "  },\n"
    "  \"claude\": {\n"
    "    \"active\": false\n"
    "  }\n"
    "}\n";

struct Fixture {
  test::TempDir tmp;
  fs::path path = tmp / "state.json";
};

// Older files and what the load writes back, byte for byte.
TEST(LoadState, OlderShapesAreConvertedAndWrittenBack) {
  struct Case {
    const char* name;
    const char* file;
    const char* written;
  };
  const Case cases[] = {
      {"empty object", "{}", kInitialFile},
      {"empty array", "[]", kInitialFile},
      {"version given as text", "{\"schema_version\": \"2\", \"codex\": {\"active\": true}}", kInitialFile},
      {"version with a fraction", "{\"schema_version\": 2.0}", kInitialFile},
      {"version zero", "{\"schema_version\": 0, \"active\": true}",
       "{\n  \"schema_version\": 2,\n  \"codex\": {\n    \"active\": true\n  },\n  \"claude\": {\n"
       "    \"active\": false\n  }\n}\n"},
      {"negative version", "{\"schema_version\": -2}", kInitialFile},
      {"full older file",
       "{\"active\": true, \"active_since\": \"2025-03-01T08:00:00+08:00\", \"base_url\": \"https://gw.example\","
       " \"previous_model_provider\": \"openai\", \"original\": {\"auth_json\": [123, 125], \"config_toml\": null},"
       " \"unknown\": [1, {\"x\": null}]}",
       "{\n  \"schema_version\": 2,\n  \"codex\": {\n    \"active\": true,\n"
       "    \"active_since\": \"2025-03-01T00:00:00Z\",\n    \"base_url\": \"https://gw.example\",\n"
       "    \"original\": {\n      \"auth_json\": [123,125],\n"
       "      \"config_toml\": null,\n      \"previous_model_provider\": \"openai\"\n    }\n  },\n"
       "  \"claude\": {\n    \"active\": false\n  }\n}\n"},
      {"provider without originals is dropped", "{\"active\": true, \"previous_model_provider\": \"openai\"}",
       "{\n  \"schema_version\": 2,\n  \"codex\": {\n    \"active\": true\n  },\n  \"claude\": {\n"
       "    \"active\": false\n  }\n}\n"},
      {"array form", "[true, null, \"https://gw\", \"p\", [[], [65]]]",
       "{\n  \"schema_version\": 2,\n  \"codex\": {\n    \"active\": true,\n    \"base_url\": \"https://gw\",\n"
       "    \"original\": {\n      \"auth_json\": [],\n      \"config_toml\": [65],\n"
       "      \"previous_model_provider\": \"p\"\n    }\n  },\n  \"claude\": {\n    \"active\": false\n  }\n}\n"},
      {"current keys are unknown to the older shape",
       "{\"schema_version\": 1, \"codex\": {\"active\": true}, \"claude\": 5, \"resume_on_launch\": [\"codex\"]}",
       kInitialFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::write_file(f.path, c.file);
    auto state = load_state(f.path);
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_EQ(state->schema_version, 2u);
    EXPECT_EQ(test::read_file(f.path), c.written);
    // The written file is the current shape: loading it again changes nothing.
    auto again = load_state(f.path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *state);
    EXPECT_EQ(test::read_file(f.path), c.written);
  }
}

TEST(LoadState, CurrentFileSavesInCanonicalForm) {
  Fixture f;
  // Unknown keys, a duplicate key (last value at the first place), an offset time stamp,
  // null for absent values, and empty lists.
  test::write_file(f.path, R"({
    "claude": {"active": true, "base_url": "https://a", "base_url": "https://b",
               "original": {"model_overrides": {"Z": 1, "A": {"n": [true]}}, "top_level_overrides": null,
                            "env_existed": true, "file_existed": false, "extra": 1},
               "active_since": "2025-01-02 03:04:05.5-01:30"},
    "schema_version": 2,
    "codex": {"active": false, "original": {"auth_json": null, "previous_model_provider": "x"}},
    "drift_recovered_tools": [],
    "resume_on_launch": ["claude", "codex"],
    "future": {"a": 1}
  })");
  auto state = load_state(f.path);
  ASSERT_TRUE(state.ok()) << state.error().display();
  ASSERT_TRUE(save_state(f.path, *state).ok());
  EXPECT_EQ(test::read_file(f.path),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"codex\": {\n"
            "    \"active\": false,\n"
            "    \"original\": {\n"
            "      \"auth_json\": null,\n"
            "      \"config_toml\": null,\n"
            "      \"previous_model_provider\": \"x\"\n"
            "    }\n"
            "  },\n"
            "  \"claude\": {\n"
            "    \"active\": true,\n"
            "    \"active_since\": \"2025-01-02T04:34:05.500Z\",\n"
            "    \"base_url\": \"https://b\",\n"
            "    \"original\": {\n"
            "      \"model_overrides\": {\n"
            "        \"Z\": 1,\n"
            "        \"A\": {\n"
            "          \"n\": [\n"
            "            true\n"
            "          ]\n"
            "        }\n"
            "      },\n"
            "      \"env_existed\": true,\n"
            "      \"file_existed\": false\n"
            "    }\n"
            "  },\n"
            "  \"resume_on_launch\": [\n"
            "    \"claude\",\n"
            "    \"codex\"\n"
            "  ]\n"
            "}\n");
}

TEST(LoadState, MissingFileIsInitialAndNotCreated) {
  Fixture f;
  auto state = load_state(f.path);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, AppState{});
  EXPECT_FALSE(fs::exists(f.path));
  ASSERT_TRUE(save_state(f.path, *state).ok());
  EXPECT_EQ(test::read_file(f.path), kInitialFile);
}

TEST(SaveState, FileIsAlwaysPrivate) {
  Fixture f;
  test::write_file(f.path, "{}");
  ASSERT_EQ(::chmod(f.path.c_str(), 0644), 0);
  AppState s;
  s.claude.original = ClaudeOriginals{std::nullopt, "sk-token", std::nullopt, std::nullopt, true, true};
  ASSERT_TRUE(save_state(f.path, s).ok());
  struct stat st{};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading an older file converts it under the same rule.
  test::write_file(f.path, "{}");
  ASSERT_EQ(::chmod(f.path.c_str(), 0644), 0);
  ASSERT_TRUE(load_state(f.path).ok());
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A reader of an older file while another process holds the state lock (in the middle of its
// own switch-on): the conversion waits for the lock and reads the file again, so the other
// process's save is what stands and what the reader gets.
TEST(LoadState, AnOlderFileIsConvertedOnlyUnderTheLockFromAFreshRead) {
  test::TempDir dir;
  const fs::path path = dir / "state.json", lock_file = dir / ".state.lock";
  test::write_file(path, "{\"schema_version\": 1, \"active\": true}");
  int other = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  auto reader = std::async(std::launch::async, [&] { return load_state(path); });
  // Wait for a state: the reader either waits for the lock or (wrongly) is done without it.
  bool waited = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (test::waits_for_lock(::getpid(), lock_file)) {
      waited = true;
      break;
    }
    if (reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
  }
  EXPECT_TRUE(waited) << "the conversion did not wait for the state lock";
  AppState theirs;
  theirs.claude.active = true;
  theirs.claude.base_url = "https://gateway.other-copy.test";
  ASSERT_TRUE(save_state(path, theirs).ok());
  const std::string saved = test::read_file(path);
  ::flock(other, LOCK_UN);
  ::close(other);

  auto got = reader.get();
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, theirs);
  EXPECT_EQ(test::read_file(path), saved) << "the other process's save stands";
}

TEST(LoadState, NewerVersionIsRefusedAndLeftUntouched) {
  for (const char* file : {"{\"schema_version\": 3, \"codex\": []}", "{\"schema_version\": 18446744073709551615}"}) {
    Fixture f;
    test::write_file(f.path, file);
    auto state = load_state(f.path);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().kind, AppError::Kind::Json);
    std::string version = std::string(file).find("18446") != std::string::npos ? "18446744073709551615" : "3";
    EXPECT_EQ(state.error().display(),
              "invalid JSON in " + f.path.string() + ": unsupported state.json schema_version=" + version);
    EXPECT_EQ(test::read_file(f.path), file);
  }
}

// Every strict-reading fault with its exact text; the file always stays as it was.
TEST(LoadState, StrictReadingFaults) {
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {R"({"schema_version": 2, "codex": null})", "invalid type: null, expected struct ToolState"},
      {R"({"schema_version": 2, "codex": "on"})", "invalid type: string, expected struct ToolState"},
      {R"({"schema_version": 2, "codex": {"active": null}})", "invalid type: null, expected a boolean"},
      {R"({"schema_version": 2, "codex": {"active": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"schema_version": 2, "codex": {"base_url": 1.5}})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"schema_version": 2, "codex": {"base_url": -3}})", "invalid type: integer `-3`, expected a string"},
      {R"({"schema_version": 2, "drift_recovered_tools": null})", "invalid type: null, expected a sequence"},
      {R"({"schema_version": 2, "resume_on_launch": {"a": 1}})", "invalid type: map, expected a sequence"},
      {R"({"schema_version": 2, "resume_on_launch": ["codex", false]})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"schema_version": 2, "codex": {"active_since": 5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"schema_version": 2, "codex": {"active_since": "2025-01-01"}})", "premature end of input"},
      {R"({"schema_version": 2, "codex": {"active_since": "2025-01-01T00:00:00Zx"}})", "trailing input"},
      {R"({"schema_version": 2, "codex": {"active_since": "2025-13-01T00:00:00Z"}})", "input is out of range"},
      {R"({"schema_version": 2, "codex": {"active_since": "2025-01-01X00:00:00Z"}})",
       "input contains invalid characters"},
      {R"({"schema_version": 2, "codex": {"original": {"auth_json": [1, 256]}}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"schema_version": 2, "codex": {"original": {"auth_json": [-1]}}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"schema_version": 2, "codex": {"original": {"config_toml": [2.0]}}})",
       "invalid type: floating point `2.0`, expected u8"},
      // A copied auth.json where the bytes belong: the error names the kind, never the key.
      {R"({"schema_version": 2, "codex": {"original": {"auth_json": "{\"OPENAI_API_KEY\": \"sk-proj-Secret123\"}"}}})",
       "invalid type: string, expected a sequence"},
      {R"({"schema_version": 2, "codex": {"original": 7}})", "invalid type: integer `7`, expected struct CodexOriginals"},
      {R"({"schema_version": 2, "claude": {"original": {}}})", "missing field `env_existed`"},
      {R"({"schema_version": 2, "claude": {"original": {"env_existed": true}}})", "missing field `file_existed`"},
      {R"({"schema_version": 2, "claude": {"original": {"env_existed": true, "file_existed": null}}})",
       "invalid type: null, expected a boolean"},
      {R"({"schema_version": 2, "claude": {"original": {"model_overrides": [1], "env_existed": true}}})",
       "invalid type: sequence, expected a map"},
      {R"({"schema_version": 2, "claude": {"original": [null, null]}})",
       "invalid length 4, expected struct ClaudeOriginals with 6 elements"},
      {R"({"schema_version": 2, "claude": {"original": [null, null, null, null, true]}})",
       "invalid length 5, expected struct ClaudeOriginals with 6 elements"},
      {R"({"schema_version": 2, "claude": {"original": [null, null, null, null, true, true, 0]}})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"schema_version": 2, "codex": [true, null, null, null, null]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"schema_version": 2, "codex": [true, "x"]})", "input contains invalid characters"},
      {R"({"schema_version": 2, "codex": {"base_url": "a\"b\n\u00e9"}, "claude": 1})",
       "invalid type: integer `1`, expected struct ToolState"},
      {"5", "invalid type: integer `5`, expected struct LegacyState"},
      {"null", "invalid type: null, expected struct LegacyState"},
      {"\"state\"", "invalid type: string, expected struct LegacyState"},
      {R"({"original": {"auth_json": {}}})", "invalid type: map, expected a sequence"},
      {R"({"original": true})", "invalid type: boolean `true`, expected struct LegacyOriginals"},
      {R"([true, null, null, null, null, 1])", "invalid length 6, expected fewer elements in array"},
      {R"({"schema_version": 2, "codex": {"base_url": 1e20}})",
       "invalid type: floating point `100000000000000000000.0`, expected a string"},
      {R"({"schema_version": 2, "codex": {"base_url": -1.5e-7}})",
       "invalid type: floating point `-0.00000015`, expected a string"},
      // The record of where a switch was made, and the reasons of the drift notice.
      {R"({"schema_version": 2, "codex": {"switched": {"files": []}}})", "missing field `home`"},
      {R"({"schema_version": 2, "codex": {"switched": {"home": 5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"schema_version": 2, "claude": {"switched": {"home": "/h", "files": {}}}})",
       "invalid type: map, expected a sequence"},
      {R"({"schema_version": 2, "codex": {"switched": {"home": "/h", "files": [{"name": "config.toml", "path": "/h/c", "device": 1}]}}})",
       "missing field `inode`"},
      {R"({"schema_version": 2, "codex": {"switched": {"home": "/h", "files": [{"name": "a", "path": "/p", "device": -1, "inode": 2}]}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"schema_version": 2, "codex": {"switched": {"home": "/h", "files": [{"name": "a", "path": "/p", "device": 1, "inode": "2"}]}}})",
       "invalid type: string, expected u64"},
      {R"({"schema_version": 2, "codex": {"switched": 3}})", "invalid type: integer `3`, expected struct SwitchRecord"},
      {R"({"schema_version": 2, "drift_reasons": ["codex"]})", "invalid type: sequence, expected a map"},
      {R"({"schema_version": 2, "drift_reasons": {"codex": 1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Fixture f;
    test::write_file(f.path, c.file);
    auto state = load_state(f.path);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().kind, AppError::Kind::Json);
    EXPECT_EQ(state.error().display(), "invalid JSON in " + f.path.string() + ": " + c.text);
    EXPECT_EQ(test::read_file(f.path), c.file);
  }
}

TEST(LoadState, SyntaxFaultsNameTheirPlace) {
  struct Case {
    const char* file;
    const char* place;
  };
  const Case cases[] = {
      {"", " at line 1 column 0"},
      {"{\n  \"a\": tru\n}", " at line 2 column 11"},
      {"{}\n x", " at line 2 column 2"},
      {"{\"a\": \"\xff\"}", " at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Fixture f;
    test::write_file(f.path, c.file);
    auto state = load_state(f.path);
    ASSERT_FALSE(state.ok());
    std::string text = state.error().display();
    EXPECT_EQ(text.rfind("invalid JSON in " + f.path.string() + ": ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(c.place)) << text;
    EXPECT_EQ(test::read_file(f.path), c.file);
  }
  // The fault never quotes what was read: a broken string may hold a key.
  for (const char* file : {"{\"claude\": {\"active\": true, \"original\": {\"anthropic_auth_token\": \"sk-ant-SECRET\n\"}}}",
                           "{\"codex\": sk-ant-SECRET}"}) {
    Fixture f;
    test::write_file(f.path, file);
    auto state = load_state(f.path);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().display().find("SECRET"), std::string::npos) << state.error().display();
    EXPECT_EQ(state.error().display().find("sk-"), std::string::npos) << state.error().display();
  }
  // Nesting beyond the limit is a fault, not a crash.
  Fixture f;
  test::write_file(f.path, "{\"schema_version\": 2, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto state = load_state(f.path);
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().display().find("recursion limit exceeded at line 1 column"), std::string::npos);
}

// A converted file that cannot be saved fails the load and stays in the older shape,
// so the next load converts again. The write is made to fail with a file-size limit,
// which holds even for root.
TEST(LoadState, FailedSaveOfConvertedFileFailsTheLoad) {
  Fixture f;
  const std::string older = "{\"active\": true}";
  test::write_file(f.path, older);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{20, 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto state = load_state(f.path);
    _exit(!state.ok() && state.error().kind == AppError::Kind::Io ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(f.path), older);
  // No temporary file is left; only the copy of the older file kept before converting.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f.tmp.path())) names.insert(e.path().filename().string());
  names.erase(".state.lock");  // the conversion is saved under the state lock
  EXPECT_EQ(names, (std::set<std::string>{"state.json", "state.json.bak"}));
  EXPECT_EQ(test::read_file(f.tmp / "state.json.bak"), older);
  auto state = load_state(f.path);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->codex.active);
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A current file with Claude Code on and the user's own relay as its originals.
std::string claude_on_file(std::string_view version_members) {
  return "{" + std::string(version_members) +
         R"(, "codex": {"active": false}, "claude": {"active": true, "base_url": "https://gw.example",
         "original": {"anthropic_base_url": "https://relay.example", "anthropic_auth_token": "sk-relay-token",
                      "env_existed": true, "file_existed": true}}})";
}

// A file that only looks older is converted all the same (it loses what the older shape did
// not know), but never before its bytes are kept beside it.
TEST(LoadState, AConvertedFileIsKeptAsItWasBesideIt) {
  const fs::path bak_name = "state.json.bak";
  for (const char* version : {R"("schema_version": "2")", R"("schema_version": 2.0)",
                              R"("schema_version": 2, "schema_version": "2")"}) {
    SCOPED_TRACE(version);
    Fixture f;
    const std::string file = claude_on_file(version);
    test::write_file(f.path, file);
    ASSERT_EQ(::chmod(f.path.c_str(), 0644), 0);
    const fs::path bak = f.tmp.path() / bak_name;
    ::testing::internal::CaptureStderr();
    auto state = load_state(f.path);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_FALSE(state->claude.active);
    EXPECT_EQ(test::read_file(f.path), kInitialFile);
    EXPECT_EQ(test::read_file(bak), file);
    EXPECT_EQ(mode_of(bak), 0600u);
    EXPECT_EQ(said, "load_state: " + f.path.string() + " is in an older shape; kept as it was in " + bak.string() +
                        " before converting it\n");
    // The next conversion replaces the one copy; a current file keeps it as it is.
    test::write_file(f.path, "{\"active\": true}");
    ASSERT_TRUE(load_state(f.path).ok());
    EXPECT_EQ(test::read_file(bak), "{\"active\": true}");
    ASSERT_TRUE(load_state(f.path).ok());
    EXPECT_EQ(test::read_file(bak), "{\"active\": true}");
    EXPECT_EQ(std::count_if(fs::directory_iterator(f.tmp.path()), fs::directory_iterator{},
                            [](const fs::directory_entry& e) { return e.path().filename() != ".state.lock"; }),
              2);
  }
  // Where the copy cannot be kept, nothing is converted and the load fails naming the copy.
  Fixture f;
  const std::string file = claude_on_file(R"("schema_version": "2")");
  test::write_file(f.path, file);
  const fs::path bak = f.tmp.path() / bak_name;
  fs::create_directories(bak / "inside");
  auto state = load_state(f.path);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().kind, AppError::Kind::Io);
  EXPECT_EQ(state.error().path, bak);
  EXPECT_EQ(test::read_file(f.path), file);
  // A current file is never copied.
  Fixture current;
  test::write_file(current.path, claude_on_file(R"("schema_version": 2)"));
  auto loaded = load_state(current.path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_TRUE(loaded->claude.active);
  EXPECT_FALSE(fs::exists(current.tmp.path() / bak_name));
}

// The originals of a 2.8 MB config.toml: the file must stay within what load_state reads.
AppState state_with_config_bytes(size_t n, char byte) {
  AppState s;
  s.codex.active = true;
  s.codex.base_url = "https://gw.example";
  s.codex.original = CodexOriginals{std::string("{\"OPENAI_API_KEY\": null}\n"), std::string(n, byte), "openai"};
  return s;
}

TEST(SaveState, WhatIsSavedCanBeReadBack) {
  Fixture f;
  const AppState big = state_with_config_bytes(2800000, 'z');
  ASSERT_TRUE(save_state(f.path, big).ok());
  EXPECT_LE(fs::file_size(f.path), READ_FILE_MAX_BYTES);
  auto read = load_state(f.path);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(*read, big);
  // The bytes stand on one line each: still JSON, read the same by any JSON reader.
  const AppState small_state = state_with_config_bytes(1000, 'z');
  ASSERT_TRUE(save_state(f.path, small_state).ok());
  const std::string text = test::read_file(f.path);
  EXPECT_NE(text.find("\n      \"auth_json\": [123,34,79,"), std::string::npos);
  EXPECT_NE(text.find("\n      \"config_toml\": [122,122,"), std::string::npos);
  EXPECT_EQ(Json::parse(text), state_to_json(small_state));
  // A file of an older build, one byte per line, reads as the same state.
  test::write_file(f.path, state_to_json(small_state).dump(2) + "\n");
  read = load_state(f.path);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(*read, small_state);

  // A state whose file the reader would refuse is not written: the old file stays.
  ASSERT_TRUE(save_state(f.path, state_with_config_bytes(10, 'a')).ok());
  const std::string small = test::read_file(f.path);
  AppState too_big = state_with_config_bytes(10, 'a');
  too_big.codex.base_url = std::string(READ_FILE_MAX_BYTES, 'u');
  auto saved = save_state(f.path, too_big);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, AppError::Kind::Io);
  EXPECT_EQ(saved.error().path, f.path);
  EXPECT_TRUE(saved.error().source.starts_with("would be 335")) << saved.error().source;
  EXPECT_TRUE(saved.error().source.ends_with(" bytes, more than the 33554432 bytes that are read back"))
      << saved.error().source;
  EXPECT_EQ(test::read_file(f.path), small);
}

// Where a switch was made and why a listed tool is off: optional members, written only when
// present (a reader that does not know them skips them, as it skips any unknown member).
TEST(SaveState, TheSwitchRecordAndTheDriftReasonsAreKept) {
  Fixture f;
  AppState s;
  s.codex.active = true;
  s.codex.base_url = "https://gw.example";
  s.codex.switched = SwitchRecord{"/home/u/alt", {{"config.toml", "/home/u/dotfiles/config.toml", 2049, 123456789},
                                                  {"auth.json", "/home/u/alt/auth.json", 2049, 42}}};
  s.claude.switched = SwitchRecord{"/home/u/calt", {}};  // kept by suspend at exit for the resume
  s.drift_recovered_tools = {"claude", "codex"};
  s.drift_reasons = {{"codex", "local proxy error: cannot bind 127.0.0.1:18737: Address already in use"}};
  // What a switch-off or a sign-out is about to do, saved before it does it.
  s.codex.leaving = std::string(LEAVING_SUSPEND);
  s.signing_out = true;
  ASSERT_TRUE(save_state(f.path, s).ok());
  auto read = load_state(f.path);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(*read, s);
  const Json j = Json::parse(test::read_file(f.path));
  EXPECT_EQ(j["codex"]["switched"]["files"][0].dump(),
            R"({"name":"config.toml","path":"/home/u/dotfiles/config.toml","device":2049,"inode":123456789})");
  EXPECT_EQ(j["claude"].dump(), R"({"active":false,"switched":{"home":"/home/u/calt","files":[]}})");
  EXPECT_EQ(j["codex"]["leaving"], "suspend");
  EXPECT_EQ(j["signing_out"], true);
  EXPECT_EQ(j["drift_reasons"].dump(),
            R"({"codex":"local proxy error: cannot bind 127.0.0.1:18737: Address already in use"})");
  // Without them the file is as before, byte for byte.
  ASSERT_TRUE(save_state(f.path, AppState{}).ok());
  EXPECT_EQ(test::read_file(f.path), kInitialFile);
}

}  // namespace
}  // namespace orvane
