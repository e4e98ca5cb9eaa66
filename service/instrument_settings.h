// The settings of the instruments that are not data loggers: the record that holds them, one bit
// per setting, and the capture and restore that read and write them one command each, in the
// orders of settings_kinds.h. Which settings a kind keeps is its row there; data loggers keep
// theirs in the device record instead (device_settings.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct InstrumentService;

// Settings mask bits of InstrumentSettings.
inline constexpr uint32_t kInstName = 0x1;          // "get -i"
inline constexpr uint32_t kInstSerialNumber = 0x2;  // "get -sn"
inline constexpr uint32_t kInstKindKnown = 0x4;     // set by the settings-file reader only
inline constexpr uint32_t kInstLanguage = 0x8;      // number
inline constexpr uint32_t kInstContrast = 0x10;     // number
inline constexpr uint32_t kInstFvals = 0x20;
inline constexpr uint32_t kInstUvals = 0x40;
inline constexpr uint32_t kInstUnits = 0x80;  // number; "get -units"
inline constexpr uint32_t kInstAdc = 0x100;
inline constexpr uint32_t kInstAdccal = 0x400;
inline constexpr uint32_t kInstConfig = 0x800;
inline constexpr uint32_t kInstWtoffset = 0x1000;
inline constexpr uint32_t kInstP1offset = 0x2000;
inline constexpr uint32_t kInstAuto = 0x4000;
inline constexpr uint32_t kInstBuild = 0x8000;
inline constexpr uint32_t kInstWtfactory = 0x20000;
inline constexpr uint32_t kInstAdc15 = 0x40000;
inline constexpr uint32_t kInstAdc30 = 0x80000;
inline constexpr uint32_t kInstCalprefs = 0x100000;
inline constexpr uint32_t kInstCalibrationList = 0x200000;
inline constexpr uint32_t kInstSensorList = 0x400000;
inline constexpr uint32_t kInstUnitNames = 0x800000;  // text; also "get -units"
inline constexpr uint32_t kInstLocation = 0x1000000;
inline constexpr uint32_t kInstChai = 0x2000000;
inline constexpr uint32_t kInstExt = 0x4000000;
inline constexpr uint32_t kInstUserList = 0x8000000;
inline constexpr uint32_t kInstEquationList = 0x10000000;
inline constexpr uint32_t kInstTadj = 0x20000000;
inline constexpr uint32_t kInstHadjTau = 0x40000000;
inline constexpr uint32_t kInstSys = 0x80000000;

// Field sizes: the characters a setting holds and its terminating NUL.
inline constexpr size_t kInstSerialSize = 16;
inline constexpr size_t kInstNameSize = 9;
inline constexpr size_t kInstBuildSize = 17;
inline constexpr size_t kInstShortSize = 17;   // chai, adc, ext
inline constexpr size_t kInstMediumSize = 64;  // auto, fvals, uvals, adccal, wtoffset, ...
inline constexpr size_t kInstLongSize = 65;    // location, config, calprefs, sys, adc15, ...
inline constexpr size_t kCalibrationEntries = 20;
inline constexpr size_t kCalibrationEntrySize = 81;
inline constexpr size_t kUserEntries = 12;
inline constexpr size_t kEquationEntries = 20;
inline constexpr size_t kUserEntrySize = 101;  // user and equation entries

// The settings of one instrument. A list ends at its first empty entry.
struct InstrumentSettings {
  uint32_t settingsMask;  // the settings held; bits are only ever added here
  uint8_t kind;           // device kind, set by the capture and by the settings-file reader
  char serialNumber[kInstSerialSize];
  char name[kInstNameSize];
  char location[kInstLongSize];
  char build[kInstBuildSize];
  int32_t language;
  int32_t contrast;
  int32_t units;
  char config[kInstLongSize];
  char autoSec[kInstMediumSize];
  char calprefs[kInstLongSize];
  char unitNames[kInstLongSize];
  char sensorList[kInstLongSize];
  char chai[kInstShortSize];
  char fvals[kInstMediumSize];
  char uvals[kInstMediumSize];
  char adc[kInstShortSize];
  char adccal[kInstMediumSize];
  char wtoffset[kInstMediumSize];
  char wtfactory[kInstMediumSize];
  char p1offset[kInstMediumSize];
  char sys[kInstLongSize];
  char adc15[kInstLongSize];
  char adc30[kInstLongSize];
  char ext[kInstShortSize];
  char tadj[kInstLongSize];
  char hadj[kInstLongSize];
  int32_t tau;
  char calibration[kCalibrationEntries][kCalibrationEntrySize];
  char user[kUserEntries][kUserEntrySize];
  char equation[kEquationEntries][kUserEntrySize];
};

// Reads the settings named by `mask`, one query each with 1000 ms to answer, in a fixed order,
// into the service's InstrumentSettings; every setting read adds its bit to the record's mask
// (tau and hadj only as a pair: both read) and the record takes the service's kind. Returns 1 when
// all were read, 0 for an empty mask (nothing sent), kSomeFailed when some failed, kNoAnswer or
// kEcho when the device stopped answering or echoed (the rest is not tried), or the code of the
// last query when only that one failed. The record keeps every value read before a failure.
int32_t GetInstInfo(InstrumentService* s, uint32_t mask);

// Writes the settings named by `mask` from the service's InstrumentSettings, one "set" command
// each, in a fixed order; bits without a command (kInstKindKnown) are skipped. Results as for
// GetInstInfo; a refused serial number is kSettingRefused when it was the last command.
int32_t SetInstInfo(InstrumentService* s, uint32_t mask);
