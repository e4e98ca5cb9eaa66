// The radio module of a logger model, configured by the engine: MSRadioCommand (the logger's
// own radio commands on new firmware, the "term" pass-through and the AT command mode on old
// firmware) and Rz3Config (the module's AT command mode, reached by its escape). What was
// written must be in the module's own memory, and the logger must be back with its firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/device_family.h"
#include "protocol/device_settings.h"
#include "protocol/logger_commands.h"
#include "tests/engine/model_bench.h"

namespace {

using engine_test::ModelBench;

constexpr uint32_t kBoth = kSetRadioChannel | kSetRadioSubchannel;
constexpr uint32_t kAll = kBoth | kSetRadioVersion;

enum class Road { kMSRadioCommand, kRz3Config };

struct Case {
  uint8_t kind;
  bool oldFirmware;
  Road road;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << int(c.kind) << (c.oldFirmware ? " old" : " new")
      << (c.road == Road::kRz3Config ? " Rz3Config" : " MSRadioCommand");
}

// Writes channel and subchannel, then reads them and the version back, by the case's road.
int32_t Radio(DeviceConnection* conn, Road road, uint8_t direction, int32_t* channel,
              int32_t* subchannel, char* version, uint32_t* mask) {
  if (road == Road::kMSRadioCommand)
    return MSRadioCommand(conn, channel, subchannel, version, direction, mask);
  uint32_t ch = static_cast<uint32_t>(*channel), sub = static_cast<uint32_t>(*subchannel);
  const int32_t rc = Rz3Config(conn, &ch, &sub, version, direction, mask);
  *channel = static_cast<int32_t>(ch);
  *subchannel = static_cast<int32_t>(sub);
  return rc;
}

class RadioModelsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RadioModelsTest, WhatIsWrittenIsSavedInTheModuleAndReadBack) {
  const Case& c = GetParam();
  sim::Scenario s;
  s.device.kind = c.kind;
  s.device.oldFirmware = c.oldFirmware;
  ModelBench bench(s);
  ASSERT_EQ(bench.Connect(), 1);
  EXPECT_EQ(IsOldFirmware(bench.conn.device), c.oldFirmware);
  // Old firmware is known by its refusing "get -ver"; nothing after that may be refused.
  const size_t refusedAtConnect = bench.context.refused.size();
  const sim::RadioModule& module = *bench.setup.device->radio();
  const uint32_t channelBefore = module.savedChannel();

  int32_t channel = 6, subchannel = 0xBEEF;
  ASSERT_NE(static_cast<uint32_t>(channel), channelBefore);
  uint32_t mask = kBoth;
  EXPECT_EQ(Radio(&bench.conn, c.road, kWrite, &channel, &subchannel, nullptr, &mask), 1);
  EXPECT_EQ(mask, kBoth);
  bench.Tick();
  EXPECT_EQ(module.savedChannel(), 6u);
  EXPECT_EQ(module.savedSubchannel(), 0xBEEFu);
  EXPECT_FALSE(module.commandMode());

  channel = subchannel = -1;
  char version[kRadioVersionSize] = "x";
  mask = kAll;
  EXPECT_EQ(Radio(&bench.conn, c.road, kRead, &channel, &subchannel, version, &mask), 1);
  EXPECT_EQ(mask, kAll);
  EXPECT_EQ(channel, 6);
  EXPECT_EQ(subchannel, 0xBEEF);
  EXPECT_EQ(version, module.version());

  // The logger's firmware has the line again: its name is read as before.
  char name[kDeviceNameSize] = "";
  const int32_t named =
      c.oldFirmware ? ParseShowCommand(&bench.conn, name) : NameCommand(&bench.conn, name, kRead);
  EXPECT_EQ(named, 1);
  EXPECT_EQ(name, bench.setup.device->settings().at("i"));
  EXPECT_EQ(bench.context.refused.size(), refusedAtConnect) << bench.context.refused.back();
  EXPECT_EQ(bench.wire->lostAnswers, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Loggers, RadioModelsTest,
    ::testing::Values(Case{kKindRk2, false, Road::kMSRadioCommand},  // "OK\r\rOK" confirms
                      Case{kKindRk20, false, Road::kMSRadioCommand},
                      Case{kKindGatehold, false, Road::kMSRadioCommand},
                      Case{kKindRk2, true, Road::kMSRadioCommand},  // "term" pass-through
                      Case{kKindRk20, false, Road::kRz3Config},     // escape on the firmware's line
                      Case{kKindLinkhold, false, Road::kRz3Config}));

TEST(RadioModelsTest, Rz3ConfigOnALoggerWithoutARadioGetsNoCommandMode) {
  sim::Scenario s;
  s.device.kind = kKindRk2b;
  ModelBench bench(s);
  ASSERT_EQ(bench.Connect(), 1);
  uint32_t channel = 1, subchannel = 2, mask = kBoth;
  EXPECT_EQ(Rz3Config(&bench.conn, &channel, &subchannel, nullptr, kWrite, &mask),
            kRadioConfigFailed);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(bench.setup.device->radio(), nullptr);
}

}  // namespace
