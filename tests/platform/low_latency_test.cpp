// The POSIX backend's low-latency request, on a real pseudo-terminal with a double of the serial
// driver's flags word: asked for at open, the previous mode restored at close, a driver that
// lacks the mode or refuses it left as it was. The double plays an FTDI driver, whose latency
// timer in sysfs reads 1 ms in low-latency mode and 16 ms otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "tests/support/fake_system_root.h"
#include "tests/support/pty_pair.h"

namespace {

using platform::kDriverLowLatency;
using platform::LowLatency;

constexpr int32_t kOtherFlags = 0x41;  // flags the request must keep as they are

class FakeDriver final : public platform::SerialDriverFlags {
 public:
  FakeDriver() : previous_(platform::SetSerialDriverFlags(this)) {}
  ~FakeDriver() override { platform::SetSerialDriverFlags(previous_); }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  int32_t Get(int fd, int32_t* out) override {
    calls.push_back("get " + std::to_string(fd));
    if (getError) return getError;
    *out = flags;
    return 0;
  }
  int32_t Set(int fd, int32_t in) override {
    calls.push_back(std::string(in & kDriverLowLatency ? "on " : "off ") + std::to_string(fd));
    if (setError) return setError;
    flags = in;
    if (!timerFile.empty())
      testing_support::FakeSystemRoot::Write(timerFile, in & kDriverLowLatency ? "1\n" : "16\n");
    return 0;
  }

  int32_t flags = kOtherFlags;
  int32_t getError = 0, setError = 0;
  std::string timerFile;  // the sysfs latency timer the driver keeps
  std::vector<std::string> calls;

 private:
  platform::SerialDriverFlags* previous_;
};

TEST(LowLatencyTest, AskedAtOpenRestoredAtCloseAndLeftAloneWhereTheDriverCannot) {
  struct Case {
    const char* name;
    int32_t flags, getError, setError;
    LowLatency state;
    int32_t error;
    int32_t timerHeld;  // the latency timer while the port is open
    bool setAtOpen;     // the open set the flags word
    bool restored;      // the close set it back
    int32_t flagsAfter;
  };
  const Case cases[] = {
      {"Off", kOtherFlags, 0, 0, LowLatency::kOn, 0, 1, true, true, kOtherFlags},
      {"AlreadyOn", kOtherFlags | kDriverLowLatency, 0, 0, LowLatency::kAlreadyOn, 0, 16, false,
       false, kOtherFlags | kDriverLowLatency},
      {"NoSerialIoctls", kOtherFlags, -ENOTTY, 0, LowLatency::kUnsupported, 0, 16, false, false,
       kOtherFlags},
      {"NoSuchMode", kOtherFlags, 0, -EINVAL, LowLatency::kUnsupported, 0, 16, true, false,
       kOtherFlags},
      {"Refused", kOtherFlags, 0, -EPERM, LowLatency::kRefused, -EPERM, 16, true, false,
       kOtherFlags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::PtyPair pty;
    testing_support::FakeSystemRoot root;
    struct stat st {};
    ASSERT_EQ(stat(pty.slavePath().c_str(), &st), 0);
    const std::string timer = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)) + "/device/latency_timer";
    root.File(timer, "16\n");
    FakeDriver driver;
    driver.flags = c.flags;
    driver.getError = c.getError;
    driver.setError = c.setError;
    driver.timerFile = root.Path(timer);

    std::unique_ptr<platform::SerialPort> port;
    ASSERT_EQ(platform::PosixOpenSerialPort(pty.slavePath().c_str(), &port), platform::kOpenOk);
    const std::string fd = std::to_string(port->Handle());
    const platform::LowLatencyReport report = port->LowLatencyState();
    EXPECT_EQ(report.state, c.state);
    EXPECT_EQ(report.error, c.error);
    EXPECT_EQ(report.latencyTimerMs, c.timerHeld);
    std::vector<std::string> atOpen = {"get " + fd};
    if (c.setAtOpen) atOpen.push_back("on " + fd);
    EXPECT_EQ(driver.calls, atOpen);

    driver.calls.clear();
    EXPECT_EQ(port->Close(), 0);
    const std::vector<std::string> atClose =
        c.restored ? std::vector<std::string>{"get " + fd, "off " + fd}
                   : std::vector<std::string>{};
    EXPECT_EQ(driver.calls, atClose);
    EXPECT_EQ(driver.flags, c.flagsAfter);
    EXPECT_EQ(platform::LatencyTimerMsOfDevice(major(st.st_rdev), minor(st.st_rdev)), 16);
  }
}

// Without a double the real ioctls reach the pseudo-terminal, which has no serial driver: the
// port opens as before and reports the mode unsupported.
TEST(LowLatencyTest, APseudoTerminalHasNoSuchModeAndOpensAsBefore) {
  testing_support::PtyPair pty;
  std::unique_ptr<platform::SerialPort> port;
  ASSERT_EQ(platform::PosixOpenSerialPort(pty.slavePath().c_str(), &port), platform::kOpenOk);
  EXPECT_EQ(port->LowLatencyState().state, LowLatency::kUnsupported);
  EXPECT_EQ(port->LowLatencyState().latencyTimerMs, -1);
  EXPECT_EQ(port->Close(), 0);
}

}  // namespace
