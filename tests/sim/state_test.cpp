// A simulated device across a power cut: its state written to a folder and taken up again by a
// new simulator, and faults switched off while it runs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/radio.h"
#include "sim/scenario.h"
#include "sim/sensor.h"
#include "sim/sim_text.h"
#include "sim/state_dump.h"
#include "tests/sim/sim_host.h"
#include "tests/support/temp_dir.h"

namespace {

using sim_testing::Framed;
using sim_testing::Host;
using testing_support::TempDir;

// One simulated device: its scenario, models and a host talking to it.
struct Device {
  explicit Device(const sim::Scenario& s) : scenario(s) {
    why = sim::BuildSetup(scenario, context, &setup);
    if (why.empty()) host = std::make_unique<Host>(*setup.line);
  }
  // Each unit's settings as the state record shows them, by unit and key.
  std::map<std::string, std::map<std::string, std::string>> Units() const {
    std::map<std::string, std::map<std::string, std::string>> units;
    for (const sim::UnitState& u : setup.line->State())
      for (const auto& [key, value] : u.settings) units[u.name][key] = value;
    return units;
  }
  std::string Flash(size_t unit) const { return setup.line->State()[unit].flash->ToTiTxt(); }

  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<Host> host;
  std::string why;
};

// Takes up the record in `dir` for a device of `kind` given no other options.
std::unique_ptr<Device> PowerBack(const std::string& dir, uint8_t kind) {
  sim::Scenario s;
  s.device.kind = kind;
  bool found = false;
  const std::string why = sim::ReadState(dir, &s, &found);
  EXPECT_EQ(why, "");
  EXPECT_TRUE(found);
  auto d = std::make_unique<Device>(s);
  EXPECT_EQ(d->why, "");
  return d;
}

TEST(SimStateTest, ASensorCutOffMidUploadComesBackInItsLoaderWithWhatItHeld) {
  TempDir dir;
  sim::Scenario s;
  s.device.kind = 13;  // KVD
  s.device.settings["i"] = "FIELD\\7";
  s.device.sensor = sim::SensorSetup{};
  s.device.sensor->address = 'b';
  s.device.sensor->calibration = "1.5 \"x\" \\ 2";
  s.device.sensor->version = 208;
  Device before(s);
  ASSERT_EQ(before.why, "");
  Host& host = *before.host;
  // The sensor's type set, then its loader started and one block written: the application is
  // now incomplete.
  ASSERT_EQ(host.Send("[|?X9 z!"), "bOK\r\n");
  ASSERT_EQ(host.Send("|?B!"), "b\r\n");
  ASSERT_EQ(host.Send("]\rP"), "$#");
  ASSERT_EQ(host.Send(Framed("X1200")), "+\r");
  ASSERT_EQ(host.Send(Framed("@1200")), "+\r");
  ASSERT_EQ(host.Send(Framed("W12345678")), "+\r");
  ASSERT_EQ(sim::WriteState(dir.Path(""), *before.setup.line, before.context), "");

  auto after = PowerBack(dir.Path(""), 13);
  auto units = after->Units();
  auto was = before.Units();
  for (const char* key : {"address", "calibration", "type", "version", "application valid"})
    EXPECT_EQ(units["Digital Sensor"][key], was["Digital Sensor"][key]) << key;
  EXPECT_EQ(units["Digital Sensor"]["running"], "loader");
  EXPECT_EQ(units["KVD"]["i"], "FIELD\\7");
  EXPECT_EQ(units["KVD"]["mode"], "normal");  // the KVD starts afresh
  EXPECT_EQ(after->Flash(1), before.Flash(1));
  EXPECT_EQ(after->Flash(0), before.Flash(0));
  // The sensor's loader is connected at power-up: it answers a command without a handshake.
  EXPECT_EQ(after->host->Send("]" + Framed("@1210")), "+\r");
}

TEST(SimStateTest, ALoggerComesBackRunningWithItsSettingsAndItsRadiosSavedValues) {
  TempDir dir;
  sim::Scenario s;
  s.device.kind = 3;  // Rk20, with a radio module
  s.device.version = 241;
  s.device.settings["sn"] = "RK20-4711";
  s.device.settings["adc30"] = "1 2 3 4 5 6 7 8 9 10";
  Device before(s);
  ASSERT_EQ(before.why, "");
  // Channel 5 saved, then channel 6 set without saving: power brings back 5.
  before.host->Send("set -rch 5\r");
  before.host->Wait(sim::kRadioGuardMs);
  ASSERT_EQ(before.host->Send("+++"), "OK\r");
  ASSERT_EQ(before.host->Send("ATHP6\r"), "OK\r");
  ASSERT_EQ(before.Units()["Rk20"]["rch"], "6");
  ASSERT_EQ(sim::WriteState(dir.Path(""), *before.setup.line, before.context), "");

  auto after = PowerBack(dir.Path(""), 3);
  auto units = after->Units()["Rk20"];
  EXPECT_EQ(units["sn"], "RK20-4711");
  EXPECT_EQ(units["adc30"], "1 2 3 4 5 6 7 8 9 10");
  EXPECT_EQ(units["version"], "2.41");
  EXPECT_EQ(units["running"], "firmware");
  EXPECT_EQ(units["rch"], "5");
  EXPECT_EQ(after->host->Send("get -sn\r"), "\rRK20-4711\r>");
}

TEST(SimStateTest, ARecordOfAnotherKindOrADamagedOneIsRefused) {
  TempDir dir;
  sim::Scenario s;
  s.device.kind = 3;
  Device rk20(s);
  ASSERT_EQ(sim::WriteState(dir.Path(""), *rk20.setup.line, rk20.context), "");
  sim::Scenario other;
  other.device.kind = 15;
  bool found = true;
  EXPECT_NE(sim::ReadState(dir.Path(""), &other, &found), "");

  TempDir empty;
  EXPECT_EQ(sim::ReadState(empty.Path(""), &other, &found), "");
  EXPECT_FALSE(found);

  for (const char* text : {"[Rk20]\nkind=\"RK20\"\nversion=\"1.19\"\n",           // no flag
                           "[Rk20]\nkind=\"RK20\"\napplication valid=\"yes\"\n",  // no version
                           "[Rk20]\nkind=\"RK20\"\nversion=\"1.19\"\napplication valid=\"yes\"\n"
                           "colour=\"red\"\n",
                           "[Rk20]\nkind=\"RK20\"\nsn=\"bad \\q escape\"\n", "sn=\"no unit\"\n"}) {
    SCOPED_TRACE(text);
    TempDir bad;
    std::FILE* f = std::fopen(bad.Path("settings.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
    sim::Scenario rk;
    rk.device.kind = 3;
    EXPECT_NE(sim::ReadState(bad.Path(""), &rk, &found), "");
  }
}

TEST(SimStateTest, FaultsSwitchedOffLeaveTheDeviceAsItIs) {
  sim::Scenario s;
  s.device.kind = 13;
  for (const auto& [fault, value] :
       {std::pair{"loss", "1"}, {"low-battery", ""}, {"sensor-corrupt-check", ""}, {"slow", "500"}})
    ASSERT_EQ(sim::ApplyFault(fault, value, &s), "");
  Device d(s);
  ASSERT_EQ(d.why, "");
  EXPECT_EQ(d.host->Send("get -batt\r"), "");  // every byte lost
  sim::ClearFaults(&d.setup);
  EXPECT_EQ(d.host->Send("get -batt\r"), "\r\n85\r\n>");
  EXPECT_EQ(d.host->lastAfterMs, 20u);
  EXPECT_EQ(d.host->Send("[|?post!"), "0Code Good!\r\n");
}

}  // namespace
