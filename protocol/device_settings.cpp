/*
 * Reads and writes the connected device's settings, one command exchange at a time through
 * DeviceCommand; each command takes a direction and the DeviceRecord field it fills or sends.
 * Small helpers wrap a single exchange, add its time to a millisecond counter and judge the
 * answer: a set is confirmed by "OK", or by the bare prompt on old firmware. MSRadioCommand takes
 * one of three paths for radio channel, subchannel and version, chosen by connection kind and
 * firmware age. DeviceSettings drives everything from a bit mask. It runs one setting per loop
 * pass in a fixed order, reports progress, logs in again after a lost answer and repeats that
 * step. At the end it returns in *mask the bits that succeeded, and all of this works on the
 * shared record c->device.
 */
#include "protocol/device_settings.h"

#include <bit>
#include <cctype>
#include <cstring>

#include "protocol/device_command.h"
#include "protocol/logger_commands.h"
#include "protocol/text_scan.h"
#include "serial/fixed_text.h"

namespace {

constexpr uint32_t kSettingWaitMs = 1000;
constexpr uint32_t kRadioWaitMs = 2000;
constexpr uint32_t kSettingAnswerSize = 32;
constexpr uint32_t kAdcAnswerSize = 128;
constexpr uint32_t kFailurePauseMs = 100;
// An old-firmware logger at version 164 or lower has no PADC at all: PADCCommand gives it -1 and
// kNotSupported without sending anything.
constexpr int32_t kOldPadcLastVersion = 164;
constexpr uint32_t kOldTermPauseMs = 500;
constexpr int32_t kGateholdTraits = kTraitsKnown | kTraitRadio;  // 16385
// TraitCommand stores 255 minus the number the device answers, with kTraitsKnown added.
constexpr int32_t kTraitNumberBase = 255;
// Upper bounds for channel and subchannel values read in hex; a larger value counts as unreadable
// and is asked again.
constexpr uint32_t kMaxRadioChannel = 6;
constexpr uint32_t kMaxRadioSubchannel = 0xFFFF;
// The long ADC form carries five A/B pairs plus a checksum (11 numbers); the short form carries
// one pair plus a checksum (3 numbers).
constexpr int kAdcLongCount = 11;
constexpr int kAdcShortCount = 3;
constexpr const char* kReconnectTag = "******";
// The commands and answers of this file and its log lines are what devices and log readers
// match on. They keep their spelling on purpose, odd ones included ("measurment", "old
// Vaultkeep model 007", the tag above): do not correct them.

// One exchange of a setting command. An answer of only the prompt still leaves its text in
// `answer` (old firmware confirms a set that way), so callers may judge it.
int32_t Ask(DeviceConnection* c, const char* command, char* answer, uint32_t size, uint32_t* ms,
            uint32_t waitMs = kSettingWaitMs) {
  // DeviceCommand takes the buffer size in `capacity` and may change it, so the caller's size
  // stays untouched.
  uint32_t capacity = size;
  uint32_t elapsed = 0;
  const int32_t rc = DeviceCommand(c, command, '>', waitMs, answer, &capacity, &elapsed);
  *ms += elapsed;
  // Every other failure empties the answer, so strstr checks on it never see text left from an
  // earlier exchange.
  if (rc < 0 && rc != kEmptyAnswer) answer[0] = '\0';
  return rc;
}

// A set is confirmed by "OK"; where old firmware has no "OK" it confirms with the prompt.
bool Confirmed(const DeviceConnection* c, const char* answer, bool promptForOld) {
  if (std::strstr(answer, "OK")) return true;
  // The prompt fallback counts only when the caller allows it and the device has old firmware; new
  // firmware must always answer "OK".
  return promptForOld && IsOldFirmware(c->device) && std::strstr(answer, "\r>");
}

// A get answer's value follows its first carriage return, when there is one.
const char* ValueStart(const char* answer) {
  const char* cr = std::strchr(answer, '\r');
  // With no carriage return the whole answer is taken as the value.
  return cr ? cr + 1 : answer;
}

// Text up to the next carriage return, leading white space skipped, cut to the field.
void ReadLine(const char* from, char* field, size_t size) {
  // Skipping "\r\n" as well as blanks lets a value that follows an empty line still be found.
  from += std::strspn(from, " \t\r\n");
  CopyTextN(field, size, from, std::strcspn(from, "\r\n"));
}

int Ms(uint32_t ms) {
  return static_cast<int>(ms);
}

// Logs only negative codes and passes the code through unchanged, so callers can write `return
// Failed(...)`.
int32_t Failed(DeviceConnection* c, const char* command, int32_t rc, uint32_t ms) {
  if (rc < 0)
    LogMessage(c->log, kLogError, ConnectionTag(c), "%s failed with error %d (%d ms)", command, rc,
               Ms(ms));
  return rc;
}

// Sends a set and judges its confirmation: 1, kUnrecognised or the exchange's code.
int32_t SetAndConfirm(DeviceConnection* c, const char* command, bool promptForOld, uint32_t* ms) {
  char answer[kSettingAnswerSize];
  const int32_t rc = Ask(c, command, answer, sizeof answer, ms);
  if (!HasAnswer(rc)) return rc;
  // Any other answer, including the bare prompt on new firmware, becomes kUnrecognised.
  return Confirmed(c, answer, promptForOld) ? 1 : kUnrecognised;
}

// Sends a get and reads the text of its value line into `field` (cut to `size`); an empty value
// is no value.
int32_t GetText(DeviceConnection* c, const char* command, char* field, size_t size, uint32_t* ms) {
  char answer[kSettingAnswerSize];
  const int32_t rc = Ask(c, command, answer, sizeof answer, ms);
  if (!HasAnswer(rc)) return rc;
  char text[kSettingAnswerSize];
  // The local buffer is 32 bytes, so the copy is cut to the smaller of the field and that buffer.
  ReadLine(ValueStart(answer), text, size < sizeof text ? size : sizeof text);
  // A lone ">" means the device sent only its prompt, which is treated as having no value.
  if (!text[0] || std::strcmp(text, ">") == 0) return kUnrecognised;
  CopyText(field, size, text);
  return 1;
}

// Sends a get and reads one "%d" from the answer's start or after its first carriage return.
int32_t GetNumber(DeviceConnection* c, const char* command, bool fromStart, int32_t* value,
                  uint32_t* ms) {
  char answer[kSettingAnswerSize];
  const int32_t rc = Ask(c, command, answer, sizeof answer, ms);
  if (!HasAnswer(rc)) return rc;
  // Trait, rmode and data-parameter answers are read from the start of the answer; wake and PADC
  // answers are read after the first carriage return.
  const char* p = fromStart ? answer : ValueStart(answer);
  return ScanInt(&p, value) ? 1 : kUnrecognised;
}

}  // namespace

int32_t NameCommand(DeviceConnection* c, char* name, uint8_t direction) {
  if (!c || !name) return kBadArgument;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    // An invalid name is rejected before anything is sent, with CheckDeviceName's own negative
    // code.
    const int32_t check = CheckDeviceName(name);
    if (check < 0) {
      LogMessage(c->log, kLogError, tag, "NameCommand: \"%s\" is an illegal device name (error %d)",
                 name, check);
      return check;
    }
    char command[32];
    FormatText(command, sizeof command, "set -i %s\r", name);
    const int32_t rc = SetAndConfirm(c, command, true, &ms);
    if (rc < 0) return Failed(c, "NameCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "NameCommand set device name to \"%s\" (%d ms)", name,
               Ms(ms));
    return 1;
  }
  char answer[kSettingAnswerSize];
  const int32_t rc = Ask(c, "get -i\r", answer, sizeof answer, &ms);
  // A device that answers "get -i" with only the prompt has no name yet; DeviceSettings stops its
  // whole run on kNotInitialised.
  if (rc == kEmptyAnswer) return Failed(c, "NameCommand", kNotInitialised, ms);
  if (rc < 0) return Failed(c, "NameCommand", rc, ms);
  const char* p = ValueStart(answer);
  char word[kDeviceNameSize];
  // The word buffer holds at most 8 characters; a lone ">" word means no name was sent.
  if (!ScanWord(&p, word, sizeof word) || std::strcmp(word, ">") == 0) {
    LogMessage(c->log, kLogDetail, tag, "NameCommand couldn't find device name (%d ms)", Ms(ms));
    return Failed(c, "NameCommand", kUnrecognised, ms);
  }
  CopyText(name, kDeviceNameSize, word);
  LogMessage(c->log, kLogDetail, tag, "NameCommand found device named \"%s\" (%d ms)", name,
             Ms(ms));
  return 1;
}

int32_t SNCommand(DeviceConnection* c, char* serialNumber, uint8_t direction) {
  if (!c || !serialNumber) return kBadArgument;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    // Only new firmware can take a serial number, and its set must be confirmed by "OK" because
    // the prompt fallback is off.
    if (!c->device.newFirmware) return kNotSupported;
    char command[48];
    FormatText(command, sizeof command, "set -sn %s\r", serialNumber);
    const int32_t rc = SetAndConfirm(c, command, false, &ms);
    if (rc < 0) return Failed(c, "SNCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "SNCommand set device serial number to \"%s\" (%d ms)",
               serialNumber, Ms(ms));
    return 1;
  }
  // The value is cut to kSerialNumberSize, so the record's field is never overrun.
  const int32_t rc = GetText(c, "get -sn\r", serialNumber, kSerialNumberSize, &ms);
  if (rc < 0) return Failed(c, "SNCommand", rc, ms);
  LogMessage(c->log, kLogDetail, tag, "SNCommand found device serial number \"%s\" (%d ms)",
             serialNumber, Ms(ms));
  return 1;
}

int32_t WakeCommand(DeviceConnection* c, uint32_t* interval, uint8_t direction) {
  if (!c || !interval) return kBadArgument;
  if (!(c->device.capabilities & kCapWake)) return kNotSupported;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    // The interval is sent as a signed number, so values above INT32_MAX turn negative and are
    // refused before sending.
    const int32_t value = static_cast<int32_t>(*interval);
    if (value < 0) return Failed(c, "WakeCommand", kBadOptions, ms);
    char command[32];
    FormatText(command, sizeof command, "set -w %d\r", value);
    const int32_t rc = SetAndConfirm(c, command, true, &ms);
    if (rc < 0) return Failed(c, "WakeCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "WakeCommand set device measurment interval to %d (%d ms)",
               value, Ms(ms));
    return 1;
  }
  int32_t value = 0;
  const int32_t rc = GetNumber(c, "get -w\r", false, &value, &ms);
  if (rc == kUnrecognised)
    LogMessage(c->log, kLogDetail, tag,
               "WakeCommand could not find device measurement interval (%d ms)", Ms(ms));
  if (rc < 0) return Failed(c, "WakeCommand", rc, ms);
  *interval = static_cast<uint32_t>(value);
  LogMessage(c->log, kLogDetail, tag, "WakeCommand found device measurement interval %d (%d ms)",
             value, Ms(ms));
  return 1;
}

int32_t PADCCommand(DeviceConnection* c, int32_t* rate, uint8_t direction) {
  if (!c || !rate) return kBadArgument;
  if (!(c->device.capabilities & kCapWake)) return kNotSupported;
  const bool old = IsOldFirmware(c->device);
  // Old firmware uses "set -p" and "hertz"; new firmware uses "set -padc" and "get -padc".
  if (old && c->device.versionNumber <= kOldPadcLastVersion) {
    *rate = -1;
    return kNotSupported;
  }
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    if (*rate < 0) return Failed(c, "PADCCommand", kBadOptions, ms);
    char command[32];
    if (old)
      FormatText(command, sizeof command, "set -p %d\r", *rate);
    else
      FormatText(command, sizeof command, "set -padc %d\r", *rate);
    char answer[kSettingAnswerSize];
    int32_t rc = Ask(c, command, answer, sizeof answer, &ms);
    // Old firmware must confirm with the prompt and new firmware with "OK"; unlike Confirmed, an
    // "OK" from old firmware is not accepted here.
    if (HasAnswer(rc)) rc = std::strstr(answer, old ? "\r>" : "OK") ? 1 : kUnrecognised;
    if (rc < 0) return Failed(c, "PADCCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "PADCCommand set device PADC %d Hz (%d ms)", *rate, Ms(ms));
    return 1;
  }
  int32_t value = 0;
  const int32_t rc = GetNumber(c, old ? "hertz\r" : "get -padc\r", false, &value, &ms);
  if (rc == kUnrecognised)
    LogMessage(c->log, kLogDetail, tag, "PADCCommand could not find device PADC value (%d ms)",
               Ms(ms));
  if (rc < 0) return Failed(c, "PADCCommand", rc, ms);
  *rate = value;
  LogMessage(c->log, kLogDetail, tag, "PADCCommand found device PADC %d Hz (%d ms)", value, Ms(ms));
  return 1;
}

int32_t PortsCommand(DeviceConnection* c, uint8_t* ports, uint8_t direction) {
  if (!c || !ports) return kBadArgument;
  if (!(c->device.capabilities & kCapPorts)) {
    // Without the ports capability, a read still leaves five zero ports in the record.
    if (direction == kRead) std::memset(ports, 0, kPortCount);
    return kNotSupported;
  }
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    char command[64];
    FormatText(command, sizeof command, "set -ports %d %d %d %d %d\r", ports[0], ports[1], ports[2],
               ports[3], ports[4]);
    const int32_t rc = SetAndConfirm(c, command, false, &ms);
    if (rc < 0) return Failed(c, "PortsCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "PortsCommand set ports to %d %d %d %d %d (%d ms)",
               ports[0], ports[1], ports[2], ports[3], ports[4], Ms(ms));
    return 1;
  }
  char answer[kSettingAnswerSize];
  const int32_t rc = Ask(c, "get -ports\r", answer, sizeof answer, &ms);
  if (!HasAnswer(rc)) return Failed(c, "PortsCommand", rc, ms);
  uint32_t values[kPortCount] = {};
  // The numbers are scanned across the whole answer; all five are required, and each value above
  // 255 is stored as 255.
  const int found = ScanUnsigneds(answer, values, static_cast<int>(kPortCount));
  if (found < static_cast<int>(kPortCount)) {
    LogMessage(c->log, kLogDetail, tag, "PortsCommand only found %d of %d ports (%d ms)", found,
               static_cast<int>(kPortCount), Ms(ms));
    return Failed(c, "PortsCommand", kUnrecognised, ms);
  }
  for (size_t i = 0; i < kPortCount; ++i)
    ports[i] = static_cast<uint8_t>(values[i] > 255 ? 255 : values[i]);
  LogMessage(c->log, kLogDetail, tag, "PortsCommand: ports are %d %d %d %d %d (%d ms)", ports[0],
             ports[1], ports[2], ports[3], ports[4], Ms(ms));
  return 1;
}

int32_t TraitCommand(DeviceConnection* c, int32_t* trait, uint8_t direction) {
  if (!c || !trait) return kBadArgument;
  const char* tag = ConnectionTag(c);
  // A Gatehold always gets the fixed trait word without any exchange, whether reading or writing.
  if (c->device.typeCode == kTypeGatehold) {
    *trait = kGateholdTraits;
    LogMessage(c->log, kLogDetail, tag, "TraitCommand: set trait to %d for Gatehold", *trait);
    return 1;
  }
  if (direction == kWrite) {
    LogMessage(c->log, kLogDetail, tag, "TraitCommand doesn't support setting device traits");
    return kSettingRefused;
  }
  uint32_t ms = 0;
  if (c->device.capabilities & kCapTrait) {
    int32_t value = 0;
    const int32_t rc = GetNumber(c, "get -trait\r", true, &value, &ms);
    if (rc < 0) return Failed(c, "TraitCommand", rc, ms);
    *trait = static_cast<int32_t>((int64_t{kTraitNumberBase} - value) | kTraitsKnown);
    LogMessage(c->log, kLogDetail, tag, "TraitCommand: found %d (%d ms)", *trait, Ms(ms));
    return 1;
  }
  // Devices that cannot tell their traits: a radio is there if the radio answers.
  if (!(c->device.capabilities & kCapRadio)) {
    *trait = kTraitsKnown;
    return 1;
  }
  // Over a radio connection the radio is evidently present, so no probe is sent.
  if (c->request.kind == kConnectionRadio) {
    *trait = kTraitsKnown | kTraitRadio;
    LogMessage(c->log, kLogDetail, tag, "TraitCommand (emulated): knows %d", *trait);
    return 1;
  }
  int32_t channel = 0, subchannel = 0;
  char version[kRadioVersionSize] = {};
  uint32_t mask = kSetRadioVersion;
  // Otherwise the radio version is probed: a positive result marks a radio present, and any other
  // result marks traits known without a radio.
  const int32_t rc = MSRadioCommand(c, &channel, &subchannel, version, kRead, &mask);
  *trait = rc > 0 ? kTraitsKnown | kTraitRadio : kTraitsKnown;
  // A failed probe is not passed on: the trait word is still written and the call returns 0.
  if (rc < 0) return 0;
  LogMessage(c->log, kLogDetail, tag, "TraitCommand (emulated): found %d", *trait);
  return 1;
}

int32_t RmodeCommand(DeviceConnection* c, uint32_t* mode, uint8_t direction) {
  if (!c || !mode) return kBadArgument;
  if (!(c->device.capabilities & kCapRmode)) return kNotSupported;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    char command[32];
    // The mode is sent as a signed number; the read stores the signed answer back into the
    // unsigned field.
    FormatText(command, sizeof command, "set -r %d\r", static_cast<int32_t>(*mode));
    const int32_t rc = SetAndConfirm(c, command, true, &ms);
    if (rc < 0) return Failed(c, "RmodeCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "RmodeCommand set rmode to %d (%d ms)",
               static_cast<int32_t>(*mode), Ms(ms));
    return 1;
  }
  int32_t value = 0;
  const int32_t rc = GetNumber(c, "get -r\r", true, &value, &ms);
  if (rc == kUnrecognised)
    LogMessage(c->log, kLogDetail, tag, "RmodeCommand could not find device rmode (%d ms)", Ms(ms));
  if (rc < 0) return Failed(c, "RmodeCommand", rc, ms);
  *mode = static_cast<uint32_t>(value);
  LogMessage(c->log, kLogDetail, tag, "RmodeCommand found rmode %d (%d ms)", value, Ms(ms));
  return 1;
}

int32_t DataParameterCommand(DeviceConnection* c, int32_t* value, uint8_t direction) {
  if (!c || !value) return kBadArgument;
  if (!(c->device.capabilities & kCapDataParameter)) return kNotSupported;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    char command[32];
    FormatText(command, sizeof command, "set -data %d\r", *value);
    const int32_t rc = SetAndConfirm(c, command, false, &ms);
    if (rc < 0) return Failed(c, "DataParameterCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "DataParameterCommand set data parameter to %d (%d ms)",
               *value, Ms(ms));
    return 1;
  }
  int32_t read = 0;
  const int32_t rc = GetNumber(c, "get -data\r", true, &read, &ms);
  if (rc == kUnrecognised)
    LogMessage(c->log, kLogDetail, tag,
               "DataParameterCommand could not find device data parameter (%d ms)", Ms(ms));
  if (rc < 0) return Failed(c, "DataParameterCommand", rc, ms);
  *value = read;
  LogMessage(c->log, kLogDetail, tag, "DataParameterCommand found data parameter %d (%d ms)", read,
             Ms(ms));
  return 1;
}

int32_t QuorBuildCommand(DeviceConnection* c, char* build, uint8_t direction) {
  if (!c || !build) return kBadArgument;
  if (!(c->device.capabilities & kCapBuild)) return kNotSupported;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  if (direction == kWrite) {
    char command[48];
    FormatText(command, sizeof command, "set -build %s\r", build);
    const int32_t rc = SetAndConfirm(c, command, false, &ms);
    if (rc < 0) return Failed(c, "QuorBuildCommand", rc, ms);
    LogMessage(c->log, kLogDetail, tag, "QuorBuildCommand set QuorBuild number to \"%s\" (%d ms)",
               build, Ms(ms));
    return 1;
  }
  const int32_t rc = GetText(c, "get -build\r", build, kBuildTextSize, &ms);
  if (rc < 0) return Failed(c, "QuorBuildCommand", rc, ms);
  LogMessage(c->log, kLogDetail, tag, "QuorBuildCommand found QuorBuild info \"%s\" (%d ms)", build,
             Ms(ms));
  return 1;
}

int32_t ADCcalCommand(DeviceConnection* c, uint32_t table, uint8_t* a, uint8_t* b,
                      uint8_t direction) {
  if (!c || !a || !b) return kBadArgument;
  if (!(c->device.capabilities & kCapAdcCal)) return kNotSupported;
  // The table argument must be one of the two setting bits; that bit also picks the command name.
  if (table != kSetAdc30 && table != kSetAdc15) return kBadOptions;
  const char* name = table == kSetAdc30 ? "-adc30" : "-adc15";
  const bool shortForm = (c->device.capabilities & kCapAdcShort) != 0;
  const char* tag = ConnectionTag(c);
  uint32_t ms = 0;
  char answer[kAdcAnswerSize];
  int32_t rc;
  if (direction == kWrite) {
    unsigned sum = 0;
    // The checksum is the sum of all ten factors modulo 256; for example, ten factors summing to
    // 1000 give 232.
    for (size_t i = 0; i < kAdcFactorCount; ++i) sum += a[i] + b[i];
    sum %= 256;
    char command[96];
    // The short form sends only the first pair with its own sum, for example 100 and 200 with 44.
    if (shortForm)
      FormatText(command, sizeof command, "set %s %u %u %u\r", name, a[0], b[0],
                 static_cast<unsigned>((a[0] + b[0]) % 256));
    else
      FormatText(command, sizeof command, "set %s %u %u %u %u %u %u %u %u %u %u %u\r", name, a[0],
                 b[0], a[1], b[1], a[2], b[2], a[3], b[3], a[4], b[4], sum);
    rc = Ask(c, command, answer, sizeof answer, &ms);
    if (HasAnswer(rc)) rc = std::strstr(answer, "OK") ? 1 : kUnrecognised;
    if (rc > 0) {
      LogMessage(c->log, kLogDetail, tag,
                 "ADCcalCommand set %s %u %u %u %u %u %u %u %u %u %u %u (%d ms)", name, a[0], a[1],
                 a[2], a[3], a[4], b[0], b[1], b[2], b[3], b[4], sum, Ms(ms));
      return 1;
    }
  } else {
    char command[32];
    FormatText(command, sizeof command, "get %s\r", name);
    rc = Ask(c, command, answer, sizeof answer, &ms);
    if (HasAnswer(rc)) {
      uint32_t values[kAdcLongCount] = {};
      const int needed = shortForm ? kAdcShortCount : kAdcLongCount;
      const int found = ScanUnsigneds(answer, values, kAdcLongCount);
      // The count must match exactly, so a short-form device sending eleven numbers is refused,
      // and so is a long-form device sending three.
      if (found != needed) {
        LogMessage(c->log, kLogDetail, tag,
                   "ADCcalCommand only found %d of %d cal %s factors (%d ms)", found, kAdcLongCount,
                   name, Ms(ms));
        rc = kUnrecognised;
      } else {
        // Pairs A[i] B[i], then the checksum; the short form has only the first pair.
        const int pairs = (needed - 1) / 2;
        rc = 1;
        for (int i = 0; i < pairs; ++i) {
          for (uint8_t* list : {a, b}) {
            // Values alternate A0 B0 A1 B1…, so A takes the even indices and B the odd ones.
            const uint32_t v = values[2 * i + (list == a ? 0 : 1)];
            // A factor of 0 or 255 and above marks the table invalid, yet it is still stored,
            // clamped to 255.
            if (v == 0 || v >= 255) rc = kNotSupported;
            list[i] = static_cast<uint8_t>(v >= 255 ? 255 : v);
          }
        }
        const uint32_t checksum = values[needed - 1];
        unsigned sum = 0;
        for (size_t i = 0; i < kAdcFactorCount; ++i) sum += a[i] + b[i];
        // The sum covers all five pairs as they stand in a and b after the scan, compared with the
        // last number of the answer.
        if (sum % 256 != checksum) rc = kNotSupported;
        LogMessage(c->log, kLogDetail, tag,
                   "ADCcalCommand found (%s) %s %u %u %u %u %u %u %u %u %u %u %u (%d ms)",
                   rc > 0 ? "valid" : "not valid", name, a[0], a[1], a[2], a[3], a[4], b[0], b[1],
                   b[2], b[3], b[4], checksum, Ms(ms));
        if (rc > 0) return 1;
      }
    }
  }
  // Both directions end here on any failure, with the exchange's code, kUnrecognised or
  // kNotSupported.
  LogMessage(c->log, kLogError, tag, "ADCcalCommand (%s) failed with error %d (%d ms)", name, rc,
             Ms(ms));
  return rc;
}

namespace {

// The value of a radio answer starts after "OK" and its line end, or at the start.
const char* RadioValue(const char* answer) {
  // Takes the first 'K' as the end of "OK" and skips it plus one line-end character: "OK\r3" gives
  // "3"; a 'K' that ends the text gives an empty value.
  const char* k = std::strchr(answer, 'K');
  if (!k) return answer;
  return std::strlen(k) >= 2 ? k + 2 : k + std::strlen(k);
}

bool IsHexWord(const char* word, size_t digits) {
  // Requires exactly `digits` hex characters: "1A2F" passes for 4, while "1A2" and "1A2G" fail.
  if (std::strlen(word) != digits) return false;
  for (const char* p = word; *p; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

// On entry *mask selects the radio values to handle; on return it holds those that succeeded.
// Without the radio capability it is cleared and kNotSupported is returned.
int32_t MSRadioCommand(DeviceConnection* c, int32_t* channel, int32_t* subchannel, char* version,
                       uint8_t direction, uint32_t* mask) {
  if (!c || !mask) return kBadArgument;
  const char* tag = ConnectionTag(c);
  if (!(c->device.capabilities & kCapRadio)) {
    *mask = 0;
    return kNotSupported;
  }
  const uint32_t start = GetMilliseconds();
  // Measures the whole call, retries included, for the log lines.
  auto ms = [&] { return static_cast<int>(GetMilliseconds() - start); };

  if (c->request.kind == kConnectionRadio) {
    if (direction == kWrite) {
      LogMessage(c->log, kLogDetail, tag,
                 "MSRadioCommand can't set radio parameters while connected over the radio");
      *mask = 0;
      return kSettingRefused;
    }
    if (version) version[0] = '\0';
    // If the connect request configured the radio, its channel and subchannel are reported without
    // any exchange; the version stays empty either way.
    if (c->request.configureRadio == 1) {
      if (channel) *channel = static_cast<int32_t>(c->request.radioChannel);
      if (subchannel) *subchannel = static_cast<int32_t>(c->request.radioSubchannel);
      *mask = kSetRadioChannel | kSetRadioSubchannel;
      LogMessage(c->log, kLogDetail, tag,
                 "MSRadioCommand knows the RCH is %d and RSCH is %d (can't get RVER)",
                 channel ? *channel : 0, subchannel ? *subchannel : 0);
      return 1;
    }
    uint32_t rch = 0, rsch = 0;
    *mask = kSetRadioChannel | kSetRadioSubchannel;
    // Otherwise the Rz3 is asked for channel and subchannel, and its mask and result are returned
    // as they come.
    const int32_t rc = Rz3Config(c, &rch, &rsch, nullptr, kRead, mask);
    if (channel) *channel = static_cast<int32_t>(rch);
    if (subchannel) *subchannel = static_cast<int32_t>(rsch);
    LogMessage(
        c->log, kLogDetail, tag,
        "MSRadioCommand asked the Rz3 and found the RCH is %d and RSCH is %d (can't get RVER)",
        static_cast<int>(rch), static_cast<int>(rsch));
    return rc;
  }

  if (IsOldFirmware(c->device)) {
    // The logger passes "term" through to its radio module until the next "term".
    QSPurge(&c->channel);
    QSWrite(&c->channel, "term\r", 5, nullptr);
    PumpWait(kOldTermPauseMs);
    // Local copies let Rz3Config see null for values the caller did not pass, and values are
    // written back only where pointers exist.
    uint32_t rch = channel ? static_cast<uint32_t>(*channel) : 0;
    uint32_t rsch = subchannel ? static_cast<uint32_t>(*subchannel) : 0;
    const int32_t rc = Rz3Config(c, channel ? &rch : nullptr, subchannel ? &rsch : nullptr, version,
                                 direction, mask);
    if (channel) *channel = static_cast<int32_t>(rch);
    if (subchannel) *subchannel = static_cast<int32_t>(rsch);
    PumpWait(kOldTermPauseMs);
    char answer[kSettingAnswerSize];
    uint32_t capacity = sizeof answer;
    // The second "term" ends the pass-through; its answer is discarded and Rz3Config's result is
    // returned.
    DeviceCommand(c, "term\r", '>', kSettingWaitMs, answer, &capacity, nullptr);
    return rc;
  }

  int32_t result = 1;
  uint32_t done = 0, failed = 0;
  const uint32_t wanted = *mask;
  char answer[kSettingAnswerSize];
  if (direction == kWrite) {
    struct Item {
      uint32_t bit;
      int32_t* value;
    } items[] = {{kSetRadioChannel, channel}, {kSetRadioSubchannel, subchannel}};
    for (const Item& item : items) {
      if (!(wanted & item.bit) || !item.value) continue;
      char command[32];
      if (item.bit == kSetRadioChannel)
        FormatText(command, sizeof command, "set -rch %X\r", static_cast<unsigned>(*item.value));
      else
        FormatText(command, sizeof command, "set -rsch %X\r", static_cast<unsigned>(*item.value));
      // An Rk2 must confirm with "OK\r\rOK"; every other type needs only "OK".
      const char* ok = c->device.typeCode == kTypeRk2 ? "OK\r\rOK" : "OK";
      for (uint32_t i = 0; i < c->attempts; ++i) {
        uint32_t spent = 0;
        const int32_t rc = Ask(c, command, answer, sizeof answer, &spent, kRadioWaitMs);
        // The bit is marked failed before each try and cleared only on confirmation, so a set that
        // runs out of attempts stays failed.
        failed |= item.bit;
        if (rc < 0) continue;  // a failed exchange only marks the setting failed
        // "No Radio" ends this setting's tries with kNoRadio.
        if (std::strstr(answer, "No Radio")) {
          result = kNoRadio;
          break;
        }
        if (std::strstr(answer, ok)) {
          failed &= ~item.bit;
          done |= item.bit;
          if (item.bit == kSetRadioChannel)
            LogMessage(c->log, kLogDetail, tag, "MSRadioCommand set rch to %d (%d ms)", *item.value,
                       ms());
          else
            LogMessage(c->log, kLogDetail, tag, "MSRadioCommand set rsch to %d (%d ms)",
                       *item.value, ms());
          break;
        }
      }
    }
  } else {
    if ((wanted & kSetRadioVersion) && version) {
      failed |= kSetRadioVersion;
      for (uint32_t i = 0; i < c->attempts; ++i) {
        uint32_t spent = 0;
        const int32_t rc = Ask(c, "get -rver\r", answer, sizeof answer, &spent, kRadioWaitMs);
        // An answer of only the prompt records result 0 and tries again.
        if (rc == kEmptyAnswer) {
          result = 0;
          continue;
        }
        if (rc < 0) continue;
        if (std::strstr(answer, "No Radio")) {
          result = kNoRadio;
          break;
        }
        const char* p = RadioValue(answer);
        char word[kRadioVersionSize];
        if (!ScanWord(&p, word, sizeof word)) continue;
        // A version word starting with "00" means no radio module: the version is emptied and the
        // channel reads below are skipped.
        if (std::strncmp(word, "00", 2) == 0) {
          result = kNoRadio;
          version[0] = '\0';
          break;
        }
        // Only four hex digits count as a version; any other word leads to another try.
        if (IsHexWord(word, 4)) {
          CopyText(version, kRadioVersionSize, word);
          LogMessage(c->log, kLogDetail, tag, "MSRadioCommand found rver %s (%d ms)", version,
                     ms());
          failed &= ~kSetRadioVersion;
          done |= kSetRadioVersion;
          break;
        }
      }
      if (failed & kSetRadioVersion)
        LogMessage(c->log, kLogDetail, tag, "MSRadioCommand could not find rver (%d ms)", ms());
    }
    struct Item {
      uint32_t bit;
      int32_t* value;
      const char* command;
      uint32_t limit;
    } items[] = {{kSetRadioChannel, channel, "get -rch\r", kMaxRadioChannel},
                 {kSetRadioSubchannel, subchannel, "get -rsch\r", kMaxRadioSubchannel}};
    for (const Item& item : items) {
      // After kNoRadio, channel and subchannel are neither asked nor marked failed.
      if (!(wanted & item.bit) || !item.value || result == kNoRadio) continue;
      failed |= item.bit;
      for (uint32_t i = 0; i < c->attempts; ++i) {
        uint32_t spent = 0;
        const int32_t rc = Ask(c, item.command, answer, sizeof answer, &spent, kRadioWaitMs);
        if (rc == kEmptyAnswer) {
          result = 0;
          continue;
        }
        if (rc < 0) continue;
        const char* p = RadioValue(answer);
        uint32_t value = 0;
        // The value is read in hex and checked against the limit; for example, "OK\r1F" for the
        // channel gives 31, which is above 6, so it is asked again.
        if (ScanHex(&p, &value) && value <= item.limit) {
          *item.value = static_cast<int32_t>(value);
          failed &= ~item.bit;
          done |= item.bit;
          if (item.bit == kSetRadioChannel)
            LogMessage(c->log, kLogDetail, tag, "MSRadioCommand found rch %d (%d ms)", *item.value,
                       ms());
          else
            LogMessage(c->log, kLogDetail, tag, "MSRadioCommand found rsch %d (%d ms)", *item.value,
                       ms());
          break;
        }
      }
      if (failed & item.bit) {
        if (item.bit == kSetRadioChannel)
          LogMessage(c->log, kLogDetail, tag, "MSRadioCommand could not find rch (%d ms)", ms());
        else
          LogMessage(c->log, kLogDetail, tag, "MSRadioCommand could not find rsch (%d ms)", ms());
      }
    }
  }
  // If nothing was done and no radio answered, the result stays 0 or kNoRadio. Otherwise, any
  // failure with some success becomes kSomeFailed (say, channel read but subchannel not), a
  // failure with no success keeps its negative code or becomes kUnrecognised.
  if ((result == 0 || result == kNoRadio) && done == 0) {
    LogMessage(c->log, kLogDetail, tag, "MSRadioCommand couldn't find a radio (%d ms)", ms());
  } else if (result < 0 || failed) {
    // A parameter that could not be read or set is never a success.
    if (done)
      result = kSomeFailed;
    else if (result >= 0)
      result = kUnrecognised;
    LogMessage(c->log, kLogError, tag, "MSRadioCommand failed with error %d setting %d (%d ms)",
               result, static_cast<int>(failed), ms());
  }
  *mask = done;
  return result;
}

namespace {

int32_t RadioPresent(const DeviceRecord& d) {
  // Gives -1 when traits are unknown, 0 when they are known without a radio, and nonzero when a
  // radio is present; DeviceSettings skips radio reads only on 0.
  if (!(d.traitWord & kTraitsKnown)) return -1;
  return d.traitWord & kTraitRadio;
}

// Runs the command of one setting bit; returns its result.
int32_t RunSetting(DeviceConnection* c, uint32_t bit, uint8_t direction) {
  // Covers the settings with their own command and record field; identity and the radio group are
  // handled in DeviceSettings, and any other bit gives kBadArgument.
  DeviceRecord& d = c->device;
  switch (bit) {
    case kSetName:
      return NameCommand(c, d.deviceName, direction);
    case kSetSerialNumber:
      return SNCommand(c, d.serialNumber, direction);
    case kSetWake:
      return WakeCommand(c, &d.measurementInterval, direction);
    case kSetPadc:
      return PADCCommand(c, &d.padcRate, direction);
    case kSetPorts:
      return PortsCommand(c, d.ports, direction);
    case kSetTraits:
      return TraitCommand(c, &d.traitWord, direction);
    case kSetRmode:
      return RmodeCommand(c, &d.radioMode, direction);
    case kSetDataParameter:
      return DataParameterCommand(c, &d.dataParameter, direction);
    case kSetBuild:
      return QuorBuildCommand(c, d.buildText, direction);
    case kSetAdc30:
      return ADCcalCommand(c, kSetAdc30, d.adc30A, d.adc30B, direction);
    case kSetAdc15:
      return ADCcalCommand(c, kSetAdc15, d.adc15A, d.adc15B, direction);
    default:
      return kBadArgument;
  }
}

// The order in which pending settings are handled.
constexpr uint32_t kSettingOrder[] = {
    kSetName,  kSetSerialNumber, kSetWake,          kSetPadc,  kSetPorts, kSetTraits,
    kSetRmode, kSetRadioGroup,   kSetDataParameter, kSetBuild, kSetAdc30, kSetAdc15};

// The settings that one read of an old-firmware status page yields together.
constexpr uint32_t kShowPageBits = kSetName | kSetIdentity | kSetWake | kSetRmode;

}  // namespace

int32_t DeviceSettings(DeviceConnection* c, DeviceRecord* record, uint32_t* mask,
                       uint8_t direction) {
  if (!c || !mask) return kBadArgument;
  if (direction != kRead && direction != kWrite) return kBadOptions;
  if (!record) return kBadArgument;
  DeviceRecord& d = c->device;
  // A write starts by copying the caller's record into c->device, which is where each command
  // takes its values from; a write never changes the caller's record.
  if (direction == kWrite) d = *record;
  const uint32_t requested = *mask;
  uint32_t pending = requested;
  uint32_t done = 0;
  int32_t result = 1;
  if (direction == kRead) {
    // A read skips identification when a version is already known and adds it otherwise, even if
    // it was not requested.
    if (d.versionNumber != 0) {
      done |= kSetIdentity;
      pending &= ~kSetIdentity;
    } else {
      pending |= kSetIdentity;
    }
    // Radio reads need to know the traits; kSettingOrder puts traits before the radio group, so
    // traits read in this same call come first.
    if ((requested & kSetRadioGroup) && !(d.haveMask & kSetTraits)) pending |= kSetTraits;
  }
  const uint32_t total = static_cast<uint32_t>(std::popcount(requested));
  const char* tag = ConnectionTag(c);
  int32_t last = 1;
  bool remembered = false;
  uint32_t savedPending = 0;
  int32_t savedResult = 1;
  uint32_t retries = 0;
  // Each pass handles at most one step (identification, the status page or one setting) and then
  // comes back here.
  for (;;) {
    // Only requested bits count: the identification and traits added above would otherwise
    // make the count done negative.
    const uint32_t left = static_cast<uint32_t>(std::popcount(pending & requested));
    // On cancel the call returns kCancelled before *mask or the caller's record is updated.
    if (!ReportProgress(c, total, total - left, kStageWorking)) {
      LogMessage(c->log, kLogDetail, tag,
                 "DeviceSettings canceled by user after getting %d of %d settings",
                 static_cast<int>(std::popcount(done & requested)), static_cast<int>(total));
      ReportProgress(c, total, total, kStageFinished);
      return kCancelled;
    }
    // An echo, an active relay or an unnamed device stops the whole run with that code.
    if (last == kEcho || last == kRelayActive || last == kNotInitialised) {
      result = last;
      break;
    }
    // Any other failure makes the final result kSomeFailed and pauses 100 ms before the next step.
    if (last < 0) {
      result = kSomeFailed;
      PumpWait(kFailurePauseMs);
    }
    if (last == kNoAnswer) {
      // Count this loss; when the losses reach the attempts per command, give up.
      if (++retries >= c->attempts || c->request.kind == kConnectionRadio) {
        result = kNoAnswer;
        break;
      }
      char name[kDeviceNameSize];
      CopyText(name, c->request.deviceName);
      uint8_t baudIndex = c->request.baudIndex;
      const int32_t login = DeviceLogin(c, name, &baudIndex);
      if (login == kNotListening) {
        result = kNoAnswer;
        break;
      }
      if (login > 0)
        LogMessage(c->log, kLogDetail, kReconnectTag, "DeviceSettings re-connected to device");
      // Repeat the command that was lost.
      pending = savedPending;
      result = savedResult;
    } else {
      // The run ends when nothing is pending, or when a pass would start with the same pending set
      // as the previous pass.
      if (pending == 0 || (remembered && pending == savedPending)) break;
      remembered = true;
      savedPending = pending;
      savedResult = result;
      retries = 0;
    }

    last = 1;
    if (pending & kSetIdentity) {
      if (direction == kWrite) {
        pending &= ~kSetIdentity;
        continue;
      }
      // A complete identity from new firmware needs no exchange.
      if (d.typeCode && d.newFirmware && d.versionText[0] && d.versionNumber) {
        done |= kSetIdentity;
        pending &= ~kSetIdentity;
        continue;
      }
      // Old firmware is read from its status page. A device found to have it only now is read
      // here, with the page's own result: VerCommand would report success whatever the page
      // gave, and the page's settings would count as read when they were not.
      const bool knownOld = IsOldFirmware(d);
      last = VerCommand(c, 1);
      if (!knownOld && last > 0 && IsOldFirmware(d)) last = ParseShowCommand(c, nullptr);
      if (IsOldFirmware(d)) {
        // kShowPageBits includes the identity bit, so old firmware also drops identification along
        // with the page's settings and the serial number.
        pending &= ~(kShowPageBits | kSetSerialNumber);
        if (last > 0) done |= kShowPageBits;
        if (last == kKindNotSupported) {
          LogMessage(c->log, kLogDetail, tag,
                     "DeviceSettings: old Vaultkeep model 007 not supported");
          // This returns before *mask, the record or the finished progress report is written.
          return kKindNotSupported;
        }
      } else {
        pending &= ~kSetIdentity;
        if (last > 0) done |= kSetIdentity;
      }
      continue;
    }
    // Old firmware gives name, wake and rmode from one status-page read, so all three are removed
    // from pending together.
    if (IsOldFirmware(d) && direction == kRead && (pending & (kSetName | kSetWake | kSetRmode))) {
      last = ParseShowCommand(c, nullptr);
      pending &= ~(kSetName | kSetSerialNumber | kSetWake | kSetRmode);
      if (last > 0) done |= kShowPageBits;
      continue;
    }
    for (uint32_t bit : kSettingOrder) {
      if (!(pending & bit)) continue;
      if (bit == kSetRadioGroup) {
        // Writes always go to the radio; reads are skipped only when the traits show no radio, and
        // then kRadioConfigFailed counts as a failure.
        if (direction == kWrite || RadioPresent(d) != 0) {
          uint32_t radioMask = pending & kSetRadioGroup;
          last = MSRadioCommand(c, &d.radioChannel, &d.radioSubchannel, d.radioVersion, direction,
                                &radioMask);
          done |= radioMask & kSetRadioGroup;
        } else {
          last = kRadioConfigFailed;
        }
      } else if (bit == kSetTraits && direction == kWrite) {
        // A trait write is skipped as a success but not marked done, since TraitCommand refuses
        // writes.
        last = 1;
      } else {
        last = RunSetting(c, bit, direction);
        if (last > 0) done |= bit;
      }
      pending &= ~bit;
      // Only the first pending bit in kSettingOrder runs each pass.
      break;
    }
  }
  // If settings were requested and none succeeded without a failure code, the result is
  // kNotSupported.
  if (done == 0 && result == 1 && requested != 0) result = kNotSupported;
  *mask = done;
  if (direction == kRead) {
    // haveMask accumulates every bit ever read, and the caller receives the whole updated record.
    d.haveMask |= done;
    *record = d;
  }
  ReportProgress(c, total, total, kStageFinished);
  return result;
}
