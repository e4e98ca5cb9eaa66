// Sets the process's time zone for one test and puts the old one back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/environment.h"

namespace testing_support {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    SetEnvironment("TZ", tz);
    ReadTimeZoneAgain();
  }
  ~ScopedTimeZone() {
    SetEnvironment("TZ", old_ ? old_->c_str() : nullptr);
    ReadTimeZoneAgain();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Seconds since the epoch of a UTC date and time (days counted from 0000-03-01, so that the
// leap day ends a year).
inline time_t UtcTime(int year, int month, int day, int hour, int min, int sec) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t m = month <= 2 ? month + 9 : month - 3;
  const int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + (153 * m + 2) / 5 + day - 1 - 719468;
  return static_cast<time_t>(days * 86400 + hour * 3600 + min * 60 + sec);
}

}  // namespace testing_support
