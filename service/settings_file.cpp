#include "service/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/files.h"
#include "protocol/device_settings.h"
#include "protocol/text_scan.h"
#include "serial/fixed_text.h"

// Log lines keep their historical wording, odd spellings included ("retreived"), because log
// readers search for them as they are.
#include "serial/result_codes.h"
#include "service/settings_kinds.h"
#include "service/settings_text.h"

namespace {

constexpr size_t kNewSerialLength = 15;

SettingsStore StoreOf(uint8_t kind) {
  return SettingsOfKind(kind).store;
}

// The one place where a failed file operation becomes a result of this module. The reader's
// callers tell the user "not found", "denied" and "not readable" apart; every other file error
// keeps the files' own range, so that no caller can take it for a device's answer or the
// user's choice.
int32_t FileResult(int32_t fileError, bool reading) {
  if (!platform::IsFileError(fileError)) return platform::FileError(EIO);
  if (!reading) return fileError;
  if (fileError == platform::kFileTooLarge) return kOutOfMemory;
  switch (-platform::FileErrorNumber(fileError)) {
    case ENOENT:
      return kSettingsFileNotFound;
    case EACCES:
    case EPERM:
      return kSettingsFileDenied;
    case EBADF:
    case EISDIR:
    case EINVAL:  // a pipe or a device in the file's place
      return kSettingsFileBadHandle;
    default:
      return fileError;
  }
}

// The Sorbex 4 keeps a config number that follows its serial number's character sum: move it
// by the change from the held serial number to the new one. The number is unsigned 32-bit (as
// the device answers it and the file keeps it); the sum is taken modulo 2^32.
void AdjustSorbex4Config(InstrumentSettings* r, const char* newSerial) {
  const char* p = r->config;
  uint32_t value = 0;
  if (!ScanUnsigned(&p, &value)) value = 0;
  for (const char* c = r->serialNumber; *c; ++c)
    value -= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*c)));
  for (size_t i = 0; i < kNewSerialLength && newSerial[i]; ++i)
    value += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(newSerial[i])));
  FormatText(r->config, sizeof r->config, "%u", static_cast<unsigned>(value));
}

// The settings of the kind's capture that it did not get. Left out: what is never written back,
// and what the device does not have (a logger's settings whose capability it lacks, its radio
// when its traits say there is none). A logger's capabilities are unknown (0) when the capture
// did not reach the record: nothing is then taken as lacking.
uint32_t MissedSettings(const InstrumentService* s, const KindSettings& row, uint32_t loggerGot) {
  switch (row.store) {
    case SettingsStore::kLogger: {
      const DeviceRecord& d = s->device;
      uint32_t absent = d.capabilities ? LoggerSettingsLacked(d.capabilities) : 0;
      if ((d.traitWord & kTraitsKnown) && !(d.traitWord & kTraitRadio)) absent |= kSetRadioGroup;
      return row.capture & ~kLoggerReadOnly & ~absent & ~loggerGot;
    }
    case SettingsStore::kInstrument:
      return row.capture & ~s->settings.settingsMask;
    case SettingsStore::kSensor:
    case SettingsStore::kNone:
      break;
  }
  return 0;
}

}  // namespace

int32_t WriteInfoFile(InstrumentService* s, const char* path) {
  if (!s || !path || !path[0]) return kBadArgument;
  const int32_t rc =
      platform::CurrentFiles().ReplaceFile(path, FormatInfoText(s), kSettingsBackupsKept, nullptr);
  if (rc >= 0) return 1;
  LogMessage(s->log, kLogError, kServiceTag,
             "WriteInfoFile got error %d trying to open settings file %s",
             static_cast<int>(-platform::FileErrorNumber(rc)), path);
  LogMessage(s->log, kLogError, kServiceTag,
             "WriteInfoFile: %s; an earlier settings file is left as it was",
             platform::FileErrorText(rc).c_str());
  return FileResult(rc, false);
}

int32_t ReadInfoFile(InstrumentService* s, const char* path) {
  if (!s || !path || !path[0]) return kBadArgument;
  std::string text;
  const int32_t rc = platform::CurrentFiles().ReadFile(path, kSettingsFileMaxSize, &text);
  if (rc < 0) {
    if (rc == platform::kFileTooLarge)
      LogMessage(s->log, kLogError, kServiceTag,
                 "ReadInfoFile: settings file %s is too large (more than %lu bytes)", path,
                 static_cast<unsigned long>(kSettingsFileMaxSize));
    return FileResult(rc, true);
  }
  // The text is read as one NUL-terminated string: a NUL in the file ends it there.
  return ParseInfoText(s, text.c_str());
}

namespace {

// What a read of the settings changes in the service, kept to start each read from the same
// place and to put back the settings meant after a read-back.
struct HeldSettings {
  DeviceRecord device{};
  // A logger's settings are read into the connection's record, whose have mask gathers what any
  // read got: each read starts from the mask as it was.
  uint32_t connectionHave = 0;
  InstrumentSettings settings{};
  char address = '0';
  char identification[kIdentificationSize] = {};
  char calibration[kCalibrationSize] = {};
  uint8_t sensorType = 0;
  uint32_t sensorVersion = 0;

  void Take(const InstrumentService* s) {
    device = s->device;
    connectionHave = s->connection.device.haveMask;
    settings = s->settings;
    const DigitalSensor& d = s->sensor;
    address = d.address;
    std::copy(std::begin(d.identification), std::end(d.identification), identification);
    std::copy(std::begin(d.calibration), std::end(d.calibration), calibration);
    sensorType = d.sensorType;
    sensorVersion = d.sensorVersion;
  }
  void Put(InstrumentService* s) const {
    s->device = device;
    s->connection.device.haveMask = connectionHave;
    s->settings = settings;
    DigitalSensor& d = s->sensor;
    d.address = address;
    std::copy(std::begin(identification), std::end(identification), d.identification);
    std::copy(std::begin(calibration), std::end(calibration), d.calibration);
    d.sensorType = sensorType;
    d.sensorVersion = sensorVersion;
  }
};

// One read of the connected device's settings by its kind's row; a logger's `*loggerMask` comes
// back holding the settings read.
int32_t ReadSettings(InstrumentService* s, const KindSettings& row, uint32_t* loggerMask) {
  switch (row.store) {
    case SettingsStore::kLogger:
      *loggerMask = row.capture;
      return DeviceSettings(&s->connection, &s->device, loggerMask, kRead);
    case SettingsStore::kSensor:
      return SDIGetSettings(&s->sensor);
    case SettingsStore::kInstrument: {
      const int32_t rc = GetInstInfo(s, row.capture);
      // When only its last query failed, GetInstInfo returns that query's code; with other
      // settings read, that is a partial capture like one that failed in the middle.
      if (rc < 0 && rc != kSomeFailed && rc != kNoAnswer && rc != kEcho &&
          (s->settings.settingsMask & row.capture) != 0)
        return kSomeFailed;
      return rc;
    }
    case SettingsStore::kNone:
      break;
  }
  return kKindNotSupported;
}

// The settings the service holds as a restore would write them: for a sensor its address and
// calibration (its identification names the firmware, which an update changes), else the
// settings file's text.
std::string Restorable(const InstrumentService* s) {
  if (StoreOf(s->deviceKind) == SettingsStore::kSensor)
    return std::string(1, s->sensor.address) + "|" + s->sensor.calibration;
  return FormatInfoText(s);
}

}  // namespace

int32_t QPSaveInfo(InstrumentService* s, const char* path) {
  if (!s) return kBadArgument;
  s->missedMask = 0;
  const KindSettings& row = SettingsOfKind(s->deviceKind);
  int32_t rc = kKindNotSupported;
  uint32_t loggerMask = 0;
  HeldSettings before;
  before.Take(s);
  std::vector<std::string> reads;  // each read as the file would hold it
  for (;;) {
    before.Put(s);
    rc = ReadSettings(s, row, &loggerMask);
    if (rc == kNotInitialised && row.store == SettingsStore::kLogger) {
      s->settingsHeld = 0;
      s->savedMask = 0;
      LogMessage(s->log, kLogMilestone, kServiceTag,
                 "QPSaveInfo does not save data for an uninitialized device");
      return kNotInitialised;
    }
    if (rc < 0 && rc != kSomeFailed) break;
    const std::string text = FormatInfoText(s);
    if (std::find(reads.begin(), reads.end(), text) != reads.end()) break;
    reads.push_back(text);
    if (static_cast<int>(reads.size()) == kCaptureReads) {
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPSaveInfo read the settings differently each of %d times; nothing is saved",
                 kCaptureReads);
      before.Put(s);
      s->settingsHeld = 0;
      s->savedMask = 0;
      s->missedMask = MissedSettings(s, row, 0);
      return kSettingsUnsteady;
    }
    if (reads.size() > 1)
      LogMessage(s->log, kLogDetail, kServiceTag,
                 "QPSaveInfo read the settings differently; reading them once more");
  }
  s->missedMask = MissedSettings(s, row, loggerMask);
  if (s->missedMask)
    LogMessage(s->log, kLogError, kServiceTag, "QPSaveInfo could not collect: %s",
               SettingNames(s->deviceKind, s->missedMask).c_str());
  if (rc < 0 && rc != kSomeFailed) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPSaveInfo received error %d trying to collect device settings", rc);
    return rc;
  }
  s->settingsHeld = 1;
  if (row.store == SettingsStore::kLogger)
    s->savedMask = loggerMask;
  else if (row.store == SettingsStore::kInstrument)
    s->savedMask = s->settings.settingsMask;
  else
    s->savedMask = 0;
  rc = WriteInfoFile(s, path);
  if (rc < 0) {
    LogMessage(s->log, kLogError, kServiceTag,
               "QPSaveInfo received error %d trying to save device settings to a temp file", rc);
    return rc;
  }
  LogMessage(s->log, kLogMilestone, kServiceTag,
             "QPSaveInfo successfully retreived and saved device settings to a temp file");
  return 1;
}

int32_t QPRestoreInfo(InstrumentService* s, const char* path, const char* newSerialNumber) {
  if (!s) return kBadArgument;
  if (newSerialNumber && !newSerialNumber[0]) {
    // Sent as it stands, it would clear the device's serial number.
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "QPRestoreInfo: the new serial number is empty; none is sent");
    newSerialNumber = nullptr;
  }
  if (!s->settingsHeld) {
    const int32_t rc = ReadInfoFile(s, path);
    if (rc < 0) {
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPRestoreInfo received error %d trying to read device settings from %s", rc,
                 path ? path : "");
      return rc;
    }
    s->settingsHeld = 1;
    s->device.haveMask = s->savedMask;
  }
  const uint8_t kind = s->deviceKind;
  int32_t rc;
  bool passed;
  const SettingsStore store = StoreOf(kind);
  if (store == SettingsStore::kLogger) {
    if (newSerialNumber) {
      CopyTextN(s->device.serialNumber, sizeof s->device.serialNumber, newSerialNumber,
                kNewSerialLength);
      s->device.haveMask |= kSetSerialNumber;
    }
    // The have mask is the request and comes back holding the settings written.
    rc = DeviceSettings(&s->connection, &s->device, &s->device.haveMask, kWrite);
    passed = (rc >= 0 || rc == kSomeFailed) && s->device.haveMask != 0;
    if (!passed) {
      // Nothing written is no restore, whatever the command layer made of an empty request.
      if (rc >= 0) rc = kNotSupported;
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPRestoreInfo received error %d trying to upload device settings", rc);
      return rc;
    }
  } else if (store == SettingsStore::kSensor) {
    // A file without a usable address leaves the sensor's address as it is.
    if (IsSensorAddress(s->sensor.address))
      SDISetSensorAddress(&s->sensor, s->sensor.address);
    else
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPRestoreInfo has no valid sensor address to restore (code %d)",
                 static_cast<int>(static_cast<unsigned char>(s->sensor.address)));
    rc = SDISetSensorCalibration(&s->sensor, nullptr);
    passed = rc >= 0;
  } else if (store == SettingsStore::kInstrument) {
    InstrumentSettings& r = s->settings;
    if (newSerialNumber) {
      // Only a captured config is adjusted: without one, the device keeps its own.
      if (kind == kKindSorbex4 && (r.settingsMask & kInstConfig))
        AdjustSorbex4Config(&r, newSerialNumber);
      CopyTextN(r.serialNumber, sizeof r.serialNumber, newSerialNumber, kNewSerialLength);
      r.settingsMask |= kInstSerialNumber;
    }
    rc = SetInstInfo(s, r.settingsMask);
    passed = rc >= 0;
  } else {
    return kKindNotSupported;
  }
  if (passed)
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "QPRestoreInfo successfully restored device setting");
  return rc;
}

int32_t QPRestoreInfoChecked(InstrumentService* s, const char* path, const char* newSerialNumber) {
  if (!s) return kBadArgument;
  int32_t rc = QPRestoreInfo(s, path, newSerialNumber);
  if (rc < 0 && rc != kSomeFailed) return rc;
  const SettingsStore store = StoreOf(s->deviceKind);
  // A sensor without a valid address to restore has nothing a read-back could confirm.
  if (store == SettingsStore::kSensor && !IsSensorAddress(s->sensor.address)) return rc;
  // The settings meant, with a new serial number in them, as a read-back shows them. A logger's
  // have mask came back holding only the settings written: the request was all those saved.
  if (store == SettingsStore::kLogger)
    s->device.haveMask =
        s->savedMask | (newSerialNumber && newSerialNumber[0] ? kSetSerialNumber : 0);
  HeldSettings meant;
  meant.Take(s);
  const std::string wanted = Restorable(s);
  for (int write = 1;; ++write) {
    const uint32_t written = s->device.haveMask;
    int32_t back = kKindNotSupported;
    if (store == SettingsStore::kLogger) {
      uint32_t mask = written;
      s->device.haveMask = 0;
      s->connection.device.haveMask = 0;
      back = DeviceSettings(&s->connection, &s->device, &mask, kRead);
    } else if (store == SettingsStore::kSensor) {
      back = SDIGetSettings(&s->sensor);
    } else if (store == SettingsStore::kInstrument) {
      const uint32_t mask = s->settings.settingsMask;
      s->settings = InstrumentSettings{};
      back = GetInstInfo(s, mask);
    }
    const bool shown = (back >= 0 || back == kSomeFailed) && Restorable(s) == wanted;
    meant.Put(s);
    if (shown) {
      if (write == 1) return rc;
      LogMessage(s->log, kLogMilestone, kServiceTag,
                 "QPRestoreInfoChecked: the device shows the settings written");
      return 1;
    }
    if (write == kRestoreWrites) {
      LogMessage(s->log, kLogError, kServiceTag,
                 "QPRestoreInfoChecked: the device does not show the settings written, %d times",
                 kRestoreWrites);
      return kSomeFailed;
    }
    LogMessage(s->log, kLogDetail, kServiceTag,
               "QPRestoreInfoChecked: the device does not show the settings written; writing "
               "them again");
    // The settings are held now: the new serial number is among them.
    rc = QPRestoreInfo(s, path, nullptr);
    if (rc < 0 && rc != kSomeFailed) return rc;
  }
}
