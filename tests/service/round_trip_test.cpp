// Settings captured from a simulated device, written to the settings file, read back by a fresh
// service and restored to another device of the same kind: the restore from the file must send
// what a restore from the captured values sends, and the second device must end up holding the
// first one's settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serial/serial_channel.h"
#include "service/settings_file.h"
#include "sim/scenario.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;
using testing_support::ScopedFakeOpener;
using testing_support::SimOnFakeLine;
using testing_support::TempDir;
using testing_support::VirtualClock;

// One simulated device on a fake line, in virtual time, with a service connected to it.
struct Bench {
  explicit Bench(const sim::Scenario& s) : scenario(s) {
    why = sim::BuildSetup(scenario, context, &setup);
    if (why.empty()) wire = std::make_unique<SimOnFakeLine>(line, *setup.line);
  }
  // Connects; a sensor is reached through the communication device's SDI-12 relay.
  int32_t Connect(bool sensor) {
    const int32_t rc = QPConnect(&service, "ttyUSB0", 2, 3, &identity);
    if (rc > 0 && sensor) {
      QSWrite(&service.connection.channel, "[", 1, nullptr);
      PumpWait(500);
      service.deviceKind = kKindDigitalSensor;
    }
    line.written.clear();
    return rc;
  }
  std::map<std::string, std::string> Settings() const { return setup.device->settings(); }

  VirtualClock clock;
  FakeLine line;
  ScopedFakeOpener opener{line};
  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::string why;
  std::unique_ptr<SimOnFakeLine> wire;
  InstrumentService service{nullptr};
  DeviceIdentity identity{};
};

TEST(RoundTripTest, EveryKindWithASettingsCapture) {
  struct Case {
    uint8_t deviceKind;                // the device on the line
    bool sensor;                       // the settings are its digital sensor's
    std::vector<std::string> carried;  // the model's setting words the file must carry
  };
  const Case cases[] = {
      {kKindRk2b, false, {"i", "sn", "w", "padc", "ports", "build"}},
      {kKindRk20,
       false,
       {"i", "sn", "w", "padc", "ports", "r", "data", "build", "adc30", "adc15", "rch", "rsch"}},
      {kKindGatehold, false, {"i", "sn", "data", "rch", "rsch"}},  // no build command
      {kKindSorbexLite, false, {"sn", "lang", "contr", "fvals", "uvals"}},
      {kKindTk7Pro, false, {"sn", "contr", "units", "adc", "build"}},
      {kKindLumiraLx60, false, {"adccal", "loc", "x", "ext"}},
      {kKindStomatalGauge, false, {"sn", "contr", "fvals", "units", "build"}},
      {kKindHumeraIg, false, {"sn", "adccal", "wtoffset", "p1offset", "auto", "wtfactory", "sys"}},
      {kKindSorbexSeries3, false, {"adccal", "config"}},
      {kKindKvd, false, {"i", "sn"}},
      {kKindVantor,
       false,
       {"i", "sn", "contr", "build", "adc15", "adc30", "calprefs", "cal 0", "cal 1", "sensorlist",
        "units"}},
      {kKindSorbex4,
       false,
       {"sn", "config", "build", "user 0", "user 1", "eqn 0", "tadj", "tau", "hadj"}},
      {kKindKvd, true, {}},  // the digital sensor behind it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.deviceKind) << (c.sensor ? " sensor" : ""));
    TempDir dir;
    const std::string path = dir.Path("unit.settings.txt");

    sim::Scenario first;
    first.device.kind = c.deviceKind;
    if (c.sensor) {
      sim::SensorSetup sensor;
      sensor.version = 212;
      sensor.address = '3';
      sensor.calibration = "1.021 -0.004 25.0";
      first.device.sensor = sensor;
    }
    std::string fromMemory;
    std::map<std::string, std::string> captured;
    {
      Bench a(first);
      ASSERT_EQ(a.why, "");
      ASSERT_EQ(a.Connect(c.sensor), 1);
      ASSERT_EQ(QPSaveInfo(&a.service, path.c_str()), 1);
      captured = a.Settings();
      a.line.written.clear();
      // What the captured values call for: the restore from memory.
      ASSERT_GE(QPRestoreInfo(&a.service, path.c_str(), nullptr), 0);
      fromMemory = a.line.written;
      EXPECT_TRUE(a.context.refused.empty());
    }
    ASSERT_FALSE(fromMemory.empty());

    // A device of the same kind whose settings all differ from the first one's.
    sim::Scenario second = first;
    for (const auto& [word, value] : captured) second.device.settings[word] = "";
    if (c.sensor) {
      second.device.sensor->address = '0';
      second.device.sensor->calibration = "0";
    }
    Bench b(second);
    ASSERT_EQ(b.why, "");
    ASSERT_EQ(b.Connect(c.sensor), 1);
    EXPECT_GE(QPRestoreInfo(&b.service, path.c_str(), nullptr), 0);
    EXPECT_EQ(b.line.written, fromMemory);
    EXPECT_TRUE(b.context.refused.empty());

    const std::map<std::string, std::string> restored = b.Settings();
    for (const std::string& word : c.carried) {
      SCOPED_TRACE(word);
      ASSERT_TRUE(captured.count(word));
      EXPECT_FALSE(captured.at(word).empty());
      EXPECT_EQ(restored.count(word) ? restored.at(word) : "", captured.at(word));
    }
    if (c.sensor) {
      EXPECT_EQ(b.setup.sensor->address(), '3');
      EXPECT_EQ(b.setup.sensor->calibration(), "1.021 -0.004 25.0");
    }
  }
}

}  // namespace
