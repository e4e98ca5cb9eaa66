#include "service/settings_text.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/device_settings.h"
#include "protocol/text_scan.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"
#include "service/settings_kinds.h"

namespace {

constexpr size_t kFiveNumberValueSize = 64;  // 63 characters
constexpr size_t kNumberValueSize = 64;

// ---- Writing ---------------------------------------------------------------------------------

class Text {
 public:
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
      va_end(copy);
      return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
      text_.append(small, static_cast<size_t>(n));
    } else {
      std::vector<char> big(static_cast<size_t>(n) + 1);
      std::vsnprintf(big.data(), big.size(), format, copy);
      text_.append(big.data(), static_cast<size_t>(n));
    }
    va_end(copy);
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

SettingsStore StoreOf(uint8_t kind) {
  return SettingsOfKind(kind).store;
}

void FiveBytes(Text* t, const char* key, const uint8_t* b) {
  t->Line("%s=\"%u %u %u %u %u\"\r\n", key, b[0], b[1], b[2], b[3], b[4]);
}

void LoggerBody(const InstrumentService* s, Text* t) {
  const DeviceRecord& d = s->device;
  // A number the capture did not read has no line: a "0" in its place would be restored to the
  // device as if it had been read.
  const uint32_t held = d.haveMask;
  t->Line("type=\"%s\"\r\n", SettingsOfKind(s->deviceKind).fileType);
  t->Line("name=\"%s\"\r\n", d.deviceName);
  t->Line("sn=\"%s\"\r\n", d.serialNumber);
  if (held & kSetWake) t->Line("wake=\"%d\"\r\n", static_cast<int>(d.measurementInterval));
  if (held & kSetPadc) t->Line("padc=\"%d\"\r\n", static_cast<int>(d.padcRate));
  if (held & kSetPorts) FiveBytes(t, "ports", d.ports);
  if (held & kSetAdc15) {
    FiveBytes(t, "ADC15 slopes", d.adc15A);
    FiveBytes(t, "ADC15 offsets", d.adc15B);
  }
  if (held & kSetAdc30) {
    FiveBytes(t, "ADC30 slopes", d.adc30A);
    FiveBytes(t, "ADC30 offsets", d.adc30B);
  }
  if (held & kSetRmode) t->Line("rmode=\"%d\"\r\n", static_cast<int>(d.radioMode));
  if (held & kSetRadioChannel) t->Line("rch=\"%d\"\r\n", static_cast<int>(d.radioChannel));
  if (held & kSetRadioSubchannel) t->Line("rsch=\"%d\"\r\n", static_cast<int>(d.radioSubchannel));
  if (held & kSetDataParameter) t->Line("data=\"%d\"\r\n", static_cast<int>(d.dataParameter));
  if (held & kSetBuild) t->Line("QuorBuild=\"%s\"\r\n", d.buildText);
}

void SensorBody(const InstrumentService* s, Text* t) {
  const DigitalSensor& d = s->sensor;
  t->Line("type=\"%s\"\r\n", KindToken(kKindDigitalSensor));
  t->Line("identity=\"%s\"\r\n", d.identification);
  // An address that is not one (none was read) must not put a NUL or a quote into the file.
  if (IsSensorAddress(d.address))
    t->Line("address=\"%c\"\r\n", d.address);
  else
    t->Line("address=\"\"\r\n");
  t->Line("addressInt=\"%i\"\r\n", static_cast<int>(static_cast<unsigned char>(d.address)));
  t->Line("calibration=\"%s\"\r\n", d.calibration);
}

void ListLines(Text* t, const char* key, const char* first, size_t entries, size_t size) {
  for (size_t i = 0; i < entries && first[i * size]; ++i)
    t->Line("%s%02d=\"%s\"\r\n", key, static_cast<int>(i), first + i * size);
}

void InstrumentBody(const InstrumentService* s, Text* t) {
  const InstrumentSettings& r = s->settings;
  t->Line("type=\"%s\"\r\n", KindToken(s->deviceKind));
  t->Line("name=\"%s\"\r\n", r.name);
  t->Line("sn=\"%s\"\r\n", r.serialNumber);
  const uint32_t held = r.settingsMask;
  if (held & kInstLanguage) t->Line("lang=\"%d\"\r\n", static_cast<int>(r.language));
  t->Line("QuorBuild=\"%s\"\r\n", r.build);
  if (held & kInstContrast) t->Line("contr=\"%d\"\r\n", static_cast<int>(r.contrast));
  t->Line("config=\"%s\"\r\n", r.config);
  t->Line("fvals=\"%s\"\r\n", r.fvals);
  t->Line("uvals=\"%s\"\r\n", r.uvals);
  if (held & kInstUnits) t->Line("units=\"%d\"\r\n", static_cast<int>(r.units));
  t->Line("adc=\"%s\"\r\n", r.adc);
  t->Line("adccal=\"%s\"\r\n", r.adccal);
  t->Line("calprefs=\"%s\"\r\n", r.calprefs);
  t->Line("VRUnits=\"%s\"\r\n", r.unitNames);
  t->Line("sensorlist=\"%s\"\r\n", r.sensorList);
  t->Line("adc15=\"%s\"\r\n", r.adc15);
  t->Line("adc30=\"%s\"\r\n", r.adc30);
  t->Line("location=\"%s\"\r\n", r.location);
  t->Line("chai=\"%s\"\r\n", r.chai);
  t->Line("extCal=\"%s\"\r\n", r.ext);
  t->Line("tadj=\"%s\"\r\n", r.tadj);
  if (held & kInstHadjTau) t->Line("tau=\"%ld\"\r\n", static_cast<long>(r.tau));
  t->Line("hadj=\"%s\"\r\n", r.hadj);
  if (s->deviceKind == kKindVantor)
    ListLines(t, "cal", r.calibration[0], kCalibrationEntries, kCalibrationEntrySize);
  if (s->deviceKind == kKindSorbex4) {
    ListLines(t, "user", r.user[0], kUserEntries, kUserEntrySize);
    ListLines(t, "eqn", r.equation[0], kEquationEntries, kUserEntrySize);
  }
  // The Humera IG's offsets and factory values are kept in the file too, so that a restore
  // from the file (after a failed run) does not lose them.
  if (s->deviceKind == kKindHumeraIg) {
    t->Line("wtoffset=\"%s\"\r\n", r.wtoffset);
    t->Line("wtfactory=\"%s\"\r\n", r.wtfactory);
    t->Line("p1offset=\"%s\"\r\n", r.p1offset);
    t->Line("auto=\"%s\"\r\n", r.autoSec);
    t->Line("sys=\"%s\"\r\n", r.sys);
  }
}

// ---- Reading ---------------------------------------------------------------------------------

// Where the value of `key` starts: just after the double quote that follows the key's first
// occurrence. Keys are looked up where a line starts and an equals sign follows, so that a
// value that happens to contain a key's name (a device named "snowpk" holds "sn") is not taken
// for that key. `anywhere` looks up the key wherever it occurs (older files' port keys).
const char* ValueAt(const char* text, const char* key, bool anywhere = false) {
  const size_t length = std::strlen(key);
  for (const char* p = std::strstr(text, key); p; p = std::strstr(p + 1, key)) {
    const bool lineStart = p == text || p[-1] == '\n' || p[-1] == '\r';
    if (anywhere || (lineStart && p[length] == '=')) {
      const char* quote = std::strchr(p + length, '"');
      return quote ? quote + 1 : nullptr;
    }
  }
  return nullptr;
}

// A value runs to the next double quote; a line end also ends it, so that no value read from a
// file can carry a line end into a command sent to the device.
bool TextValue(const char* text, const char* key, char* dest, size_t size, bool anywhere = false) {
  dest[0] = '\0';
  const char* v = ValueAt(text, key, anywhere);
  if (!v) return false;
  CopyTextN(dest, size, v, std::strcspn(v, "\"\r\n"));
  return dest[0] != '\0';
}

// A number value: found when the key and its quote are; no digits read as 0.
bool NumberValue(const char* text, const char* key, int32_t* value, bool anywhere = false) {
  const char* v = ValueAt(text, key, anywhere);
  if (!v) return false;
  char digits[kNumberValueSize];
  CopyTextN(digits, sizeof digits, v, std::strcspn(v, "\"\r\n"));
  const char* p = digits;
  if (!ScanInt(&p, value)) *value = 0;
  return true;
}

bool FiveValue(const char* text, const char* key, uint8_t* bytes) {
  char value[kFiveNumberValueSize];
  if (!TextValue(text, key, value, sizeof value)) return false;
  uint32_t n[5];
  if (ScanUnsigneds(value, n, 5) != 5) return false;
  for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(n[i]);
  return true;
}

bool UsableAdc(uint8_t b) {
  return b != 0 && b != 255;
}

int32_t ReadLoggerText(InstrumentService* s, const char* text) {
  const uint8_t kind = s->deviceKind;
  const KindSettings& row = SettingsOfKind(kind);
  char typeLine[32];
  FormatText(typeLine, sizeof typeLine, "type=\"%s\"", row.fileType);
  if (!std::strstr(text, typeLine)) return kUnrecognised;
  const uint32_t carried = row.file;
  DeviceRecord& d = s->device;
  uint32_t found = 0;
  int32_t n = 0;
  if ((carried & kSetName) && TextValue(text, "name", d.deviceName, sizeof d.deviceName))
    found |= kSetName;
  if ((carried & kSetSerialNumber) && TextValue(text, "sn", d.serialNumber, sizeof d.serialNumber))
    found |= kSetSerialNumber;
  if ((carried & kSetWake) && NumberValue(text, "wake", &n)) {
    d.measurementInterval = static_cast<uint32_t>(n);
    found |= kSetWake;
  }
  if ((carried & kSetPadc) && NumberValue(text, "padc", &n)) {
    d.padcRate = n;
    found |= kSetPadc;
  }
  if ((carried & kSetBuild) && TextValue(text, "QuorBuild", d.buildText, sizeof d.buildText))
    found |= kSetBuild;
  if (carried & kSetPorts) {
    if (FiveValue(text, "ports", d.ports)) {
      found |= kSetPorts;
    } else if (kind == kKindRk2b) {
      // The writer keeps the ports on one "ports" line; older Rk2b files have one key per
      // port, a missing one repeating the port before it.
      int32_t last = 0;
      for (int i = 0; i < 5; ++i) {
        char key[32];
        FormatText(key, sizeof key, "Port number=\"%d\" value", i + 1);
        if (NumberValue(text, key, &n, true)) last = n;
        d.ports[i] = static_cast<uint8_t>(last);
      }
      if (last > 0) found |= kSetPorts;
    }
  }
  if (carried & kSetAdc15) {
    FiveValue(text, "ADC15 slopes", d.adc15A);
    if (FiveValue(text, "ADC15 offsets", d.adc15B) && UsableAdc(d.adc15A[0]) &&
        UsableAdc(d.adc15B[0]))
      found |= kSetAdc15;
  }
  if (carried & kSetAdc30) {
    FiveValue(text, "ADC30 slopes", d.adc30A);
    if (FiveValue(text, "ADC30 offsets", d.adc30B) && UsableAdc(d.adc30A[0]) &&
        UsableAdc(d.adc30B[0]))
      found |= kSetAdc30;
  }
  if ((carried & kSetDataParameter) && NumberValue(text, "data", &n)) {
    d.dataParameter = n;
    found |= kSetDataParameter;
  }
  if ((carried & kSetRmode) && NumberValue(text, "rmode", &n)) {
    d.radioMode = static_cast<uint32_t>(n);
    found |= kSetRmode;
  }
  if ((carried & kSetRadioChannel) && NumberValue(text, "rch", &n)) {
    d.radioChannel = n;
    found |= kSetRadioChannel;
  }
  if ((carried & kSetRadioSubchannel) && NumberValue(text, "rsch", &n)) {
    // A radio subchannel means a radio: the traits are known.
    d.radioSubchannel = n;
    d.traitWord = kTraitsKnown | kTraitRadio;
    found |= kSetRadioSubchannel | kSetTraits;
  }
  s->savedMask = found;
  d.haveMask = found;  // what was read is what a file written from this record holds again
  d.capabilities = row.fileCapabilities;
  return 1;
}

enum class KeyForm { kText, kNumber, kList, kTau };

struct FileKey {
  const char* key;
  uint32_t bit;
  KeyForm form;
  size_t offset;   // of the field in InstrumentSettings
  size_t size;     // text field (or entry) size, NUL included
  size_t entries;  // kList
};

#define FIELD(f) offsetof(InstrumentSettings, f), sizeof(InstrumentSettings::f)
#define NUMBER_FIELD(f) offsetof(InstrumentSettings, f), 0
#define LIST_FIELD(f, n) offsetof(InstrumentSettings, f), sizeof(InstrumentSettings::f[0]), n

// The instrument body's keys as the reader takes them. hadj is read with tau (kTau).
constexpr FileKey kFileKeys[] = {
    {"name", kInstName, KeyForm::kText, FIELD(name), 0},
    {"sn", kInstSerialNumber, KeyForm::kText, FIELD(serialNumber), 0},
    {"lang", kInstLanguage, KeyForm::kNumber, NUMBER_FIELD(language), 0},
    {"contr", kInstContrast, KeyForm::kNumber, NUMBER_FIELD(contrast), 0},
    {"fvals", kInstFvals, KeyForm::kText, FIELD(fvals), 0},
    {"uvals", kInstUvals, KeyForm::kText, FIELD(uvals), 0},
    {"units", kInstUnits, KeyForm::kNumber, NUMBER_FIELD(units), 0},
    {"adc", kInstAdc, KeyForm::kText, FIELD(adc), 0},
    {"adccal", kInstAdccal, KeyForm::kText, FIELD(adccal), 0},
    {"config", kInstConfig, KeyForm::kText, FIELD(config), 0},
    {"QuorBuild", kInstBuild, KeyForm::kText, FIELD(build), 0},
    {"calprefs", kInstCalprefs, KeyForm::kText, FIELD(calprefs), 0},
    {"VRUnits", kInstUnitNames, KeyForm::kText, FIELD(unitNames), 0},
    {"sensorlist", kInstSensorList, KeyForm::kText, FIELD(sensorList), 0},
    {"adc15", kInstAdc15, KeyForm::kText, FIELD(adc15), 0},
    {"adc30", kInstAdc30, KeyForm::kText, FIELD(adc30), 0},
    {"location", kInstLocation, KeyForm::kText, FIELD(location), 0},
    {"chai", kInstChai, KeyForm::kText, FIELD(chai), 0},
    {"extCal", kInstExt, KeyForm::kText, FIELD(ext), 0},
    {"tadj", kInstTadj, KeyForm::kText, FIELD(tadj), 0},
    {"tau", kInstHadjTau, KeyForm::kTau, NUMBER_FIELD(tau), 0},
    {"cal", kInstCalibrationList, KeyForm::kList, LIST_FIELD(calibration, kCalibrationEntries)},
    {"user", kInstUserList, KeyForm::kList, LIST_FIELD(user, kUserEntries)},
    {"eqn", kInstEquationList, KeyForm::kList, LIST_FIELD(equation, kEquationEntries)},
    {"wtoffset", kInstWtoffset, KeyForm::kText, FIELD(wtoffset), 0},
    {"wtfactory", kInstWtfactory, KeyForm::kText, FIELD(wtfactory), 0},
    {"p1offset", kInstP1offset, KeyForm::kText, FIELD(p1offset), 0},
    {"auto", kInstAuto, KeyForm::kText, FIELD(autoSec), 0},
    {"sys", kInstSys, KeyForm::kText, FIELD(sys), 0},
};

#undef FIELD
#undef NUMBER_FIELD
#undef LIST_FIELD

// Every instrument setting a kind's file carries has its key.
constexpr bool EveryCarriedSettingHasAKey() {
  for (const KindSettings& row : kKindSettings) {
    if (row.store != SettingsStore::kInstrument) continue;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
      if (!(row.file & bit)) continue;
      bool keyed = false;
      for (const FileKey& k : kFileKeys) keyed = keyed || k.bit == bit;
      if (!keyed) return false;
    }
  }
  return true;
}
static_assert(EveryCarriedSettingHasAKey(), "the file has a key for every setting it carries");

int32_t ReadInstrumentText(InstrumentService* s, const char* text) {
  const uint8_t kind = s->deviceKind;
  char typeLine[48];
  FormatText(typeLine, sizeof typeLine, "type=\"%s\"", KindToken(kind));
  if (!std::strstr(text, typeLine)) return kUnrecognised;
  InstrumentSettings& r = s->settings;
  r.kind = kind;
  r.settingsMask |= kInstKindKnown;
  const uint32_t wanted = SettingsOfKind(kind).file;
  char* base = reinterpret_cast<char*>(&r);
  for (const FileKey& k : kFileKeys) {
    if (!(wanted & k.bit)) continue;
    char* field = base + k.offset;
    switch (k.form) {
      case KeyForm::kText:
        if (TextValue(text, k.key, field, k.size)) r.settingsMask |= k.bit;
        break;
      case KeyForm::kNumber:
        if (NumberValue(text, k.key, reinterpret_cast<int32_t*>(field))) r.settingsMask |= k.bit;
        break;
      case KeyForm::kTau:
        if (NumberValue(text, k.key, &r.tau) && TextValue(text, "hadj", r.hadj, sizeof r.hadj))
          r.settingsMask |= k.bit;
        break;
      case KeyForm::kList: {
        size_t read = 0;
        for (size_t i = 0; i < k.entries; ++i) {
          char key[16];
          FormatText(key, sizeof key, "%s%02d", k.key, static_cast<int>(i));
          if (!TextValue(text, key, field + i * k.size, k.size)) break;
          ++read;
        }
        // The list ends at the first entry not read; nothing of an earlier list survives it.
        for (size_t i = read; i < k.entries; ++i) field[i * k.size] = '\0';
        if (read > 0) r.settingsMask |= k.bit;
        break;
      }
    }
  }
  return 1;
}

int32_t ReadSensorText(InstrumentService* s, const char* text) {
  char typeLine[48];
  FormatText(typeLine, sizeof typeLine, "type=\"%s\"", KindToken(kKindDigitalSensor));
  if (!std::strstr(text, typeLine)) return kUnrecognised;
  int32_t address = 0;
  if (!NumberValue(text, "addressInt", &address)) address = 0;
  // Anything but an SDI-12 address (0 when the key is missing) is kept as 0: no address to set.
  const char c = static_cast<char>(static_cast<uint8_t>(address));
  s->sensor.address = IsSensorAddress(c) ? c : '\0';
  TextValue(text, "calibration", s->sensor.calibration, sizeof s->sensor.calibration);
  return 1;
}

}  // namespace

bool IsSensorAddress(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string FormatInfoText(const InstrumentService* s) {
  Text t;
  t.Line("%s", kSettingsHeader);
  switch (StoreOf(s->deviceKind)) {
    case SettingsStore::kLogger:
      LoggerBody(s, &t);
      break;
    case SettingsStore::kSensor:
      SensorBody(s, &t);
      break;
    case SettingsStore::kInstrument:
    case SettingsStore::kNone:
      InstrumentBody(s, &t);
      break;
  }
  return std::move(t.text());
}

int32_t ParseInfoText(InstrumentService* s, const char* text) {
  if (!s || !text) return kBadArgument;
  const uint8_t kind = s->deviceKind;
  switch (StoreOf(kind)) {
    case SettingsStore::kLogger:
      return ReadLoggerText(s, text);
    case SettingsStore::kSensor:
      return ReadSensorText(s, text);
    case SettingsStore::kInstrument:
      return ReadInstrumentText(s, text);
    case SettingsStore::kNone:
      break;
  }
  return kKindNotSupported;
}
