#pragma once
// UTC time stamps: RFC 3339 text and the backup-file form.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();
// "2026-01-02T03:04:05Z", with ".123", ".123456" or ".123456789" when that is the
// fewest digits that are exact.
std::string format_rfc3339(UtcTime t);
// Any RFC 3339 date-time ("T", "t" or " " between, "Z", a numeric offset or "UTC");
// the error is the reader's description ("premature end of input", ...).
[[nodiscard]] Result<UtcTime, std::string> parse_rfc3339(std::string_view text);
// "%Y%m%d_%H%M%S" in UTC, for backup file names.
std::string format_backup_time(UtcTime t);

}  // namespace orvane
