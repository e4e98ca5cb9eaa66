// POSIX termios backend of the serial device seam.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/serial_port.h"
#include "platform/system_facts.h"

namespace platform {
namespace {

constexpr int kReadWaitMs = 100;
constexpr int kWriteBaseMs = 100;
constexpr int kWritePerByteMs = 10;

// Every rate the engine may ask for, up to 230400.
bool SpeedFor(int32_t baud, speed_t* speed) {
  static constexpr struct {
    int32_t baud;
    speed_t speed;
  } kRates[] = {{300, B300},     {600, B600},       {1200, B1200},    {2400, B2400},
                {4800, B4800},   {9600, B9600},     {19200, B19200},  {38400, B38400},
                {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& r : kRates) {
    if (r.baud == baud) {
      *speed = r.speed;
      return true;
    }
  }
  return false;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Modem-control ioctls fail on pseudo-terminals and some adapters; that is not an error.
bool ModemControlUnsupported(int err) {
  return err == ENOTTY || err == EINVAL || err == EIO;
}

static_assert(kDriverLowLatency == static_cast<int32_t>(ASYNC_LOW_LATENCY));

// The driver's flags word through the serial ioctls.
class IoctlDriverFlags final : public SerialDriverFlags {
 public:
  int32_t Get(int fd, int32_t* flags) override {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return -errno;
    *flags = ss.flags;
    return 0;
  }
  int32_t Set(int fd, int32_t flags) override {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return -errno;
    ss.flags = flags;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0 ? 0 : -errno;
  }
};

SerialDriverFlags* gDriverFlags = nullptr;

SerialDriverFlags& DriverFlags() {
  static IoctlDriverFlags real;
  return gDriverFlags ? *gDriverFlags : real;
}

// A driver without the serial ioctls (a pseudo-terminal) answers ENOTTY; one that has them but
// not this mode, EINVAL.
bool NoSuchMode(int32_t rc) {
  return rc == -ENOTTY || rc == -EINVAL;
}

// Asks the driver of `fd` for low-latency mode. Nothing is changed where the driver lacks it or
// refuses it; the caller restores the mode at close only when the report says kOn.
LowLatencyReport RequestLowLatency(int fd) {
  LowLatencyReport report;
  SerialDriverFlags& driver = DriverFlags();
  int32_t flags = 0;
  int32_t rc = driver.Get(fd, &flags);
  if (rc == 0 && (flags & kDriverLowLatency)) {
    report.state = LowLatency::kAlreadyOn;
  } else if (rc == 0) {
    rc = driver.Set(fd, flags | kDriverLowLatency);
    if (rc == 0) report.state = LowLatency::kOn;
  }
  if (rc != 0 && !NoSuchMode(rc)) {
    report.state = LowLatency::kRefused;
    report.error = rc;
  }
  // The timer as the adapter shows it now, found by the device's numbers, whatever name or
  // link the port was opened by.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode))
    report.latencyTimerMs = LatencyTimerMsOfDevice(major(st.st_rdev), minor(st.st_rdev));
  return report;
}

// Switches the mode off again when the open switched it on. A device that has gone meanwhile
// refuses; there is nothing left to restore then.
void RestoreLowLatency(int fd, const LowLatencyReport& report) {
  if (report.state != LowLatency::kOn) return;
  SerialDriverFlags& driver = DriverFlags();
  int32_t flags = 0;
  if (driver.Get(fd, &flags) == 0) driver.Set(fd, flags & ~kDriverLowLatency);
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, LowLatencyReport lowLatency) : fd_(fd), lowLatency_(lowLatency) {}
  ~PosixSerialPort() override { Close(); }

  int32_t Handle() const override { return fd_; }

  int32_t ReadLineSettings() override {
    if (tcgetattr(fd_, &tio_) != 0) return -errno;
    haveSettings_ = true;
    return 0;
  }

  int32_t ApplyLineSettings(int32_t baud) override {
    if (!haveSettings_) return -EINVAL;
    speed_t speed;
    if (!SpeedFor(baud, &speed)) return -EINVAL;
    termios t = tio_;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads are bounded with poll(); the descriptor itself never blocks.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return -errno;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return -errno;
    tio_ = t;
    return 0;
  }

  int32_t SetTimeouts() override { return 0; }

  int32_t RaiseModemLines() override {
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd_, TIOCMBIS, &bits) != 0 && !ModemControlUnsupported(errno)) return -errno;
    return 0;
  }

  int32_t LowerDtr() override {
    int bits = TIOCM_DTR;
    if (ioctl(fd_, TIOCMBIC, &bits) != 0 && !ModemControlUnsupported(errno)) return -errno;
    return 0;
  }

  int32_t Read(uint8_t* dest, size_t capacity, size_t* got) override {
    *got = 0;
    if (capacity == 0) return 0;
    ssize_t n = read(fd_, dest, capacity);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -errno;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, kReadWaitMs);
    if (r < 0) return errno == EINTR ? 0 : -errno;
    if (r == 0) return 0;
    n = read(fd_, dest, capacity);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -errno;
    // Hang-up with nothing to read: the device went away; report it instead of spinning.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return -EIO;
    return 0;
  }

  int32_t Write(const uint8_t* src, size_t length, size_t* written) override {
    *written = 0;
    const int64_t deadline =
        MonotonicMs() + kWriteBaseMs + kWritePerByteMs * static_cast<int64_t>(length);
    while (*written < length) {
      ssize_t n = write(fd_, src + *written, length - *written);
      if (n > 0) {
        *written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return -errno;
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -errno;
    }
    return 0;
  }

  int32_t Purge() override { return tcflush(fd_, TCIFLUSH) == 0 ? 0 : -errno; }

  int32_t SetBaud(int32_t baud) override {
    speed_t speed;
    if (!SpeedFor(baud, &speed)) return -EINVAL;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return -errno;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return -errno;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return -errno;
    tio_ = t;
    return 0;
  }

  int32_t Close() override {
    if (fd_ < 0) return 0;
    int fd = std::exchange(fd_, -1);
    RestoreLowLatency(fd, lowLatency_);
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    return close(fd) == 0 ? 0 : -errno;
  }

  LowLatencyReport LowLatencyState() const override { return lowLatency_; }

 private:
  int fd_;
  LowLatencyReport lowLatency_;
  termios tio_{};
  bool haveSettings_ = false;
};

SerialOpener& InstalledOpener() {
  static SerialOpener opener;
  return opener;
}

}  // namespace

int32_t MapOpenErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return kOpenNotFound;
    case EBUSY:
    case EWOULDBLOCK:
      return kOpenInUse;
    case EACCES:
    case EPERM:
      return kOpenNoPermission;
    case EIO:
      return kOpenDeviceNotWorking;
    default:
      return -err;
  }
}

std::string SerialDevicePath(const char* portName) {
  return portName[0] == '/' ? std::string(portName) : std::string("/dev/") + portName;
}

const char* NoPermissionAdvice() {
  return "You are not permitted to use this port. Add yourself to the dialout group "
         "(sudo usermod -aG dialout $USER), log out and back in, then try again.";
}

int32_t PosixOpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return MapOpenErrno(errno);
  if (!isatty(fd)) {
    close(fd);
    return MapOpenErrno(ENOTTY);
  }
  // flock keeps out every program that locks too, root included; TIOCEXCL keeps out the
  // other non-root programs that do not lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return MapOpenErrno(err == EWOULDBLOCK ? EBUSY : err);
  }
  ioctl(fd, TIOCEXCL);
  *port = std::make_unique<PosixSerialPort>(fd, RequestLowLatency(fd));
  return kOpenOk;
}

int32_t OpenSerialPort(const char* path, std::unique_ptr<SerialPort>* port) {
  const SerialOpener& opener = InstalledOpener();
  return opener ? opener(path, port) : PosixOpenSerialPort(path, port);
}

SerialOpener SetSerialOpener(SerialOpener opener) {
  return std::exchange(InstalledOpener(), std::move(opener));
}

SerialDriverFlags* SetSerialDriverFlags(SerialDriverFlags* flags) {
  return std::exchange(gDriverFlags, flags);
}

}  // namespace platform
