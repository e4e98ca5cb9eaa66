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
#include "tests/engine/model_bench.h"

namespace {

using engine_test::ModelBench;

// Checks the engine against the simulator's device models in virtual time. Each test builds a
// one-device scenario with Kind, lets ModelBench wire it to the fake line, and connects at 9600
// baud. It then compares what the engine read or wrote with the model's own state. The two
// ModelTest cases end by requiring that the model refused no command.
sim::Scenario Kind(uint8_t kind) {
  sim::Scenario s;
  s.device.kind = kind;
  return s;
}

TEST(ModelIdentityTest, EveryModelledKindIsIdentifiedFromItsVersionAnswer) {
  for (uint8_t kind : {2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
    SCOPED_TRACE(int(kind));
    ModelBench bench(Kind(kind));
    ASSERT_EQ(bench.Connect(), 1);
    DeviceIdentity id;
    EXPECT_EQ(ParseVersionText(bench.conn.device.versionText, &id), 1)
        << bench.conn.device.versionText;
    // The kind parsed from the version answer must equal the kind the model was built as, so a
    // model announcing another kind's version text fails here.
    EXPECT_EQ(id.kind, kind) << bench.conn.device.versionText;
    EXPECT_GT(id.versionNumber, 0u);
    EXPECT_EQ(DisconnectDevice(&bench.conn, 0), 1);
  }
}

TEST(ModelTest, LoggerSettingsReadAndWrittenBack) {
  ModelBench bench(Kind(kKindRk20));
  DeviceConnection& conn = bench.conn;
  ASSERT_EQ(bench.Connect(), 1);
  DeviceRecord record{};
  uint32_t mask = kSetName | kSetWake | kSetPorts | kSetRmode | kSetPadc;
  ASSERT_EQ(DeviceSettings(&conn, &record, &mask, kRead), 1);
  // Only the name, wake and ports bits must come back set after the read; the test does not
  // require the rmode and padc bits.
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
  // haveMask is zeroed so that no mark left by the earlier read and write carries over into the
  // re-read.
  conn.device.haveMask = 0;
  mask = kSetName | kSetWake | kSetPorts;
  ASSERT_EQ(DeviceSettings(&conn, &again, &mask, kRead), 1);
  EXPECT_STREQ(again.deviceName, "FIELD9");
  EXPECT_EQ(again.measurementInterval, 1200u);
  EXPECT_EQ(std::memcmp(again.ports, ports, 5), 0);
  EXPECT_TRUE(bench.context.refused.empty());
}

TEST(ModelTest, SensorThroughTheCommunicationDevice) {
  sim::Scenario s = Kind(kKindKvd);
  sim::SensorSetup sensorSetup;
  sensorSetup.version = 212;
  sensorSetup.model = "RQ-LX";
  sensorSetup.address = '3';
  sensorSetup.calibration = "1.021 -0.004 25.0";
  s.device.sensor = sensorSetup;
  ModelBench bench(s);
  DeviceConnection& conn = bench.conn;
  sim::SensorModel* model = bench.setup.sensor;
  ASSERT_EQ(bench.Connect(), 1);
  // This is checked after connecting, but before anything uses the model pointer below.
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(QSWrite(&conn.channel, "[", 1, nullptr), 1);  // into the SDI-12 relay
  PumpWait(500);

  DigitalSensor sensor(nullptr, &conn);
  EXPECT_EQ(SDIGetSettings(&sensor), 1);
  EXPECT_EQ(sensor.sensorVersion, 212u);
  EXPECT_EQ(sensor.address, '3');
  EXPECT_STREQ(sensor.calibration, "1.021 -0.004 25.0");
  EXPECT_EQ(sensor.sensorType, kSensorRqLx);

  // Each setter is checked against the model directly, not by reading back through the engine, so
  // a setter and a getter that both fail the same way cannot hide the failure.
  EXPECT_EQ(SDISetSensorAddress(&sensor, '7'), 1);
  EXPECT_EQ(model->address(), '7');
  EXPECT_EQ(SDISetSensorCalibration(&sensor, "0.998 0.001 24.5"), 1);
  EXPECT_EQ(model->calibration(), "0.998 0.001 24.5");
  EXPECT_EQ(SDISetSensorType(&sensor, kSensorK4M), 1);
  EXPECT_EQ(model->type(), kSensorK4M);
  EXPECT_EQ(SDICheckBinary(&sensor), 1);
  EXPECT_TRUE(bench.context.refused.empty());
}

}  // namespace
