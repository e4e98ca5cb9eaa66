// The device family table: everything that differs between the sixteen device kinds and that
// an update needs to know, as data, one row per kind. DeviceIdentity is one kind's row with the
// decisions that depend on the firmware version already made.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kKindUnknown = 0;
inline constexpr uint8_t kKindRk2 = 1;
inline constexpr uint8_t kKindRk2b = 2;
inline constexpr uint8_t kKindRk20 = 3;
inline constexpr uint8_t kKindGatehold = 4;
inline constexpr uint8_t kKindLinkhold = 5;
inline constexpr uint8_t kKindSorbexLite = 6;
inline constexpr uint8_t kKindTk7Pro = 7;
inline constexpr uint8_t kKindLumiraLx60 = 8;
inline constexpr uint8_t kKindStomatalGauge = 9;
inline constexpr uint8_t kKindDigitalSensor = 10;
inline constexpr uint8_t kKindHumeraIg = 11;
inline constexpr uint8_t kKindSorbexSeries3 = 12;
inline constexpr uint8_t kKindKvd = 13;
inline constexpr uint8_t kKindVantor = 14;
inline constexpr uint8_t kKindSorbex4 = 15;
inline constexpr uint8_t kKindCount = 16;

// The version number that the workflows give a firmware file's kind: newer than any device.
inline constexpr uint32_t kAnyVersion = 999;
// ParseVersionText: a version text whose word or number cannot be read.
inline constexpr int32_t kVersionUnreadable = -30;

inline constexpr size_t kDisplayNameSize = 33;  // up to 32 characters
inline constexpr size_t kVersionTextSize = 22;  // up to 21 characters

struct DeviceIdentity {
  uint8_t kind;
  char displayName[kDisplayNameSize];
  char versionText[kVersionTextSize];
  uint32_t versionNumber;       // major * 100 + minor * 10 + patch
  uint32_t restartDelayMs;      // wait after the loader started the new firmware
  uint8_t saveSettings;         // capture settings before and restore them after the update
  uint8_t eraseData;            // erase stored data after the update
  uint8_t checkBattery;         // check the battery before the update
  uint8_t serviceLogin;         // log in with the service password after connecting
  uint8_t setClock;             // set the clock after the update
  uint8_t updatable;            // the current firmware is recent enough to be updated
  uint8_t postInit;             // the firmware check is "post -init\r", not "post\r"
  uint8_t calibrationReminder;  // remind of the light-meter calibration after the update
  uint32_t mainFlashStart;      // first address erased and programmed
  uint32_t mainFlashEnd;        // last address of the main flash erase
  uint8_t addressMode;          // the loader's address-mode flag (five-digit addresses)
  uint32_t infoStart;           // first information segment
  uint32_t infoSegments;        // information segments erased
  uint32_t infoSegmentSize;     // bytes per information segment
  uint32_t loaderBaud;          // rate of the on-device loader
};

// The word that names a kind in version texts and firmware files ("RK20"); "UNKNOWN" for kind 0
// and for kinds outside the table.
const char* KindToken(uint8_t kind);
// The kind's name as the user reads it ("Rk20").
const char* KindDisplayName(uint8_t kind);
// Whether the shell warns that an update of this kind erases the stored data.
bool KindWarnsOfDataErase(uint8_t kind);
// The kind (1..15) whose token equals `word` exactly, or 0.
uint8_t KindFromToken(const char* word);

// Clears `identity` and fills it from the kind's row for `versionNumber`. A kind above 15 is
// stored as kind 0. A null record does nothing.
void FillDeviceIdentity(uint8_t kind, uint32_t versionNumber, DeviceIdentity* identity);

// Reads "<token> <major>.<minor digit><patch digit>" (the token in any case) into `identity`
// and keeps the text (cut to 21 characters). Returns 1, also for a text without '.', which
// leaves kind 0 and version 0; kVersionUnreadable when the word or the number cannot be read or
// the token names no kind; kBadArgument (nothing changed) for a null or empty text or record.
int32_t ParseVersionText(const char* text, DeviceIdentity* identity);
