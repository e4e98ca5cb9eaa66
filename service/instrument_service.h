// The instrument service: the one object through which the update workflows talk to a device
// of a known kind. It owns the connection and the digital sensor behind a communication device,
// connects and identifies the device, checks its firmware and battery, erases its stored data,
// sets its clock, and holds its settings between capture and restore (instrument_settings.h,
// settings_file.h). Every operation writes its lines under the tag "Quor_protocol".
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/device_connection.h"
#include "protocol/device_family.h"
#include "sdi12/digital_sensor.h"
#include "serial/event_log.h"
#include "service/instrument_settings.h"

// Result codes of the service.
inline constexpr int32_t kFirmwareCorrupt = -1;       // the device reports corrupt firmware
inline constexpr int32_t kServiceLoginFailed = -25;   // the service login after connecting
inline constexpr int32_t kDeviceNotSupported = -120;  // the device or its firmware version

inline constexpr const char* kServiceTag = "Quor_protocol";
inline constexpr const char* kServicePassword = "*7290";
// The longest port name a connect request takes.
inline constexpr size_t kServicePortNameLength = kPortNameSize - 1;

struct InstrumentService {
  // `log` may be null: then nothing is logged. The connection starts without an open port.
  explicit InstrumentService(EventLog* log);
  // The connection disconnects when it is still connected.
  ~InstrumentService() = default;
  InstrumentService(const InstrumentService&) = delete;
  InstrumentService& operator=(const InstrumentService&) = delete;

  DeviceConnection connection;
  DigitalSensor sensor;               // bound to `connection` and the same log
  DeviceRecord device{};              // data loggers' settings, as DeviceSettings reads them
  InstrumentSettings settings{};      // the other kinds' settings
  uint8_t deviceKind = kKindUnknown;  // copied from the identity by QPConnect
  DeviceIdentity identity{};          // copied whole by QPConnect
  uint8_t settingsHeld = 0;           // captured or read settings are in memory
  EventLog* log = nullptr;
  uint32_t savedMask = 0;  // the settings captured or read from the settings file
  // After QPSaveInfo: the settings of the kind's capture that it did not get (settings_kinds.h
  // bits of the kind's store; SettingNames names them for a message). Settings the device does
  // not have and those never written back are not counted. 0 for the digital sensor.
  uint32_t missedMask = 0;
};

// Connects on `port` (a name under /dev or a path; longer than kServicePortNameLength gives
// kBadArgument) at kBaudTable[baudIndex] (0 means 9600) with `retries` attempts per command
// (0 means 3, at most 12), identifies the device into `identity` and, for kinds that need it,
// logs in with the service password. On success the service holds the device kind, the
// identity, and the device's type code and version. Returns 1 (or, as the command layer
// reports it, another non-negative value); kBadArgument; kNotListening when nothing answered;
// kLoaderAnswered or kLoaderAnswered2 when the on-device loader answered (the port is then
// closed); kDeviceNotSupported for a device or firmware version the updater does not serve;
// kServiceLoginFailed; or the command layer's code.
int32_t QPConnect(InstrumentService* s, const char* port, uint8_t baudIndex, uint32_t retries,
                  DeviceIdentity* identity);
// After QPConnect: reads the device's identification again until two readings agree, at most
// kIdentificationReads readings in all. Its version decides which settings the device has and
// so which are captured and restored, and a byte lost or damaged on the line changes it unseen
// ("RK20 1.19" read as "RK20 1.1"). When the readings that agree differ from the one QPConnect
// used, the service and `identity` are filled from them as QPConnect fills them. 1;
// kUnsteadyIdentification (logged) when no two readings agree; or VerCommand's code.
int32_t QPConfirmIdentity(InstrumentService* s, DeviceIdentity* identity);
inline constexpr int kIdentificationReads = 3;
inline constexpr int32_t kUnsteadyIdentification = -122;

// Logs out of a service login, disconnects and waits 100 ms. Returns DisconnectDevice's result.
int32_t QPDisconnect(InstrumentService* s);
// Asks the device to check its firmware ("post -init\r" with `initialise`, else "post\r").
// 1 good, kFirmwareCorrupt, kUnrecognised for an answer with no verdict, or the exchange's code.
int32_t QPCheckFirmware(InstrumentService* s, bool initialise);
// Erases the device's stored data: 1, kDataFlashBroken, kKindNotSupported (nothing sent), or
// another negative code.
int32_t QPEraseData(InstrumentService* s);
// The battery charge in percent into `*percent`: 1, kBadArgument (null), kUnrecognised, or the
// exchange's code (then `*percent` is -1).
int32_t QPCheckBattery(InstrumentService* s, int32_t* percent);
// Sends `command` + "\r" and copies the answer's first line (after one leading carriage return
// and one line feed) into `dest`, at most `maxLength` characters and a NUL (so `dest` holds
// maxLength + 1 bytes). 1 for a non-empty value; kUnrecognised for an empty one; the exchange's
// code otherwise, `dest` then unchanged.
int32_t GetValueString(InstrumentService* s, const char* command, uint32_t timeoutMs, char* dest,
                       size_t maxLength);
// Sends `command` + "\r" and reads a signed decimal number after the answer's first carriage
// return (and one line feed). 1 with `*value` set; kUnrecognised (value unchanged); or the
// exchange's code.
int32_t GetValueLong(InstrumentService* s, const char* command, uint32_t timeoutMs, int32_t* value);
// Sets the device clock to the computer's local time: 1, kKindNotSupported for a kind whose
// clock is not set, kUnrecognised for an unconfirmed set or an unreadable system clock, or the
// exchange's code.
int32_t QPSetTime(InstrumentService* s);
