#include "sim/comm_device.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "tests/sim/sim_host.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/virtual_clock.h"

namespace {

using sim::RelayMode;
using sim_testing::Framed;
using sim_testing::Host;

class CommDeviceTest : public ::testing::Test {
 protected:
  void Build() {
    ASSERT_EQ(sim::BuildSetup(scenario, context, &setup), "");
    host = std::make_unique<Host>(*setup.line);
  }
  void SetUp() override {
    scenario.device.kind = 13;
    scenario.device.sensor = sim::SensorSetup{};
    scenario.device.sensor->address = '3';
    scenario.device.sensor->version = 212;
    scenario.device.sensor->calibration = "1.02 0.01";
  }
  std::string Send(const std::string& bytes) { return host->Send(bytes); }

  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<Host> host;
};

TEST_F(CommDeviceTest, ControlCharactersSwitchBetweenTheThreeModes) {
  Build();
  // Normal mode: the device's own commands; SDI-12 text is just a bad command line.
  EXPECT_EQ(Send("get -ver\r"), "KVD 1.30\r\n>");
  EXPECT_EQ(Send("|?I!"), "");
  EXPECT_EQ(Send("\r"), "\r\nERROR\r\n>");
  // Relay: '|' then the command; answered by the sensor, in the SDI-12 identification layout.
  EXPECT_EQ(Send("["), "");
  EXPECT_EQ(setup.commDevice->mode(), RelayMode::kRelay);
  EXPECT_EQ(Send("|?I!"), "313QUORVAN RQ-LX 212SN00001\r\n");
  EXPECT_EQ(Send("3!"), "3\r\n");     // without attention, by its own address
  EXPECT_EQ(Send("|5I!"), "");        // another address: silence
  EXPECT_EQ(Send("get -ver\r"), "");  // the device's commands are not heard in the relay
  // Pass-through: the sensor's firmware does not listen on its serial line.
  EXPECT_EQ(Send("]"), "");
  EXPECT_EQ(Send("\r"), "");
  // Start the loader through the relay, then reach it through the pass-through.
  EXPECT_EQ(Send("[|?B!"), "3\r\n");
  EXPECT_EQ(Send("]\r"), "$");
  EXPECT_EQ(Send("P"), "#");
  EXPECT_EQ(Send(Framed("g")), "+12+\r");
  // Back to normal mode.
  EXPECT_EQ(Send("`get -batt\r"), "\r\n85\r\n>");
  EXPECT_EQ(setup.commDevice->mode(), RelayMode::kNormal);
}

TEST_F(CommDeviceTest, SensorSettingsAndTheirFactoryValues) {
  Build();
  EXPECT_EQ(Send("[|?X4!"), "3 1.02 0.01\r\n");
  EXPECT_EQ(Send("|?X52.00 0.50!"), "3OK\r\n");
  EXPECT_EQ(Send("|?X9 z!"), "3OK\r\n");
  EXPECT_EQ(Send("|?X8!"), "3z\r\n");
  EXPECT_EQ(Send("|?A7!"), "7\r\n");
  EXPECT_EQ(Send("|7X4!"), "7 2.00 0.50\r\n");
  // Erasing information memory brings back the factory address, calibration and type.
  Send("|?B!");
  Send("]\rP");
  EXPECT_EQ(Send(Framed("X1000")), "+\r");
  EXPECT_EQ(setup.sensor->address(), sim::kFactoryAddress);
  EXPECT_EQ(setup.sensor->calibration(), "");
  EXPECT_EQ(setup.sensor->type(), '}');
}

TEST_F(CommDeviceTest, OldSensorsLackTheCalibrationAndTypeQueries) {
  scenario.device.sensor->version = 120;
  Build();
  EXPECT_EQ(Send("[|?X4!"), "");
  EXPECT_EQ(Send("|?X8!"), "");
  EXPECT_EQ(Send("|?I!").substr(17, 3), "120");
}

TEST_F(CommDeviceTest, BaudChangeAnswersAtTheOldRateThenListensAtTheNew) {
  Build();
  EXPECT_EQ(Send("set -baud 1\r"), "\r\nOK\r\n>");
  EXPECT_EQ(setup.line->Baud(), 19200);
  EXPECT_EQ(Send("get -ver\r"), "");  // still at 9600: not heard
  host->baud = 19200;
  EXPECT_EQ(Send("get -ver\r"), "KVD 1.30\r\n>");
  EXPECT_EQ(Send("set -baud 9\r"), "\r\nERROR\r\n>");
}

TEST_F(CommDeviceTest, VantorAnswersHardwareRevisionAndKeepsItsCalibrationList) {
  scenario.device.kind = 14;
  scenario.device.hardwareRevision = "C";
  scenario.device.settings["cal 0"] = "first";
  Build();
  EXPECT_EQ(Send("get -ver\r"), "VR 1.23\r\n>");
  EXPECT_EQ(Send("get -hver\r"), "\r\nC\r\n>");
  EXPECT_EQ(Send("get -cal 0\r"), "\r\nfirst\r\n>");
  EXPECT_EQ(Send("get -cal 2\r"), "\r\n\r\n>");  // the list ends at its first empty entry
  EXPECT_EQ(Send("get -cal 20\r"), "\r\nERROR\r\n>");
  EXPECT_EQ(Send("set -cal 2 third\r"), "\r\nOK\r\n>");
  EXPECT_EQ(Send("get -cal 2\r"), "\r\nthird\r\n>");
}

// The adapter for engine tests: the same model on a FakeLine, in virtual time.
TEST_F(CommDeviceTest, OnAFakeLineAnswersArriveWhenTheModelSays) {
  Build();
  testing_support::VirtualClock clock;
  testing_support::FakeLine line;
  line.baud = 9600;
  testing_support::SimOnFakeLine wire{line, *setup.line};
  line.HostWrote("[|?I!");
  EXPECT_EQ(line.Waiting(), 0u);  // the bus takes its time
  clock.Advance(1000);
  EXPECT_EQ(line.Waiting(), std::string("313QUORVAN RQ-LX 212SN00001\r\n").size());
  line.Purge();
  line.baud = 19200;  // the host at another rate than the device
  line.HostWrote("`get -ver\r");
  clock.Advance(1000);
  EXPECT_EQ(line.Waiting(), 0u);
  EXPECT_FALSE(context.refused.empty());
}

}  // namespace
