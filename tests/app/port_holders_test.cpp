// The workflow and the Linux system facts: a port in use names the program that holds it, as a
// prepared /proc shows it (the Windows backend knows no holders).
#include <gtest/gtest.h>

#include <string>

#include "app/shell.h"
#include "serial/serial_channel.h"
#include "tests/app/shell_bench.h"
#include "tests/support/fake_system_root.h"

namespace {

class PortHoldersTest : public app_test::ShellBench {
 protected:
  PortHoldersTest() {
    scenario.device.kind = kKindKvd;
    scenario.device.sensor = sim::SensorSetup{};
  }
  void Start() { StartShell(kProductConfiguration, {}); }
};

// A port in use: the message keeps its text and names the program that holds the port on a
// line of its own; the shell keeps its process id for the command line.
TEST_F(PortHoldersTest, APortInUseNamesTheProgramThatHoldsIt) {
  testing_support::FakeSystemRoot root;
  root.Node("/dev/ttyUSB0", 0660);
  root.Process(4242, "minicom", {"/dev/ttyUSB0"});
  line.openError = kPortInUse;
  Start();
  EXPECT_EQ(Run(), -20);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].text,
            "Comm Port \"ttyUSB0 USB Serial Port\" is already in use by another application.\n"
            "Please choose a new Comm Port to use or quit the application using this port.\n"
            "In use by: minicom\n\n" +
                std::string(PortOpenAdvice(kPortInUse)));
  ASSERT_EQ(shell.portHolders.size(), 1u);
  EXPECT_EQ(shell.portHolders[0].pid, 4242);
  EXPECT_EQ(shell.portHolders[0].program, "minicom");
}

}  // namespace
