// The hardware tier: runs only where QUORBSL_TEST_PORT names the port of a real USB adapter
// ("ttyUSB0" or a path such as a /dev/serial/by-id link), and skips itself, saying why,
// elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/system_facts.h"
#include "serial/serial_channel.h"

namespace {

// While QuorBSL holds the port the driver is in low-latency mode, which an FTDI bridge shows as
// a latency timer of 1 ms; closing the port puts back what was there.
TEST(HardwarePortTest, TheLatencyTimerReadsOneMillisecondWhileQuorBslHoldsThePort) {
  const char* port = std::getenv("QUORBSL_TEST_PORT");
  if (!port || !*port)
    GTEST_SKIP() << "QUORBSL_TEST_PORT is not set: set it to a USB adapter's port (ttyUSB0) to "
                    "run the hardware tier";
  const std::string node = platform::ResolveLink(PortDevicePath(port));
  const std::string tty = node.rfind("/dev/", 0) == 0 ? node.substr(5) : std::string();
  const int32_t before = platform::LatencyTimerMs(tty);
  if (before < 0)
    GTEST_SKIP() << port << " (" << node
                 << ") shows no latency timer in sysfs: not an FTDI bridge, nothing to check";
  SerialChannel ch;
  ASSERT_EQ(QSOpen(&ch, port, 9600), 1);
  EXPECT_EQ(platform::LatencyTimerMs(tty), 1);
  EXPECT_EQ(ch.port->LowLatencyState().latencyTimerMs, 1);
  EXPECT_EQ(QSClose(&ch), 1);
  EXPECT_EQ(platform::LatencyTimerMs(tty), before);
}

}  // namespace
