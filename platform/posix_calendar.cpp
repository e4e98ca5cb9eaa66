// Calendar time on a POSIX system: localtime_r, gmtime_r and mktime under the TZ in force.
#include <ctime>

#include "platform/calendar.h"

namespace platform {
namespace {

bool FromTm(const struct tm& t, CalendarTime* out) {
  const int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
  if (year < 1 || year > kLatestCalendarYear) return false;
  out->year = static_cast<int32_t>(year);
  out->month = t.tm_mon + 1;
  out->day = t.tm_mday;
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  out->weekday = t.tm_wday;
  out->dst = t.tm_isdst;
  return true;
}

// Fields that are carried over by mktime may be a few days' worth out of range, not more:
// a bound that keeps every sum below int's overflow.
constexpr int32_t kFieldBound = 1000000;

bool InBound(int32_t v) {
  return v > -kFieldBound && v < kFieldBound;
}

}  // namespace

bool LocalCalendar(int64_t seconds, CalendarTime* out) {
  if (!out) return false;
  const time_t t = static_cast<time_t>(seconds);
  struct tm fields {};
  if (!localtime_r(&t, &fields)) return false;
  return FromTm(fields, out);
}

bool UtcCalendar(int64_t seconds, CalendarTime* out) {
  if (!out) return false;
  const time_t t = static_cast<time_t>(seconds);
  struct tm fields {};
  if (!gmtime_r(&t, &fields)) return false;
  return FromTm(fields, out);
}

bool SecondsFromLocal(const CalendarTime& in, int64_t* seconds) {
  if (!seconds) return false;
  if (in.year < 1 || in.year > kLatestCalendarYear) return false;
  if (!InBound(in.month) || !InBound(in.day) || !InBound(in.hour) || !InBound(in.minute) ||
      !InBound(in.second))
    return false;
  struct tm fields {};
  fields.tm_year = in.year - 1900;
  fields.tm_mon = in.month - 1;
  fields.tm_mday = in.day;
  fields.tm_hour = in.hour;
  fields.tm_min = in.minute;
  fields.tm_sec = in.second;
  fields.tm_isdst = in.dst > 0 ? 1 : in.dst == 0 ? 0 : -1;
  const time_t t = mktime(&fields);
  // mktime's -1 is also 1969-12-31 23:59:59 UTC; no device date is that, so it means failure.
  if (t == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(t);
  return true;
}

}  // namespace platform
