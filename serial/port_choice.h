// Choosing an entry of the port list by what names it: a stored choice that follows its USB
// adapter when the port name moves, and the selectors of the command line's --port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial/comm_port_enum.h"

inline constexpr const char* kUsbSelectorPrefix = "usb:";

// The identity of the USB adapter behind a port, "vvvv:pppp:serial" ("0403:6001:A1B2C3"), as
// it is persisted beside the port name; empty for a port that is no USB adapter. Adapters
// without a serial number share one identity per model.
std::string AdapterIdentity(const CommPortInfo& port);

// Which entry a choice names.
struct PortMatch {
  int32_t index = -1;             // the entry chosen, or -1 for none
  std::vector<uint32_t> matches;  // every entry the choice fits; two or more: no guess is made
};

// The entry that a stored choice (port name `name`, adapter identity `adapter`) means now: the
// port of that name while it still belongs to that adapter; else the one port of that adapter,
// wherever it went. Without an adapter identity (settings of an older version, a port that is
// no USB adapter) the port of that name. When the adapter has two ports in the list and the
// name is on neither, no entry is chosen and `matches` holds them both.
PortMatch FindStoredPort(const CommPortInfo* ports, uint32_t count, const std::string& name,
                         const std::string& adapter);

// The entry that a selector names: a port name ("ttyUSB0"), its device path ("/dev/ttyUSB0"), a
// stable link ("/dev/serial/by-id/...", "/dev/serial/by-path/...") or "usb:SERIAL" (the
// adapter with that serial number). No entry when nothing fits, or when two adapters do
// (`matches` holds them).
PortMatch MatchPortSelector(const CommPortInfo* ports, uint32_t count, const std::string& selector);
