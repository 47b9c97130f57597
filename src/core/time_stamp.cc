/*
 * Converts between UTC nanosecond time points and text. Both formatters split the time with
 * to_civil and print its fields. The parser moves a Reader from left to right and stops at the
 * first fault. Apart from the offset, whose range is checked as it is read, field ranges are
 * checked only once the whole text has the right shape, so a malformed ending is reported before a
 * bad month. The offset is then subtracted to reach UTC.
 */
#include "core/time_stamp.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace orvane {

namespace {

using namespace std::chrono;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

Civil to_civil(UtcTime t) {
  // floor rounds towards the past, so rest is never negative, even before 1970: one nanosecond
  // before the epoch becomes 1969-12-31 with rest just under 24 hours.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto rest = t - day_point;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(h.count()),
               static_cast<unsigned>(m.count()), static_cast<unsigned>(s.count()),
               static_cast<uint32_t>(rest.count())};
}

// A small cursor over the text with the reader's error kinds.
struct Reader {
  std::string_view s;
  size_t pos = 0;
  std::string_view error;

  // Reads exactly n digits. On failure pos stays at the offending character and out holds only a
  // partial value.
  bool digits(size_t n, unsigned& out) {
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      if (pos >= s.size()) return fail(kTooShort);
      char c = s[pos];
      if (c < '0' || c > '9') return fail(kInvalid);
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos;
    }
    return true;
  }
  bool literal(char want) {
    if (pos >= s.size()) return fail(kTooShort);
    if (s[pos] != want) return fail(kInvalid);
    ++pos;
    return true;
  }
  // Returns false so that a check can record its error and leave in one statement. Only a view is
  // kept, so the text passed must outlive the Reader.
  bool fail(std::string_view e) {
    error = e;
    return false;
  }
};

}  // namespace

// The system clock's own tick differs between platforms, hence the cast to nanoseconds.
UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(UtcTime t) {
  Civil c = to_civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  // The coarsest unit that divides evenly wins: 120000 ns is not a whole number of milliseconds
  // but is 120 microseconds, giving .000120.
  if (c.nanos == 0) {
  } else if (c.nanos % 1000000 == 0) {
    out += fmt::format(".{:03}", c.nanos / 1000000);
  } else if (c.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", c.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", c.nanos);
  }
  out += 'Z';
  return out;
}

Result<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r{text, 0, {}};
  unsigned year, month, day, hour, minute, second;
  // The reads are chained with ||, so the first failure ends the chain and r.error describes that
  // one.
  auto failed = [&]() { return fail(std::string(r.error)); };
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day))
    return failed();
  if (r.pos >= text.size()) return fail(std::string(kTooShort));
  char sep = text[r.pos];
  if (sep != 'T' && sep != 't' && sep != ' ') return fail(std::string(kInvalid));
  ++r.pos;
  if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second))
    return failed();

  int64_t nanos = 0;
  if (r.pos < text.size() && text[r.pos] == '.') {
    ++r.pos;
    size_t start = r.pos;
    // The first digit is worth 100,000,000 ns. After nine digits the integer division brings scale
    // to 0, so a tenth digit adds nothing.
    int64_t scale = 100000000;
    while (r.pos < text.size() && text[r.pos] >= '0' && text[r.pos] <= '9') {
      // Digits beyond nanoseconds are read and dropped.
      nanos += (text[r.pos] - '0') * scale;
      scale /= 10;
      ++r.pos;
    }
    if (r.pos == start) return fail(std::string(r.pos >= text.size() ? kTooShort : kInvalid));
  }

  int64_t offset_seconds = 0;
  if (r.pos >= text.size()) return fail(std::string(kTooShort));
  char o = text[r.pos];
  if (o == 'Z' || o == 'z') {
    ++r.pos;
  } else if (o == '+' || o == '-') {
    ++r.pos;
    unsigned oh, om;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om)) return failed();
    if (oh > 23 || om > 59) return fail(std::string(kOutOfRange));
    // The sign is that of local time relative to UTC: 08:00+08:00 gives 28800, which is subtracted
    // below to reach 00:00 UTC.
    offset_seconds = (static_cast<int64_t>(oh) * 3600 + om * 60) * (o == '-' ? -1 : 1);
  } else if (text.size() - r.pos >= 3 && (text[r.pos] | 0x20) == 'u' && (text[r.pos + 1] | 0x20) == 't' &&
             (text[r.pos + 2] | 0x20) == 'c') {
    r.pos += 3;
  } else {
    return fail(std::string(kInvalid));
  }
  if (r.pos != text.size()) return fail(std::string(kTrailing));

  // Second 60 is refused too, so a leap second cannot be read.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return fail(std::string(kOutOfRange));
  year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day)};
  // Catches days the month lacks, such as 2025-02-30. It must come before the conversion to
  // sys_days, which does not reject such dates.
  if (!ymd.ok()) return fail(std::string(kOutOfRange));

  // Whole seconds since the epoch in 64 bits, then checked against the nanosecond range.
  int64_t day_count = sys_days(ymd).time_since_epoch().count();
  int64_t secs = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // The limit is 9223372036 - 1 seconds; the second held back leaves room for nanos. Year 9999
  // fits in seconds, but would overflow once multiplied by 1000000000.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(std::string(kOutOfRange));
  return UtcTime{nanoseconds{secs * 1000000000 + nanos}};
}

// The fraction is dropped, so two times within the same second give the same text.
std::string format_backup_time(UtcTime t) {
  Civil c = to_civil(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace orvane
