// Settings saved and restored over a line that loses and damages bytes, against the device
// models in virtual time. The answers carry no check, so a value read or written once can be
// wrong without anything showing it: a save must hold the device's settings as they are (or
// save nothing), and a restore that reports success must have left them on the device.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "protocol/device_family.h"
#include "serial/serial_channel.h"
#include "service/instrument_service.h"
#include "service/settings_file.h"
#include "sim/scenario.h"
#include "tests/engine/model_bench.h"
#include "tests/support/temp_dir.h"

namespace {

using engine_test::ModelBench;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

constexpr uint8_t kKinds[] = {kKindRk20, kKindSorbex4, kKindKvd};
constexpr uint32_t kSeeds = 40;

sim::Scenario Device(uint8_t kind, uint32_t seed, bool damaged) {
  sim::Scenario s;
  s.device.kind = kind;
  if (kind == kKindKvd) {
    s.device.sensor = sim::SensorSetup{};
    s.device.sensor->address = 'c';
    s.device.sensor->calibration = "1.0234 -0.0071 24.50";
  }
  if (damaged) {
    s.line.lossRate = 0.002;
    s.line.corruptRate = 0.004;
    s.line.seed = seed;
  }
  return s;
}

// Connects as the update does; a sensor's settings go through the communication device's SDI-12
// relay.
int32_t Connect(InstrumentService* service, uint8_t kind) {
  DeviceIdentity identity{};
  int32_t rc = QPConnect(service, "ttyUSB0", 2, 3, &identity);
  if (rc >= 0) rc = QPConfirmIdentity(service, &identity);
  if (rc < 0 || kind != kKindKvd) return rc;
  service->deviceKind = kKindDigitalSensor;
  QSWrite(&service->connection.channel, "[", 1, nullptr);
  PumpWait(500);
  return rc;
}

// The settings the device holds: the sensor's, or the instrument's own.
std::map<std::string, std::string> Held(const ModelBench& bench) {
  std::map<std::string, std::string> held;
  for (const sim::UnitState& u : bench.setup.line->State()) {
    if (u.name == "line") continue;
    for (const auto& [key, value] : u.settings)
      if (key != "running" && key != "mode" && key != "clock base" && key != "radio")
        held[u.name + " " + key] = value;
  }
  return held;
}

TEST(NoisyLineTest, ASaveHoldsTheSettingsAsTheDeviceHasThemOrNothing) {
  TempDir dir;
  for (uint8_t kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string clean;
    {
      ModelBench bench(Device(kind, 0, false));
      InstrumentService service(nullptr);
      ASSERT_GE(Connect(&service, kind), 0);
      ASSERT_EQ(QPSaveInfo(&service, dir.Path("clean.txt").c_str()), 1);
      clean = ReadWholeFile(dir.Path("clean.txt"));
    }
    int saved = 0;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      SCOPED_TRACE(seed);
      ModelBench bench(Device(kind, seed, true));
      InstrumentService service(nullptr);
      if (Connect(&service, kind) < 0) continue;
      const std::string path = dir.Path("seed" + std::to_string(seed) + ".txt");
      if (QPSaveInfo(&service, path.c_str()) < 0 || service.missedMask != 0) continue;
      ++saved;
      EXPECT_EQ(ReadWholeFile(path), clean)
          << service.device.versionNumber << " " << service.device.versionText << " caps "
          << service.device.capabilities;
    }
    EXPECT_GT(saved, 0);
  }
}

TEST(NoisyLineTest, ARestoreThatSucceedsLeavesTheSettingsOnTheDevice) {
  TempDir dir;
  for (uint8_t kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string path = dir.Path("settings.txt");
    std::map<std::string, std::string> before;
    {
      ModelBench bench(Device(kind, 0, false));
      InstrumentService service(nullptr);
      ASSERT_GE(Connect(&service, kind), 0);
      ASSERT_EQ(QPSaveInfo(&service, path.c_str()), 1);
      before = Held(bench);
    }
    int restored = 0;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      SCOPED_TRACE(seed);
      ModelBench bench(Device(kind, seed, true));
      // The update erased the information memory: the device holds its factory settings.
      sim::Loader& loader =
          kind == kKindKvd ? bench.setup.sensor->loader() : bench.setup.device->loader();
      loader.onInfoErased();
      InstrumentService service(nullptr);
      if (Connect(&service, kind) < 0) continue;
      if (QPRestoreInfoChecked(&service, path.c_str(), nullptr) < 0) continue;
      ++restored;
      bench.Tick();
      EXPECT_EQ(Held(bench), before);
    }
    EXPECT_GT(restored, 0);
  }
}

}  // namespace
