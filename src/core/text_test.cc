/*
 * Pins how many replacement characters each kind of broken UTF-8 yields, and which characters
 * trimming takes off the ends.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

constexpr char kFFFD[] = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = kFFFD;
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE4\xB8", r},                        // truncated sequence: one replacement
      {"\xE4\xB8" "x", r + "x"},
      {"\xC0\xAF", r + r},                    // overlong form
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // beyond U+10FFFF
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
      {"\x80\x80", r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Lossy decoding changes a text exactly when it is invalid, so comparing in with out also
    // gives the expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  // Spaces of one, two and three bytes are mixed, so both loops must step by whole sequences.
  EXPECT_EQ(trim_unicode(" \t\r\n\xC2\xA0\xE2\x80\x83key\xE3\x80\x80\xE2\x80\xA8\x0B"), "key");
  EXPECT_EQ(trim_unicode("\xEF\xBB\xBFkey"), "\xEF\xBB\xBFkey");  // a byte-order mark is not space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bkey"), "\xE2\x80\x8Bkey");  // nor is a zero-width space
  EXPECT_EQ(trim_unicode("a b"), "a b");
  // The front loop consumes everything here, leaving the back loop nothing to do.
  EXPECT_EQ(trim_unicode(" \xC2\xA0 "), "");
}

}  // namespace
}  // namespace orvane
