/*
 * Writes events to the log file as single timestamped lines. The constructor settles the file name
 * and a valid level and may remove an old file. LogMessage filters by level, builds the stamp and
 * message, escapes control characters and appends the finished line through the platform file
 * layer. SetLevel and GetSize change or measure the same record.
 */
#include "serial/event_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Zero and the four named levels are the only ones accepted; SetLevel refuses others and the
// constructor replaces them with kLogError.
bool ValidLevel(uint32_t level) {
  return level == 0 || level == 1 || level == 10 || level == 30 || level == 40;
}

// Appends `text` with its control characters escaped ("\r" as backslash and r, others as
// "\xHH"), so that device text can neither end the line nor rewrite it on a terminal.
void AppendEscaped(std::string* line, const char* text) {
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text keeps its characters; only bytes below 0x20
    // and DEL are escaped.
    if (c >= 0x20 && c != 0x7F) {
      *line += static_cast<char>(c);
    } else if (c == '\r') {
      *line += "\\r";
    } else if (c == '\n') {
      *line += "\\n";
    } else if (c == '\t') {
      *line += "\\t";
    } else {
      char hex[8];
      // For example, the escape byte 0x1B becomes the four characters "\x1B".
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      *line += hex;
    }
  }
}

}  // namespace

EventLog::EventLog(const char* name, uint32_t lvl, bool deleteExisting)
    : fileName(name ? name : "error.txt"), level(ValidLevel(lvl) ? lvl : kLogError) {
  if (deleteExisting) platform::CurrentFiles().RemoveFile(fileName.c_str());
}

bool SetLevel(EventLog* log, uint32_t level) {
  if (!log || !ValidLevel(level)) return false;
  log->level = level;
  return true;
}

int64_t GetSize(const EventLog* log) {
  if (!log) return platform::FileError(EINVAL);
  return platform::CurrentFiles().FileSize(log->fileName.c_str());
}

int32_t LogMessage(EventLog* log, uint32_t level, const char* tag, const char* format, ...) {
  // A message passes when its level is at or below the log's, so a log at level 0 still writes
  // level-0 messages.
  if (!log || level > log->level || !format) return 0;
  // Month names are English whatever the user's locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  platform::CalendarTime lt;
  // A failed calendar lookup falls back to a default time rather than dropping the event.
  if (!platform::LocalCalendar(static_cast<int64_t>(platform::CurrentClock().WallTime()), &lt))
    lt = platform::CalendarTime{};
  // A month outside 1 to 12 prints as "Jan" instead of reading past the table.
  const int mon = lt.month >= 1 && lt.month <= 12 ? lt.month - 1 : 0;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d %s %d %d:%02d:%02d", static_cast<int>(lt.day),
                kMonths[mon], static_cast<int>(lt.year), static_cast<int>(lt.hour),
                static_cast<int>(lt.minute), static_cast<int>(lt.second));

  va_list args;
  va_start(args, format);
  va_list again;
  // The sizing call uses up `args`, so a copy is kept for the second call that fills the buffer.
  va_copy(again, args);
  int need = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length (format error) or an empty message leaves a one-byte buffer holding an empty
  // string.
  std::vector<char> message(need > 0 ? static_cast<size_t>(need) + 1 : 1, '\0');
  if (need > 0) std::vsnprintf(message.data(), message.size(), format, again);
  va_end(again);

  // One line per event: the tag and the message are written escaped, the line end raw.
  std::string line = std::string(stamp) + " - ";
  AppendEscaped(&line, tag ? tag : "");
  line += ": ";
  AppendEscaped(&line, message.data());
  line += "\r\n";
  // The whole line goes out in one append; a failed append returns 0, the same as a filtered
  // message.
  if (platform::CurrentFiles().AppendToFile(log->fileName.c_str(), line) < 0) return 0;
  return static_cast<int32_t>(line.size());
}
