/*
 * Describes every device kind as one row of update behaviour and turns a version answer into a
 * DeviceIdentity. ParseVersionText reads the leading word and the dotted number, upper-cases the
 * word, and finds its kind with KindFromToken. FillDeviceIdentity then copies that kind's row and
 * flash layout into the identity and decides from the version number whether the firmware can be
 * updated. Every lookup by kind falls back to row 0 for kinds outside the table, so the accessors
 * always return a valid row. Row order must follow the kKind* numbers, because the kind is the
 * index.
 */
#include "protocol/device_family.h"

#include <cctype>
#include <cstring>

#include "protocol/text_scan.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"

namespace {

// Flash addresses and loader rate, shared by pointer: fifteen rows use kStandardLayout and only
// the last row uses kLargeLayout.
struct FlashLayout {
  uint32_t mainStart;
  uint32_t mainEnd;
  uint32_t infoStart;
  uint32_t infoSegments;
  uint32_t infoSegmentSize;
  uint32_t loaderBaud;
};

constexpr FlashLayout kStandardLayout{0x1100, 0xF9FF, 0x1000, 2, 128, 9600};
constexpr FlashLayout kLargeLayout{0x2100, 0x1FF00, 0x1000, 3, 64, 57600};

// Firmware older than this cannot be updated; 0 means always, kNever never.
constexpr uint32_t kNever = UINT32_MAX;

// One kind's update behaviour, indexed by kind number; the 0/1 flags and the timings are copied
// unchanged into DeviceIdentity.
struct FamilyRow {
  const char* token;
  const char* displayName;
  uint8_t saveSettings;
  uint8_t eraseData;
  uint8_t eraseWarning;
  uint8_t checkBattery;
  uint8_t serviceLogin;
  uint8_t setClock;
  uint8_t postInit;
  uint8_t calibrationReminder;
  uint8_t addressMode;
  uint32_t restartDelayMs;
  uint32_t updatableFrom;
  const FlashLayout* layout;
};

// The tokens are the words of version answers and firmware files, the display names what the
// window shows and log readers match: both keep their spelling as it stands.
// clang-format off
constexpr FamilyRow kFamily[kKindCount] = {
  // token       display name       save erase warn batt login clock post calib addr restart updatable-from  layout
  {"UNKNOWN",  "UNKNOWN",          0, 0, 0, 0, 0, 0, 0, 0, 0, 7000, kNever, &kStandardLayout},
  {"RK2",      "Rk2",              1, 0, 1, 1, 0, 1, 1, 0, 0, 1000, kNever, &kStandardLayout},
  {"RK2B",     "Rk2b",             1, 0, 1, 1, 0, 1, 1, 0, 0, 1000, 0,      &kStandardLayout},
  {"RK20",     "Rk20",             1, 1, 1, 1, 0, 1, 1, 0, 0, 6000, 103,    &kStandardLayout},
  {"GH",       "Gatehold",         1, 1, 1, 1, 0, 0, 1, 0, 0, 6000, 105,    &kStandardLayout},
  {"LH",       "Linkhold",         1, 1, 1, 0, 0, 0, 1, 0, 0, 4000, kNever, &kStandardLayout},
  {"SLITE",    "Sorbex Lite",      1, 0, 0, 0, 1, 0, 0, 0, 0, 8500, 118,    &kStandardLayout},
  {"TK",       "TK7 Pro",          1, 1, 1, 1, 0, 1, 0, 0, 0, 7000, 0,      &kStandardLayout},
  {"LX60",     "Lumira LX-60",     1, 1, 1, 0, 0, 1, 0, 1, 0, 3000, 150,    &kStandardLayout},
  {"GX",       "Stomatal Gauge",   1, 1, 1, 1, 0, 1, 0, 0, 0, 7000, 0,      &kStandardLayout},
  {"ZELQO-LV", "Digital Sensor",   0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 0,      &kStandardLayout},
  {"HMIG",     "Humera IG",        1, 1, 1, 0, 0, 1, 0, 0, 0, 2000, 0,      &kStandardLayout},
  {"V3C",      "Sorbex Series 3",  1, 0, 0, 0, 1, 0, 0, 0, 0, 2000, 351,    &kStandardLayout},
  {"KVD",      "KVD",              1, 0, 0, 1, 0, 0, 0, 0, 0, 7000, 0,      &kStandardLayout},
  {"VR",       "Vantor",           1, 1, 1, 1, 0, 1, 0, 0, 0, 2000, 0,      &kStandardLayout},
  {"SB4",      "Sorbex 4",         1, 1, 1, 0, 0, 1, 0, 0, 1, 4000, 0,      &kLargeLayout},
};
// clang-format on

// Longer than any token, so a word cut to this size can never pass for one.
constexpr size_t kVersionWordSize = 32;
// Keeps major * 100 well inside 32 bits.
constexpr int32_t kMaxMajorVersion = 999999;

// Kinds from 16 upward read row 0, so KindToken(200) gives "UNKNOWN" rather than reading past the
// table.
const FamilyRow& Row(uint8_t kind) {
  return kFamily[kind < kKindCount ? kind : kKindUnknown];
}

}  // namespace

const char* KindToken(uint8_t kind) {
  return Row(kind).token;
}
const char* KindDisplayName(uint8_t kind) {
  return Row(kind).displayName;
}
bool KindWarnsOfDataErase(uint8_t kind) {
  return Row(kind).eraseWarning != 0;
}

uint8_t KindFromToken(const char* word) {
  if (!word) return kKindUnknown;
  // The match is exact and case-sensitive, so callers upper-case the word first; row 0 is never
  // compared, and a word that matches nothing also yields kind 0.
  for (uint8_t kind = 1; kind < kKindCount; ++kind)
    if (std::strcmp(word, kFamily[kind].token) == 0) return kind;
  return kKindUnknown;
}

void FillDeviceIdentity(uint8_t kind, uint32_t versionNumber, DeviceIdentity* id) {
  if (!id) return;
  // The whole record is cleared first, so the fields this function does not set, such as
  // versionText, start empty.
  std::memset(id, 0, sizeof *id);
  if (kind >= kKindCount) kind = kKindUnknown;
  const FamilyRow& row = kFamily[kind];
  id->kind = kind;
  id->versionNumber = versionNumber;
  CopyText(id->displayName, row.displayName);
  id->restartDelayMs = row.restartDelayMs;
  id->saveSettings = row.saveSettings;
  id->eraseData = row.eraseData;
  id->checkBattery = row.checkBattery;
  id->serviceLogin = row.serviceLogin;
  id->setClock = row.setClock;
  // Worked example: an Rk20 row with updatableFrom 103 is updatable at version 103 and not at 102;
  // rows with kNever never are, and rows with 0 always are.
  id->updatable = row.updatableFrom != kNever && versionNumber >= row.updatableFrom;
  id->postInit = row.postInit;
  id->calibrationReminder = row.calibrationReminder;
  id->mainFlashStart = row.layout->mainStart;
  id->mainFlashEnd = row.layout->mainEnd;
  id->addressMode = row.addressMode;
  id->infoStart = row.layout->infoStart;
  id->infoSegments = row.layout->infoSegments;
  id->infoSegmentSize = row.layout->infoSegmentSize;
  id->loaderBaud = row.layout->loaderBaud;
}

int32_t ParseVersionText(const char* text, DeviceIdentity* id) {
  if (!id || !text || !text[0]) return kBadArgument;
  uint8_t kind = kKindUnknown;
  uint32_t version = 0;
  int32_t result = 1;
  // Only a text containing '.' is parsed; any other text keeps kind 0, version 0 and result 1.
  if (std::strchr(text, '.')) {
    char word[kVersionWordSize];
    int32_t major = 0, minor = 0, patch = 0;
    const char* p = text;
    const bool haveWord = ScanWord(&p, word, sizeof word);
    // A negative major number is no version, whatever a scanf would make of it.
    if (!haveWord || ScanVersionNumber(&p, &major, &minor, &patch) < 2 || major < 0 ||
        major > kMaxMajorVersion) {
      result = kVersionUnreadable;
    } else {
      // For "RK20 1.03", major 1, minor 0 and patch 3 give 103; the major bound keeps major * 100
      // within int32_t.
      version = static_cast<uint32_t>(major * 100 + minor * 10 + patch);
      for (char* w = word; *w; ++w)
        *w = static_cast<char>(std::toupper(static_cast<unsigned char>(*w)));
      // The upper-casing lets "rk20" find the RK20 row.
      kind = KindFromToken(word);
      if (kind == kKindUnknown) result = kVersionUnreadable;
    }
  }
  // This runs on every outcome except a bad argument, so even an unreadable text leaves a kind-0
  // identity that still carries the original text.
  FillDeviceIdentity(kind, version, id);
  CopyText(id->versionText, text);
  return result;
}
