#include "protocol/logger_commands.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "protocol/device_command.h"
#include "protocol/device_settings.h"
#include "protocol/text_scan.h"
#include "serial/fixed_text.h"

namespace {

constexpr uint32_t kTimeSetWaitMs = 1000;
constexpr uint32_t kTimeGetWaitMs = 2000;
constexpr uint32_t kTimeAnswerSize = 48;
constexpr uint32_t kEraseWaitMs = 15000;
constexpr uint32_t kEraseAnswerSize = 32;
constexpr uint32_t kAtAnswerSize = 32;
constexpr uint32_t kAtEnterWaitMs = 1500;
constexpr int kAtEnterTries = 2;
constexpr uint32_t kAtWaitMs = 1000;
constexpr uint32_t kAtSaveWaitMs = 2000;
constexpr uint32_t kAtEndPauseMs = 100;
constexpr uint32_t kShowWaitMs = 1000;
constexpr uint32_t kShowAnswerSize = 180;
constexpr int32_t kOldestShowVersion = 110;
// The commands, answer labels and log lines of this file are what devices and log readers
// match on. They keep their spelling on purpose, odd ones included (the one backslash of the
// label below, "date/timr", "InitializeDevice erased device data"): do not correct them.
constexpr const char* kDateLabel = "Date\\Time:";
// Signed 32-bit seconds from 2000 reach from December 1931 to January 2068.
constexpr int32_t kFirstClockYear = 1931;
constexpr int32_t kLastClockYear = 2068;

int Since(uint32_t start) {
  return static_cast<int>(GetMilliseconds() - start);
}

int32_t Exchange(DeviceConnection* c, const char* command, char prompt, uint32_t waitMs,
                 char* answer, uint32_t size) {
  uint32_t capacity = size;
  const int32_t rc = DeviceCommand(c, command, prompt, waitMs, answer, &capacity, nullptr);
  if (rc < 0 && rc != kEmptyAnswer) answer[0] = '\0';
  return rc;
}

// Reads "%d<sep>%d<sep>..." as scanf would: numbers may be preceded by white space, separators
// must follow at once; a ' ' separator stands for any white space. Returns the numbers read.
int ScanSeparated(const char* p, const char* separators, int32_t* values, int count) {
  int read = 0;
  while (read < count) {
    if (!ScanInt(&p, &values[read])) break;
    ++read;
    if (read == count) break;
    const char sep = separators[read - 1];
    if (sep == ' ') continue;  // ScanInt skips the white space itself
    if (*p != sep) break;
    ++p;
  }
  return read;
}

// The device's date fields as a calendar has them, and a year the clock's count of seconds
// from 2000 can reach; anything else is refused before it is converted (a year or month near
// the ends of int32 would overflow on the way to `tm`).
bool PossibleDate(const int32_t f[6]) {
  return f[0] >= kFirstClockYear && f[0] <= kLastClockYear && f[1] >= 1 && f[1] <= 12 &&
         f[2] >= 1 && f[2] <= 31 && f[3] >= 0 && f[3] <= 23 && f[4] >= 0 && f[4] <= 59 &&
         f[5] >= 0 && f[5] <= 60;
}

}  // namespace

int32_t DeviceTime(DeviceConnection* c, int32_t* value, uint8_t direction) {
  if (!c) return kBadArgument;
  DeviceRecord& d = c->device;
  const char* tag = ConnectionTag(c);
  if (!(d.capabilities & kCapClock)) {
    if (value) *value = -1;
    return kNotSupported;
  }
  const uint32_t start = GetMilliseconds();
  const bool seconds = (d.capabilities & kCapClockSeconds) != 0;
  char answer[kTimeAnswerSize];
  char command[48];
  int32_t result;
  if (direction == kWrite) {
    int32_t clockValue = value ? *value : 0;
    platform::CalendarTime when;
    if (clockValue != 0) {
      platform::UtcCalendar(static_cast<int64_t>(clockValue) + kDeviceEpochOffset, &when);
    } else {
      const time_t now = platform::CurrentClock().WallTime();
      if (now == static_cast<time_t>(-1)) {
        LogMessage(c->log, kLogError, tag, "DeviceTime failed to get system time with error %d",
                   errno);
        return kUnrecognised;
      }
      clockValue = static_cast<int32_t>(now + GetUtcOffset() - kDeviceEpochOffset);
      if (value) *value = clockValue;
      platform::LocalCalendar(static_cast<int64_t>(now), &when);
    }
    // The date (or seconds count) is always sent and its outcome is the result, except that a
    // time of day the device did not take is not turned into a success by a date it took.
    int32_t timeResult = 1;
    if (!seconds) {
      FormatText(command, sizeof command, "set -t %d:%d:%d\r", when.hour, when.minute, when.second);
      const int32_t rc = Exchange(c, command, '>', kTimeSetWaitMs, answer, sizeof answer);
      if (!HasAnswer(rc)) {
        timeResult = rc;
      } else if (std::strstr(answer, d.newFirmware ? "OK" : "\r>")) {
        LogMessage(c->log, kLogDetail, tag, "DeviceTime set device time to %d:%02d:%02d (%d ms)",
                   when.hour, when.minute, when.second, Since(start));
      } else {
        timeResult = kUnrecognised;
      }
    }
    if (seconds)
      FormatText(command, sizeof command, "set -sec %lu\r",
                 static_cast<unsigned long>(static_cast<uint32_t>(clockValue)));
    else
      FormatText(command, sizeof command, "set -d %d-%d-%d\r", when.year, when.month, when.day);
    const int32_t rc = Exchange(c, command, '>', kTimeSetWaitMs, answer, sizeof answer);
    if (!HasAnswer(rc)) {
      result = rc;
    } else if (std::strstr(answer, "OK") || (!d.newFirmware && std::strchr(answer, '>'))) {
      if (seconds)
        LogMessage(c->log, kLogDetail, tag, "DeviceTime set device quorseconds to %d (%d ms)",
                   clockValue, Since(start));
      else
        LogMessage(c->log, kLogDetail, tag, "DeviceTime set device date to %d-%d-%d (%d ms)",
                   when.year, when.month, when.day, Since(start));
      result = 1;
    } else {
      result = kUnrecognised;
    }
    if (result > 0 && timeResult < 0) result = timeResult;
  } else {
    if (!value) return kBadArgument;
    const char* get = seconds ? "get -sec\r" : d.newFirmware ? "get -t\r" : "time\r";
    const int32_t rc = Exchange(c, get, '>', kTimeGetWaitMs, answer, sizeof answer);
    result = kUnrecognised;
    if (!HasAnswer(rc)) {
      // a failed exchange is an unreadable clock
    } else if (seconds) {
      const char* p = answer;
      uint32_t read = 0;
      if (ScanUnsigned(&p, &read)) {
        if (static_cast<int32_t>(read) < 0) {
          *value = 0;
        } else {
          *value = static_cast<int32_t>(read);
          result = 1;
          LogMessage(c->log, kLogDetail, tag,
                     "DeviceTime found device date/timr %ld QuorSeconds (%d ms)",
                     static_cast<long>(*value), Since(start));
        }
      }
    } else {
      const char* label = std::strstr(answer, kDateLabel);
      const char* p = label ? label + std::strlen(kDateLabel) : answer;
      int32_t f[6] = {};
      const int fields = ScanSeparated(p, "-- ::", f, 6);
      if (fields == 6 && !PossibleDate(f)) {
        LogMessage(c->log, kLogError, tag,
                   "DeviceTime found an impossible date %d-%d-%d %d:%02d:%02d", f[0], f[1], f[2],
                   f[3], f[4], f[5]);
      } else if (fields == 6) {
        // The device keeps local time; take it with the computer's present daylight saving.
        platform::CalendarTime current;
        platform::LocalCalendar(static_cast<int64_t>(platform::CurrentClock().WallTime()),
                                &current);
        const platform::CalendarTime local{f[0], f[1], f[2], f[3], f[4], f[5], 0, current.dst};
        int64_t t = 0;
        const bool known = platform::SecondsFromLocal(local, &t);
        const int64_t clockValue = t + GetUtcOffset() - kDeviceEpochOffset;
        if (!known || clockValue < INT32_MIN || clockValue > INT32_MAX) {
          *value = 0;
        } else {
          *value = static_cast<int32_t>(clockValue);
          result = 1;
          LogMessage(c->log, kLogDetail, tag,
                     "DeviceTime found device date/time %d-%d-%d %d:%02d:%02d or %ld (%d ms)", f[0],
                     f[1], f[2], f[3], f[4], f[5], static_cast<long>(*value), Since(start));
        }
      }
    }
  }
  if (result < 0) {
    if (direction != kWrite && value) *value = -1;
    LogMessage(c->log, kLogError, tag, "DeviceTime failed with error %d (%d ms)", result,
               Since(start));
  }
  return result;
}

int32_t EraseData(DeviceConnection* c) {
  if (!c) return kBadArgument;
  DeviceRecord& d = c->device;
  const char* tag = ConnectionTag(c);
  char name[kDeviceNameSize] = {};
  int32_t rc;
  const char prompt = IsOldFirmware(d) ? '!' : '>';
  if (!d.deviceName[0]) {
    // Nothing to compare with: a run that resumed in the loader restored no name, and the
    // loader erased the device's own with the information memory.
    LogMessage(c->log, kLogMilestone, tag,
               "EraseData: no device name known; the identity is not checked");
  } else {
    rc = IsOldFirmware(d) ? ParseShowCommand(c, name) : NameCommand(c, name, kRead);
    if (rc < 0) {
      LogMessage(c->log, kLogError, tag,
                 "EraseData failed checking the identity of device (error %d)", rc);
      return kIdentityMismatch;
    }
    if (std::strncmp(name, d.deviceName, kDeviceNameSize - 1) != 0) {
      LogMessage(c->log, kLogError, tag, "EraseData: Identity mismatch. Class: %s, Device: %s",
                 d.deviceName, name);
      return kIdentityMismatch;
    }
  }
  const uint32_t start = GetMilliseconds();
  char answer[kEraseAnswerSize];
  rc = Exchange(c, "yes\r", prompt, kEraseWaitMs, answer, sizeof answer);
  if (rc > 0 && std::strstr(answer, "OK")) {
    LogMessage(c->log, kLogDetail, tag, "InitializeDevice erased device data (%d ms)",
               Since(start));
    return 1;
  }
  if ((rc > 0 && std::strstr(answer, "DataFlash FAIL")) || rc == kRefused || rc == kQueryNoAnswer ||
      rc == kNoAnswer) {
    LogMessage(c->log, kLogError, tag, "EraseData failed due to a broken DataFlash (%d ms)",
               Since(start));
    return kDataFlashBroken;
  }
  if (rc > 0 || rc == kEmptyAnswer) rc = kUnrecognised;
  LogMessage(c->log, kLogError, tag, "EraseData failed with error %d (%d ms)", rc, Since(start));
  return rc;
}

int32_t Rz3Config(DeviceConnection* c, uint32_t* channel, uint32_t* subchannel, char* version,
                  uint8_t direction, uint32_t* mask) {
  if (!c || !mask) return kBadArgument;
  const char* tag = ConnectionTag(c);
  const uint32_t start = GetMilliseconds();
  char answer[kAtAnswerSize];
  int32_t rc = kRadioConfigFailed;
  for (int i = 0; i < kAtEnterTries; ++i) {
    rc = Exchange(c, "+++", 'K', kAtEnterWaitMs, answer, sizeof answer);
    if (rc > 0 && std::strstr(answer, "OK")) break;
    if (rc >= 0 || rc == kEmptyAnswer) rc = kRadioConfigFailed;
  }
  if (rc < 0) {
    LogMessage(c->log, kLogError, tag, "Rz3Config failed to get into AT command mode: %d (%d ms)",
               rc, Since(start));
    *mask = 0;
    return kRadioConfigFailed;
  }
  const uint32_t wanted = *mask;
  uint32_t done = 0;
  int failures = 0;
  int32_t result = 1;
  char command[32];
  // Sends an AT command that "OK" confirms; counts `weight` as failed otherwise.
  auto confirm = [&](const char* at, uint32_t waitMs, int weight) {
    const int32_t r = Exchange(c, at, 'K', waitMs, answer, sizeof answer);
    if (r > 0 && std::strstr(answer, "OK")) return true;
    if (r < 0 && r != kEmptyAnswer) result = r;
    failures += weight;
    return false;
  };
  // Reads a line answered to `at`; null when nothing usable came back (the caller counts it as
  // failed, the result stays).
  auto ask = [&](const char* at) -> const char* {
    const int32_t r = Exchange(c, at, '\r', kAtWaitMs, answer, sizeof answer);
    return r > 0 || r == kEmptyAnswer ? answer : nullptr;
  };
  if (direction == kWrite) {
    if ((wanted & kSetRadioChannel) && channel) {
      FormatText(command, sizeof command, "ATHP%X\r", *channel);
      if (confirm(command, kAtWaitMs, 1)) {
        done |= kSetRadioChannel;
        LogMessage(c->log, kLogDetail, tag, "Rz3Config set rch to %d (%d ms)",
                   static_cast<int>(*channel), Since(start));
      }
    }
    if ((wanted & kSetRadioSubchannel) && subchannel) {
      FormatText(command, sizeof command, "ATDT%X\r", *subchannel);
      if (confirm(command, kAtWaitMs, 2)) {
        done |= kSetRadioSubchannel;
        LogMessage(c->log, kLogDetail, tag, "Rz3Config set rsch to %d (%d ms)",
                   static_cast<int>(*subchannel), Since(start));
      }
    }
    if (confirm("ATWR\r", kAtSaveWaitMs, 8)) {
      LogMessage(c->log, kLogDetail, tag, "Rz3Config saved configuration (%d ms)", Since(start));
      result = 1;
    }
  } else {
    struct Item {
      uint32_t bit;
      uint32_t* value;
      const char* at;
      int weight;
    } items[] = {{kSetRadioChannel, channel, "ATHP\r", 1},
                 {kSetRadioSubchannel, subchannel, "ATDT\r", 2}};
    for (const Item& item : items) {
      if (!(wanted & item.bit) || !item.value) continue;
      const char* p = ask(item.at);
      uint32_t read = 0;
      if (p && ScanHex(&p, &read)) {
        *item.value = read;
        done |= item.bit;
        if (item.bit == kSetRadioChannel)
          LogMessage(c->log, kLogDetail, tag, "Rz3Config found rch %d (%d ms)",
                     static_cast<int>(read), Since(start));
        else
          LogMessage(c->log, kLogDetail, tag, "Rz3Config found rsch %d (%d ms)",
                     static_cast<int>(read), Since(start));
      } else {
        failures += item.weight;
        if (item.bit == kSetRadioChannel)
          LogMessage(c->log, kLogDetail, tag, "Rz3Config could not find rch (%d ms)", Since(start));
        else
          LogMessage(c->log, kLogDetail, tag, "Rz3Config could not find rsch (%d ms)",
                     Since(start));
      }
    }
    if ((wanted & kSetRadioVersion) && version) {
      const char* p = ask("ATVR\r");
      char word[kRadioVersionSize];
      if (p && ScanWord(&p, word, sizeof word)) {
        CopyText(version, kRadioVersionSize, word);
        done |= kSetRadioVersion;
        LogMessage(c->log, kLogDetail, tag, "Rz3Config found rver %s (%d ms)", version,
                   Since(start));
      } else {
        failures += 4;
        LogMessage(c->log, kLogDetail, tag, "Rz3Config could not find rver (%d ms)", Since(start));
      }
    }
  }
  rc = Exchange(c, "ATCN\r", 'K', kAtWaitMs, answer, sizeof answer);
  if (rc > 0 && !std::strstr(answer, "OK")) rc = kNotSupported;
  if (rc < 0) {
    LogMessage(c->log, kLogError, tag, "Rz3Config failed to get out of AT command mode: %d (%d ms)",
               rc, Since(start));
    // Only what succeeded counts: a parameter left in the mask would later be restored from a
    // value that was never read.
    *mask = done;
    return rc;
  }
  if (result < 0 || failures != 0) {
    // Nothing done is never a success, whatever the exchanges answered.
    if (done)
      result = kSomeFailed;
    else if (result >= 0)
      result = kRadioConfigFailed;
    LogMessage(c->log, kLogError, tag, "Rz3Config failed with error %d and %d (%d ms)", result,
               failures, Since(start));
  }
  *mask = done;
  PumpWait(kAtEndPauseMs);
  return result;
}

namespace {

// The value that stands `distance` characters after the start of `label` in `page`, or null
// when the label is missing or the page ends before the value.
const char* ShowValue(const char* page, const char* label, size_t distance, bool* missing) {
  const char* at = std::strstr(page, label);
  *missing = at == nullptr;
  if (!at || std::strlen(at) < distance) return nullptr;
  return at + distance;
}

}  // namespace

int32_t ParseShowCommand(DeviceConnection* c, char* name) {
  if (!c) return kBadArgument;
  DeviceRecord& d = c->device;
  const char* tag = ConnectionTag(c);
  if (!IsOldFirmware(d)) {
    LogMessage(c->log, kLogError, tag,
               "ParseShowCommand doesn't work with devices running \"new\" firmware.");
    return kBadOptions;
  }
  const uint32_t start = GetMilliseconds();
  char page[kShowAnswerSize];
  const int32_t rc = Exchange(c, "show\r", '>', kShowWaitMs, page, sizeof page);
  int errors = 0;
  // Only a page that came back is read; a failed command (or a bare prompt) is reported below
  // as such, not as an old model.
  if (rc > 0) {
    bool missing = false;
    const char* p = ShowValue(page, "ID:", 4, &missing);
    char word[kDeviceVersionTextSize];
    const bool haveName = p && ScanWord(&p, word, kDeviceNameSize);
    if (name) {
      if (!haveName) return kUnrecognised;
      CopyText(name, kDeviceNameSize, word);
      return 1;
    }
    if (haveName)
      CopyText(d.deviceName, word);
    else if (!missing)
      errors |= 1;

    p = ShowValue(page, "Version:", 9, &missing);
    if (p) {
      int32_t major = 0, minor = 0, patch = 0;
      const char* q = d.versionText;
      if (ScanWord(&p, word, sizeof word)) {
        CopyText(d.versionText, word);
        if (ScanVersionNumber(&q, &major, &minor, &patch) >= 2 && major >= 0 && major < 100000)
          d.versionNumber = major * 100 + minor * 10 + patch;
        else
          errors |= 2;
      } else {
        errors |= 2;
      }
    } else if (!missing) {
      errors |= 2;
    }
    if (d.versionNumber < kOldestShowVersion) return kKindNotSupported;

    struct Item {
      const char* label;
      size_t distance;
      int bit;
    } items[] = {{"Radio:", 7, 4}, {"Wake:", 6, 8}, {"Resets:", 8, 16}};
    int32_t values[3] = {static_cast<int32_t>(d.radioMode),
                         static_cast<int32_t>(d.measurementInterval),
                         static_cast<int32_t>(c->resetCount)};
    for (size_t i = 0; i < 3; ++i) {
      p = ShowValue(page, items[i].label, items[i].distance, &missing);
      if (missing) continue;
      if (!p || !ScanInt(&p, &values[i])) errors |= items[i].bit;
    }
    d.radioMode = static_cast<uint32_t>(values[0]);
    d.measurementInterval = static_cast<uint32_t>(values[1]);
    c->resetCount = static_cast<uint32_t>(values[2]);
  }
  d.serialNumber[0] = '\0';
  if (rc < 0 || errors) {
    LogMessage(c->log, kLogError, tag, "ParseShowCommand failed with errors %d and %d (%d ms)", rc,
               errors, Since(start));
    d.deviceName[0] = '\0';
    d.versionText[0] = '\0';
    d.versionNumber = -1;
    d.measurementInterval = static_cast<uint32_t>(-1);
    d.radioMode = 0;
    return kUnrecognised;
  }
  LogMessage(c->log, kLogError, tag, "ParseShowCommand found %s:%s:%d:%d:%d (%d ms)", d.deviceName,
             d.versionText, static_cast<int>(d.radioMode), static_cast<int>(d.measurementInterval),
             static_cast<int>(c->resetCount), Since(start));
  return 1;
}
