// The event log: one text line per event, appended to a file that is opened and closed for
// every message, so the file is complete after each call and other programs may read it.
#pragma once

#include <cstdint>
#include <string>

// Message levels.
inline constexpr uint32_t kLogError = 1;       // failures and errors
inline constexpr uint32_t kLogMilestone = 10;  // successful steps of the loader and service layers
inline constexpr uint32_t kLogDetail = 30;     // ports opened and closed, single failed attempts
inline constexpr uint32_t kLogTraffic = 40;    // every read, write and wait of the serial channel

struct EventLog {
  // `fileName` null means "error.txt" in the current folder. A level other than 0, 1, 10, 30
  // or 40 becomes 1. With `deleteExisting` an existing file is removed at once; otherwise new
  // lines are appended to it. The file is created by the first message written, not here.
  EventLog(const char* fileName, uint32_t level, bool deleteExisting);

  std::string fileName;
  uint32_t level;
};

// Replaces the level when it is one of 0, 1, 10, 30, 40 and returns true; otherwise false.
bool SetLevel(EventLog* log, uint32_t level);

// Size of the log file in bytes, or a file error (platform/files.h) when it cannot be read (a
// log that has never been written has no file).
int64_t GetSize(const EventLog* log);

// Appends "<d Mon yyyy h:mm:ss> - <tag>: <message>\r\n" when `level` is not above the log's
// level. Every event is one line: control characters in the tag or the message (a device's raw
// answer with its line ends) are written escaped, "\r", "\n", "\t" or "\xHH". Returns the
// characters written, or 0 when filtered out, when `log` is null, or when the file cannot be
// opened. Device text goes in as a "%s" argument, never as `format`.
int32_t LogMessage(EventLog* log, uint32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
