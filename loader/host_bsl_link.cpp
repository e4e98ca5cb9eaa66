// The loader link: framing and judging loader command lines, starting and attaching to the
// on-device loader, and the two roads to it (a port of the host's own, or the channel the device
// connection lends).
#include <cctype>
#include <cstring>
#include <string_view>

#include "loader/host_bsl.h"
#include "serial/fixed_text.h"

namespace {

// Loader link wire constants.
constexpr const char* kBootFormat = "boot %s\r";  // to the device's normal firmware, at 9600
// Filled into kBootFormat's %s by BSLInvocation, which formats the boot line into a 16-byte
// buffer, so the finished line must stay under 16 characters.
constexpr const char* kBootArgument = "TZRK";
constexpr const char* kConnectFormat = "%c";  // 'P' alone asks the waiting loader to connect
constexpr char kConnectLetter = 'P';
constexpr char kSeparator = '.';
constexpr char kVersionLetter = 'g';  // the loader's version, as "+<n>+"
constexpr const char* kAnswerError = "ERROR";
constexpr const char* kAnswerMissing = "QuorBSL MISSING";
constexpr const char* kAnswerRejected = "?\r";  // the loader is running and refused the line
constexpr char kAnswerWaiting = '$';            // the loader waits for a connection
constexpr char kAnswerConnected = '#';

constexpr uint32_t kReplyWaitMs = 1000;  // a loader command's reply
constexpr uint32_t kBootAnswerMs = 750;
constexpr uint32_t kLinkAnswerMs = 100;
constexpr uint32_t kSettleMs = 1000;  // after opening the port, before the first probe
constexpr uint32_t kClosePauseMs = 100;
constexpr uint32_t kLinkReplySize = 32;  // 31 characters and a NUL
// BSLChecksum reduces the character sum modulo this, so every checksum lies in 0..0xFFFE and fits
// the four digits FinishLine prints.
constexpr uint32_t kChecksumModulus = 65535;

// Searches only the first `length` characters, so bytes past the read count never match, and a NUL
// inside the reply does not end the search.
bool Contains(const char* text, uint32_t length, std::string_view what) {
  return std::string_view(text, length).find(what) != std::string_view::npos;
}

// Unsigned subtraction: a millisecond counter that wraps between the two readings still gives the
// true interval, as long as it is under 2^32 ms.
uint32_t Elapsed(uint32_t start) {
  return GetMilliseconds() - start;
}

SerialChannel* Channel(HostBSL* host) {
  return &host->channel;
}

// Writes a link text without framing. Returns QSWrite's result.
int32_t WriteLink(HostBSL* host, const char* text) {
  uint32_t written = 0;
  return QSWrite(Channel(host), text, static_cast<uint32_t>(std::strlen(text)), &written);
}

// Reads up to 31 characters of a link answer into `reply` and terminates it.
int32_t ReadLink(HostBSL* host, char (&reply)[kLinkReplySize], uint32_t* length) {
  std::memset(reply, 0, sizeof reply);
  *length = 0;
  // Reading at most 31 characters keeps `reply[*length]` inside the 32-byte buffer; on a read
  // error the length is forced to 0, so the caller sees an empty string.
  int32_t rc = QSRead(Channel(host), reply, kLinkReplySize - 1, length);
  if (rc < 0) *length = 0;
  reply[*length] = '\0';
  return rc;
}

// Reads "+<digits>" as sscanf("+%d+") would, refusing a minus sign (a loader version is never
// negative, and a negative one would read as an error code) and numbers beyond 32 bits.
bool ParseLoaderVersion(const char* reply, int32_t* version) {
  // Example: "+12+" skips the first '+', reads 1 and 2 into 12 and returns true; the closing '+'
  // is not checked, and "+" or "+x" has no digits and returns false.
  if (reply[0] != '+') return false;
  const char* p = reply + 1;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
  if (*p == '+') ++p;
  int64_t value = 0;
  int digits = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Below ten digits the value stays under INT32_MAX, so the check matters only from the tenth
    // digit; returning at once also keeps the 64-bit value from growing without bound, whatever
    // leading zeros come first.
    if (++digits > 9 && value > INT32_MAX) return false;
  }
  if (!digits) return false;
  *version = static_cast<int32_t>(value);
  return true;
}

// How SendLine judges a reply's first byte: kValue for lines built from numeric values, kData for
// lines of raw characters.
enum class Form { kValue, kData };

// Sends the line in the command buffer once and judges the reply.
int32_t SendLine(HostBSL* host, uint32_t length, char awaited, char* reply, uint32_t* elapsedMs,
                 Form form) {
  SerialChannel* ch = Channel(host);
  const uint32_t start = GetMilliseconds();
  // Purging first keeps bytes left from an earlier exchange from being read as this line's reply.
  QSPurge(ch);
  // Write, wait and read all run even after a failure; `failure` keeps the last error, which
  // decides the result only when the reply is neither accepted nor refused.
  int32_t failure = 0;
  uint32_t count = 0;
  int32_t rc = QSWrite(ch, host->commandBuffer, length, &count);
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLCommand got unexpected response (%d) from DCommWrite", rc);
    failure = rc;
  }
  rc = QSWait(ch, kReplyWaitMs, static_cast<unsigned char>(awaited));
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLCommand got unexpected response (%d) from DCommWait", rc);
    failure = rc;
  }
  count = 0;
  // Reads one less than kReplySize so the terminator at `reply[count]` fits; the caller's buffer
  // must hold kReplySize characters.
  rc = QSRead(ch, reply, kReplySize - 1, &count);
  if (rc < 0) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLCommand got unexpected response (%d) from DCommRead", rc);
    failure = rc;
    count = 0;
  }
  reply[count] = '\0';
  // A silent line with no I/O error becomes kNoAnswer instead of passing for success.
  if (count == 0 && failure == 0) failure = kNoAnswer;
  if (elapsedMs) *elapsedMs = Elapsed(start);

  const unsigned char first = static_cast<unsigned char>(reply[0]);
  bool accepted = false;
  bool refused = false;
  // Value form: '+' accepts; '-', '?' or "ERROR" anywhere refuses; otherwise a first 'e' or ';'
  // still accepts. Example: "e12" is accepted, "-1" refused.
  if (form == Form::kValue) {
    accepted = first == '+';
    refused = !accepted && (first == '-' || first == '?' || Contains(reply, count, kAnswerError));
    accepted = accepted || (!refused && (first == 'e' || first == ';'));
  } else {
    accepted = first == '+' || first == 'e' || first == 0xC3 || first == 0xF0;
    refused = first == '?' || first == '-' || first == '\r';
  }
  // A positive character count is the success value the retry loops stop on; example: a
  // three-character reply "+OK" returns 3.
  if (accepted && count > 0) return static_cast<int32_t>(count);
  if (refused) return kLoaderRefused;
  return failure ? failure : kLoaderRefused;
}

// Appends '.', the checksum and the line end to the `length` characters in the command buffer.
uint32_t FinishLine(HostBSL* host, uint32_t length) {
  // Example: a buffer holding "g" becomes "g." (length 2), then the four-digit checksum of those
  // two characters and the line end follow, so 7 is returned; the checksum covers the separator
  // but not itself.
  char* line = host->commandBuffer;
  line[length++] = kSeparator;
  const uint16_t sum = BSLChecksum(line, length);
  FormatText(line + length, kLoaderBufferSize - length, "%04X%c", sum, kLoaderLineEnd);
  return length + 5;
}

// Closes a handle that a failed QSOpen left in the channel, so that the port is not held.
void ReleaseFailedOpen(HostBSL* host) {
  if (Channel(host)->port) QSClose(Channel(host));
}

}  // namespace

// A borrowed port goes back to its lender still open; only a port of the host's own is closed.
HostBSL::~HostBSL() {
  if (borrowed)
    BSLHandBack(this);
  else
    BSLDisconnect(this);
}

uint16_t BSLChecksum(const char* chars, size_t count) {
  // C++ '%' keeps the dividend's sign, so a negative sum leaves a negative remainder. Example: a
  // sum of -3 stays -3, then becomes 65532, printed as FFFC.
  int64_t sum = TextCharacterSum(chars, count) % kChecksumModulus;
  // Bytes above 0x7F count as negative; the checksum is still four digits.
  if (sum < 0) sum += kChecksumModulus;
  return static_cast<uint16_t>(sum);
}

int32_t BSLCommand(HostBSL* host, char letter, const uint32_t* values, uint32_t count, char awaited,
                   char* reply, uint32_t* elapsedMs, bool fiveDigits) {
  // A host that is not connected answers kNoAnswer before any argument is checked.
  if (!host || !host->connected) return kNoAnswer;
  if (count > kMaxValues) return kLoaderBadRequest;
  if (!reply || (count && !values)) return kBadArgument;
  const uint32_t digits = fiveDigits ? 5 : 4;
  const uint32_t limit = AddressLimit(fiveDigits) - 1;
  // letter, values, '.', checksum, line end and a NUL
  if (1 + count * digits + 1 + 4 + 1 + 1 > kLoaderBufferSize) return kLoaderBadRequest;
  char* line = host->commandBuffer;
  // Example: letter 'X' with the one value 0x1000 and four digits builds "X1000"; FinishLine then
  // adds the separator, checksum and line end.
  line[0] = letter;
  uint32_t length = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] > limit) {
      // "%04X" would print a fifth digit and the loader would read another address.
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLCommand refused value %X: it does not fit %u digits", values[i], digits);
      return kLoaderBadRequest;
    }
    FormatText(line + length, kLoaderBufferSize - length, fiveDigits ? "%05X" : "%04X", values[i]);
    length += digits;
  }
  length = FinishLine(host, length);
  return SendLine(host, length, awaited, reply, elapsedMs, Form::kValue);
}

int32_t BSLCommand(HostBSL* host, char letter, const char* args, uint32_t count, char awaited,
                   char* reply, uint32_t* elapsedMs) {
  if (!host || !host->connected) return kNoAnswer;
  if (count > kMaxDataChars) return kLoaderBadRequest;
  // Only the version letter may go out with no characters after it, as in BSLConnect's version
  // query; that line is just the letter, separator, checksum and line end.
  if (!reply || (count == 0 && letter != kVersionLetter) || (count && !args)) return kBadArgument;
  char* line = host->commandBuffer;
  line[0] = letter;
  if (count) std::memcpy(line + 1, args, count);
  const uint32_t length = FinishLine(host, 1 + count);
  // Raw-character lines, the version query included, are judged in the data form.
  return SendLine(host, length, awaited, reply, elapsedMs, Form::kData);
}

// Each try sends the boot line at kLinkBaud, switches the host to the loader's speed, expects the
// waiting answer to a bare line end and the connected answer to the connect letter. I/O errors and
// the missing-loader answer end the tries; "ERROR", silence or a wrong answer retry. A refused
// boot line means the loader already runs and counts as success.
int32_t BSLInvocation(HostBSL* host, int32_t loaderBaud) {
  if (!host) return kBadArgument;
  SerialChannel* ch = Channel(host);
  char boot[16];
  FormatText(boot, sizeof boot, kBootFormat, kBootArgument);
  char connect[2];
  FormatText(connect, sizeof connect, kConnectFormat, kConnectLetter);
  char reply[kLinkReplySize];
  uint32_t length = 0;
  int32_t rc = kLoaderNoAttempt;
  uint32_t tries = 0;
  for (uint32_t attempt = 1; attempt <= host->retryCount; ++attempt) {
    tries = attempt;
    QSPurge(ch);
    std::memset(reply, 0, sizeof reply);
    // An earlier try may have left the host at the loader's speed, so it is set back before the
    // boot line goes out.
    if (loaderBaud != kLinkBaud) QSHostBaud(ch, kLinkBaud);
    int32_t io = WriteLink(host, boot);
    if (io < 0) {
      rc = io;
      break;
    }
    PumpWait(kBootAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    // Checked before the missing-loader and refusal answers, so a reply holding "ERROR" is always
    // retried.
    if (Contains(reply, length, kAnswerError)) {
      rc = kLoaderNotConfirmed;
      PumpWait(kLoaderRetryPauseMs);
      continue;
    }
    if (Contains(reply, length, kAnswerMissing)) {
      rc = kLoaderMissing;
      break;
    }
    if (Contains(reply, length, kAnswerRejected)) {
      rc = kLoaderActive;
      break;
    }
    if (length == 0) {
      rc = kLoaderMissing;
      PumpWait(kLoaderRetryPauseMs);
      continue;
    }
    QSPurge(ch);
    if (loaderBaud != kLinkBaud) QSHostBaud(ch, loaderBaud);
    char cr[2] = {kLoaderLineEnd, '\0'};
    if ((io = WriteLink(host, cr)) < 0) {
      rc = io;
      break;
    }
    PumpWait(kLinkAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    // The waiting answer must be the reply's first character; a miss retries at once, without the
    // pause the other retries take.
    if (reply[0] != kAnswerWaiting) {
      rc = kLoaderMissing;
      continue;
    }
    QSPurge(ch);
    if ((io = WriteLink(host, connect)) < 0) {
      rc = io;
      break;
    }
    PumpWait(kLinkAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    // The connected answer may sit anywhere in the reply.
    if (std::memchr(reply, kAnswerConnected, length)) {
      rc = 1;
      break;
    }
    rc = kLoaderNotConfirmed;
    PumpWait(kLoaderRetryPauseMs);
  }
  if (rc > 0) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLInvocation successful (%d tries)",
               static_cast<int>(tries));
  } else if (rc == kLoaderActive) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLInvocation found the QuorBSL already active");
    rc = 1;
  } else {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLInvocation failed with error %d", rc);
  }
  return rc;
}

// Connects to a loader already waiting, without a boot line. Unlike BSLInvocation, the answer to
// the bare line end is checked only for a refusal, and the connected answer must be the reply's
// first character.
int32_t BSLAttach(HostBSL* host) {
  if (!host) return kBadArgument;
  SerialChannel* ch = Channel(host);
  char connect[2];
  FormatText(connect, sizeof connect, kConnectFormat, kConnectLetter);
  const char cr[2] = {kLoaderLineEnd, '\0'};
  char reply[kLinkReplySize];
  uint32_t length = 0;
  int32_t rc = kLoaderNoAttempt;
  uint32_t tries = 0;
  for (uint32_t attempt = 1; attempt <= host->retryCount; ++attempt) {
    tries = attempt;
    QSPurge(ch);
    int32_t io = WriteLink(host, cr);
    if (io < 0) {
      rc = io;
      break;
    }
    PumpWait(kLinkAnswerMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    if (Contains(reply, length, kAnswerRejected)) {
      rc = kLoaderActive;
      break;
    }
    QSPurge(ch);
    if ((io = WriteLink(host, connect)) < 0) {
      rc = io;
      break;
    }
    PumpWait(kLoaderRetryPauseMs);
    if ((io = ReadLink(host, reply, &length)) < 0) {
      rc = io;
      break;
    }
    if (reply[0] == kAnswerConnected) {
      rc = 1;
      break;
    }
    rc = kLoaderNotConfirmed;
    PumpWait(kLoaderRetryPauseMs);
  }
  if (rc > 0) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag, "BSLAttach successful (%d tries)",
               static_cast<int>(tries));
  } else if (rc == kLoaderActive) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLAttach found the QuorBSL already active");
    rc = 1;
  } else {
    LogMessage(host->loaderLog, kLogError, kLoaderTag, "BSLAttach failed with error %d", rc);
  }
  return rc;
}

// An unconnected host opens the port as its own and leaves it open even when the probe finds
// nothing; a connected one only changes the host's speed. A refusal means the loader runs, '$'
// anywhere means it waits, anything else is kNoAnswer.
int32_t BSLCheck(HostBSL* host, const char* portName, int32_t baud) {
  if (!host) return kBadArgument;
  SerialChannel* ch = Channel(host);
  if (host->connected) {
    QSHostBaud(ch, baud);
  } else {
    const int32_t rc = QSOpen(ch, portName, baud);
    if (rc < 0) {
      ReleaseFailedOpen(host);
      LogMessage(host->loaderLog, kLogError, kLoaderTag,
                 "BSLCheck received error while opening serial port (%d)", rc);
      return rc;
    }
    host->connected = 1;
    host->borrowed = 0;
  }
  PumpWait(kSettleMs);
  QSPurge(ch);
  char reply[kLinkReplySize];
  uint32_t length = 0;
  const char cr[2] = {kLoaderLineEnd, '\0'};
  int32_t io = WriteLink(host, cr);
  // I/O errors of the probe return without a log entry.
  if (io < 0) return io;
  PumpWait(kLinkAnswerMs);
  if ((io = ReadLink(host, reply, &length)) < 0) return io;
  if (Contains(reply, length, kAnswerRejected)) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLCheck found the QuorBSL already active");
    return kLoaderActive;
  }
  if (std::memchr(reply, kAnswerWaiting, length)) {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLCheck found the QuorBSL waiting for a connection");
    return kLoaderWaiting;
  }
  LogMessage(host->loaderLog, kLogDetail, kLoaderTag,
             "BSLCheck didn't get a response from the QuorBSL");
  return kNoAnswer;
}

int32_t BSLConnect(HostBSL* host, const char* portName, int32_t loaderBaud, uint8_t progress,
                   uint32_t retryCount) {
  if (!host) return kBadArgument;
  if (!portName || !portName[0]) return kBadArgument;
  // These two settings govern every later retry loop and progress report of this host.
  host->progress = progress;
  host->retryCount = retryCount;
  // Opening over a borrowed port would close the connection's port under it.
  if (host->borrowed) BSLHandBack(host);
  SerialChannel* ch = Channel(host);
  // The port opens at the boot line's speed; BSLInvocation switches to loaderBaud itself.
  int32_t rc = QSOpen(ch, portName, kLinkBaud);
  if (rc < 0) {
    ReleaseFailedOpen(host);
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLConnect received error while opening serial port (%d)", rc);
    return rc;
  }
  host->connected = 1;
  host->borrowed = 0;
  host->loaderVersion = 0;
  PumpWait(kSettleMs);

  // Without a single attempt nothing is connected; that is not a success.
  int32_t result = retryCount ? 1 : kLoaderNoAttempt;
  char reply[kReplySize];
  // Each attempt runs BSLInvocation with its own retries, so a retry count of 3 allows up to 9
  // invocation tries.
  for (uint32_t attempt = 0; attempt < retryCount; ++attempt) {
    const int32_t invoked = BSLInvocation(host, loaderBaud);
    if (invoked < 0) {
      result = invoked;
      // A probe that finds the loader already active lets the version query go ahead; any other
      // answer ends the attempts with the invocation's error. The host is connected here, so
      // BSLCheck only sets the speed.
      if (BSLCheck(host, portName, loaderBaud) != kLoaderActive) break;
      result = 1;
    }
    uint32_t ms = 0;
    const int32_t g = BSLCommand(host, kVersionLetter, nullptr, 0, kLoaderLineEnd, reply, &ms);
    if (g < 0) {
      result = g;
      PumpWait(kLoaderRetryPauseMs);
      continue;
    }
    if (Contains(reply, static_cast<uint32_t>(g), kAnswerError)) {
      result = kLoaderNotConfirmed;
      PumpWait(kLoaderRetryPauseMs);
      continue;
    }
    int32_t version = 0;
    // A parsed version, 0 included, ends the loop as the result; a reply that does not parse tries
    // again without a pause.
    if (ParseLoaderVersion(reply, &version)) {
      host->loaderVersion = version;
      result = version;
      break;
    }
  }
  if (result < 0) {
    // A failed connection closes the port opened above.
    BSLDisconnect(host);
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLConnect failed to connect to device (error %d)", result);
  } else {
    LogMessage(host->loaderLog, kLogMilestone, kLoaderTag,
               "BSLConnect connected to device running QuorBSL version %d", host->loaderVersion);
  }
  return result;
}

int32_t BSLDisconnect(HostBSL* host) {
  if (!host || !host->connected) return 0;
  if (host->borrowed) {
    // The connection that lent the port closes it.
    BSLHandBack(host);
    return 0;
  }
  // Returns QSClose's result; the host counts as disconnected even when closing fails.
  const int32_t rc = QSClose(Channel(host));
  host->connected = 0;
  PumpWait(kClosePauseMs);
  return rc;
}

// The port and read buffer stay the caller's: ownsBuffer is cleared, nothing is opened, and the
// host is marked borrowed so BSLDisconnect, BSLConnect and the destructor hand the port back
// instead of closing it.
int32_t BSLHandOff(HostBSL* host, platform::SerialPort* port, char* readBuffer,
                   const char* portName, uint8_t progress, uint32_t retryCount) {
  if (!host) return kBadArgument;
  if (!port || !readBuffer || !portName || !portName[0]) {
    LogMessage(host->loaderLog, kLogError, kLoaderTag,
               "BSLHandOff called with some NULL parameters");
    return kLoaderBadRequest;
  }
  // A port of the host's own is closed before the channel's port is replaced, so it is not left
  // open.
  if (host->connected && !host->borrowed) BSLDisconnect(host);
  // A count of 0 or above kMaxHandOffRetries falls back to kDefaultRetries.
  if (retryCount == 0 || retryCount > kMaxHandOffRetries) retryCount = kDefaultRetries;
  SerialChannel* ch = Channel(host);
  ch->port = port;
  // Records the link speed without setting the port's speed.
  ch->baudRate = kLinkBaud;
  ch->gReadBuffer = readBuffer;
  ch->ownsBuffer = 0;
  // Cleared so no bytes counted for an earlier port are read as this port's.
  ch->readLength = 0;
  ch->pending = 0;
  std::memset(ch->portName, 0, sizeof ch->portName);
  CopyText(ch->portName, portName);
  host->progress = progress;
  host->retryCount = retryCount;
  host->connected = 1;
  host->borrowed = 1;
  return 1;
}

int32_t BSLHandOff(HostBSL* host, SerialChannel* lender, uint8_t progress, uint32_t retryCount) {
  // A missing lender goes through the main overload, which logs the null parameters and returns
  // kLoaderBadRequest.
  if (!lender) return BSLHandOff(host, nullptr, nullptr, nullptr, progress, retryCount);
  return BSLHandOff(host, lender->port, lender->gReadBuffer, lender->portName, progress,
                    retryCount);
}

int32_t BSLHandBack(HostBSL* host) {
  // BSLDisconnect calls back here only for a borrowed host, and this function calls BSLDisconnect
  // only for an own port, so the two never recurse.
  if (!host) return kBadArgument;
  // A port of the host's own has nobody to go back to; forgetting it would leak it, still
  // locked against every other program.
  if (host->connected && !host->borrowed) BSLDisconnect(host);
  SerialChannel* ch = Channel(host);
  if (host->borrowed) {
    ch->port = nullptr;
    ch->gReadBuffer = nullptr;
    ch->ownsBuffer = 0;
  }
  // Read state and flags are cleared in both cases, so nothing carries into the next connection.
  ch->readLength = 0;
  ch->pending = 0;
  host->connected = 0;
  host->borrowed = 0;
  return 1;
}
