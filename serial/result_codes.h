// Result codes shared by more than one layer. Zero or positive is success; each module keeps
// its own codes beside it.
#pragma once

#include <cstdint>

#include "platform/serial_port.h"

inline constexpr int32_t kPortNotFound = platform::kOpenNotFound;          // -2
inline constexpr int32_t kPortInUse = platform::kOpenInUse;                // -5
inline constexpr int32_t kPortNoPermission = platform::kOpenNoPermission;  // -13
inline constexpr int32_t kBadArgument = -10;
inline constexpr int32_t kNotListening = -20;  // nothing is listening on the port
inline constexpr int32_t kNoAnswer = -21;      // no answer, a closed port, a failed read or write
inline constexpr int32_t kCancelled = -40;
inline constexpr int32_t kOutOfMemory = -60;
inline constexpr int32_t kLoaderAnswered = -80;   // the on-device loader answered instead
inline constexpr int32_t kLoaderAnswered2 = -81;  // of the firmware (two forms)
inline constexpr int32_t kInvalidFirmware = -100;
inline constexpr int32_t kImageDamaged = -101;
