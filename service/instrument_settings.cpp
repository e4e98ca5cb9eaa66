#include "service/instrument_settings.h"

#include <cstring>
#include <iterator>

#include "protocol/device_command.h"
#include "protocol/device_family.h"
#include "protocol/device_settings.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"
#include "service/instrument_service.h"
#include "service/settings_kinds.h"

namespace {

constexpr uint32_t kQueryWaitMs = 1000;
constexpr uint32_t kRestoreWaitMs = 1000;
constexpr uint32_t kRestoreReplySize = 32;
constexpr size_t kRestoreCommandSize = 160;  // "set -user 11 " and a 100-character entry

enum class Form {
  kText,
  kNumber,
  kList,
  kHadjTau,  // "get -hadj" then "get -tau"; restored as "set -tau" then "set -hadj"
};

// One setting: its bit, how it is read, its query ("get -i") and restore word ("set -i"), the
// name its restore line gives it, and where it lives in the record.
struct Setting {
  uint32_t bit;
  Form form;
  const char* query;
  const char* restore;
  const char* label;
  char* (*text)(InstrumentSettings&);       // kText; kList: entry 0; kHadjTau: hadj
  int32_t* (*number)(InstrumentSettings&);  // kNumber; kHadjTau: tau
  size_t size;                              // field (or entry) size, NUL included
  size_t entries;                           // kList
};

#define TEXT(field) \
  [](InstrumentSettings& r) -> char* { return r.field; }, nullptr, sizeof(InstrumentSettings::field)
#define NUMBER(field) nullptr, [](InstrumentSettings& r) -> int32_t* { return &r.field; }, 0
#define LIST(field, n)                                                \
  [](InstrumentSettings& r) -> char* { return r.field[0]; }, nullptr, \
      sizeof(InstrumentSettings::field[0]), n

// The settings table. "get -units" serves two settings: read as a number it is the units, read
// as text the unit names; no kind uses both.
constexpr Setting kSettings[] = {
    {kInstName, Form::kText, "get -i", "set -i", "name", TEXT(name), 0},
    {kInstSerialNumber, Form::kText, "get -sn", "set -sn", "device serial number",
     TEXT(serialNumber), 0},
    {kInstLanguage, Form::kNumber, "get -lang", "set -lang", "device language", NUMBER(language),
     0},
    {kInstContrast, Form::kNumber, "get -contr", "set -contr", "device contrast", NUMBER(contrast),
     0},
    {kInstFvals, Form::kText, "get -fvals", "set -fvals", "fvals", TEXT(fvals), 0},
    {kInstUvals, Form::kText, "get -uvals", "set -uvals", "uvals", TEXT(uvals), 0},
    {kInstUnits, Form::kNumber, "get -units", "set -units", "device units", NUMBER(units), 0},
    // The TK7 Pro's adc setting, read the way it is written back.
    {kInstAdc, Form::kText, "get -adc", "set -adc", "adc", TEXT(adc), 0},
    {kInstAdccal, Form::kText, "get -adccal", "set -adccal", "adccal", TEXT(adccal), 0},
    {kInstConfig, Form::kText, "get -config", "set -config", "config", TEXT(config), 0},
    {kInstWtoffset, Form::kText, "get -wtoffset", "set -wtoffset", "wtoffset", TEXT(wtoffset), 0},
    {kInstP1offset, Form::kText, "get -p1offset", "set -p1offset", "p1offset", TEXT(p1offset), 0},
    {kInstAuto, Form::kText, "get -auto", "set -auto", "autosec", TEXT(autoSec), 0},
    {kInstBuild, Form::kText, "get -build", "set -build", "quorBuild", TEXT(build), 0},
    {kInstWtfactory, Form::kText, "get -wtfactory", "set -wtfactory", "wtfactory", TEXT(wtfactory),
     0},
    {kInstAdc15, Form::kText, "get -adc15", "set -adc15", "adc15", TEXT(adc15), 0},
    {kInstAdc30, Form::kText, "get -adc30", "set -adc30", "adc30", TEXT(adc30), 0},
    {kInstCalprefs, Form::kText, "get -calprefs", "set -calprefs", "calprefs", TEXT(calprefs), 0},
    {kInstCalibrationList, Form::kList, "get -cal", "set -cal", "cal",
     LIST(calibration, kCalibrationEntries)},
    {kInstSensorList, Form::kText, "get -sensorlist", "set -sensorlist", "sensorlist",
     TEXT(sensorList), 0},
    {kInstUnitNames, Form::kText, "get -units", "set -units", "vrUnits", TEXT(unitNames), 0},
    {kInstLocation, Form::kText, "get -loc", "set -loc", "location", TEXT(location), 0},
    {kInstChai, Form::kText, "get -x", "set -x", "chai", TEXT(chai), 0},
    {kInstExt, Form::kText, "get -ext", "set -ext", "ext", TEXT(ext), 0},
    {kInstUserList, Form::kList, "get -user", "set -user", "user", LIST(user, kUserEntries)},
    {kInstEquationList, Form::kList, "get -eqn", "set -eqn", "eqn",
     LIST(equation, kEquationEntries)},
    {kInstTadj, Form::kText, "get -tadj", "set -tadj", "tadj", TEXT(tadj), 0},
    {kInstHadjTau, Form::kHadjTau, "get -hadj", "set -hadj", "hadj",
     [](InstrumentSettings& r) -> char* { return r.hadj; },
     [](InstrumentSettings& r) -> int32_t* { return &r.tau; }, sizeof(InstrumentSettings::hadj), 0},
    {kInstSys, Form::kText, "get -sys", "set -sys", "sys", TEXT(sys), 0},
};

#undef TEXT
#undef NUMBER
#undef LIST

constexpr const Setting* Find(uint32_t bit) {
  for (const Setting& s : kSettings)
    if (s.bit == bit) return &s;
  return nullptr;
}

constexpr bool EverySettingOfTheOrdersHasItsCommands() {
  for (uint32_t bit : kInstCaptureOrder)
    if (!Find(bit)) return false;
  for (uint32_t bit : kInstRestoreOrder)
    if (!Find(bit)) return false;
  return true;
}
static_assert(EverySettingOfTheOrdersHasItsCommands(),
              "every setting that is captured and restored has its query and its set command");

// The first setting of `order` whose bit is in `mask`, or null.
template <size_t N>
const Setting* Next(const uint32_t (&order)[N], uint32_t mask) {
  for (uint32_t bit : order)
    if (mask & bit) return Find(bit);
  return nullptr;
}

char* Entry(const Setting& def, InstrumentSettings& r, size_t index) {
  return def.text(r) + index * def.size;
}

int Ms(uint32_t ms) {
  return static_cast<int>(ms);
}

// Reads one setting; returns the status of its last query.
int32_t Capture(InstrumentService* s, const Setting& def) {
  InstrumentSettings& r = s->settings;
  switch (def.form) {
    case Form::kText: {
      const int32_t rc = GetValueString(s, def.query, kQueryWaitMs, def.text(r), def.size - 1);
      if (rc > 0) r.settingsMask |= def.bit;
      return rc > 0 ? 1 : rc;
    }
    case Form::kNumber: {
      const int32_t rc = GetValueLong(s, def.query, kQueryWaitMs, def.number(r));
      if (rc > 0) r.settingsMask |= def.bit;
      return rc > 0 ? 1 : rc;
    }
    case Form::kList: {
      size_t read = 0;
      int32_t rc = 1;
      for (size_t i = 0; i < def.entries; ++i) {
        char query[32];
        FormatText(query, sizeof query, "%s %d", def.query, static_cast<int>(i));
        rc = GetValueString(s, query, kQueryWaitMs, Entry(def, r, i), def.size - 1);
        if (rc <= 0) break;
        ++read;
      }
      // A list ends at its first empty entry: what follows an entry that was not read must
      // not survive from an earlier capture.
      for (size_t i = read; i < def.entries; ++i) Entry(def, r, i)[0] = '\0';
      if (read == 0) return rc;
      r.settingsMask |= def.bit;
      return 1;
    }
    case Form::kHadjTau: {
      // The pair counts only whole: with hadj alone the restore would send a tau never read.
      int32_t rc = GetValueString(s, def.query, kQueryWaitMs, def.text(r), def.size - 1);
      if (rc <= 0) return rc;
      rc = GetValueLong(s, "get -tau", kQueryWaitMs, def.number(r));
      if (rc <= 0) return rc;
      r.settingsMask |= def.bit;
      return 1;
    }
  }
  return kBadArgument;
}

// Sends one restore command and logs it when the device confirms with "OK". Returns 1 for a
// confirmed command, the exchange's count when the answer lacks "OK", or its failure code.
int32_t Send(InstrumentService* s, const char* command, const char* label, const char* value,
             int index) {
  char reply[kRestoreReplySize];
  uint32_t capacity = sizeof reply;
  uint32_t ms = 0;
  reply[0] = '\0';
  const int32_t rc =
      DeviceCommand(&s->connection, command, '>', kRestoreWaitMs, reply, &capacity, &ms);
  if (rc <= 0 || !std::strstr(reply, "OK")) return rc;
  if (index >= 0)
    LogMessage(s->log, kLogMilestone, kServiceTag, "SetInstInfo set %s %d to \"%s\" (%d ms)", label,
               index, value, Ms(ms));
  else
    LogMessage(s->log, kLogMilestone, kServiceTag, "SetInstInfo set %s to \"%s\" (%d ms)", label,
               value, Ms(ms));
  return 1;
}

int32_t SendText(InstrumentService* s, const Setting& def, const char* value) {
  char command[kRestoreCommandSize];
  FormatText(command, sizeof command, "%s %s\r", def.restore, value);
  return Send(s, command, def.label, value, -1);
}

int32_t SendNumber(InstrumentService* s, const char* restore, const char* label, int32_t value) {
  char command[kRestoreCommandSize];
  FormatText(command, sizeof command, "%s %ld\r", restore, static_cast<long>(value));
  char text[16];
  FormatText(text, sizeof text, "%ld", static_cast<long>(value));
  return Send(s, command, label, text, -1);
}

// Writes one setting; returns the status of its last command.
int32_t Restore(InstrumentService* s, const Setting& def) {
  InstrumentSettings& r = s->settings;
  switch (def.form) {
    case Form::kText: {
      const int32_t rc = SendText(s, def, def.text(r));
      return def.bit == kInstSerialNumber && rc == kRefused ? kSettingRefused : rc;
    }
    case Form::kNumber:
      return SendNumber(s, def.restore, def.label, *def.number(r));
    case Form::kList: {
      int32_t rc = 0;
      for (size_t i = 0; i < def.entries && Entry(def, r, i)[0]; ++i) {
        char command[kRestoreCommandSize];
        FormatText(command, sizeof command, "%s %d %s\r", def.restore, static_cast<int>(i),
                   Entry(def, r, i));
        rc = Send(s, command, def.label, Entry(def, r, i), static_cast<int>(i));
      }
      return rc;
    }
    case Form::kHadjTau:
      SendNumber(s, "set -tau", "tau", *def.number(r));
      return SendText(s, def, def.text(r));
  }
  return kBadArgument;
}

// Works through `mask` in `order`, one setting at a time, as the capture and the restore do.
template <size_t N>
int32_t RunSettings(InstrumentService* s, uint32_t mask, const uint32_t (&order)[N],
                    int32_t (*one)(InstrumentService*, const Setting&), const char* incomplete) {
  int32_t result = 1;
  int32_t status = 0;
  uint32_t previous = 0;
  for (;;) {
    if (mask == 0 || mask == previous) break;
    if (status == kNoAnswer || status == kEcho) {
      result = status;
      break;
    }
    if (status < 0) result = kSomeFailed;
    previous = mask;
    const Setting* def = Next(order, mask);
    if (!def) continue;  // only bits without a command are left
    status = one(s, *def);
    mask &= ~def->bit;
  }
  if (result == 1 && status < 0) result = status;
  if (result < 0) LogMessage(s->log, kLogMilestone, kServiceTag, "%s", incomplete);
  return result;
}

}  // namespace

int32_t GetInstInfo(InstrumentService* s, uint32_t mask) {
  if (!s) return kBadArgument;
  if (mask == 0) {
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "GetInstInfo should be called with non-zero flags");
    return 0;
  }
  s->settings.kind = s->deviceKind;
  return RunSettings(s, mask, kInstCaptureOrder, Capture,
                     "GetInstInfo could not collect all settings");
}

int32_t SetInstInfo(InstrumentService* s, uint32_t mask) {
  if (!s) return kBadArgument;
  if (mask == 0) {
    LogMessage(s->log, kLogMilestone, kServiceTag,
               "SetInstInfo should be called with non-zero flags");
    return 0;
  }
  return RunSettings(s, mask, kInstRestoreOrder, Restore,
                     "SetInstInfo could not restore all settings");
}
