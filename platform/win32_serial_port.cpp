// Win32 communications backend of the serial device seam.
//
// The read and write bounds are the driver's own: COMMTIMEOUTS with MAXDWORD for the read
// interval and multiplier and 100 ms as the read constant make a read return at once with what
// has arrived, or wait up to 100 ms for the first byte; a write gets 100 ms plus 10 ms a byte.
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/serial_port.h"

namespace platform {
namespace {

constexpr DWORD kQueueSize = 2048;  // receive and transmit queues asked of the driver
constexpr DWORD kReadConstantMs = 100;
constexpr DWORD kWriteConstantMs = 100;
constexpr DWORD kWritePerByteMs = 10;

// Every rate the engine may ask for, up to 230400.
bool KnownRate(int32_t baud) {
  static constexpr int32_t kRates[] = {300,   600,   1200,  2400,   4800,  9600,
                                       19200, 38400, 57600, 115200, 230400};
  for (int32_t r : kRates)
    if (r == baud) return true;
  return false;
}

int32_t LastError() {
  const DWORD e = GetLastError();
  return e == 0 ? -static_cast<int32_t>(ERROR_GEN_FAILURE) : -static_cast<int32_t>(e);
}

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE h) : h_(h) {}
  ~Win32SerialPort() override { Close(); }

  // Kernel handles fit in 32 bits, also in a 64-bit process.
  int32_t Handle() const override { return static_cast<int32_t>(reinterpret_cast<intptr_t>(h_)); }

  int32_t ReadLineSettings() override {
    dcb_ = DCB{};
    dcb_.DCBlength = sizeof dcb_;
    if (!GetCommState(h_, &dcb_)) return LastError();
    haveSettings_ = true;
    return 0;
  }

  int32_t ApplyLineSettings(int32_t baud) override {
    if (!haveSettings_) return -static_cast<int32_t>(ERROR_INVALID_PARAMETER);
    if (!KnownRate(baud)) return -static_cast<int32_t>(ERROR_INVALID_PARAMETER);
    DCB d = dcb_;
    d.BaudRate = static_cast<DWORD>(baud);
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.fBinary = TRUE;
    d.fParity = FALSE;
    // No flow control of any kind: neither by CTS or DSR nor by XON/XOFF.
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDsrSensitivity = FALSE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fAbortOnError = FALSE;
    // Both lines raised while the port is open.
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h_, &d)) return LastError();
    dcb_ = d;
    return 0;
  }

  int32_t SetTimeouts() override {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = kReadConstantMs;
    t.WriteTotalTimeoutMultiplier = kWritePerByteMs;
    t.WriteTotalTimeoutConstant = kWriteConstantMs;
    return SetCommTimeouts(h_, &t) ? 0 : LastError();
  }

  int32_t RaiseModemLines() override {
    if (!EscapeCommFunction(h_, SETDTR) || !EscapeCommFunction(h_, SETRTS)) return LastError();
    // Whatever error state the driver kept from before is not this session's.
    DWORD errors = 0;
    ClearCommError(h_, &errors, nullptr);
    return 0;
  }

  int32_t LowerDtr() override { return EscapeCommFunction(h_, CLRDTR) ? 0 : LastError(); }

  int32_t Read(uint8_t* dest, size_t capacity, size_t* got) override {
    *got = 0;
    if (capacity == 0) return 0;
    // A read asks for no more than has arrived, or for one byte when nothing has: then it ends
    // as soon as there is something, also with drivers (Wine's) that otherwise wait out the
    // 100 ms before they return what came.
    const DWORD waiting = Waiting();
    DWORD n = 0;
    if (!ReadFile(h_, dest, waiting > 0 ? Cap(waiting, capacity) : 1, &n, nullptr))
      return LastError();
    *got = n;
    if (waiting == 0 && n == 1 && capacity > 1) {
      // The first byte came: whatever came with it is taken at once.
      const DWORD more = Waiting();
      if (more > 0) {
        if (!ReadFile(h_, dest + 1, Cap(more, capacity - 1), &n, nullptr)) return LastError();
        *got += n;
      }
    }
    return 0;
  }

  int32_t Write(const uint8_t* src, size_t length, size_t* written) override {
    *written = 0;
    if (length == 0) return 0;
    const DWORD want = length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
    DWORD n = 0;
    // A write whose time ran out succeeds with fewer bytes.
    if (!WriteFile(h_, src, want, &n, nullptr)) return LastError();
    *written = n;
    return 0;
  }

  int32_t Purge() override { return PurgeComm(h_, PURGE_RXCLEAR) ? 0 : LastError(); }

  int32_t SetBaud(int32_t baud) override {
    if (!KnownRate(baud)) return -static_cast<int32_t>(ERROR_INVALID_PARAMETER);
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(h_, &d)) return LastError();
    d.BaudRate = static_cast<DWORD>(baud);
    if (!SetCommState(h_, &d)) return LastError();
    dcb_ = d;
    return 0;
  }

  int32_t Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return 0;
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    return CloseHandle(h) ? 0 : LastError();
  }

 private:
  // Bytes the driver holds that have not been read.
  DWORD Waiting() {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(h_, &errors, &status) ? status.cbInQue : 0;
  }

  static DWORD Cap(DWORD n, size_t capacity) {
    return capacity < n ? static_cast<DWORD>(capacity) : n;
  }

  HANDLE h_;
  DCB dcb_{};
  bool haveSettings_ = false;
};

SerialOpener& InstalledOpener() {
  static SerialOpener opener;
  return opener;
}

}  // namespace

int32_t MapOpenWin32Error(uint32_t error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return kOpenNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return kOpenInUse;
    case ERROR_GEN_FAILURE:
      return kOpenDeviceNotWorking;
    default:
      return error == 0 ? kOpenDeviceNotWorking : -static_cast<int32_t>(error);
  }
}

std::string SerialDevicePath(const char* portName) {
  const std::string name = portName;
  return name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
}

const char* NoPermissionAdvice() {
  return "You are not permitted to use this port. Ask the computer's administrator for access "
         "to it, then try again.";
}

int32_t Win32OpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port) {
  // No sharing: a second program that opens the port is refused while this one holds it.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return MapOpenWin32Error(GetLastError());
  // A file or a folder that is named like a port is no port.
  if (GetFileType(h) != FILE_TYPE_CHAR) {
    CloseHandle(h);
    return -static_cast<int32_t>(ERROR_NOT_SUPPORTED);
  }
  // The queue sizes are a wish the driver may ignore; a refusal changes nothing.
  SetupComm(h, kQueueSize, kQueueSize);
  *port = std::make_unique<Win32SerialPort>(h);
  return kOpenOk;
}

int32_t OpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port) {
  const SerialOpener& opener = InstalledOpener();
  return opener ? opener(path, port) : Win32OpenSerialPort(path, port);
}

SerialOpener SetSerialOpener(SerialOpener opener) {
  return std::exchange(InstalledOpener(), std::move(opener));
}

}  // namespace platform
