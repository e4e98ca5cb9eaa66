// Serial device I/O: the one place where the engine reaches a serial port.
//
// The channel (serial/serial_channel.h) talks to an open device only through SerialPort. The
// POSIX backend lives in posix_serial_port.cpp; tests install an opener that hands out fake
// ports (tests/support/fake_serial_port.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Longest port name the engine accepts, without the terminating NUL. Port names are device
// names under /dev ("ttyUSB0", "pts/3") or absolute paths on POSIX systems, "COM3" on Windows;
// longer names are refused, never cut.
inline constexpr size_t kMaxPortName = 255;

// Codes an opener returns, already in the engine's meaning (zero or a negative code).
inline constexpr int32_t kOpenOk = 0;
inline constexpr int32_t kOpenNotFound = -2;           // no such port
inline constexpr int32_t kOpenInUse = -5;              // another program holds the port
inline constexpr int32_t kOpenNoPermission = -13;      // this user may not open the port
inline constexpr int32_t kOpenDeviceNotWorking = -31;  // the driver reports an I/O fault

// What became of the low-latency request that opening a port makes. USB bridges map the
// driver's low-latency mode to their shortest latency timer (FTDI's: 1 ms instead of 16), so a
// short answer reaches the host at once instead of waiting for the timer.
enum class LowLatency : uint8_t {
  kUnsupported,  // the driver has no such mode (a pseudo-terminal, ENOTTY, EINVAL): left alone
  kAlreadyOn,    // it was on already, and stays on at close
  kOn,           // switched on at open; switched back off at close
  kRefused,      // the driver refused it (`error`): left as it was
};

struct LowLatencyReport {
  LowLatency state = LowLatency::kUnsupported;
  int32_t error = 0;            // the negated errno of a refusal
  int32_t latencyTimerMs = -1;  // the adapter's latency timer after the request; -1: none shown
};

// An open serial device. Every operation returns 0 on success or the system's error number
// negated (errno; on Windows GetLastError()).
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // A number that identifies the open device in log lines (the file descriptor).
  virtual int32_t Handle() const = 0;

  // Reads the driver's line settings; must succeed before ApplyLineSettings.
  virtual int32_t ReadLineSettings() = 0;
  // Raw 8N1, binary, no flow control of any kind, at `baud`.
  virtual int32_t ApplyLineSettings(int32_t baud) = 0;
  // Arms the read and write bounds below (a no-op where the bounds are built in).
  virtual int32_t SetTimeouts() = 0;
  // Raises DTR and RTS. Devices without modem-control lines (pseudo-terminals) are not an error.
  virtual int32_t RaiseModemLines() = 0;
  // Lowers DTR before closing; tolerated like RaiseModemLines.
  virtual int32_t LowerDtr() = 0;

  // Returns at once with what has arrived; when nothing has, waits up to 100 ms for the first
  // byte and returns as soon as it comes. `*got` is 0 after an empty wait.
  virtual int32_t Read(uint8_t* dest, size_t capacity, size_t* got) = 0;
  // Writes within 100 ms plus 10 ms per byte; `*written` may be short when that time runs out.
  virtual int32_t Write(const uint8_t* src, size_t length, size_t* written) = 0;
  // Discards everything received and not yet read.
  virtual int32_t Purge() = 0;
  // Changes the line rate of the open device, keeping every other setting.
  virtual int32_t SetBaud(int32_t baud) = 0;
  // Releases the device; the object must not be used afterwards except to be destroyed.
  virtual int32_t Close() = 0;
  // The low-latency request made at open. Devices without a serial driver report kUnsupported.
  virtual LowLatencyReport LowLatencyState() const { return {}; }
};

// The device path that opens the port called `portName`: "/dev/<name>" for a name under /dev
// and an absolute path as it is on POSIX systems; "\\.\<name>" for "COM3" on Windows.
std::string SerialDevicePath(const char* portName);

// Opens the device at `path` (as SerialDevicePath gives it) for exclusive use. Returns kOpenOk
// and the port, or a negative code: kOpenNotFound, kOpenInUse, kOpenNoPermission or another
// negated system error number.
using SerialOpener = std::function<int32_t(const char* path, std::unique_ptr<SerialPort>* port)>;

// The opener in force: the system's backend unless a test installed another.
int32_t OpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port);
// Installs `opener`; an empty function restores the system's backend. Returns the opener it
// replaces (empty for the backend), so that whoever installs one can put the previous one back.
SerialOpener SetSerialOpener(SerialOpener opener);

// The POSIX backend itself, for callers that must reach the real device.
int32_t PosixOpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port);

// Maps an errno value from opening a device to the engine's open codes, in one place.
int32_t MapOpenErrno(int err);

// The Win32 backend itself, and its one mapping of a GetLastError() value from opening a device
// to the engine's open codes. Windows reports a port that another program holds as access
// denied (or, with some drivers, a sharing violation): both mean kOpenInUse there.
int32_t Win32OpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port);
int32_t MapOpenWin32Error(uint32_t error);

// What a user can do about a port this user may not open (kOpenNoPermission), on this system.
const char* NoPermissionAdvice();

// The serial driver's flags word (TIOCGSERIAL and TIOCSSERIAL), through which the POSIX backend
// asks for low-latency mode at open and restores the previous mode at close. Tests install a
// double to play a driver that has the mode, lacks it or refuses it.
class SerialDriverFlags {
 public:
  virtual ~SerialDriverFlags() = default;
  // The flags word of the open device `fd`. Returns 0 or a negated errno.
  virtual int32_t Get(int fd, int32_t* flags) = 0;
  // Sets the flags word, every other driver setting as it is. Returns 0 or a negated errno.
  virtual int32_t Set(int fd, int32_t flags) = 0;
};
// The low-latency bit of the flags word (ASYNC_LOW_LATENCY).
inline constexpr int32_t kDriverLowLatency = 1 << 13;
// Installs `flags` (not owned); null restores the real ioctls. Returns the one it replaces.
SerialDriverFlags* SetSerialDriverFlags(SerialDriverFlags* flags);

}  // namespace platform
