// Calendar time: breaking seconds since 1970 into local or UTC fields and back. The engine
// touches time zones only through these, so that another system's backend is one file.
#pragma once

#include <cstdint>

namespace platform {

struct CalendarTime {
  int32_t year = 1970;  // e.g. 2026
  int32_t month = 1;    // 1-12
  int32_t day = 1;      // 1-31
  int32_t hour = 0;     // 0-23
  int32_t minute = 0;   // 0-59
  int32_t second = 0;   // 0-60
  int32_t weekday = 4;  // 0 Sunday - 6 Saturday (read only)
  int32_t dst = 0;      // > 0 daylight saving time in force, 0 not, < 0 unknown
};

// The latest year the conversions accept; earlier than 1 is refused as well.
inline constexpr int32_t kLatestCalendarYear = 9999;

// Local (or UTC) fields of `seconds` since 1970-01-01 00:00:00 UTC. False when the system
// cannot convert it (a year outside 1..kLatestCalendarYear).
bool LocalCalendar(int64_t seconds, CalendarTime* out);
bool UtcCalendar(int64_t seconds, CalendarTime* out);

// Seconds since 1970 of local fields `in` (dst as given: > 0 summer time, 0 standard time,
// < 0 let the system decide). Fields out of their range are carried over as the C library
// does (minute 60 is the next hour); false for a year outside 1..kLatestCalendarYear, a field
// so large it would overflow, or a time the system cannot represent.
bool SecondsFromLocal(const CalendarTime& in, int64_t* seconds);

}  // namespace platform
