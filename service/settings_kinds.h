// Which settings each device kind keeps, in one table: what its capture asks for, what its
// settings file carries, and how a record read back from the file stands. The capture
// (QPSaveInfo), the file's writer and readers, and the restore (QPRestoreInfo) take a kind's
// facts from its row only. The checks at the end of this header hold the rows, the setting
// names and the instruments' capture and restore orders to each other when the program is
// compiled: a setting that is captured is carried by the file and restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "protocol/device_connection.h"
#include "protocol/device_family.h"
#include "protocol/device_settings.h"
#include "service/instrument_settings.h"

// Where a kind's settings live.
enum class SettingsStore : uint8_t {
  kNone,        // no settings capture: kKindNotSupported
  kLogger,      // the device record, read and written by DeviceSettings (kSet… bits)
  kInstrument,  // InstrumentSettings, read by GetInstInfo, written by SetInstInfo (kInst… bits)
  kSensor,      // the digital sensor's address and calibration (no mask)
};

struct KindSettings {
  uint8_t kind;
  SettingsStore store;
  // The capture's request: DeviceSettings bits for a logger, InstrumentSettings bits otherwise.
  uint32_t capture;
  // The settings the kind's file carries: written when held, taken back by the kind's reader.
  uint32_t file;
  // Loggers: the capability mask that a record read from the file is given, as the kind's
  // firmware reports it (the restore's commands test it). Other kinds: 0.
  uint32_t fileCapabilities;
  // Loggers: the name on the file's type line. Other kinds use their token (KindToken).
  const char* fileType;
};

// Logger settings that are read but never written back: the identification, the traits (which
// tell whether a radio is there) and the radio module's version.
inline constexpr uint32_t kLoggerReadOnly = kSetIdentity | kSetTraits | kSetRadioVersion;
// Every instrument's reader also takes the build identification, whatever the kind captures.
inline constexpr uint32_t kInstAlwaysRead = kInstBuild;

inline constexpr KindSettings kKindSettings[] = {
    {kKindUnknown, SettingsStore::kNone, 0, 0, 0, nullptr},
    {kKindRk2, SettingsStore::kNone, 0, 0, 0, nullptr},
    {kKindRk2b, SettingsStore::kLogger,
     kSetName | kSetSerialNumber | kSetIdentity | kSetWake | kSetPorts | kSetPadc | kSetBuild,
     kSetName | kSetSerialNumber | kSetWake | kSetPadc | kSetPorts | kSetBuild, 0x474BE, "Rk2b"},
    {kKindRk20, SettingsStore::kLogger,
     kSetName | kSetSerialNumber | kSetIdentity | kSetTraits | kSetWake | kSetPorts | kSetPadc |
         kSetDataParameter | kSetRmode | kSetRadioGroup | kSetAdc30 | kSetAdc15 | kSetBuild,
     kSetName | kSetSerialNumber | kSetWake | kSetPadc | kSetPorts | kSetAdc15 | kSetAdc30 |
         kSetBuild | kSetDataParameter | kSetRmode | kSetRadioChannel | kSetRadioSubchannel |
         kSetTraits,
     0x7FFF7, "Rk20"},
    // The Gatehold's capture asks for the build text, which its firmware never has (no
    // kCapBuild): the file has no line for it.
    {kKindGatehold, SettingsStore::kLogger,
     kSetName | kSetSerialNumber | kSetIdentity | kSetDataParameter | kSetRadioChannel |
         kSetRadioSubchannel | kSetBuild,
     kSetName | kSetSerialNumber | kSetRadioChannel | kSetRadioSubchannel | kSetTraits |
         kSetDataParameter,
     0x24583, "Gatehold"},
    {kKindLinkhold, SettingsStore::kNone, 0, 0, 0, nullptr},
    {kKindSorbexLite, SettingsStore::kInstrument,
     kInstSerialNumber | kInstLanguage | kInstContrast | kInstFvals | kInstUvals,
     kInstSerialNumber | kInstLanguage | kInstContrast | kInstFvals | kInstUvals | kInstBuild, 0,
     nullptr},
    {kKindTk7Pro, SettingsStore::kInstrument,
     kInstSerialNumber | kInstContrast | kInstUnits | kInstAdc | kInstBuild,
     kInstSerialNumber | kInstContrast | kInstUnits | kInstAdc | kInstBuild, 0, nullptr},
    {kKindLumiraLx60, SettingsStore::kInstrument,
     kInstAdccal | kInstLocation | kInstChai | kInstExt,
     kInstAdccal | kInstLocation | kInstChai | kInstExt | kInstBuild, 0, nullptr},
    {kKindStomatalGauge, SettingsStore::kInstrument,
     kInstSerialNumber | kInstContrast | kInstFvals | kInstUnits | kInstBuild,
     kInstSerialNumber | kInstContrast | kInstFvals | kInstUnits | kInstBuild, 0, nullptr},
    {kKindDigitalSensor, SettingsStore::kSensor, 0, 0, 0, nullptr},
    {kKindHumeraIg, SettingsStore::kInstrument,
     kInstSerialNumber | kInstAdccal | kInstWtoffset | kInstP1offset | kInstAuto | kInstWtfactory |
         kInstSys,
     kInstSerialNumber | kInstAdccal | kInstWtoffset | kInstP1offset | kInstAuto | kInstWtfactory |
         kInstSys | kInstBuild,
     0, nullptr},
    {kKindSorbexSeries3, SettingsStore::kInstrument, kInstAdccal | kInstConfig,
     kInstAdccal | kInstConfig | kInstBuild, 0, nullptr},
    {kKindKvd, SettingsStore::kInstrument, kInstName | kInstSerialNumber,
     kInstName | kInstSerialNumber | kInstBuild, 0, nullptr},
    {kKindVantor, SettingsStore::kInstrument,
     kInstName | kInstSerialNumber | kInstContrast | kInstBuild | kInstAdc15 | kInstAdc30 |
         kInstCalprefs | kInstCalibrationList | kInstSensorList | kInstUnitNames,
     kInstName | kInstSerialNumber | kInstContrast | kInstBuild | kInstAdc15 | kInstAdc30 |
         kInstCalprefs | kInstCalibrationList | kInstSensorList | kInstUnitNames,
     0, nullptr},
    {kKindSorbex4, SettingsStore::kInstrument,
     kInstSerialNumber | kInstConfig | kInstBuild | kInstUserList | kInstEquationList | kInstTadj |
         kInstHadjTau,
     kInstSerialNumber | kInstConfig | kInstBuild | kInstUserList | kInstEquationList | kInstTadj |
         kInstHadjTau,
     0, nullptr},
};

// The row of `kind`; kinds beyond the table have no settings.
constexpr const KindSettings& SettingsOfKind(uint8_t kind) {
  return kind < std::size(kKindSettings) ? kKindSettings[kind] : kKindSettings[kKindUnknown];
}
// The InstrumentSettings request of an instrument kind's capture; 0 for other kinds.
constexpr uint32_t InstrumentCaptureMask(uint8_t kind) {
  const KindSettings& row = SettingsOfKind(kind);
  return row.store == SettingsStore::kInstrument ? row.capture : 0;
}
// The DeviceSettings request of a data logger's capture (kinds 2, 3, 4); 0 for other kinds.
constexpr uint32_t LoggerCaptureMask(uint8_t kind) {
  const KindSettings& row = SettingsOfKind(kind);
  return row.store == SettingsStore::kLogger ? row.capture : 0;
}

// The order in which GetInstInfo reads the instrument settings of its mask.
inline constexpr uint32_t kInstCaptureOrder[] = {
    kInstLanguage,  kInstSerialNumber,    kInstContrast,   kInstConfig,  kInstFvals,
    kInstUvals,     kInstUnits,           kInstAdc,        kInstAdccal,  kInstWtoffset,
    kInstWtfactory, kInstP1offset,        kInstSys,        kInstAuto,    kInstBuild,
    kInstCalprefs,  kInstUnitNames,       kInstSensorList, kInstName,    kInstAdc15,
    kInstAdc30,     kInstCalibrationList, kInstLocation,   kInstChai,    kInstExt,
    kInstUserList,  kInstEquationList,    kInstTadj,       kInstHadjTau,
};
// The order in which SetInstInfo writes them: the capture's, with the serial number first and
// the config after the fvals.
inline constexpr uint32_t kInstRestoreOrder[] = {
    kInstSerialNumber, kInstLanguage,        kInstContrast,   kInstFvals,   kInstConfig,
    kInstUvals,        kInstUnits,           kInstAdc,        kInstAdccal,  kInstWtoffset,
    kInstWtfactory,    kInstP1offset,        kInstSys,        kInstAuto,    kInstBuild,
    kInstCalprefs,     kInstUnitNames,       kInstSensorList, kInstName,    kInstAdc15,
    kInstAdc30,        kInstCalibrationList, kInstLocation,   kInstChai,    kInstExt,
    kInstUserList,     kInstEquationList,    kInstTadj,       kInstHadjTau,
};

// A setting as a message names it.
struct SettingName {
  uint32_t bit;
  const char* name;
  uint32_t capability;  // loggers: the capability bit its command needs; 0 none
};

inline constexpr SettingName kLoggerSettingNames[] = {
    {kSetName, "device name", 0},
    {kSetSerialNumber, "serial number", 0},
    {kSetIdentity, "identification", 0},
    {kSetTraits, "traits", 0},
    {kSetWake, "measurement interval", kCapWake},
    {kSetPorts, "ports", kCapPorts},
    {kSetPadc, "PADC rate", kCapWake},
    {kSetDataParameter, "data parameter", kCapDataParameter},
    {kSetRmode, "radio mode", kCapRmode},
    {kSetRadioChannel, "radio channel", kCapRadio},
    {kSetRadioSubchannel, "radio subchannel", kCapRadio},
    {kSetRadioVersion, "radio version", kCapRadio},
    {kSetAdc30, "ADC calibration -adc30", kCapAdcCal},
    {kSetAdc15, "ADC calibration -adc15", kCapAdcCal},
    {kSetBuild, "build text", kCapBuild},
};

inline constexpr SettingName kInstrumentSettingNames[] = {
    {kInstName, "name", 0},
    {kInstSerialNumber, "serial number", 0},
    {kInstLanguage, "language", 0},
    {kInstContrast, "contrast", 0},
    {kInstFvals, "fvals", 0},
    {kInstUvals, "uvals", 0},
    {kInstUnits, "units", 0},
    {kInstAdc, "adc", 0},
    {kInstAdccal, "adccal", 0},
    {kInstConfig, "config", 0},
    {kInstWtoffset, "wtoffset", 0},
    {kInstP1offset, "p1offset", 0},
    {kInstAuto, "auto", 0},
    {kInstBuild, "build identification", 0},
    {kInstWtfactory, "wtfactory", 0},
    {kInstAdc15, "adc15", 0},
    {kInstAdc30, "adc30", 0},
    {kInstCalprefs, "calprefs", 0},
    {kInstCalibrationList, "calibration list", 0},
    {kInstSensorList, "sensor list", 0},
    {kInstUnitNames, "unit names", 0},
    {kInstLocation, "location", 0},
    {kInstChai, "chai", 0},
    {kInstExt, "ext", 0},
    {kInstUserList, "user list", 0},
    {kInstEquationList, "equation list", 0},
    {kInstTadj, "tadj", 0},
    {kInstHadjTau, "tau and hadj", 0},
    {kInstSys, "sys", 0},
};

// The logger settings whose command needs a capability that `capabilities` lacks: a device
// with those capabilities never has them.
constexpr uint32_t LoggerSettingsLacked(uint32_t capabilities) {
  uint32_t lacked = 0;
  for (const SettingName& s : kLoggerSettingNames)
    if (s.capability && !(capabilities & s.capability)) lacked |= s.bit;
  return lacked;
}

// The names of the settings of `mask` in the store of `kind`, in the table's order, joined by
// ", " ("serial number, tau and hadj"); empty for an empty mask or a kind without settings.
std::string SettingNames(uint8_t kind, uint32_t mask);

// ---- Checked when compiled -------------------------------------------------------------------

namespace settings_kinds_checks {

template <size_t N>
constexpr uint32_t BitsOf(const uint32_t (&order)[N]) {
  uint32_t bits = 0;
  for (uint32_t bit : order) bits |= bit;
  return bits;
}

template <size_t N>
constexpr uint32_t BitsOf(const SettingName (&names)[N]) {
  uint32_t bits = 0;
  for (const SettingName& s : names) bits |= s.bit;
  return bits;
}

// Every entry is a single bit, and no bit comes twice.
template <size_t N>
constexpr bool EachBitOnce(const uint32_t (&order)[N]) {
  uint32_t seen = 0;
  for (uint32_t bit : order) {
    if (bit == 0 || (bit & (bit - 1)) != 0 || (seen & bit)) return false;
    seen |= bit;
  }
  return true;
}

// The restore order is the capture order with the serial number moved to the front and the
// config moved after the fvals, nothing else.
constexpr bool RestoreOrderFollowsCapture() {
  constexpr size_t n = std::size(kInstCaptureOrder);
  if (std::size(kInstRestoreOrder) != n) return false;
  uint32_t expected[n] = {};
  size_t k = 0;
  expected[k++] = kInstSerialNumber;
  for (uint32_t bit : kInstCaptureOrder) {
    if (bit == kInstSerialNumber || bit == kInstConfig) continue;
    expected[k++] = bit;
    if (bit == kInstFvals) expected[k++] = kInstConfig;
  }
  if (k != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (expected[i] != kInstRestoreOrder[i]) return false;
  return true;
}

constexpr bool RowsAreByKind() {
  if (std::size(kKindSettings) != kKindCount) return false;
  for (size_t i = 0; i < std::size(kKindSettings); ++i)
    if (kKindSettings[i].kind != i) return false;
  return true;
}

// Every setting that a kind captures is carried by its file and restored; and the file carries
// nothing that the capture does not take (a setting the reader takes back but the capture
// never reads would be lost by every update).
constexpr bool FileCarriesTheCapture(const KindSettings& row) {
  switch (row.store) {
    case SettingsStore::kNone:
    case SettingsStore::kSensor:
      return row.capture == 0 && row.file == 0 && row.fileType == nullptr;
    case SettingsStore::kLogger: {
      // What the device cannot have is not captured, so the file cannot carry it.
      const uint32_t lacked = LoggerSettingsLacked(row.fileCapabilities);
      return (row.capture & ~kLoggerReadOnly & ~lacked & ~row.file) == 0 &&
             (row.file & ~kLoggerReadOnly & ~row.capture) == 0 && (row.file & lacked) == 0 &&
             (row.capture & ~BitsOf(kLoggerSettingNames)) == 0 && row.fileType != nullptr;
    }
    case SettingsStore::kInstrument:
      return (row.capture & ~row.file) == 0 && (row.file & ~row.capture & ~kInstAlwaysRead) == 0 &&
             (row.capture & ~BitsOf(kInstCaptureOrder)) == 0 &&
             (row.file & ~BitsOf(kInstRestoreOrder)) == 0 && row.fileCapabilities == 0 &&
             row.fileType == nullptr;
  }
  return false;
}

constexpr bool EveryFileCarriesItsCapture() {
  for (const KindSettings& row : kKindSettings)
    if (!FileCarriesTheCapture(row)) return false;
  return true;
}

}  // namespace settings_kinds_checks

static_assert(settings_kinds_checks::RowsAreByKind(), "one row per device kind, in kind order");
static_assert(settings_kinds_checks::EachBitOnce(kInstCaptureOrder) &&
                  settings_kinds_checks::EachBitOnce(kInstRestoreOrder),
              "an order names each setting once");
static_assert(settings_kinds_checks::BitsOf(kInstCaptureOrder) ==
                  settings_kinds_checks::BitsOf(kInstRestoreOrder),
              "every setting that is captured is restored, and only those");
static_assert(settings_kinds_checks::RestoreOrderFollowsCapture(),
              "the restore writes in the capture's order, the serial number first and the "
              "config after the fvals");
static_assert(settings_kinds_checks::BitsOf(kInstrumentSettingNames) ==
                  settings_kinds_checks::BitsOf(kInstCaptureOrder),
              "every instrument setting has a name");
static_assert(settings_kinds_checks::EveryFileCarriesItsCapture(),
              "a kind's file carries every setting its capture takes, and no other");
