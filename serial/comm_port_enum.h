// The computer's serial ports, as the user picks them from the port list.
#pragma once

#include <cstdint>

#include "serial/serial_channel.h"

inline constexpr int32_t kPortListZeroCapacity = -11;
inline constexpr uint32_t kProbePortCount = 16;  // probing tries the first 16 ports
inline constexpr size_t kPortDescriptionSize = 64 + 1 + kPortNameSize;
inline constexpr size_t kUsbIdSize = 4 + 1;        // "0403"
inline constexpr size_t kUsbSerialSize = 126 + 1;  // the longest USB string descriptor

struct CommPortInfo {
  char portName[kPortNameSize];            // what QSOpen takes ("ttyUSB0")
  char description[kPortDescriptionSize];  // what the list shows
  uint32_t portNumber;                     // the port's number (ttyS0 is 1, as COM1)
  // A USB adapter's identity and stable links; empty for other ports.
  char usbVendor[kUsbIdSize];      // "0403"
  char usbProduct[kUsbIdSize];     // "6001"
  char usbSerial[kUsbSerialSize];  // the adapter's serial number, when it has one
  char byIdLink[kPortNameSize];    // "/dev/serial/by-id/...": follows the adapter
  char byPathLink[kPortNameSize];  // "/dev/serial/by-path/...": follows the USB socket
};

// Fills `ports` (capacity `*count`, zero-filled first) with the system's serial ports, then,
// when `forceProbe` is set or the system cannot be asked, with the first 16 ports that answer
// a probe. Gives the maker's USB adapter and the radio modems their names; USB ports carry the
// adapter's vendor, product and serial number and their stable links. `*count` becomes
// the number of entries. Returns kBadArgument when `ports` or `count` is missing,
// kPortListZeroCapacity for a capacity of 0; otherwise the number of ports the system listed
// when probing added none, or 1 when probing added a port (below 1: no port found).
int32_t CommPortEnum(SerialChannel* context, CommPortInfo* ports, uint32_t* count,
                     uint8_t forceProbe);
