// The USB bridge model: what the device sends waits for the bridge's latency timer, or for a
// full packet, before the host gets it.
#include "sim/usb_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/pty_pair.h"

namespace {

using testing_support::ReadFor;

struct Sent {
  uint64_t atUs;
  std::string bytes;
  int32_t baud = 9600;
};

// Hands `sent` to a bridge byte by byte, spread over 1 ms per byte as a 9600 baud line does, and
// collects what reaches the host, as "<ms>:<bytes>".
std::vector<std::string> Through(uint32_t latencyMs, const std::vector<Sent>& sent) {
  sim::UsbBridge bridge(latencyMs);
  std::vector<std::string> got;
  auto collect = [&](uint64_t nowUs) {
    for (const auto& c : bridge.Release(nowUs))
      got.push_back(std::to_string(c.atUs / 1000) + ":" + c.bytes + "@" + std::to_string(c.baud));
  };
  for (const Sent& s : sent) {
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      const uint64_t at = s.atUs + i * 1000;
      collect(at);
      bridge.Take(s.bytes[i], s.baud, at);
    }
  }
  while (bridge.NextReleaseUs() != UINT64_MAX) collect(bridge.NextReleaseUs());
  return got;
}

TEST(UsbBridgeTest, AShortAnswerWaitsForTheTimer) {
  using V = std::vector<std::string>;
  // No bridge: each byte as it comes.
  EXPECT_EQ(Through(0, {{3000, "ab"}}), (V{"3:a@9600", "4:b@9600"}));
  // A 16 ms timer running from 0: a short answer leaves at the next tick.
  EXPECT_EQ(Through(16, {{3000, ">"}}), (V{"16:>@9600"}));
  EXPECT_EQ(Through(16, {{17000, "ok\r\n>"}}), (V{"32:ok\r\n>@9600"}));
  // An answer across a tick goes in two parts; one that starts right after a tick waits longest.
  EXPECT_EQ(Through(16, {{13000, "abcdef"}}), (V{"16:abc@9600", "32:def@9600"}));
  // In low-latency mode it waits at most a millisecond.
  EXPECT_EQ(Through(1, {{3200, "k"}}), (V{"4:k@9600"}));
  // A full packet goes at once, without waiting for the timer.
  const std::string block(sim::UsbBridge::kPacketBytes + 2, 'x');
  sim::UsbBridge bridge(255);
  for (size_t i = 0; i < block.size(); ++i) bridge.Take(block[i], 230400, i * 50);
  const auto first = bridge.Release(62 * 50);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bytes.size(), sim::UsbBridge::kPacketBytes);
  EXPECT_EQ(first[0].atUs, 61u * 50);
  EXPECT_EQ(bridge.NextReleaseUs(), 255000u);
  // A change of rate starts another packet.
  EXPECT_EQ(Through(16, {{1000, "a"}, {2000, "b", 19200}}), (V{"16:a@9600", "16:b@19200"}));
}

// quorbsl-sim plays its device behind such a bridge, and refuses a timer that the bridges cannot
// have (they count 1 to 255 ms).
TEST(UsbBridgeTest, TheSimulatorPlaysItsDeviceBehindABridge) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(QUORBSL_SIM_PATH, "quorbsl-sim", "--kind", "KVD", "--version", "1.30",
          "--adapter-latency", "16", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const std::string banner = ReadFor(out[0], "\n", 5000);
  ASSERT_EQ(banner.rfind("port: ", 0), 0u) << banner;
  const int fd = open(banner.substr(6, banner.size() - 7).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  ASSERT_EQ(write(fd, "get -ver\r", 9), 9);
  EXPECT_EQ(ReadFor(fd, ">", 2000), "KVD 1.30\r\n>");
  close(fd);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const pid_t bad = fork();
  ASSERT_GE(bad, 0);
  if (bad == 0) {
    dup2(err[1], STDERR_FILENO);
    execl(QUORBSL_SIM_PATH, "quorbsl-sim", "--adapter-latency", "256", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  EXPECT_EQ(ReadFor(err[0], "\n", 5000), "quorbsl-sim: a number out of range\n");
  waitpid(bad, &status, 0);
  close(err[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
