/*
 * Runs the session with one device over a serial port or a radio channel: connecting, logging in,
 * identifying the firmware, changing the baud rate and logging out. ConnectDevice clears the
 * device record, picks the attempt count for the link kind, opens the port at 9600 baud,
 * optionally configures the radio and then calls DeviceLogin. For radio, DeviceLogin queries for a
 * name, logs in and sends a wake sequence between its passes; for serial, it calls VerCommand and
 * then SetBaudCommand. c->attempts sets how many tries DeviceCommand makes and is changed here,
 * temporarily so in QueryCommand and ConnectDevice. c->request must be stored before DeviceLogin
 * runs, because its kind chooses the path.
 */
#include "protocol/device_connection.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include "protocol/device_command.h"
#include "protocol/logger_commands.h"
#include "protocol/text_scan.h"
#include "serial/fixed_text.h"

namespace {

// Upper bounds that SetConnectionOptions checks before it accepts new options, and the attempt
// counts it uses in place of zero.
constexpr uint32_t kMaxAttempts = 12;
constexpr uint32_t kDefaultSerialAttempts = 3;
constexpr uint32_t kDefaultRadioAttempts = 5;
constexpr uint32_t kMaxExtraWaitMs = 30000;
constexpr uint8_t kMaxTraceMode = 3;

// Per-command waits and answer buffer sizes; each buffer includes the terminating NUL, so an
// answer buffer of 32 keeps 31 bytes of text.
constexpr uint32_t kQueryWaitMs = 3000;
constexpr uint32_t kQueryAnswerSize = 180;
constexpr uint32_t kQuerySettleMs = 2500;
constexpr uint32_t kLoginWaitMs = 1000;
constexpr uint32_t kLoginAnswerSize = 10;
constexpr uint32_t kVerWaitSerialMs = 360;
constexpr uint32_t kVerWaitRadioMs = 720;
constexpr uint32_t kVerAnswerSize = 32;
constexpr uint32_t kVerRetryPauseMs = 360;
constexpr uint32_t kVerLoaderPauseMs = 3000;
// Number of blank version answers VerCommand accepts before it gives up.
constexpr int kVerBlankLimit = 3;
constexpr uint32_t kBaudWaitMs = 1000;
constexpr uint32_t kBaudAnswerSize = 32;
constexpr uint32_t kBaudSettleMs = 1000;
constexpr uint32_t kBaudEndPauseMs = 100;
constexpr uint32_t kLogoutPauseMs = 100;
constexpr uint32_t kLogoutAnswerSize = 32;
// With a progress hook, SendWake reports at packets 0, 18, 36 and so on, so cancellation is
// checked about once per 18 packets.
constexpr uint32_t kWakeHookEvery = 18;

// Loggers whose version answer leads with '+' are answering from their loader.
constexpr int32_t kLoaderPlus = kLoaderAnswered;
// An answer holding '$' twice in a row: the loader again.
constexpr int32_t kLoaderDollar = kLoaderAnswered2;

// The device texts below (tokens of the version answer, type names) and the log lines of this
// file are what devices and log readers match on. They keep their spelling on purpose, odd
// ones included ("Zelqo Comm Dev", "END of List", "couldn't deciper", "PIG status",
// "canceled"): do not correct them.
struct TypeToken {
  const char* token;
  uint8_t code;
};
// Tokens are compared exactly against the upper-cased first word of the version answer, so "RK2"
// never matches "RK20" and the order of entries does not matter.
constexpr TypeToken kTypeTokens[] = {{"RK2", kTypeRk2},
                                     {"RK20", kTypeRk20},
                                     {"GH", kTypeGatehold},
                                     {"LH", kTypeLinkhold},
                                     {"RK2B", kTypeRk2b},
                                     {"KVD", kTypeCommDevice},
                                     {"ZELQO_CAL", kTypeCalibrator},
                                     {"VR", kTypeVantor}};
// Indexed by type code; SetType uses entry 0 for any code past the end of the table.
constexpr const char* kTypeNames[] = {
    "Unknown",        "Unknown Logger",   "Rk2",    "Rk20",
    "Gatehold",       "Linkhold",         "Rk2b",   "Generic",
    "Zelqo Comm Dev", "Zelqo Calibrator", "Vantor", "END of List"};

// Keeps typeCode and typeName together; an out-of-range code still stores the raw code but takes
// the name "Unknown".
void SetType(DeviceRecord* d, uint8_t code) {
  d->typeCode = code;
  CopyText(d->typeName, kTypeNames[code < std::size(kTypeNames) ? code : 0]);
}

// Returns kTypeUnknown for a word that matches no token, and VerCommand then gets the default
// capability mask.
uint8_t TypeFromToken(const char* upperWord) {
  for (const TypeToken& t : kTypeTokens)
    if (std::strcmp(upperWord, t.token) == 0) return t.code;
  return kTypeUnknown;
}

// Also resets request.kind, so a later DisconnectDevice or login cannot take the radio path on a
// port that is now closed.
void CloseConnection(DeviceConnection* c) {
  QSClose(&c->channel);
  c->request.kind = kConnectionNone;
}

// Unsigned subtraction before the cast keeps the result right across a millisecond counter wrap.
int32_t Elapsed(uint32_t start) {
  return static_cast<int32_t>(GetMilliseconds() - start);
}

}  // namespace

// Starts with the serial attempt count as the active one, before any connection chooses between
// the serial and radio counts.
DeviceConnection::DeviceConnection(EventLog* eventLog) : log(eventLog) {
  channel.log = eventLog;
  channel.gReadBuffer = receiveBuffer;  // lent to the channel for every open; never freed by it
  options.serialAttempts = kDefaultSerialAttempts;
  options.radioAttempts = kDefaultRadioAttempts;
  attempts = kDefaultSerialAttempts;
}

// Clearing keepPortOpen makes DisconnectDevice close the port rather than reset it to 9600 and
// leave it open; the QSClose that follows covers a port left open while no device was connected.
DeviceConnection::~DeviceConnection() {
  if (IsConnected(this)) {
    options.keepPortOpen = 0;
    DisconnectDevice(this, 0);
  }
  QSClose(&channel);
}

// Falls back to kSerialTag for a null connection or one whose port name is empty, so log lines
// always carry a tag.
const char* ConnectionTag(const DeviceConnection* c) {
  return c && c->channel.portName[0] ? c->channel.portName : kSerialTag;
}

// Returns true (go on) when the hook option is off or no callback is set; false from the callback
// means the user cancelled.
bool ReportProgress(DeviceConnection* c, uint32_t total, uint32_t done, uint32_t stage) {
  if (!c->options.progressHook || !c->progress) return true;
  return c->progress(total, done, stage, kOperationCommand);
}

// With write 0 it only copies the current options out. With write set, a zero attempt count is
// replaced by its default inside *o as well, so the caller sees the values that took effect. The
// active c->attempts changes only if it is zero; otherwise the new counts apply at the next
// ConnectDevice.
int32_t SetConnectionOptions(DeviceConnection* c, ConnectionOptions* o, uint8_t write) {
  if (!c || !o) return kBadArgument;
  if (!write) {
    *o = c->options;
    return 1;
  }
  if (o->serialAttempts > kMaxAttempts || o->radioAttempts > kMaxAttempts ||
      o->traceMode > kMaxTraceMode || o->extraWaitMs > kMaxExtraWaitMs)
    return kBadOptions;
  if (o->serialAttempts == 0) o->serialAttempts = kDefaultSerialAttempts;
  if (o->radioAttempts == 0) o->radioAttempts = kDefaultRadioAttempts;
  c->options = *o;
  if (c->attempts == 0) c->attempts = o->serialAttempts;
  return 1;
}

// The device record and reset count are cleared before anything is checked, so even a rejected
// request leaves no stale identity.
int32_t ConnectDevice(DeviceConnection* c, ConnectRequest* request) {
  if (!c || !request) return kBadArgument;
  std::memset(&c->device, 0, sizeof c->device);
  c->resetCount = 0;
  switch (request->kind) {
    case kConnectionNone:
      return kBadOptions;
    case kConnectionSerial:
      c->attempts = c->options.serialAttempts;
      break;
    case kConnectionRadio:
      c->attempts = c->options.radioAttempts;
      break;
    // These kinds are known but refused with kKindNotSupported, while unknown kinds get
    // kBadArgument.
    case 4:
    case 20:
    case 40:
    case 100:
    case 110:
    case 120:
      return kKindNotSupported;
    default:
      return kBadArgument;
  }
  // Index 0 means "default" and is written back into the caller's request as the 9600 index.
  if (request->baudIndex == 0) request->baudIndex = kBaudIndex9600;
  if (request->baudIndex >= kBaudIndexCount) return kBadArgument;
  // A port kept open from an earlier session is reused as it is; a new port always opens at 9600,
  // the rate every device starts at.
  if (!IsConnected(c)) {
    const int32_t rc = QSOpen(&c->channel, request->portName, 9600);
    if (rc < 0) return rc;
  }
  c->request = *request;
  // The radio is configured with the serial attempt count, then the radio count is restored for
  // the login over the radio.
  if (request->kind == kConnectionRadio && request->configureRadio) {
    c->attempts = kDefaultSerialAttempts;
    uint32_t mask = 0xC00;
    uint32_t channel = request->radioChannel;
    uint32_t subchannel = request->radioSubchannel;
    const int32_t rc = Rz3Config(c, &channel, &subchannel, nullptr, 1, &mask);
    if (rc != 1) {
      if (!c->options.keepPortOpen) CloseConnection(c);
      return kRadioConfigFailed;
    }
    c->attempts = c->options.radioAttempts;
  }
  // DeviceLogin can fill in the name (from a radio query) and lower the baud index, so both are
  // copied into c->request after it returns, whatever its result.
  const int32_t rc = DeviceLogin(c, request->deviceName, &request->baudIndex);
  c->request.baudIndex = request->baudIndex;
  CopyText(c->request.deviceName, request->deviceName);
  if (rc < 0 && !c->options.keepPortOpen) CloseConnection(c);
  return rc;
}

// Returns 0 when there is nothing to disconnect. A serial device is only returned to 9600 baud and
// counts as disconnected whatever SetBaudCommand returns.
int32_t DisconnectDevice(DeviceConnection* c, uint8_t noLogout) {
  if (!c || !IsConnected(c)) return 0;
  const char* tag = ConnectionTag(c);
  int32_t result;
  if (c->request.kind == kConnectionSerial) {
    if (c->channel.baudRate != 9600) SetBaudCommand(c, 9600);
    result = 1;
  } else {
    // Stays kQueryNoAnswer when noLogout is set, because the loop below never runs.
    result = kQueryNoAnswer;
    // Each try sends logout and then a login to the same name; an empty read means no device took
    // the login, which is taken as proof that the logout worked.
    for (uint32_t i = 0; i < c->attempts && !noLogout; ++i) {
      QSPurge(&c->channel);
      QSWrite(&c->channel, "logout\r", 7, nullptr);
      PumpWait(kLogoutPauseMs);
      char login[32];
      FormatText(login, sizeof login, "login %s\r", c->device.deviceName);
      QSWrite(&c->channel, login, static_cast<uint32_t>(std::strlen(login)), nullptr);
      char heard[kLogoutAnswerSize];
      uint32_t n = 0;
      QSRead(&c->channel, heard, kLogoutAnswerSize - 1, &n);
      if (n == 0) {
        result = 1;
        break;
      }
      LogMessage(c->log, kLogDetail, tag, "DisconnectDevice: Device didn't disconnect, retrying");
    }
  }
  std::memset(&c->device, 0, sizeof c->device);
  c->resetCount = 0;
  // A port that is kept open must be back at 9600 for the next ConnectDevice; if the host cannot
  // do that, the port is closed anyway.
  if (c->options.keepPortOpen) {
    const int32_t rc = QSHostBaud(&c->channel, 9600);
    if (rc < 0) {
      CloseConnection(c);
      LogMessage(c->log, kLogError, tag,
                 "DisconnectDevice: Error setting host baud rate; can't keep port open (error %d)",
                 rc);
    }
  } else {
    CloseConnection(c);
  }
  if (result > 0) LogMessage(c->log, kLogDetail, tag, "DisconnectDevice successful");
  return result;
}

// deviceName is both input and output: on radio it may be cleared and filled with the name a query
// heard, so it must be a writable buffer of kDeviceNameSize bytes.
int32_t DeviceLogin(DeviceConnection* c, char* deviceName, uint8_t* baudIndex) {
  if (!c || !deviceName || !baudIndex) return kBadArgument;
  const char* tag = ConnectionTag(c);
  // Every login starts with the host at 9600, the rate the device listens at after connecting.
  if (c->channel.baudRate != 9600) {
    const int32_t rc = QSHostBaud(&c->channel, 9600);
    if (rc < 0) {
      LogMessage(c->log, kLogDetail, tag,
                 "DeviceLogin: host reports it can't change baud (error %d)", rc);
      return kNotListening;
    }
  }
  if (c->request.kind == kConnectionRadio) {
    int32_t result = 1;
    // Pass 0 uses the given name, or a queried one; if the login hears nothing, the name is
    // cleared and a wake sequence is sent, so pass 1 queries again and logs in with whatever name
    // answers.
    for (int pass = 0; pass < 2; ++pass) {
      if (!deviceName[0]) {
        char heard[kDeviceNameSize] = {};
        const int32_t rc = QueryCommand(c, heard, 1);
        if (rc == kCancelled) return kCancelled;
        if (rc > 0) {
          CopyText(deviceName, kDeviceNameSize, heard);
        } else if (rc != kNoAnswer && rc != kQueryNoAnswer) {
          result = rc;
          break;
        }
      }
      if (deviceName[0]) {
        const int32_t rc = LoginCommand(c, deviceName);
        if (rc > 0) {
          CopyText(c->device.deviceName, deviceName);
          result = 1;
          break;
        }
        if (rc != kNoAnswer) {
          result = rc;
          break;
        }
        deviceName[0] = '\0';  // the next pass asks who is there
      }
      if (pass == 0) {
        const int32_t rc = SendWake(c);
        if (rc == kCancelled) return kCancelled;
      }
    }
    // kEcho can only come from LoginCommand here, since QueryCommand already turns an echo into
    // kRelayActive.
    if (result == kEcho) {
      LogMessage(c->log, kLogError, tag, "DeviceLogin thinks a relay must be active");
      return kRelayActive;
    }
    if (result < 0) {
      LogMessage(c->log, kLogDetail, tag, "DeviceLogin failed with error %d", result);
      return result;
    }
    // Both passes ending without a login (for example two queries that heard nothing) leaves no
    // stored name, which means nothing is there.
    if (!c->device.deviceName[0]) {
      LogMessage(c->log, kLogDetail, tag, "DeviceLogin: nothing is listening over the radio");
      return kNotListening;
    }
    *baudIndex = kBaudIndex9600;
    LogMessage(c->log, kLogDetail, tag,
               "DeviceLogin communicating with a device running %s at %d baud",
               c->device.versionText, c->channel.baudRate);
    return 1;
  }

  // Identifies the firmware without the show step; a serial device that does not answer at all is
  // reported as not listening, not as a channel error.
  const int32_t rc = VerCommand(c, 1);
  if (rc == kNoAnswer) {
    LogMessage(c->log, kLogDetail, tag, "DeviceLogin: nothing is listening over the serial port");
    return kNotListening;
  }
  if (rc < 0) {
    LogMessage(c->log, kLogDetail, tag, "DeviceLogin failed with error %d", rc);
    return rc;
  }
  // An index past the table asks for 9600. The device is switched first and the host only after
  // the device confirms, so the two never end up on different rates because of a refused device
  // command.
  const uint32_t wanted = *baudIndex < kBaudIndexCount ? kBaudTable[*baudIndex] : 9600;
  if ((c->device.capabilities & kCapBaudChange) &&
      static_cast<int32_t>(wanted) != c->channel.baudRate) {
    const int32_t baudRc = SetBaudCommand(c, static_cast<int32_t>(wanted));
    // If the device refuses, both sides stay at 9600 and the caller is told so through baudIndex,
    // but the login still succeeds.
    if (baudRc < 0) {
      LogMessage(c->log, kLogDetail, tag, "DeviceLogin: device didn't change baud rate (error %d)",
                 baudRc);
      *baudIndex = kBaudIndex9600;
    } else {
      const int32_t hostRc = QSHostBaud(&c->channel, static_cast<int32_t>(wanted));
      if (hostRc < 0) {
        LogMessage(c->log, kLogError, tag,
                   "DeviceLogin: host reports it can't change baud (error %d)", hostRc);
        return kNotListening;
      }
    }
  } else {
    *baudIndex = kBaudIndex9600;
  }
  LogMessage(c->log, kLogDetail, tag,
             "DeviceLogin communicating with a device running %s at %d baud", c->device.versionText,
             c->channel.baudRate);
  return 1;
}

// mode 1 reads the device name up to a carriage return into a kDeviceNameSize buffer; any other
// mode is the capacity of buffer, which then gets the full answer up to the '>' prompt.
int32_t QueryCommand(DeviceConnection* c, char* buffer, uint32_t mode) {
  if (!c || !buffer || mode == 0) return kBadArgument;
  const char* tag = ConnectionTag(c);
  const uint32_t start = GetMilliseconds();
  const uint32_t tries = c->attempts ? c->attempts : 1;
  // Forces single-try exchanges so this loop owns the retries and can report progress and accept
  // cancellation between them; for example, c->attempts 5 gives five DeviceCommand calls reported
  // as 1/5 to 5/5. The count is restored after the loop.
  c->attempts = 1;
  int32_t result = kNoAnswer;
  for (uint32_t i = 0; i < tries; ++i) {
    if (!ReportProgress(c, tries, i + 1, kStageQueryTry)) {
      result = kCancelled;
      break;
    }
    uint32_t elapsed = 0;
    if (mode == 1) {
      char heard[kQueryAnswerSize];
      uint32_t capacity = kQueryAnswerSize;
      result = DeviceCommand(c, "\rquery\r", '\r', kQueryWaitMs, heard, &capacity, &elapsed);
      if (result > 0) {
        // The name is the first line of the answer.
        heard[std::strcspn(heard, "\r")] = '\0';
        CopyText(buffer, kDeviceNameSize, heard);
        // A first line that is not a valid device name is dropped and the query is tried again.
        if (CheckDeviceName(buffer) == 1) break;
      }
    } else {
      uint32_t capacity = mode;
      result = DeviceCommand(c, "\rquery\r", '>', kQueryWaitMs, buffer, &capacity, &elapsed);
      if (result > 0) break;
    }
    // An echo means the command is coming back, so further tries cannot help.
    if (result == kEcho) break;
  }
  c->attempts = tries;
  if (result > 0) {
    LogMessage(c->log, kLogDetail, tag, "QueryCommand heard from: %s (%d ms)", buffer,
               Elapsed(start));
    // A device that answered a query is given time to settle before the next command is sent.
    PumpWait(kQuerySettleMs);
    return 1;
  }
  if (result == kCancelled) {
    LogMessage(c->log, kLogDetail, tag, "QueryCommand canceled by user");
    return kCancelled;
  }
  if (result == kEcho) {
    LogMessage(c->log, kLogError, tag,
               "QueryCommand is hearing \"query\" -- a relay must be active (%d ms)",
               Elapsed(start));
    return kRelayActive;
  }
  // With single-try exchanges, each silent try returns kNoAnswer; the caller gets kQueryNoAnswer,
  // which DeviceLogin treats as "try the wake".
  if (result == kNoAnswer) {
    LogMessage(c->log, kLogDetail, tag,
               "QueryCommand didn't get any answers after %d tries (%d ms)",
               static_cast<int>(tries), Elapsed(start));
    return kQueryNoAnswer;
  }
  LogMessage(c->log, kLogError, tag, "QueryCommand failed with error %d (%d ms)", result,
             Elapsed(start));
  return result;
}

// Sends kWakePackets carriage returns spaced kWakePacketSpacingMs apart.
int32_t SendWake(DeviceConnection* c) {
  if (!c) return kBadArgument;
  const char* tag = ConnectionTag(c);
  if (c->options.traceMode == 2 || c->options.traceMode == 3) {
    if (c->trace) c->trace(c->traceContext, "\r<Sending Query Mode wake sequence...>\r");
  }
  // With a hook, the time spent writing and reporting is subtracted from the spacing, so the
  // packet rate stays the same.
  bool paced = c->options.progressHook != 0;  // pace around the hook's own time
  bool fellBack = false;
  for (uint32_t i = 0; i < kWakePackets; ++i) {
    const uint32_t written = GetMilliseconds();
    QSWrite(&c->channel, "\r", 1, nullptr);
    if (!paced) {
      PumpWait(kWakePacketSpacingMs);
      continue;
    }
    if (i % kWakeHookEvery == 0 && !ReportProgress(c, kWakePackets, i, kStageWorking)) {
      LogMessage(c->log, kLogDetail, tag,
                 "SendWake canceled by user after sending %d of %d packets", static_cast<int>(i),
                 static_cast<int>(kWakePackets));
      return kCancelled;
    }
    const uint32_t spent = GetMilliseconds() - written;
    // If one packet's write and report already used the whole spacing, the rest are sent with
    // plain spacing and no further progress reports or cancellation checks.
    if (spent >= kWakePacketSpacingMs) {
      paced = false;
      fellBack = true;
    } else {
      PumpWait(kWakePacketSpacingMs - spent);
    }
  }
  if (fellBack)
    LogMessage(c->log, kLogDetail, tag, "SendWake executing too slow to send status (PIG status)!");
  LogMessage(c->log, kLogDetail, tag, "SendWake sent %d packets", static_cast<int>(kWakePackets));
  if (c->options.progressHook) ReportProgress(c, kWakePackets, kWakePackets, kStageFinished);
  return 1;
}

// A null or empty name sends a bare "login\r".
int32_t LoginCommand(DeviceConnection* c, const char* deviceName) {
  if (!c) return kBadArgument;
  const size_t length = deviceName ? std::strlen(deviceName) : 0;
  if (length > kDeviceNameSize - 1) {
    LogMessage(c->log, kLogError, ConnectionTag(c),
               "LoginCommand: Device name %s is wrong length (%d characters)", deviceName,
               static_cast<int>(length));
    return kNameTooLong;
  }
  char command[32];
  if (length)
    FormatText(command, sizeof command, "login %s\r", deviceName);
  else
    CopyText(command, "login\r");
  char answer[kLoginAnswerSize];
  uint32_t capacity = kLoginAnswerSize;
  const int32_t rc = DeviceCommand(c, command, '>', kLoginWaitMs, answer, &capacity, nullptr);
  // Only the first kLoginAnswerSize - 1 bytes are copied into answer, so the '>' must come within
  // them to count as logged in; an answer of nothing but the prompt is also a login.
  if (rc > 0) return std::strchr(answer, '>') ? 1 : kUnrecognised;
  if (rc == kEmptyAnswer) return 1;
  return rc;
}

// Old firmware has no version command, so its details come from the show command instead.
int32_t VerCommand(DeviceConnection* c, uint8_t noShow) {
  if (!c) return kBadArgument;
  DeviceRecord* d = &c->device;
  if (IsOldFirmware(*d)) return ParseShowCommand(c, nullptr);
  const char* tag = ConnectionTag(c);
  const uint32_t start = GetMilliseconds();
  const uint32_t wait = c->request.kind == kConnectionRadio ? kVerWaitRadioMs : kVerWaitSerialMs;
  // Three passes more than the attempt count, and each blank answer restarts the count.
  const uint32_t passes = c->attempts + 3;
  int32_t result = 1;
  int blanks = 0;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    char answer[kVerAnswerSize];
    uint32_t capacity = kVerAnswerSize;
    const int32_t rc = DeviceCommand(c, "get -ver\r", '>', wait, answer, &capacity, nullptr);
    // With single-try exchanges, silence is retried for every pass instead of ending the loop.
    if (c->attempts == 1 && rc == kNoAnswer) {
      result = kNoAnswer;
      continue;
    }
    // A single character followed directly by the prompt is treated as an echo.
    if (answer[0] && answer[1] == '>') {
      result = kEcho;
      continue;
    }
    if (std::strcmp(answer, "\r") == 0 || std::strcmp(answer, ">") == 0) {
      result = kUnrecognised;
      if (++blanks >= kVerBlankLimit) break;
      // Set to the largest value so that the loop's increment wraps it to 0, which gives a fresh
      // full run of passes after each blank, up to kVerBlankLimit blanks.
      pass = static_cast<uint32_t>(-1);  // a blank answer starts the count again
      PumpWait(wait);
      continue;
    }
    if (rc == kRefused) {
      // A refusal has no answer text to examine, whatever words the device used in it.
      if (result == 1) {  // the first refusal may be a transient one
        result = kUnrecognised;
        PumpWait(kVerRetryPauseMs);
        continue;
      }
      d->newFirmware = 0;
      SetType(d, kTypeRk2);
      LogMessage(c->log, kLogDetail, tag, "VerCommand found Rk2 with old firmware (%d ms)",
                 Elapsed(start));
      if (!noShow) ParseShowCommand(c, nullptr);
      UpdateCapabilities(d);
      result = 1;
      break;
    }
    if (rc > 0) {
      const char* p = answer;
      // A version answer is the text between the leading carriage returns and the next one;
      // without that closing carriage return it is incomplete and is asked for again.
      if (std::strchr(answer, '.')) {
        p += std::strspn(p, "\r");
        const char* end = std::strchr(p, '\r');
        if (!end) {
          PumpWait(kVerRetryPauseMs);
          continue;
        }
        CopyTextN(d->versionText, sizeof d->versionText, p, static_cast<size_t>(end - p));
        char word[kVerAnswerSize];
        int32_t major = 0, minor = 0, patch = 0;
        const char* q = d->versionText;
        if (!ScanWord(&q, word, sizeof word) || ScanVersionNumber(&q, &major, &minor, &patch) < 2 ||
            major < 0 || major > 99999) {
          result = kUnrecognised;
          PumpWait(kVerRetryPauseMs);
          continue;
        }
        // Folds the parts into one number; for example, major 1, minor 1 and patch 9 give 100 + 10
        // + 9 = 119, the scale on which UpdateCapabilities compares versions.
        d->versionNumber = major * 100 + minor * 10 + patch;
        d->newFirmware = 1;
        for (char* w = word; *w; ++w)
          *w = static_cast<char>(std::toupper(static_cast<unsigned char>(*w)));
        SetType(d, TypeFromToken(word));
        UpdateCapabilities(d);
        LogMessage(c->log, kLogDetail, tag, "VerCommand found \"%s\" ver %d (%d ms)",
                   d->versionText, d->versionNumber, Elapsed(start));
        result = 1;
        break;
      }
      if (std::strchr(answer, '+')) {
        p += std::strspn(p, "\r");
        // A lone '+' or a short answer is not enough to call it the loader, so it is asked for
        // again without a pause.
        if (p[0] == '+' && std::strlen(p) >= 4) {
          result = kLoaderPlus;
          break;
        }
        continue;
      }
      if (std::strchr(answer, '$')) {
        // Only two '$' answers on consecutive passes decide it; the first is followed by a pause
        // in case the device is only busy.
        if (result == kLoaderDollar) break;
        result = kLoaderDollar;
        PumpWait(kVerLoaderPauseMs);
        continue;
      }
      result = kUnrecognised;
      LogMessage(c->log, kLogDetail, tag, "VerCommand couldn't deciper \"%s\" (%d ms)", answer,
                 Elapsed(start));
      continue;
    }
    if (rc == kNoAnswer) {
      result = kNoAnswer;
      break;
    }
    result = rc;
  }
  // Any failure clears the identity so that no stale version or type steers the capability or baud
  // decisions.
  if (result < 0) {
    LogMessage(c->log, kLogError, tag, "VerCommand failed with error %d (%d ms)", result,
               Elapsed(start));
    d->newFirmware = 0;
    d->typeCode = kTypeUnknown;
    d->versionText[0] = '\0';
    d->versionNumber = 0;
  }
  return result;
}

int32_t SetBaudCommand(DeviceConnection* c, int32_t baud) {
  if (!c) return kBadArgument;
  const char* tag = ConnectionTag(c);
  // Only firmware identified through the version command can change its rate.
  if (!c->device.newFirmware) {
    LogMessage(c->log, kLogDetail, tag, "SetBaudCommand: device (%s) can't change baud rate",
               c->device.deviceName);
    return kNotSupported;
  }
  int code;
  switch (baud) {
    case 9600:
      code = 0;
      break;
    case 19200:
      code = 1;
      break;
    case 38400:
      code = 2;
      break;
    case 57600:
      code = 3;
      break;
    case 115200:
      code = 4;
      break;
    default:
      // A rate without a device code (1200 and 230400 of the host's table among them): the
      // device would stay where it is while the caller moves the host away. Nothing is sent.
      LogMessage(c->log, kLogError, tag, "SetBaudCommand: unsupported baud rate %d, nothing sent",
                 baud);
      return kBadArgument;
  }
  const uint32_t start = GetMilliseconds();
  char command[32];
  FormatText(command, sizeof command, "set -baud %d\r", code);
  int32_t result = kNoAnswer;
  // Each try is a full DeviceCommand with its own retries; 'K' ends the read at the "OK" of a
  // confirmation.
  for (uint32_t i = 0; i < c->attempts; ++i) {
    char answer[kBaudAnswerSize];
    uint32_t capacity = kBaudAnswerSize;
    const int32_t rc = DeviceCommand(c, command, 'K', kBaudWaitMs, answer, &capacity, nullptr);
    if (rc > 0) {
      if (std::strstr(answer, "OK")) {
        LogMessage(c->log, kLogDetail, tag, "SetBaudCommand set device baud rate to %d (%d ms)",
                   baud, Elapsed(start));
        result = 1;
        break;
      }
      // An answer that is neither "OK" nor a return to the prompt cannot improve on a retry, so
      // the loop stops.
      if (!std::strstr(answer, "\r>")) {
        LogMessage(c->log, kLogDetail, tag, "SetBaudCommand failed: heard: %s (%d ms)", answer,
                   Elapsed(start));
        result = kUnrecognised;
        break;
      }
      result = kUnrecognised;
      LogMessage(c->log, kLogDetail, tag,
                 "SetBaudCommand failed (heard prompt): trying again (%d ms)", Elapsed(start));
      continue;
    }
    if (rc == kNoAnswer) {
      if (baud == 9600) {  // the device has already gone back to its default rate
        result = 1;
        break;
      }
      result = kNoAnswer;
      // A silent device may still be switching its rate, so it gets time to settle before the next
      // try while the host is at 9600.
      if (c->channel.baudRate == 9600) PumpWait(kBaudSettleMs);
      continue;
    }
    result = rc;
  }
  if (result < 0)
    LogMessage(c->log, kLogError, tag, "SetBaudCommand failed with error %d (%d ms)", result,
               Elapsed(start));
  // The pause gives the device time to finish its switch before the caller moves the host.
  PumpWait(kBaudEndPauseMs);
  return result;
}

// The base mask and memory value depend on the type; for Rk20, Gatehold and Rk2b each version
// threshold that is met adds its own amount, so a higher version gets all lower additions too. For
// example, Rk20 version 118 gets 30519 + 12582912 + 458752 + 34816 + 64 + 128 = 13107191. Types
// without a memory value get 0.
void UpdateCapabilities(DeviceRecord* d) {
  if (!d) return;
  const int32_t v = d->versionNumber;
  uint32_t mask;
  uint32_t memory = 0;
  switch (d->typeCode) {
    case kTypeRk2:
      mask = d->newFirmware ? 14111 : 13084;
      memory = 3384;
      break;
    case kTypeRk20:
      mask = 30519;
      if (v >= 119) mask += 2097152;
      if (v >= 118) mask += 12582912;
      if (v >= 114) mask += 458752;
      if (v >= 112) mask += 34816;
      if (v >= 108) mask += 64;
      if (v >= 105) mask += 128;
      memory = 36864;
      break;
    case kTypeGatehold:
      mask = 17667;
      if (v >= 109) mask += 131072;
      if (v >= 105) mask += 128;
      memory = 28672;
      break;
    case kTypeRk2b:
      mask = 29886;
      if (v >= 204) mask += 262144;
      memory = 3348;
      break;
    case kTypeCommDevice:
      mask = 12295;
      break;
    case kTypeCalibrator:
      mask = 65574;
      break;
    case kTypeVantor:
      mask = 1912963;
      memory = 5000;
      break;
    default:
      mask = 4101;
  }
  d->capabilities = mask;
  d->memoryValue = memory;
}
