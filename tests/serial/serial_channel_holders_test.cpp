// The channel and the Linux system facts: a port in use is logged with who holds it, as /proc
// shows them (a prepared /proc; the Windows backend knows no holders).
#include <gtest/gtest.h>

#include <string>

#include "serial/serial_channel.h"
#include "tests/support/fake_system_root.h"
#include "tests/support/line_bench.h"

namespace {

class PortHoldersTest : public ::testing::Test, protected testing_support::LineBench {
 protected:
  ~PortHoldersTest() override { QSClose(&ch); }
  SerialChannel ch{&log};
};

// The event log names who keeps a port busy: the programs that have it open, by /proc.
TEST_F(PortHoldersTest, APortInUseIsLoggedWithTheProgramsThatHoldIt) {
  testing_support::FakeSystemRoot root;
  root.Node("/dev/ttyUSB9", 0660);
  root.Process(4242, "minicom", {"/dev/ttyUSB9"});
  root.Process(77, "bash", {"/dev/pts/1"});
  line.openError = kPortInUse;
  EXPECT_EQ(QSOpen(&ch, "ttyUSB9", 9600), kPortInUse);
  EXPECT_TRUE(Logged("ttyUSB9: QSOpen failed to open comm port (error 5)\r\n"));
  EXPECT_TRUE(Logged("ttyUSB9: QSOpen found the port held by minicom (process 4242)\r\n")) << Log();
  EXPECT_FALSE(Logged("bash"));
}

}  // namespace
