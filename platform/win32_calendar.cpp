// Calendar time on Windows. The date arithmetic is our own (proleptic Gregorian, years 1-9999);
// the zone is the system's, as GetTimeZoneInformationForYear gives it for the year in question,
// unless the TZ variable names one in the POSIX form ("CET-1CEST,M3.5.0,M10.5.0/3"), which the
// C runtime honours on Windows too. Both are the same kind of rule: an offset for standard time,
// one for daylight saving time, and the n-th weekday of a month at a local time for each change.
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/calendar.h"

namespace platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1-12).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int32_t* m, int32_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// 0 Sunday - 6 Saturday; 1970-01-01 was a Thursday.
int32_t WeekdayOf(int64_t days) {
  return static_cast<int32_t>(((days % 7) + 11) % 7);
}

int32_t DaysInMonth(int64_t y, int32_t m) {
  return static_cast<int32_t>(DaysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) -
                              DaysFromCivil(y, m, 1));
}

// The first and last second the conversions accept: 0001-01-01 and 9999-12-31, with a day to
// spare either side for the zone's offset.
constexpr int64_t kFirstSecond = DaysFromCivil(1, 1, 1) * kSecondsPerDay;
constexpr int64_t kLastSecond = DaysFromCivil(kLatestCalendarYear + 1, 1, 1) * kSecondsPerDay - 1;

// One change between standard and daylight saving time: the `week`-th (5: the last) `weekday`
// of `month`, or day `day` of the month when `week` is 0, at `seconds` past local midnight.
struct Change {
  int32_t month = 0;
  int32_t week = 0;
  int32_t weekday = 0;
  int32_t day = 0;
  int64_t seconds = 7200;
};

struct Zone {
  int64_t standard = 0;  // seconds east of UTC
  int64_t daylight = 0;
  bool hasDst = false;
  Change toDaylight, toStandard;
};

// Local seconds since 1970 of a change in year `y`.
int64_t LocalChange(const Change& c, int64_t y) {
  int32_t day = c.day;
  if (c.week > 0) {
    const int32_t first = WeekdayOf(DaysFromCivil(y, c.month, 1));
    day = 1 + (c.weekday - first + 7) % 7 + (c.week - 1) * 7;
    while (day > DaysInMonth(y, c.month)) day -= 7;
  }
  return DaysFromCivil(y, c.month, day) * kSecondsPerDay + c.seconds;
}

// --- The POSIX form of TZ -----------------------------------------------------------------

bool ParseName(const char** p) {
  const char* s = *p;
  if (*s == '<') {
    const char* end = std::strchr(s, '>');
    if (!end) return false;
    *p = end + 1;
    return true;
  }
  while (std::isalpha(static_cast<unsigned char>(*s))) ++s;
  if (s - *p < 3) return false;
  *p = s;
  return true;
}

bool ParseNumber(const char** p, int64_t max, int64_t* value) {
  const char* s = *p;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s++ - '0');
    if (v > max) return false;
  }
  *p = s;
  *value = v;
  return true;
}

// [+|-]hh[:mm[:ss]] in seconds.
bool ParseTime(const char** p, int64_t* seconds) {
  const char* s = *p;
  int64_t sign = 1;
  if (*s == '+' || *s == '-') sign = *s++ == '-' ? -1 : 1;
  int64_t h = 0, m = 0, sec = 0;
  if (!ParseNumber(&s, 167, &h)) return false;
  if (*s == ':') {
    ++s;
    if (!ParseNumber(&s, 59, &m)) return false;
    if (*s == ':') {
      ++s;
      if (!ParseNumber(&s, 59, &sec)) return false;
    }
  }
  *p = s;
  *seconds = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// Mm.w.d[/time]; the day-of-year forms are not taken.
bool ParseChange(const char** p, Change* c) {
  const char* s = *p;
  int64_t m = 0, w = 0, d = 0;
  if (*s++ != 'M' || !ParseNumber(&s, 12, &m) || m < 1 || *s++ != '.' || !ParseNumber(&s, 5, &w) ||
      w < 1 || *s++ != '.' || !ParseNumber(&s, 6, &d))
    return false;
  c->month = static_cast<int32_t>(m);
  c->week = static_cast<int32_t>(w);
  c->weekday = static_cast<int32_t>(d);
  c->seconds = 7200;
  if (*s == '/' && (++s, !ParseTime(&s, &c->seconds))) return false;
  *p = s;
  return true;
}

bool ParsePosixZone(const char* s, Zone* z) {
  int64_t west = 0;
  if (!ParseName(&s) || !ParseTime(&s, &west)) return false;
  z->standard = -west;
  z->hasDst = false;
  if (!*s) return true;
  if (!ParseName(&s)) return false;
  z->hasDst = true;
  z->daylight = z->standard + 3600;
  if (*s && *s != ',') {
    if (!ParseTime(&s, &west)) return false;
    z->daylight = -west;
  }
  // Without rules: the United States' since 2007, as the C library takes them.
  const char* rules = *s ? s : ",M3.2.0,M11.1.0";
  return *rules++ == ',' && ParseChange(&rules, &z->toDaylight) && *rules++ == ',' &&
         ParseChange(&rules, &z->toStandard) && !*rules;
}

// --- The system's zone ----------------------------------------------------------------------

Change FromSystemTime(const SYSTEMTIME& t) {
  Change c;
  c.month = t.wMonth;
  c.seconds = t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
  if (t.wYear != 0) {  // a date of that year only
    c.day = t.wDay;
  } else {
    c.week = t.wDay;
    c.weekday = t.wDayOfWeek;
  }
  return c;
}

Zone SystemZone(int64_t year) {
  TIME_ZONE_INFORMATION tzi{};
  const bool forYear = year >= 1601 && year <= 30827 &&
                       GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &tzi);
  if (!forYear && GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return Zone{};
  Zone z;
  z.standard = -static_cast<int64_t>(tzi.Bias + tzi.StandardBias) * 60;
  z.daylight = -static_cast<int64_t>(tzi.Bias + tzi.DaylightBias) * 60;
  z.hasDst = tzi.DaylightDate.wMonth != 0 && tzi.StandardDate.wMonth != 0;
  if (z.hasDst) {
    z.toDaylight = FromSystemTime(tzi.DaylightDate);
    z.toStandard = FromSystemTime(tzi.StandardDate);
  }
  return z;
}

// The zone in force for `year`: TZ's when it is set, else the system's. A TZ that cannot be
// read means UTC, as it does to the C library.
Zone ZoneFor(int64_t year) {
  const char* tz = std::getenv("TZ");
  if (!tz || !*tz) return SystemZone(year);
  Zone z;
  if (!ParsePosixZone(tz, &z)) z = Zone{};
  return z;
}

int64_t YearOf(int64_t seconds) {
  int64_t y;
  int32_t m, d;
  CivilFromDays(FloorDiv(seconds, kSecondsPerDay), &y, &m, &d);
  return y;
}

// Whether daylight saving time is in force at `utc` in `z`. The change to daylight time is
// given in standard time, the change back in daylight time.
bool InDaylight(const Zone& z, int64_t utc) {
  if (!z.hasDst) return false;
  const int64_t y = YearOf(utc + z.standard);
  const int64_t start = LocalChange(z.toDaylight, y) - z.standard;
  const int64_t end = LocalChange(z.toStandard, y) - z.daylight;
  // South of the equator summer spans the new year.
  return start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
}

bool Fields(int64_t seconds, int32_t dst, CalendarTime* out) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t inDay = seconds - days * kSecondsPerDay;
  int64_t year;
  int32_t month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year < 1 || year > kLatestCalendarYear) return false;
  out->year = static_cast<int32_t>(year);
  out->month = month;
  out->day = day;
  out->hour = static_cast<int32_t>(inDay / 3600);
  out->minute = static_cast<int32_t>(inDay / 60 % 60);
  out->second = static_cast<int32_t>(inDay % 60);
  out->weekday = WeekdayOf(days);
  out->dst = dst;
  return true;
}

// Fields out of their range are carried over, as the C library does; this bound keeps every
// sum far from overflow.
constexpr int32_t kFieldBound = 1000000;

bool InBound(int32_t v) {
  return v > -kFieldBound && v < kFieldBound;
}

}  // namespace

bool LocalCalendar(int64_t seconds, CalendarTime* out) {
  if (!out || seconds < kFirstSecond || seconds > kLastSecond) return false;
  const Zone z = ZoneFor(YearOf(seconds));
  const bool daylight = InDaylight(z, seconds);
  return Fields(seconds + (daylight ? z.daylight : z.standard), daylight ? 1 : 0, out);
}

bool UtcCalendar(int64_t seconds, CalendarTime* out) {
  if (!out || seconds < kFirstSecond || seconds > kLastSecond) return false;
  return Fields(seconds, 0, out);
}

bool SecondsFromLocal(const CalendarTime& in, int64_t* seconds) {
  if (!seconds) return false;
  if (in.year < 1 || in.year > kLatestCalendarYear) return false;
  if (!InBound(in.month) || !InBound(in.day) || !InBound(in.hour) || !InBound(in.minute) ||
      !InBound(in.second))
    return false;
  const int64_t months = static_cast<int64_t>(in.month) - 1;
  const int64_t year = in.year + FloorDiv(months, 12);
  const int64_t month = months - FloorDiv(months, 12) * 12 + 1;
  const int64_t local = (DaysFromCivil(year, month, 1) + in.day - 1) * kSecondsPerDay +
                        static_cast<int64_t>(in.hour) * 3600 +
                        static_cast<int64_t>(in.minute) * 60 + in.second;
  const Zone z = ZoneFor(YearOf(local));
  int64_t t;
  if (in.dst > 0 && z.hasDst) {
    t = local - z.daylight;
  } else if (in.dst == 0 || !z.hasDst) {
    t = local - z.standard;
  } else {
    // Let the zone decide: standard time unless that instant falls in summer time. A local
    // time that the spring change skips is read as standard time.
    t = local - z.standard;
    if (InDaylight(z, t) && InDaylight(z, local - z.daylight)) t = local - z.daylight;
  }
  if (t < kFirstSecond || t > kLastSecond) return false;
  *seconds = t;
  return true;
}

}  // namespace platform
