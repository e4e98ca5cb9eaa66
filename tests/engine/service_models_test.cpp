// The instrument service against the simulator's device models, in virtual time: QPConnect
// identifies every modelled kind, and the settings captured by QPSaveInfo come back with
// QPRestoreInfo after the update's loader has erased the information memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader/host_bsl.h"
#include "protocol/device_family.h"
#include "service/instrument_service.h"
#include "service/settings_file.h"
#include "service/settings_kinds.h"
#include "sim/scenario.h"
#include "tests/engine/image_in_flash.h"
#include "tests/engine/model_bench.h"
#include "tests/support/temp_dir.h"

namespace {

using engine_test::ModelBench;

constexpr char kServiceLogin[] = "login *7290\r";

bool NeedsServiceLogin(uint8_t kind) {
  return kind == kKindSorbexLite || kind == kKindSorbexSeries3;
}

TEST(ServiceModelsTest, QPConnectIdentifiesEveryModelledKind) {
  int modelled = 0;
  for (uint8_t kind = 0; kind < kKindCount; ++kind) {
    const sim::KindRow* row = sim::FindKind(kind);
    if (!row) continue;
    ++modelled;
    SCOPED_TRACE(row->name);
    sim::Scenario s;
    s.device.kind = kind;
    ModelBench bench(s);
    InstrumentService service(nullptr);
    DeviceIdentity identity{};
    const int32_t rc = QPConnect(&service, "ttyUSB0", 2, 3, &identity);
    // Rk2 and Linkhold are identified but never updated.
    const bool served = kind != kKindRk2 && kind != kKindLinkhold;
    EXPECT_EQ(rc, served ? 1 : kDeviceNotSupported);
    EXPECT_EQ(identity.kind, kind);
    EXPECT_EQ(identity.versionNumber, static_cast<uint32_t>(bench.setup.device->version()));
    if (served) {
      EXPECT_EQ(service.deviceKind, kind);
      EXPECT_EQ(service.device.versionNumber, bench.setup.device->version());
    }
    const bool login = NeedsServiceLogin(kind);
    EXPECT_EQ(bench.line.written.find(kServiceLogin) != std::string::npos, login);
    EXPECT_EQ(bench.setup.device->loggedIn(), login);
    EXPECT_TRUE(bench.context.refused.empty()) << bench.context.refused.front();
    if (rc > 0) {
      EXPECT_EQ(QPDisconnect(&service), 1);
      bench.Tick();
      EXPECT_FALSE(bench.setup.device->loggedIn());
    }
  }
  EXPECT_EQ(modelled, 14);  // all but "unknown" and the digital sensor, which hangs on a KVD
}

// A capture that did not get every setting says which, and the settings it did get are still
// written to the file. Settings the device does not have are not counted as missed.
TEST(ServiceModelsTest, ACaptureThatMissedSettingsSaysWhichAndStillWritesTheFile) {
  struct Case {
    uint8_t kind;
    std::map<std::string, std::string> settings;  // the model's values, unreadable ones too
    uint32_t missed;
    const char* names;
  };
  const Case cases[] = {
      {kKindTk7Pro, {{"contr", ""}}, kInstContrast, "contrast"},
      {kKindSorbex4, {{"tau", "x"}}, kInstHadjTau, "tau and hadj"},
      {kKindVantor,
       {{"sn", ""}, {"calprefs", ""}},
       kInstSerialNumber | kInstCalprefs,
       "serial number, calprefs"},
      {kKindRk20, {{"w", "x"}}, kSetWake, "measurement interval"},
      // Traits that say "no radio": the radio's settings are not the device's to miss.
      {kKindRk20, {{"trait", "255"}}, 0, ""},
      // The capture asks for a build text, which a Gatehold's firmware does not have.
      {kKindGatehold, {}, 0, ""},
      {kKindVantor, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " " << c.names);
    testing_support::TempDir dir;
    const std::string path = dir.Path("unit.settings.txt");
    sim::Scenario s;
    s.device.kind = c.kind;
    s.device.settings = c.settings;
    ModelBench bench(s);
    InstrumentService service(nullptr);
    DeviceIdentity identity{};
    ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
    service.missedMask = 0xFFFFFFFF;
    EXPECT_EQ(QPSaveInfo(&service, path.c_str()), 1);
    EXPECT_EQ(service.missedMask, c.missed);
    EXPECT_EQ(SettingNames(c.kind, service.missedMask), c.names);
    EXPECT_EQ(service.savedMask & c.missed, 0u);

    InstrumentService fromFile(nullptr);
    fromFile.deviceKind = c.kind;
    ASSERT_EQ(ReadInfoFile(&fromFile, path.c_str()), 1);
    const bool logger = SettingsOfKind(c.kind).store == SettingsStore::kLogger;
    const uint32_t held = logger ? fromFile.savedMask : fromFile.settings.settingsMask;
    EXPECT_EQ(held & c.missed, 0u);
    EXPECT_NE(held, 0u);
  }
}

struct CaptureCase {
  uint8_t kind;
  std::vector<std::string> words;  // the model's settings that the capture carries
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
  *os << int(c.kind);
}

class SaveRestoreTest : public ::testing::TestWithParam<CaptureCase> {};

// The update's order: capture, the loader erases and programs (the information memory
// included), the new firmware starts with factory settings, the settings go back.
TEST_P(SaveRestoreTest, EveryCapturedSettingIsBackAfterTheInformationMemoryWasErased) {
  const CaptureCase& c = GetParam();
  testing_support::TempDir dir;
  const std::string path = dir.Path("unit.settings.txt");
  sim::Scenario s;
  s.device.kind = c.kind;
  ModelBench bench(s);
  InstrumentService service(nullptr);
  DeviceIdentity identity{};
  ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
  const std::map<std::string, std::string> captured = bench.setup.device->settings();
  ASSERT_EQ(QPSaveInfo(&service, path.c_str()), 1);
  ASSERT_EQ(QPDisconnect(&service), 1);

  HostBSL host(nullptr);
  DeviceIdentity id{};
  FillDeviceIdentity(c.kind, kAnyVersion, &id);
  const sim::Loader& loader = bench.setup.device->loader();
  // A small firmware where the kind's main flash starts, its reset vector pointing there.
  char image[96];
  std::snprintf(image, sizeof image, "@%X\n31 40 00 0A\n@FFFE\n%02X %02X\nq\n", id.mainFlashStart,
                id.mainFlashStart & 0xFF, (id.mainFlashStart >> 8) & 0xFF);
  ASSERT_EQ(BSLLoadTIText(&host, image, std::strlen(image), "new.txt"), 1);
  ASSERT_EQ(BSLConnect(&host, "ttyUSB0", static_cast<int32_t>(id.loaderBaud), 0, 3),
            loader.version);
  ASSERT_GT(BSLEraseINFO(&host, id.infoStart, id.infoSegments, id.infoSegmentSize, id.addressMode),
            0);
  EXPECT_TRUE(engine_test::InfoErased(loader.flash(), id));
  ASSERT_GT(BSLEraseFlash(&host, id.mainFlashStart, id.mainFlashEnd, id.addressMode), 0);
  ASSERT_GT(BSLSendFirmware(&host, id.addressMode), 0);
  ASSERT_GT(BSLSendVectors(&host), 0);
  EXPECT_EQ(BSLDisconnect(&host), 1);
  PumpWait(id.restartDelayMs);
  bench.Tick();
  ASSERT_FALSE(loader.Running());

  const std::map<std::string, std::string> erased = bench.setup.device->settings();
  for (const std::string& word : c.words) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(captured.count(word));
    ASSERT_FALSE(captured.at(word).empty());
    // The radio module keeps its own settings; everything else was lost.
    if (word != "rch" && word != "rsch") {
      EXPECT_NE(erased.count(word) ? erased.at(word) : "", captured.at(word));
    }
  }

  ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
  EXPECT_GE(QPRestoreInfo(&service, path.c_str(), nullptr), 0);
  const std::map<std::string, std::string> restored = bench.setup.device->settings();
  for (const std::string& word : c.words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(restored.count(word) ? restored.at(word) : "", captured.at(word));
  }
  EXPECT_TRUE(bench.context.refused.empty()) << bench.context.refused.front();
  EXPECT_EQ(bench.wire->lostAnswers, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SaveRestoreTest,
    ::testing::Values(
        CaptureCase{kKindRk2b, {"i", "sn", "w", "padc", "ports", "build"}},
        CaptureCase{kKindRk20,
                    {"i", "sn", "w", "padc", "ports", "r", "data", "build", "adc30", "adc15", "rch",
                     "rsch"}},
        CaptureCase{kKindGatehold, {"i", "sn", "data", "rch", "rsch"}},
        CaptureCase{kKindSorbexLite, {"sn", "lang", "contr", "fvals", "uvals"}},
        CaptureCase{kKindTk7Pro, {"sn", "contr", "units", "adc", "build"}},
        CaptureCase{kKindLumiraLx60, {"adccal", "loc", "x", "ext"}},
        CaptureCase{kKindStomatalGauge, {"sn", "contr", "fvals", "units", "build"}},
        CaptureCase{kKindHumeraIg,
                    {"sn", "adccal", "wtoffset", "p1offset", "auto", "wtfactory", "sys"}},
        CaptureCase{kKindSorbexSeries3, {"adccal", "config"}}, CaptureCase{kKindKvd, {"i", "sn"}},
        CaptureCase{kKindVantor,
                    {"i", "sn", "contr", "build", "adc15", "adc30", "calprefs", "cal 0", "cal 1",
                     "sensorlist", "units"}},
        CaptureCase{kKindSorbex4,
                    {"sn", "config", "build", "user 0", "user 1", "eqn 0", "tadj", "tau", "hadj"}}),
    [](const auto& info) { return std::to_string(info.param.kind); });

}  // namespace
