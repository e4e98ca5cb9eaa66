#include "serial/event_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/clock.h"

namespace {

bool ValidLevel(uint32_t level) {
  return level == 0 || level == 1 || level == 10 || level == 30 || level == 40;
}

// Writes `text` with its control characters escaped ("\r" as backslash and r, others as
// "\xHH"), so that device text can neither end the line nor rewrite it on a terminal. Returns
// the characters written, or -1.
int WriteEscaped(FILE* f, const char* text) {
  int count = 0;
  for (const char* run = text; *run;) {
    size_t plain = 0;
    while (run[plain] && static_cast<unsigned char>(run[plain]) >= 0x20 && run[plain] != 0x7F)
      ++plain;
    if (plain && std::fwrite(run, 1, plain, f) != plain) return -1;
    count += static_cast<int>(plain);
    run += plain;
    if (!*run) break;
    const unsigned char c = static_cast<unsigned char>(*run++);
    const int n = c == '\r'   ? std::fputs("\\r", f)
                  : c == '\n' ? std::fputs("\\n", f)
                  : c == '\t' ? std::fputs("\\t", f)
                              : std::fprintf(f, "\\x%02X", c);
    if (n < 0) return -1;
    count += c == '\r' || c == '\n' || c == '\t' ? 2 : 4;
  }
  return count;
}

}  // namespace

EventLog::EventLog(const char* name, uint32_t lvl, bool deleteExisting)
    : fileName(name ? name : "error.txt"), level(ValidLevel(lvl) ? lvl : kLogError) {
  if (deleteExisting) std::remove(fileName.c_str());
}

bool SetLevel(EventLog* log, uint32_t level) {
  if (!log || !ValidLevel(level)) return false;
  log->level = level;
  return true;
}

int64_t GetSize(const EventLog* log) {
  if (!log) return -EINVAL;
  struct stat st {};
  if (stat(log->fileName.c_str(), &st) != 0) return -errno;
  return static_cast<int64_t>(st.st_size);
}

int32_t LogMessage(EventLog* log, uint32_t level, const char* tag, const char* format, ...) {
  if (!log || level > log->level || !format) return 0;
  FILE* f = std::fopen(log->fileName.c_str(), "ab");
  if (!f) return 0;

  // Month names are English whatever the user's locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = platform::CurrentClock().WallTime();
  struct tm lt {};
  localtime_r(&now, &lt);
  const int mon = lt.tm_mon >= 0 && lt.tm_mon < 12 ? lt.tm_mon : 0;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d %s %d %d:%02d:%02d", lt.tm_mday, kMonths[mon],
                lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec);

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int need = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> message(need > 0 ? static_cast<size_t>(need) + 1 : 1, '\0');
  if (need > 0) std::vsnprintf(message.data(), message.size(), format, again);
  va_end(again);

  // One line per event: the tag and the message are written escaped, the line end raw.
  const int prefix = std::fprintf(f, "%s - ", stamp);
  const int tagged = WriteEscaped(f, tag ? tag : "");
  const int colon = std::fputs(": ", f);
  const int text = WriteEscaped(f, message.data());
  const int end = std::fputs("\r\n", f);
  if (std::fclose(f) != 0 || prefix < 0 || tagged < 0 || colon < 0 || text < 0 || end < 0) return 0;
  return prefix + tagged + 2 + text + 2;
}
