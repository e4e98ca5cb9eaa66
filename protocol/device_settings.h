// Reading and writing a logger's settings: one command per setting, chosen by a settings mask,
// and DeviceSettings that runs them in a fixed order with re-login after a lost connection.
#pragma once

#include <cstdint>

#include "protocol/device_connection.h"

// Settings mask bits: request, result and have mask alike.
inline constexpr uint32_t kSetName = 0x1;
inline constexpr uint32_t kSetSerialNumber = 0x2;
inline constexpr uint32_t kSetIdentity = 0x4;
inline constexpr uint32_t kSetTraits = 0x8;  // read only
inline constexpr uint32_t kSetWake = 0x10;
inline constexpr uint32_t kSetPorts = 0x20;
inline constexpr uint32_t kSetPadc = 0x40;
inline constexpr uint32_t kSetDataParameter = 0x100;
inline constexpr uint32_t kSetRmode = 0x200;
inline constexpr uint32_t kSetRadioChannel = 0x400;
inline constexpr uint32_t kSetRadioSubchannel = 0x800;
inline constexpr uint32_t kSetRadioVersion = 0x1000;
inline constexpr uint32_t kSetRadioGroup =
    kSetRadioChannel | kSetRadioSubchannel | kSetRadioVersion;
inline constexpr uint32_t kSetAdc30 = 0x2000000;
inline constexpr uint32_t kSetAdc15 = 0x4000000;
inline constexpr uint32_t kSetBuild = 0x8000000;

// Trait word bits.
inline constexpr int32_t kTraitsKnown = 0x4000;
inline constexpr int32_t kTraitRadio = 0x1;

inline constexpr uint8_t kRead = 0;
inline constexpr uint8_t kWrite = 1;

// Direction kRead reads the settings named by `*mask` into the connection's device record and
// copies it to `record`; kWrite copies `record` in and writes them. `*mask` returns the
// settings that succeeded. Returns 1 when all did, kSomeFailed when some failed, kNotSupported
// when none was done, or the code that ended the run early (kNoAnswer, kEcho, kRelayActive,
// kNotInitialised, kKindNotSupported, kCancelled).
int32_t DeviceSettings(DeviceConnection* c, DeviceRecord* record, uint32_t* mask,
                       uint8_t direction);

// The setting commands: 1 on success, kNotSupported without the capability, or a failure code.
int32_t NameCommand(DeviceConnection* c, char* name, uint8_t direction);
int32_t SNCommand(DeviceConnection* c, char* serialNumber, uint8_t direction);
int32_t WakeCommand(DeviceConnection* c, uint32_t* interval, uint8_t direction);
int32_t PADCCommand(DeviceConnection* c, int32_t* rate, uint8_t direction);
int32_t PortsCommand(DeviceConnection* c, uint8_t* ports, uint8_t direction);
int32_t TraitCommand(DeviceConnection* c, int32_t* trait, uint8_t direction);
int32_t RmodeCommand(DeviceConnection* c, uint32_t* mode, uint8_t direction);
int32_t DataParameterCommand(DeviceConnection* c, int32_t* value, uint8_t direction);
int32_t QuorBuildCommand(DeviceConnection* c, char* build, uint8_t direction);
// `table` is kSetAdc30 ("-adc30") or kSetAdc15 ("-adc15"); `a` and `b` hold 5 factors each.
int32_t ADCcalCommand(DeviceConnection* c, uint32_t table, uint8_t* a, uint8_t* b,
                      uint8_t direction);
// `*mask` names which of kSetRadioChannel, kSetRadioSubchannel, kSetRadioVersion to handle and
// returns those that succeeded. `version` holds 9 bytes.
int32_t MSRadioCommand(DeviceConnection* c, int32_t* channel, int32_t* subchannel, char* version,
                       uint8_t direction, uint32_t* mask);
