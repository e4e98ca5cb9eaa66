// A logged-in data logger's clock, the confirmation step of erasing its data, its radio
// module (through the logger, in the module's AT command mode), and the status page of old
// firmware.
#pragma once

#include <cstdint>

#include "protocol/device_connection.h"

// Seconds from 1970-01-01 to 2000-01-01, the origin of the devices' clock (QuorSeconds).
inline constexpr int64_t kDeviceEpochOffset = 946684800;

// Direction 1 sets the device clock from `*value` (0: the computer's local time, passed back);
// direction 0 reads it into `*value` (-1 on failure).
int32_t DeviceTime(DeviceConnection* c, int32_t* value, uint8_t direction);
// Checks that the logged-in device is still the one answering (its name against the record's),
// then confirms the erase. A record without a name has nothing to check against: the erase is
// then confirmed without asking the device for its name.
int32_t EraseData(DeviceConnection* c);
// Direction 1 writes channel and subchannel and saves them in the module; direction 0 reads
// what `*mask` names (0x400 channel, 0x800 subchannel, 0x1000 version). `*mask` returns the
// parameters that succeeded. `version` (9 bytes) may be null.
int32_t Rz3Config(DeviceConnection* c, uint32_t* channel, uint32_t* subchannel, char* version,
                  uint8_t direction, uint32_t* mask);
// Reads "show\r" of an old-firmware logger into the device record; with `name` (9 bytes) it
// only reads the device name into it.
int32_t ParseShowCommand(DeviceConnection* c, char* name);
