// The connection to one instrument, data logger or communication device: the serial channel at
// its head, the command layer's options and state, and the device record with the connected
// device's identity and settings. Login and identification operations are declared here; the
// command exchange is in device_command.h, the settings in device_settings.h, clock, erase and
// radio in logger_commands.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/progress.h"
#include "serial/serial_channel.h"

// Result codes of the command layer.
inline constexpr int32_t kNotSupported = -1;        // capability missing, or nothing read
inline constexpr int32_t kBadOptions = -11;         // invalid options or direction
inline constexpr int32_t kSettingRefused = -12;     // traits; radio settings over the radio
inline constexpr int32_t kKindNotSupported = -13;   // connection kind, or old model
inline constexpr int32_t kQueryNoAnswer = -22;      // the last attempt read nothing
inline constexpr int32_t kRadioConfigFailed = -23;  // radio module not reachable
inline constexpr int32_t kUnrecognised = -30;       // answer not recognised
inline constexpr int32_t kEmptyAnswer = -31;        // only the prompt came back
inline constexpr int32_t kEcho = -32;               // the command came back as an echo
inline constexpr int32_t kRelayActive = -33;        // a relay repeats what the host says
inline constexpr int32_t kRefused = -34;            // "ERROR", "Unsupported" or a bare '?'
inline constexpr int32_t kSomeFailed = -35;         // some settings failed
inline constexpr int32_t kNotInitialised = -36;     // the device has no name yet
inline constexpr int32_t kIdentityMismatch = -37;   // erase refused: another device
inline constexpr int32_t kNoRadio = -45;            // no radio module
inline constexpr int32_t kDataFlashBroken = -65;

// Connection kinds.
inline constexpr uint8_t kConnectionNone = 0;
inline constexpr uint8_t kConnectionSerial = 10;
inline constexpr uint8_t kConnectionRadio = 30;

// Device type codes of the version answer.
inline constexpr uint8_t kTypeUnknown = 0;
inline constexpr uint8_t kTypeUnknownLogger = 1;
inline constexpr uint8_t kTypeRk2 = 2;  // also every logger with old firmware
inline constexpr uint8_t kTypeRk20 = 3;
inline constexpr uint8_t kTypeGatehold = 4;
inline constexpr uint8_t kTypeLinkhold = 5;
inline constexpr uint8_t kTypeRk2b = 6;
inline constexpr uint8_t kTypeGeneric = 7;
inline constexpr uint8_t kTypeCommDevice = 8;
inline constexpr uint8_t kTypeCalibrator = 9;
inline constexpr uint8_t kTypeVantor = 10;

// Capability bits.
inline constexpr uint32_t kCapBaudChange = 0x1;
inline constexpr uint32_t kCapWake = 0x10;
inline constexpr uint32_t kCapPorts = 0x20;
inline constexpr uint32_t kCapTrait = 0x40;
inline constexpr uint32_t kCapRadio = 0x100;
inline constexpr uint32_t kCapRmode = 0x200;
inline constexpr uint32_t kCapClock = 0x1000;
inline constexpr uint32_t kCapAdcCal = 0x10000;
inline constexpr uint32_t kCapDataParameter = 0x20000;
inline constexpr uint32_t kCapBuild = 0x40000;
inline constexpr uint32_t kCapClockSeconds = 0x80000;
inline constexpr uint32_t kCapAdcShort = 0x100000;

inline constexpr uint32_t kBaudTable[] = {0, 1200, 9600, 19200, 38400, 57600, 115200, 230400};
inline constexpr uint8_t kBaudIndexCount = 8;
inline constexpr uint8_t kBaudIndex9600 = 2;

inline constexpr size_t kAnswerSize = 2049;   // 2048 bytes and a NUL
inline constexpr size_t kDeviceNameSize = 9;  // 8 characters
inline constexpr size_t kDeviceTypeNameSize = 32;
inline constexpr size_t kSerialNumberSize = 16;
inline constexpr size_t kDeviceVersionTextSize = 21;
inline constexpr size_t kBuildTextSize = 17;
inline constexpr size_t kRadioVersionSize = 9;
inline constexpr size_t kPortCount = 5;
inline constexpr size_t kAdcFactorCount = 5;

// The identity and settings of the connected device, as the command layer reads and writes
// them. The mask bits of device_settings.h name its settings.
struct DeviceRecord {
  uint32_t haveMask;
  uint32_t capabilities;
  uint8_t typeCode;
  char typeName[kDeviceTypeNameSize];
  uint8_t newFirmware;  // the device answered "get -ver\r"
  char deviceName[kDeviceNameSize];
  char serialNumber[kSerialNumberSize];
  char versionText[kDeviceVersionTextSize];
  int32_t versionNumber;  // major * 100 + minor * 10 + patch; 0 until read
  int32_t traitWord;
  char buildText[kBuildTextSize];
  uint32_t measurementInterval;
  uint8_t ports[kPortCount];
  int32_t padcRate;
  uint32_t memoryValue;
  uint8_t adc30A[kAdcFactorCount];
  uint8_t adc30B[kAdcFactorCount];
  uint8_t adc15A[kAdcFactorCount];
  uint8_t adc15B[kAdcFactorCount];
  int32_t dataParameter;
  uint32_t radioMode;
  int32_t radioChannel;
  int32_t radioSubchannel;
  char radioVersion[kRadioVersionSize];
};

struct ConnectionOptions {
  uint8_t keepPortOpen;
  uint32_t serialAttempts;  // 0 means 3; at most 12
  uint32_t radioAttempts;   // 0 means 5; at most 12
  uint8_t progressHook;     // the long commands call the progress hook
  uint8_t traceMode;        // 0 none, 1 answers, 2 commands, 3 both
  uint32_t extraWaitMs;     // added to every command's wait; at most 30000
};

struct ConnectRequest {
  char portName[kPortNameSize];
  uint8_t kind;       // kConnectionSerial or kConnectionRadio
  uint8_t baudIndex;  // into kBaudTable; 0 means 2 (9600); on return the index in use
  char deviceName[kDeviceNameSize];
  uint32_t radioChannel;
  uint32_t radioSubchannel;
  uint8_t configureRadio;
};

// The long commands call the ProgressHook (serial/progress.h) with kOperationCommand. Stages:
// 1 working, 2 finished, 4 a try of the query. False means the user wants to stop.

// Receives command and answer texts according to the trace mode.
using TraceHook = void (*)(void* context, const char* text);

struct DeviceConnection {
  // `log` (may be null) serves the channel and the command layer. Not connected, port closed.
  explicit DeviceConnection(EventLog* log);
  // Disconnects (logging out) when still connected.
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  SerialChannel channel;
  int32_t constructionStatus = 1;
  ConnectionOptions options{};
  uint32_t attempts = 3;  // attempts per command
  DeviceRecord device{};
  ConnectRequest request{};  // request.kind doubles as the connected state
  uint32_t resetCount = 0;
  EventLog* log = nullptr;          // the command layer's log
  ProgressHook progress = nullptr;  // null: always go on
  TraceHook trace = nullptr;        // null: discard
  void* traceContext = nullptr;
  char answer[kAnswerSize] = {};  // the raw answer of the last command
  char receiveBuffer[kReadBufferSize] = {};
};

// Source tag of the command layer's log lines: the port name, or "QuorSerial" before one.
const char* ConnectionTag(const DeviceConnection* c);
// A logger with old firmware: it refuses "get -ver\r" and shows a status page instead.
inline bool IsOldFirmware(const DeviceRecord& d) {
  return d.typeCode == kTypeRk2 && !d.newFirmware;
}
// Whether the connection counts as connected.
inline bool IsConnected(const DeviceConnection* c) {
  return c->request.kind != kConnectionNone;
}
// Calls the progress hook when the connection asks for it; true means go on.
bool ReportProgress(DeviceConnection* c, uint32_t total, uint32_t done, uint32_t stage);

// With `write` 0 copies the options out and returns 1. Otherwise checks them (attempts above
// 12, trace mode above 3, extra wait above 30000 give kBadOptions), puts the defaults for zero
// attempt counts into `options` too, and copies them in.
int32_t SetConnectionOptions(DeviceConnection* c, ConnectionOptions* options, uint8_t write);

// Opens the port when needed and logs in. Returns DeviceLogin's result, kBadArgument,
// kOutOfMemory, kBadOptions (kind 0), kKindNotSupported, kRadioConfigFailed or the open's code.
int32_t ConnectDevice(DeviceConnection* c, ConnectRequest* request);
// Logs out (unless `noLogout`), clears the device record, closes the port (or keeps it open at
// 9600). Returns 0 when not connected, 1 on success, negative otherwise.
int32_t DisconnectDevice(DeviceConnection* c, uint8_t noLogout);
// Finds the device and logs in; may raise the rate to kBaudTable[*baudIndex].
int32_t DeviceLogin(DeviceConnection* c, char* deviceName, uint8_t* baudIndex);
// Mode 1: reads the device name into `buffer` (9 bytes). Other modes: the whole answer, with
// the mode as the buffer's capacity.
int32_t QueryCommand(DeviceConnection* c, char* buffer, uint32_t mode);
// Wakes a sleeping device over the radio: 909 carriage returns, 55 ms apart.
int32_t SendWake(DeviceConnection* c);
int32_t LoginCommand(DeviceConnection* c, const char* deviceName);
// Identifies the device from "get -ver\r". With `noShow` 0 an old-firmware logger is also read
// with ParseShowCommand.
int32_t VerCommand(DeviceConnection* c, uint8_t noShow);
// Asks the device to change to `baud` (9600, 19200, 38400, 57600 or 115200; the host's rate is
// the caller's business). Any other rate is refused with kBadArgument before anything is sent.
int32_t SetBaudCommand(DeviceConnection* c, int32_t baud);
// Recomputes the capability mask and the memory value from the type code and version.
void UpdateCapabilities(DeviceRecord* record);

inline constexpr uint32_t kWakePackets = 909;
inline constexpr uint32_t kWakePacketSpacingMs = 55;
