/*
 * Pins down the exact text the JSON writers produce, the largest file they accept and the member
 * order left by a removal. Expected values are literal strings, so a change in indentation,
 * escaping or order shows up even where the parsed value would be equal. The size test works on
 * real files and looks at the folder afterwards, to see that a refusal changed nothing.
 */
#include "core/json_file.h"

#include <gtest/gtest.h>

#include "platform/bounded_file.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Without raw values the writer gives the one pretty form; a raw value, wherever it stands,
// is written as given in place of the value at its pointer.
TEST(PrettyJson, RawValuesInTheirPlacesAndTheRestInThePrettyForm) {
  const Json value = Json::parse(R"({
    "a": [1, 2, [3, {"x/y": [4, 5], "t~": [], "z": {"q": [7]}}]], "o": {}, "e": [], "s": "\u00e9\n\"",
    "n": null, "f": 1.5, "neg": -3, "deep": {"list": [true, {"k": [6]}]}})");
  // The empty braces select the overload taking raw values, so its output is compared with the
  // library's dump.
  EXPECT_EQ(to_pretty_json(value, {}), value.dump(2) + "\n");

  // In a JSON pointer "~1" stands for a slash and "~0" for a tilde, so "/a/2/1/x~1y" leads to the
  // key "x/y". The entries need not follow document order.
  const RawJsonValue raw[] = {{"/a/2/1/x~1y", "[4,5]"}, {"/deep/list", "[true,{\"k\":[6]}]"}, {"/a/2/1/t~0", "[]"}};
  const std::string text = to_pretty_json(value, raw);
  EXPECT_EQ(text,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2,\n"
            "    [\n"
            "      3,\n"
            "      {\n"
            "        \"x/y\": [4,5],\n"
            "        \"t~\": [],\n"
            "        \"z\": {\n"
            "          \"q\": [\n"
            "            7\n"
            "          ]\n"
            "        }\n"
            "      }\n"
            "    ]\n"
            "  ],\n"
            "  \"o\": {},\n"
            "  \"e\": [],\n"
            "  \"s\": \"\xC3\xA9\\n\\\"\",\n"
            "  \"n\": null,\n"
            "  \"f\": 1.5,\n"
            "  \"neg\": -3,\n"
            "  \"deep\": {\n"
            "    \"list\": [true,{\"k\":[6]}]\n"
            "  }\n"
            "}\n");
  // The raw texts spell the same values they replace, so the result still parses to the original.
  EXPECT_EQ(Json::parse(text), value);
}

// A file too large for the readers is refused before it is written, by either writer; the
// old file stays.
TEST(WriteJsonFile, AFileTooLargeToReadBackIsNotWritten) {
  using Writer = Status<> (*)(const fs::path&, const Json&);
  // The function pointer type picks the overload of write_user_json_file without a mode.
  for (auto [name, write] : {std::pair<const char*, Writer>{"own", write_own_json_file},
                             std::pair<const char*, Writer>{"user", write_user_json_file}}) {
    SCOPED_TRACE(name);
    test::TempDir tmp;
    const fs::path path = tmp / "preferences.json";
    test::write_file(path, "{\"display_name\": \"Ada\"}\n");
    // The frame around the string takes 25 bytes: 2 for the brace and line feed, 2 of indent, 14
    // for the quoted key, 2 for the colon and space, 2 quotes, and 3 for the closing line feed,
    // brace and final line feed.
    const Json huge = {{"display_name", std::string(READ_FILE_MAX_BYTES, 'a')}};
    auto written = write(path, huge);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, AppError::Kind::Io);
    EXPECT_EQ(written.error().display(), "io error on " + path.string() + ": would be " +
                                             std::to_string(READ_FILE_MAX_BYTES + 25) +
                                             " bytes, more than the 33554432 bytes that are read back");
    EXPECT_EQ(test::read_file(path), "{\"display_name\": \"Ada\"}\n");
    // A single entry means no temporary file was left beside the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
    // At the bound itself the file is written and read back.
    const Json fits = {{"display_name", std::string(READ_FILE_MAX_BYTES - 25, 'a')}};
    // The bound is inclusive: 25 bytes fewer in the string gives a file of exactly
    // READ_FILE_MAX_BYTES.
    ASSERT_TRUE(write(path, fits).ok());
    EXPECT_EQ(fs::file_size(path), READ_FILE_MAX_BYTES);
    auto read = read_json_file(path);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(**read, fits);
  }
}

TEST(JsonMemberTest, RemovalMovesLastMemberIntoThePlace) {
  struct Case {
    const char* before;
    const char* name;
    const char* after;
  } cases[] = {
      {R"J({"a":1,"b":2,"c":3,"d":4})J", "b", R"J({"a":1,"d":4,"c":3})J"},
      {R"J({"a":1,"b":2,"c":3})J", "c", R"J({"a":1,"b":2})J"},
      {R"J({"a":1,"b":2})J", "a", R"J({"b":2})J"},
      {R"J({"a":1})J", "z", R"J({"a":1})J"},
  };
  for (const Case& c : cases) {
    Json v = Json::parse(c.before);
    remove_json_member(v, c.name);
    // Comparing dumped text makes member order part of the check.
    EXPECT_EQ(v.dump(), c.after) << c.before << " - " << c.name;
  }
}

}  // namespace
}  // namespace orvane
