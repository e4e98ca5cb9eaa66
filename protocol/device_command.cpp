#include "protocol/device_command.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr uint32_t kEmptyReadPauseMs = 50;
constexpr uint32_t kLateAnswerSize = 256;

// The texts of this file (reserved words, refusal words, log lines) are matched by devices and
// by people and tools that read the log. They keep their spelling on purpose, odd ones
// included: do not correct them.

// Command words and fixed answers of the protocol: a device named like one of them would
// confuse the answer classification and the device's own command parser.
constexpr const char* kReservedWords[] = {
    "ERROR", "Unsupported", "volt",   "show", "yes",  "hertz", "time", "dump", "erase",
    "login", "logout",      "query",  "help", "temp", "scan",  "term", "ping", "post",
    "get",   "set",         "teltst", "ack",  "nack", "OK",    "boot"};

constexpr const char kForbiddenCharacters[] = "?\\\"/<>*|:;,";

// Texts with which a device refuses a command.
constexpr const char* kRefusalWords[] = {"ERROR", "Unsupported"};

void Trace(DeviceConnection* c, const char* text) {
  if (c->trace) c->trace(c->traceContext, text);
}

bool IsLineEnd(char ch) {
  return ch == '\r' || ch == '\n';
}

bool IsBlank(char ch) {
  return IsLineEnd(ch) || ch == ' ' || ch == '\t';
}

// Whether `answer` is a refusal as a whole. Devices frame an answer as "\r\n<value>\r\n>" or
// "\r<value>\r>" (the radio module and the loader end with a line end or 'K' instead), so the
// content is what lies between the leading line ends and the closing prompt. A refusal is a
// content of nothing but '?', or one whose first line begins with a refusal word. A value may
// hold a '?' (an equation such as "y=x?1:0") or mention an error further on; neither refuses.
bool IsRefusal(const char* answer, char prompt) {
  const char* begin = answer;
  while (IsBlank(*begin)) ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && IsBlank(end[-1])) --end;
  if (end > begin && end[-1] == prompt) --end;
  while (end > begin && IsBlank(end[-1])) --end;
  if (end - begin == 1 && *begin == '?') return true;
  const size_t firstLine = static_cast<size_t>(std::find_if(begin, end, IsLineEnd) - begin);
  for (const char* word : kRefusalWords) {
    const size_t n = std::strlen(word);
    if (firstLine < n || std::strncmp(begin, word, n) != 0) continue;
    // The whole word: "ERRORS 0" is a value.
    if (firstLine == n || !std::isalnum(static_cast<unsigned char>(begin[n]))) return true;
  }
  return false;
}

// A try that heard nothing within its wait may still be answered later: a slow device answers
// every try, the first answer satisfies a later try, and the answers of the later tries are
// still on their way. Left on the line, such an answer would be read as the answer of the next
// command (a serial number read as a name, every setting after it shifted by one). They are
// read away here, one window at a time, until a whole window passes in silence; at most one
// answer per try that heard nothing can be on its way. The window is the wait and the lateness
// the device showed: a late answer is as late as the one before it. The time this takes is not
// the exchange's.
void DrainLateAnswers(DeviceConnection* c, char prompt, uint32_t waitMs, uint32_t unanswered) {
  const QSFraming framing = prompt == '>' ? QSFraming::kLineStart : QSFraming::kAnywhere;
  for (uint32_t i = 0; i < unanswered; ++i) {
    if (QSWaitFramed(&c->channel, waitMs, static_cast<unsigned char>(prompt), framing) < 0) return;
    char late[kLateAnswerSize];
    uint32_t got = 0;
    if (QSRead(&c->channel, late, sizeof late, &got) < 0 || got == 0) return;
    LogMessage(c->log, kLogDetail, ConnectionTag(c),
               "DeviceCommand threw away a late answer (%d bytes)", static_cast<int>(got));
  }
}

}  // namespace

int32_t DeviceCommand(DeviceConnection* c, const char* command, char prompt, uint32_t waitMs,
                      char* answer, uint32_t* capacity, uint32_t* elapsedMs) {
  const uint32_t callerCapacity = capacity ? *capacity : 0;
  if (capacity) *capacity = 0;
  if (elapsedMs) *elapsedMs = 0;
  if (!c || !command || !command[0]) return kBadArgument;
  if (answer && callerCapacity) answer[0] = '\0';
  const uint32_t start = GetMilliseconds();
  const uint32_t attempts = c->attempts ? c->attempts : 1;
  const uint32_t commandLength = static_cast<uint32_t>(std::strlen(command));
  const char* tag = ConnectionTag(c);
  int32_t result = 1;
  uint32_t emptyReads = 0;
  uint32_t unanswered = 0;         // tries that heard nothing within the wait
  uint32_t firstUnansweredMs = 0;  // when the first of them was written
  uint32_t got = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    QSPurge(&c->channel);
    c->answer[0] = '\0';
    const uint32_t written = GetMilliseconds();
    int32_t rc = QSWrite(&c->channel, command, commandLength, nullptr);
    if (c->options.traceMode == 2 || c->options.traceMode == 3) Trace(c, command);
    if (rc < 0) {
      LogMessage(c->log, kLogDetail, tag,
                 "DeviceCommand got unexpected response (%d) from DCommWrite", rc);
      result = rc;
      break;
    }
    // The device prompt '>' counts only at the start of a line, so that a value holding a '>'
    // does not cut the answer short; the other prompts end it wherever they come.
    rc = QSWaitFramed(&c->channel, waitMs + c->options.extraWaitMs,
                      static_cast<unsigned char>(prompt),
                      prompt == '>' ? QSFraming::kLineStart : QSFraming::kAnywhere);
    if (rc < 0) {
      LogMessage(c->log, kLogDetail, tag,
                 "DeviceCommand got unexpected response (%d) from DCommWait", rc);
      result = rc;
      break;
    }
    rc = QSRead(&c->channel, c->answer, kAnswerSize - 1, &got);
    if (rc < 0) {
      LogMessage(c->log, kLogDetail, tag,
                 "DeviceCommand got unexpected response (%d) from DCommRead", rc);
      result = rc;
      got = 0;
      break;
    }
    if (got == 0) {
      ++emptyReads;
      if (unanswered++ == 0) firstUnansweredMs = written;
      PumpWait(kEmptyReadPauseMs);
      result = kQueryNoAnswer;
      continue;
    }
    c->answer[got] = '\0';
    if (c->options.traceMode == 1 || c->options.traceMode == 3) Trace(c, c->answer);
    if (std::strstr(c->answer, command)) {
      LogMessage(c->log, kLogError, tag,
                 "DeviceCommand is hearing echoed commands -- device is broken? Relay active?");
      result = kEcho;
      break;
    }
    if (IsRefusal(c->answer, prompt)) {
      result = kRefused;
      continue;
    }
    result = 1;
    break;
  }
  if (elapsedMs) *elapsedMs = GetMilliseconds() - start;
  // Only a device that did answer, late, can have more answers on their way; a silent one
  // keeps its failure's timing. The answer stays in c->answer: the late ones are read into a
  // buffer of their own.
  if (unanswered > 0 && got > 0 && result != kEcho)
    DrainLateAnswers(c, prompt,
                     waitMs + c->options.extraWaitMs + (GetMilliseconds() - firstUnansweredMs),
                     unanswered);
  if (emptyReads == attempts) result = kNoAnswer;
  if (result < 0) {
    if (answer && callerCapacity) answer[0] = '\0';
    return result;
  }
  if (answer && callerCapacity) {
    const uint32_t copied = got < callerCapacity - 1 ? got : callerCapacity - 1;
    std::memcpy(answer, c->answer, copied);
    answer[copied] = '\0';
    *capacity = copied;
    if (copied < got) {
      LogMessage(c->log, kLogDetail, tag, "DeviceCommand got %d more bytes than expected (%s)",
                 static_cast<int>(got - copied), command);
    }
  }
  if (std::strncmp(c->answer, "\r\r>", 3) == 0) {
    LogMessage(c->log, kLogDetail, tag, "DeviceCommand: device returned empty answer");
    return kEmptyAnswer;
  }
  return static_cast<int32_t>(got);
}

int32_t CheckDeviceName(const char* name) {
  if (!name || !name[0]) return kNameEmpty;
  if (std::strlen(name) > kDeviceNameSize - 1) return kNameTooLong;
  for (const char* word : kReservedWords)
    if (std::strcmp(name, word) == 0) return kNameReserved;
  for (const char* p = name; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch <= 32 || ch == 127 || ch == 255) return kNameBadCharacter;
    if (std::strchr(kForbiddenCharacters, ch)) return kNameForbiddenCharacter;
  }
  return 1;
}
