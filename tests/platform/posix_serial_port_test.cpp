// The real backend on real pseudo-terminals, with the real clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "serial/serial_channel.h"
#include "tests/support/pty_pair.h"

namespace {

using testing_support::PtyPair;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t, truncated by duration_cast, so a change to the
// wall clock while a test runs cannot skew the timings below.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Each test gets a fresh pseudo-terminal pair and two channels. The destructor body runs before
// the members are destroyed, so both channels are closed while the pty still exists, whether or
// not the test opened them or failed midway.
class PosixSerialTest : public ::testing::Test {
 protected:
  ~PosixSerialTest() override {
    QSClose(&ch);
    QSClose(&other);
  }
  PtyPair pty;
  SerialChannel ch;
  SerialChannel other;
};

TEST_F(PosixSerialTest, OpensRaw8N1WithoutFlowControl) {
  // Asked for a rate of 0, the line still ends at 9600, as the last check below shows.
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 0), 1);  // DTR/RTS refused by a pty: no error
  // The settings are read back from the line itself: 8 data bits, no parity, one stop bit, no
  // hardware or software flow control, no line editing, echo or signals, and no output processing.
  const termios t = pty.Settings();
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(PosixSerialTest, NameUnderDevWorksToo) {
  // Strips the leading "/dev/" from the slave path; the channel keeps the name as it was given,
  // not the full path it opened.
  const std::string underDev = pty.slavePath().substr(5);  // "pts/N"
  ASSERT_EQ(QSOpen(&ch, underDev.c_str(), 9600), 1);
  EXPECT_EQ(std::string(ch.portName), underDev);
}

TEST_F(PosixSerialTest, EveryRateOfTheBaudTable) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  const struct {
    int32_t baud;
    speed_t speed;
  } rates[] = {{1200, B1200},     {19200, B19200},   {38400, B38400}, {57600, B57600},
               {115200, B115200}, {230400, B230400}, {9600, B9600}};
  for (const auto& r : rates) {
    EXPECT_EQ(QSHostBaud(&ch, r.baud), 1) << r.baud;
    termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), r.speed) << r.baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << r.baud;  // the rest is kept
  }
  // A rate the table lacks gives a negative result and leaves baudRate at the last rate that was
  // set.
  EXPECT_LT(QSHostBaud(&ch, 12345), 0);
  EXPECT_EQ(ch.baudRate, 9600);
}

TEST_F(PosixSerialTest, WriteAndWaitAndRead) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  uint32_t n = 0;
  EXPECT_EQ(QSWrite(&ch, "get -ver\r", 9, &n), 9);
  EXPECT_EQ(pty.Receive(9), "get -ver\r");

  // The reply comes in two pieces about 150 ms apart and only the second holds the prompt, so the
  // wait must keep going past the first piece. Starting at 30 ms, the prompt arrives near 180 ms,
  // which the bounds below check against the 2000 ms limit.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty.Send("KVD 1.3");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pty.Send("0\r\n>");
  });
  const auto start = Clock::now();
  EXPECT_EQ(QSWait(&ch, 2000, '>'), '>');
  const int64_t took = MsSince(start);
  device.join();
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 1000);
  char buf[64];
  // The wait took nothing off the line: the read gets all 11 bytes, 7 from the first piece and 4
  // from the second.
  EXPECT_EQ(QSRead(&ch, buf, sizeof buf, &n), 11);
  EXPECT_EQ(std::string(buf, n), "KVD 1.30\r\n>");
}

TEST_F(PosixSerialTest, ReadReturnsAtOnceWithDataOrAfterAboutATenthOfASecond) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  char buf[16];
  uint32_t n = 0;
  auto start = Clock::now();
  // With nothing to take, the read returns 0 after about 100 ms; the bounds of 90 to 400 allow for
  // scheduling slack.
  EXPECT_EQ(QSRead(&ch, buf, sizeof buf, &n), 0);
  int64_t took = MsSince(start);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 400);

  pty.Send("abc");
  // Gives the three bytes time to reach the line before the read starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  start = Clock::now();
  EXPECT_EQ(QSRead(&ch, buf, sizeof buf, &n), 3);
  EXPECT_LT(MsSince(start), 100);  // it did not wait as a read with nothing to take does

  // A read that waits returns with the first byte as it comes, not at the end of its 100 ms:
  // timed from the moment the device wrote, as the device thread noted it, so that a thread
  // that wakes late on a busy machine does not count. A round in which the device wrote only
  // after the read had given up shows nothing and is played again.
  bool shown = false;
  for (int round = 0; round < 5 && !shown; ++round) {
    Clock::time_point wrote;
    std::thread device([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pty.Send("z");
      wrote = Clock::now();
    });
    const int32_t rc = QSRead(&ch, buf, sizeof buf, &n);
    const Clock::time_point returned = Clock::now();
    device.join();
    // A return of 0 means the read gave up before the byte came; the next read drains that late
    // byte so the following round starts on an empty line.
    if (rc == 0) {
      EXPECT_EQ(QSRead(&ch, buf, sizeof buf, &n), 1);  // the late byte, out of the way
      continue;
    }
    shown = true;
    EXPECT_EQ(rc, 1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - wrote).count(), 50);
  }
  EXPECT_TRUE(shown);
}

TEST_F(PosixSerialTest, WaitTimesOutByItsLimit) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  // Bytes with no '>' make the wait run to its full 300 ms and return 0, leaving what it saw for
  // the read below.
  pty.Send("no prompt");
  const auto start = Clock::now();
  EXPECT_EQ(QSWait(&ch, 300, '>'), 0);
  const int64_t took = MsSince(start);
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 800);
  char buf[32];
  uint32_t n = 0;
  QSRead(&ch, buf, sizeof buf, &n);
  EXPECT_EQ(std::string(buf, n), "no prompt");
}

TEST_F(PosixSerialTest, PurgeDiscardsReceivedBytes) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  pty.Send("junk junk");
  // Lets the junk arrive before the purge, so the purge really has something to discard.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(QSPurge(&ch), 0);
  pty.Send("ok>");
  EXPECT_EQ(QSWait(&ch, 1000, '>'), '>');
  char buf[32];
  uint32_t n = 0;
  QSRead(&ch, buf, sizeof buf, &n);
  EXPECT_EQ(std::string(buf, n), "ok>");
}

TEST_F(PosixSerialTest, WriteIsBoundedByATenthOfASecondPlusTenMsPerByte) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  // Fills the line until nothing more fits, so the write below cannot send a single byte.
  ASSERT_GT(pty.FillOutput(), 0u);  // the device reads nothing: the line is stuck
  uint32_t n = 99;
  const auto start = Clock::now();
  EXPECT_EQ(QSWrite(&ch, "0123456789", 10, &n), 0);
  const int64_t took = MsSince(start);
  EXPECT_EQ(n, 0u);
  // For 10 bytes the bound is 100 + 10 × 10 = 200 ms; 190 allows for clock granularity. n starts
  // at 99, so reading 0 shows the count was set.
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 700);
}

TEST_F(PosixSerialTest, PortThisUserMayNotOpenHasItsOwnCode) {
  if (geteuid() != 0) {
    chmod(pty.slavePath().c_str(), 0600);
    // The owner of the pty may still use it after chmod 0600; in that case there is nothing to
    // check.
    if (access(pty.slavePath().c_str(), R_OK | W_OK) == 0) GTEST_SKIP() << "port is permitted";
    EXPECT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), kPortNoPermission);
    return;
  }
  // As root everything is permitted: try it as an unprivileged user in a child.
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, since a process can no longer change its group once it
    // has given up root. A failed drop exits with 100 so the parent's check fails.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    SerialChannel mine;
    // The child reports through its exit status alone. _exit skips the exit handlers the child
    // inherited from the test process.
    _exit(QSOpen(&mine, pty.slavePath().c_str(), 9600) == kPortNoPermission ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PosixSerialTest, SecondOpenOfAHeldPortIsInUse) {
  ASSERT_EQ(QSOpen(&ch, pty.slavePath().c_str(), 9600), 1);
  // While the first channel holds the port, a second open is refused as in use, and that code has
  // advice text of its own.
  EXPECT_EQ(QSOpen(&other, pty.slavePath().c_str(), 9600), kPortInUse);
  EXPECT_NE(PortOpenAdvice(kPortInUse), nullptr);
  ASSERT_EQ(QSClose(&ch), 1);
  EXPECT_EQ(QSOpen(&other, pty.slavePath().c_str(), 9600), 1);  // free again once closed
}

TEST_F(PosixSerialTest, AChannelThatEndsWhileOpenReleasesItsPort) {
  {
    // The channel ends while still open; the open below succeeds only if its destruction released
    // the port.
    SerialChannel scoped;
    ASSERT_EQ(QSOpen(&scoped, pty.slavePath().c_str(), 9600), 1);
  }
  EXPECT_EQ(QSOpen(&other, pty.slavePath().c_str(), 9600), 1);
}

TEST_F(PosixSerialTest, MissingPortAndNonTerminal) {
  EXPECT_EQ(QSOpen(&ch, "ttyQUORBSL_NONE99", 9600), kPortNotFound);
  // /dev/null opens but is no terminal, and its negative errno comes back as it is.
  EXPECT_EQ(QSOpen(&other, "/dev/null", 9600), -ENOTTY);
}

TEST_F(PosixSerialTest, DeviceThatGoesAwayFailsTheRead) {
  auto gone = std::make_unique<PtyPair>();
  ASSERT_EQ(QSOpen(&ch, gone->slavePath().c_str(), 9600), 1);
  // Destroying the pair closes the device side; the wait must then fail with kNoAnswer well before
  // its 2000 ms limit.
  gone.reset();  // the device side closes
  const auto start = Clock::now();
  EXPECT_EQ(QSWait(&ch, 2000, '>'), kNoAnswer);
  EXPECT_LT(MsSince(start), 1000);
}

}  // namespace

namespace {

TEST(PosixSerialOpenTest, ErrnoMapsToTheOpenCodesAndTheAdviceNamesDialout) {
  EXPECT_EQ(platform::MapOpenErrno(EACCES), kPortNoPermission);
  EXPECT_EQ(platform::MapOpenErrno(EPERM), kPortNoPermission);
  EXPECT_EQ(platform::MapOpenErrno(EBUSY), kPortInUse);
  EXPECT_EQ(platform::MapOpenErrno(ENOENT), kPortNotFound);
  EXPECT_EQ(platform::MapOpenErrno(EIO), platform::kOpenDeviceNotWorking);
  ASSERT_NE(PortOpenAdvice(kPortNoPermission), nullptr);
  EXPECT_NE(std::string(PortOpenAdvice(kPortNoPermission)).find("dialout"), std::string::npos);
  // A bare name gets "/dev/" put in front, and an absolute path is kept unchanged.
  EXPECT_EQ(platform::SerialDevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(platform::SerialDevicePath("pts/3"), "/dev/pts/3");
  EXPECT_EQ(platform::SerialDevicePath("/tmp/kvd"), "/tmp/kvd");
}

}  // namespace
