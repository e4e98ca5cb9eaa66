// The command layer and the SDI-12 commands against the simulator's device models, in virtual
// time: what the engine reads and writes must be what the model holds afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "protocol/device_connection.h"
#include "protocol/device_family.h"
#include "protocol/device_settings.h"
#include "sdi12/digital_sensor.h"
#include "serial/fixed_text.h"
#include "sim/scenario.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;
using testing_support::ScopedFakeOpener;
using testing_support::SimOnFakeLine;
using testing_support::VirtualClock;

// One device model on a fake line, in virtual time, with a connection to it.
struct Bench {
  // Builds the model of `s`, wires it to the line and connects over the serial cable.
  int32_t Connect(const sim::Scenario& s) {
    scenario = s;
    const std::string why = sim::BuildSetup(scenario, context, &setup);
    EXPECT_EQ(why, "");
    if (!why.empty()) return kBadArgument;
    wire = std::make_unique<SimOnFakeLine>(line, *setup.line);
    ConnectRequest r{};
    CopyText(r.portName, "ttyUSB0");
    r.kind = kConnectionSerial;
    r.baudIndex = kBaudIndex9600;
    return ConnectDevice(&conn, &r);
  }

  VirtualClock clock;
  FakeLine line;
  ScopedFakeOpener opener{line};
  DeviceConnection conn{nullptr};
  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<SimOnFakeLine> wire;
};

class ModelTest : public ::testing::Test, public Bench {};

TEST(ModelIdentityTest, EveryModelledKindIsIdentifiedFromItsVersionAnswer) {
  for (uint8_t kind : {2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE(int(kind));
    Bench bench;
    sim::Scenario s;
    s.device.kind = kind;
    ASSERT_EQ(bench.Connect(s), 1);
    DeviceIdentity id;
    EXPECT_EQ(ParseVersionText(bench.conn.device.versionText, &id), 1)
        << bench.conn.device.versionText;
    EXPECT_EQ(id.kind, kind) << bench.conn.device.versionText;
    EXPECT_GT(id.versionNumber, 0u);
    EXPECT_EQ(DisconnectDevice(&bench.conn, 0), 1);
  }
}

TEST_F(ModelTest, LoggerSettingsReadAndWrittenBack) {
  sim::Scenario s;
  s.device.kind = kKindRk20;
  ASSERT_EQ(Connect(s), 1);
  DeviceRecord record{};
  uint32_t mask = kSetName | kSetWake | kSetPorts | kSetRmode | kSetPadc;
  ASSERT_EQ(DeviceSettings(&conn, &record, &mask, kRead), 1);
  EXPECT_EQ(mask & (kSetName | kSetWake | kSetPorts), kSetName | kSetWake | kSetPorts);

  CopyText(record.deviceName, "FIELD9");
  record.measurementInterval = 1200;
  const uint8_t ports[5] = {5, 4, 3, 2, 1};
  std::memcpy(record.ports, ports, 5);
  mask = kSetName | kSetWake | kSetPorts;
  ASSERT_EQ(DeviceSettings(&conn, &record, &mask, kWrite), 1);
  EXPECT_EQ(mask, kSetName | kSetWake | kSetPorts);

  // A fresh read sees what was written.
  DeviceRecord again{};
  conn.device.haveMask = 0;
  mask = kSetName | kSetWake | kSetPorts;
  ASSERT_EQ(DeviceSettings(&conn, &again, &mask, kRead), 1);
  EXPECT_STREQ(again.deviceName, "FIELD9");
  EXPECT_EQ(again.measurementInterval, 1200u);
  EXPECT_EQ(std::memcmp(again.ports, ports, 5), 0);
  EXPECT_TRUE(context.refused.empty());
}

TEST_F(ModelTest, SensorThroughTheCommunicationDevice) {
  sim::Scenario s;
  s.device.kind = kKindKvd;
  sim::SensorSetup sensorSetup;
  sensorSetup.version = 212;
  sensorSetup.model = "RQ-LX";
  sensorSetup.address = '3';
  sensorSetup.calibration = "1.021 -0.004 25.0";
  s.device.sensor = sensorSetup;
  ASSERT_EQ(Connect(s), 1);
  ASSERT_NE(setup.sensor, nullptr);
  ASSERT_EQ(QSWrite(&conn.channel, "[", 1, nullptr), 1);  // into the SDI-12 relay
  PumpWait(500);

  DigitalSensor sensor(nullptr, &conn);
  EXPECT_EQ(SDIGetSettings(&sensor), 1);
  EXPECT_EQ(sensor.sensorVersion, 212u);
  EXPECT_EQ(sensor.address, '3');
  EXPECT_STREQ(sensor.calibration, "1.021 -0.004 25.0");
  EXPECT_EQ(sensor.sensorType, kSensorRqLx);

  EXPECT_EQ(SDISetSensorAddress(&sensor, '7'), 1);
  EXPECT_EQ(setup.sensor->address(), '7');
  EXPECT_EQ(SDISetSensorCalibration(&sensor, "0.998 0.001 24.5"), 1);
  EXPECT_EQ(setup.sensor->calibration(), "0.998 0.001 24.5");
  EXPECT_EQ(SDISetSensorType(&sensor, kSensorK4M), 1);
  EXPECT_EQ(setup.sensor->type(), kSensorK4M);
  EXPECT_EQ(SDICheckBinary(&sensor), 1);
  EXPECT_TRUE(context.refused.empty());
}

}  // namespace
