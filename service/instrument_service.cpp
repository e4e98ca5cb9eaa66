/*
 * Carries out the service's operations through the connection's command layer. Most of them send
 * one carriage-return-ended command through Exchange, which waits for the device's '>' prompt,
 * then look for a verdict such as "OK" in the reply and turn it into 1 or a negative code, logging
 * each outcome under kServiceTag. QPConnect must come first: it sets the retry count, connects,
 * reads the settings and parses the version, then stores the kind and identity that later calls
 * use to choose a per-kind path. QPConfirmIdentity reads the version again through the
 * connection's own device record and may replace what QPConnect stored.
 */
#include "service/instrument_service.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "protocol/device_command.h"
#include "protocol/device_settings.h"
#include "protocol/logger_commands.h"
#include "protocol/text_scan.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"

namespace {

// Limits for DeviceCommand's wait for the '>' prompt in each exchange, in milliseconds.
constexpr uint32_t kLoginWaitMs = 1000;
constexpr uint32_t kFirmwareCheckWaitMs = 6000;
constexpr uint32_t kEraseWaitMs = 15000;
constexpr uint32_t kBatteryWaitMs = 1000;
constexpr uint32_t kSetSecondsWaitMs = 10000;
constexpr uint32_t kShortReplySize = 32;
constexpr size_t kValueReplySize = 512;
constexpr size_t kValueCommandSize = 512;  // 511 characters and the NUL
constexpr uint32_t kDisconnectPauseMs = 100;

// Elapsed times are logged with %d, which takes an int.
int Ms(uint32_t ms) {
  return static_cast<int>(ms);
}

// One exchange with the device prompt; `reply` always ends up terminated.
int32_t Exchange(InstrumentService* s, const char* command, uint32_t waitMs, char* reply,
                 uint32_t size, uint32_t* elapsedMs) {
  // DeviceCommand takes the capacity by pointer, so a local copy is passed; emptying `reply` first
  // makes a failed exchange leave an empty string rather than an old one.
  uint32_t capacity = size;
  reply[0] = '\0';
  return DeviceCommand(&s->connection, command, '>', waitMs, reply, &capacity, elapsedMs);
}

bool Contains(const char* text, const char* what) {
  return std::strstr(text, what) != nullptr;
}

// Kinds whose clock is set with "set -sec" (local seconds since 2000), not through DeviceTime.
bool SetsSecondsDirectly(uint8_t kind) {
  return kind == kKindLumiraLx60 || kind == kKindHumeraIg || kind == kKindSorbex4;
}

// Kinds whose stored data is erased by confirming with "yes".
bool ErasesWithYes(uint8_t kind) {
  switch (kind) {
    case kKindTk7Pro:
    case kKindLumiraLx60:
    case kKindStomatalGauge:
    case kKindHumeraIg:
    case kKindVantor:
    case kKindSorbex4:
      return true;
    default:
      return false;
  }
}

}  // namespace

InstrumentService::InstrumentService(EventLog* log_)
    : connection(log_), sensor(log_, &connection), log(log_) {}

int32_t QPConnect(InstrumentService* s, const char* port, uint8_t baudIndex, uint32_t retries,
                  DeviceIdentity* identity) {
  if (!s || !port || !port[0] || !identity) return kBadArgument;
  // A cut name could open another device than the one the user chose.
  if (std::strlen(port) > kServicePortNameLength) return kBadArgument;

  // Zero-initialised, so only the retry count is set here.
  ConnectionOptions options{};
  options.serialAttempts = retries;
  int32_t rc = SetConnectionOptions(&s->connection, &options, 1);
  if (rc < 0) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPConnect received error %d trying to configure ZELQO_Prototcol", rc);
    return rc;
  }
  ConnectRequest request{};
  CopyText(request.portName, port);
  request.kind = kConnectionSerial;
  request.baudIndex = baudIndex;
  // Settings are read into this local record and copied into the service only after every check
  // below passes, so a failed connect leaves the service's earlier device untouched.
  DeviceRecord local{};

  rc = ConnectDevice(&s->connection, &request);
  if (rc >= 0) {
    uint32_t none = 0;
    rc = DeviceSettings(&s->connection, &local, &none, kRead);
  }
  if (rc >= 0) rc = ParseVersionText(local.versionText, identity);

  // A zero result skips this check and reaches the success path, which then returns 0.
  if (rc > 0 && !identity->updatable) {
    LogMessage(s->log, kLogError, kServiceTag, "QPConnect this firmware version is not supported");
    return kDeviceNotSupported;
  }
  // These codes are handled before the generic rc < 0 below so each gets its own message and
  // result; both kUnrecognised and kEcho become kDeviceNotSupported.
  if (rc == kNotListening) {
    LogMessage(s->log, kLogMilestone, kServiceTag, "QPConnect couldn't connect.");
    return kNotListening;
  }
  if (rc == kLoaderAnswered || rc == kLoaderAnswered2) {
    LogMessage(s->log, kLogMilestone, kServiceTag, "QPConnect found the QuorBSL listening (%d)",
               rc);
    return rc;
  }
  if (rc == kUnrecognised || rc == kEcho) {
    LogMessage(s->log, kLogError, kServiceTag, "QPConnect this device must not be supported");
    return kDeviceNotSupported;
  }
  if (rc < 0) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPConnect received error %d trying to connect to device", rc);
    return rc;
  }

  s->device.typeCode = local.typeCode;
  CopyText(s->device.versionText, local.versionText);
  s->device.versionNumber = local.versionNumber;
  // Every accepted device is marked with newFirmware 1.
  s->device.newFirmware = 1;
  s->deviceKind = identity->kind;
  s->identity = *identity;

  if (s->identity.serviceLogin) {
    char command[32];
    // "login " plus the password and "\r" fits the 32-byte command.
    FormatText(command, sizeof command, "login %s\r", kServicePassword);
    char reply[kShortReplySize];
    uint32_t ms = 0;
    const int32_t login = Exchange(s, command, kLoginWaitMs, reply, sizeof reply, &ms);
    // Settings of these kinds are only reachable after the login: an answer without "OK" is a
    // refused login, not a connection.
    if (login <= 0 || !Contains(reply, "OK")) {
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPConnect service login failed with error %d (%d ms)", login, Ms(ms));
      return kServiceLoginFailed;
    }
    // A successful login replaces whatever non-negative code the connect steps returned.
    rc = 1;
  }
  LogMessage(s->log, kLogMilestone, kServiceTag, "QPConnect successfully connected to device");
  return rc;
}

int32_t QPConfirmIdentity(InstrumentService* s, DeviceIdentity* identity) {
  if (!s || !identity) return kBadArgument;
  DeviceRecord& d = s->connection.device;
  // readings[0] is the version QPConnect used; each VerCommand refreshes the connection's record
  // `d`, so with three readings at most two commands are sent.
  char readings[kIdentificationReads][sizeof d.versionText] = {};
  CopyText(readings[0], s->device.versionText);
  for (int n = 1; n < kIdentificationReads; ++n) {
    const int32_t rc = VerCommand(&s->connection, 1);
    if (rc < 0) return rc;
    // Example: QPConnect read "A", the first VerCommand reads "B" (no match, kept as readings[1]),
    // the second reads "B" again and matches; "B" differs from "A", so the service is refilled
    // from "B". Had the first VerCommand read "A", the result would be 1 at once.
    for (int earlier = 0; earlier < n; ++earlier) {
      if (std::strcmp(readings[earlier], d.versionText) != 0) continue;
      if (std::strcmp(d.versionText, s->device.versionText) == 0) return 1;
      // The device is not what the first reading said.
      LogMessage(s->log, kLogMilestone, kServiceTag,
                 "QPConfirmIdentity: the device is a \"%s\", not a \"%s\"", d.versionText,
                 s->device.versionText);
      DeviceIdentity confirmed{};
      const int32_t parsed = ParseVersionText(d.versionText, &confirmed);
      if (parsed < 0) return parsed;
      // A replacement version is checked for support just as QPConnect checks its own.
      if (!confirmed.updatable) return kDeviceNotSupported;
      *identity = confirmed;
      s->identity = confirmed;
      s->device.typeCode = d.typeCode;
      CopyText(s->device.versionText, d.versionText);
      s->device.versionNumber = d.versionNumber;
      s->deviceKind = confirmed.kind;
      return 1;
    }
    CopyText(readings[n], d.versionText);
  }
  // Reached only when no two of the kIdentificationReads readings were equal.
  LogMessage(s->log, kLogError, kServiceTag,
             "QPConfirmIdentity read the identification differently each of %d times",
             kIdentificationReads);
  return kUnsteadyIdentification;
}

int32_t QPDisconnect(InstrumentService* s) {
  if (!s) return kBadArgument;
  // The logout reply and result are ignored so that the disconnect always follows.
  if (s->identity.serviceLogin && IsConnected(&s->connection)) {
    char reply[kShortReplySize];
    uint32_t ms = 0;
    Exchange(s, "logout\r", kLoginWaitMs, reply, sizeof reply, &ms);
  }
  const int32_t rc = DisconnectDevice(&s->connection, 0);
  PumpWait(kDisconnectPauseMs);
  return rc;
}

int32_t QPCheckFirmware(InstrumentService* s, bool initialise) {
  if (!s) return kBadArgument;
  char reply[kShortReplySize];
  uint32_t ms = 0;
  const int32_t rc = Exchange(s, initialise ? "post -init\r" : "post\r", kFirmwareCheckWaitMs,
                              reply, sizeof reply, &ms);
  if (rc <= 0) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPCheckFirmware can't determine firmware code status (error %d)", rc);
    return rc;
  }
  // "Code Good!" is looked for first, so a reply holding both verdicts counts as good.
  if (Contains(reply, "Code Good!")) {
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "QPCheckFirmware: Device reports good firmware code!");
    return 1;
  }
  if (Contains(reply, "Code Corrupt!")) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPCheckFirmware: Device reports corrupt firmware code!");
    return kFirmwareCorrupt;
  }
  LogMessage(s->log, kLogError, kServiceTag,
             "QPCheckFirmware can't determine firmware code status");
  return kUnrecognised;
}

int32_t QPEraseData(InstrumentService* s) {
  if (!s) return kBadArgument;
  const uint8_t kind = s->deviceKind;
  // These three kinds erase through the command layer's EraseData; the kinds of ErasesWithYes only
  // send "yes", and any other kind gets kKindNotSupported with nothing sent.
  if (kind == kKindRk2b || kind == kKindRk20 || kind == kKindGatehold)
    return EraseData(&s->connection);
  if (!ErasesWithYes(kind)) return kKindNotSupported;
  char reply[kShortReplySize];
  uint32_t ms = 0;
  int32_t rc = Exchange(s, "yes\r", kEraseWaitMs, reply, sizeof reply, &ms);
  if (rc > 0) {
    // "OK" is checked first; only a reply without it can be reported as a broken DataFlash.
    if (Contains(reply, "OK"))
      rc = 1;
    else if (Contains(reply, "DataFlash FAIL"))
      rc = kDataFlashBroken;
    else
      rc = kUnrecognised;
  }
  if (rc > 0)
    LogMessage(s->log, kLogMilestone, kServiceTag, "QPEraseData erased device data (%d ms)",
               Ms(ms));
  else if (rc == kDataFlashBroken)
    LogMessage(s->log, kLogError, kServiceTag,
               "QPEraseData failed due to a broken DataFlash (%d ms)", Ms(ms));
  else
    LogMessage(s->log, kLogError, kServiceTag, "QPEraseData failed with error %d (%d ms)", rc,
               Ms(ms));
  return rc;
}

int32_t QPCheckBattery(InstrumentService* s, int32_t* percent) {
  if (!s || !percent) return kBadArgument;
  char reply[kShortReplySize];
  uint32_t ms = 0;
  const int32_t rc = Exchange(s, "get -batt\r", kBatteryWaitMs, reply, sizeof reply, &ms);
  if (rc <= 0) {
    *percent = -1;
    return rc;
  }
  const char* p = reply;
  int32_t value = 0;
  if (!ScanInt(&p, &value)) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPCheckBattery failed to parse battery power (%d ms)", Ms(ms));
    return kUnrecognised;
  }
  *percent = value;
  LogMessage(s->log, kLogMilestone, kServiceTag, "QPCheckBattery: %d%% battery (%d ms)", value,
             Ms(ms));
  return 1;
}

int32_t GetValueString(InstrumentService* s, const char* command, uint32_t timeoutMs, char* dest,
                       size_t maxLength) {
  if (!s || !command || !command[0] || !dest) return kBadArgument;
  char text[kValueCommandSize];
  FormatText(text, sizeof text, "%s\r", command);
  char reply[kValueReplySize];
  uint32_t ms = 0;
  int32_t rc = Exchange(s, text, timeoutMs, reply, sizeof reply, &ms);
  if (rc > 0) {
    const char* p = reply;
    // Example: the reply "\r\n23.5\r\n>" leaves p at "23.5\r\n>", strcspn gives 4 and `dest` gets
    // "23.5", cut to maxLength characters when longer.
    if (*p == '\r') ++p;
    if (*p == '\n') ++p;
    CopyTextN(dest, maxLength + 1, p, std::strcspn(p, "\r"));
    // An answer whose first line is empty is not a value.
    rc = dest[0] ? 1 : kUnrecognised;
  }
  if (rc > 0)
    LogMessage(s->log, kLogMilestone, kServiceTag, "GetValueString found %s \"%s\" (%d ms)",
               command, dest, Ms(ms));
  else
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "GetValueString received error %d executing command \"%s\" (%d ms)", rc, command,
               Ms(ms));
  return rc;
}

int32_t GetValueLong(InstrumentService* s, const char* command, uint32_t timeoutMs,
                     int32_t* value) {
  if (!s || !command || !command[0] || !value) return kBadArgument;
  char text[kValueCommandSize];
  FormatText(text, sizeof text, "%s\r", command);
  char reply[kValueReplySize];
  uint32_t ms = 0;
  int32_t rc = Exchange(s, text, timeoutMs, reply, sizeof reply, &ms);
  if (rc > 0) {
    // Everything up to the first carriage return is skipped: the reply "\r\n42\r\n>" is scanned
    // from "42". A reply without '\r' is scanned from its start.
    const char* cr = std::strchr(reply, '\r');
    const char* p = cr ? cr + 1 : reply;
    if (*p == '\n') ++p;
    int32_t number = 0;
    if (ScanInt(&p, &number)) {
      *value = number;
      rc = 1;
    } else {
      rc = kUnrecognised;
    }
  }
  if (rc > 0)
    LogMessage(s->log, kLogMilestone, kServiceTag, "GetValueLong found %s \"%ld\" (%d ms)", command,
               static_cast<long>(*value), Ms(ms));
  else
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "GetValueLong received error %d executing command \"%s\" (%d ms)", rc, command,
               Ms(ms));
  return rc;
}

int32_t QPSetTime(InstrumentService* s) {
  if (!s) return kBadArgument;
  if (!s->identity.setClock) return kKindNotSupported;
  int32_t status;
  int32_t seconds = 0;
  uint32_t ms = 0;
  // Kinds that take "set -sec" get the seconds computed here; the others go through DeviceTime
  // with kWrite.
  if (SetsSecondsDirectly(s->deviceKind)) {
    const time_t now = platform::CurrentClock().WallTime();
    if (now == static_cast<time_t>(-1)) {
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPSetTime failed to get system time with error %d", errno);
      return kUnrecognised;
    }
    // Adding the UTC offset makes the device show local time: at UTC+2 the offset is 7200, so the
    // value is two hours past the UTC count, measured from the device's epoch.
    const int64_t local = static_cast<int64_t>(now) + GetUtcOffset() - kDeviceEpochOffset;
    // This narrowed copy is only for the log; the command sends the 64-bit value.
    seconds = static_cast<int32_t>(local);
    char command[48];
    FormatText(command, sizeof command, "set -sec %ld\r", static_cast<long>(local));
    char reply[kShortReplySize];
    status = Exchange(s, command, kSetSecondsWaitMs, reply, sizeof reply, &ms);
    // Only a reply holding "OK" counts as set.
    if (status > 0) status = Contains(reply, "OK") ? 1 : kUnrecognised;
  } else {
    status = DeviceTime(&s->connection, &seconds, kWrite);
  }
  // For the DeviceTime path the logged seconds are whatever DeviceTime left in `seconds`.
  if (status > 0)
    LogMessage(s->log, kLogDetail, kServiceTag, "QPSetTime set the time to: %ld",
               static_cast<long>(seconds));
  else
    LogMessage(s->log, kLogDetail, kServiceTag, "QPSetTime got error %d (%d ms)", status, Ms(ms));
  return status;
}
