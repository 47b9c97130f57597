/*
 * Checks both directions of the time stamp text against time points built by at() straight from
 * calendar fields, without the code under test. Written forms are also read back, so the formatter
 * and the parser must agree to the nanosecond. The remaining tables cover accepted spellings of
 * one instant and the exact description given for each fault.
 */
#include "core/time_stamp.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono;

// Adds the clock fields to the date's midnight, so ns counts forward even before 1970.
UtcTime at(int y, unsigned m, unsigned d, int h, int min, int s, int64_t ns = 0) {
  return UtcTime{sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(h) + minutes(min) + seconds(s) +
                 nanoseconds(ns)};
}

TEST(TimeStamp, WrittenWithTheFewestExactFractionDigits) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  // The 1969 row lies one millisecond before the epoch; rounding towards zero instead of down
  // would give it the wrong day.
  const Case cases[] = {
      {at(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05Z"},
      {at(2026, 1, 2, 3, 4, 5, 500000000), "2026-01-02T03:04:05.500Z"},
      {at(2026, 1, 2, 3, 4, 5, 120000), "2026-01-02T03:04:05.000120Z"},
      {at(2026, 1, 2, 3, 4, 5, 7), "2026-01-02T03:04:05.000000007Z"},
      {at(1969, 12, 31, 23, 59, 59, 999000000), "1969-12-31T23:59:59.999Z"},
      {at(2000, 2, 29, 0, 0, 0), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    // Dereferencing needs a value, so a failed parse has to end the test here.
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // The fraction is cut, not rounded: 7.999999999 seconds stays 07.
  EXPECT_EQ(format_backup_time(at(2026, 3, 4, 5, 6, 7, 999999999)), "20260304_050607");
}

TEST(TimeStamp, ReadsEveryRfc3339FormAsUtc) {
  // Rows without a fraction all name this instant: 08:00 less 8 hours, and 19:30 the day before
  // plus 4 hours 30 minutes.
  const UtcTime midnight = at(2025, 3, 1, 0, 0, 0);
  struct Case {
    const char* text;
    UtcTime t;
  };
  const Case cases[] = {
      {"2025-03-01T08:00:00+08:00", midnight},
      {"2025-02-28T19:30:00-04:30", midnight},
      {"2025-03-01t00:00:00z", midnight},
      {"2025-03-01 00:00:00Z", midnight},
      {"2025-03-01T00:00:00UTC", midnight},
      {"2025-03-01T00:00:00utc", midnight},
      {"2025-03-01T00:00:00-00:00", midnight},
      {"2025-03-01T00:00:00.1234567891Z", midnight + nanoseconds(123456789)},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(TimeStamp, FaultsAreDescribed) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // Text that ends where more is needed is premature, while a wrong character in that place is
  // invalid: +08 stops before its colon, but +0800 has a digit there.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T00:00:00", "premature end of input"},
      {"2025-03-01T00:00:00.", "premature end of input"},
      {"2025-03-01T00:00:00+08", "premature end of input"},
      {"2025/03/01T00:00:00Z", "input contains invalid characters"},
      {"2025-03-01X00:00:00Z", "input contains invalid characters"},
      {"2025-03-01T00:00:00+0800", "input contains invalid characters"},
      {"2025-03-01T00:00:00Zz", "trailing input"},
      {"2025-03-01T00:00:00Z ", "trailing input"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T00:00:00+24:00", "input is out of range"},
      {"9999-12-31T23:59:59Z", "input is out of range"},  // beyond nanosecond time
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error(), c.fault) << c.text;
  }
}

}  // namespace
}  // namespace orvane
