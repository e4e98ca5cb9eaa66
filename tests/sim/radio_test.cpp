// The radio module behind a logger: the escape and its guard times, the AT command mode, the
// old firmware's "term" pass-through, and the new firmware's own radio commands.
#include "sim/radio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/scenario.h"
#include "tests/sim/sim_host.h"

namespace {

using sim_testing::Host;

// A logger model and a scripted host.
struct Bench {
  void Build(uint8_t kind, bool oldFirmware = false) {
    scenario.device.kind = kind;
    scenario.device.oldFirmware = oldFirmware;
    ASSERT_EQ(sim::BuildSetup(scenario, context, &setup), "");
    host = std::make_unique<Host>(*setup.line);
  }
  std::string Send(const std::string& bytes) { return host->Send(bytes); }
  const sim::RadioModule& Radio() {
    setup.line->Tick(host->now);
    return *setup.device->radio();
  }

  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<Host> host;
};

class RadioTest : public ::testing::Test, public Bench {};

TEST_F(RadioTest, EscapeNeedsSilenceBeforeAndAnswersOnlyAfterTheGuardTime) {
  Build(3);  // Rk20, new firmware, channel 3
  ASSERT_EQ(Send("get -i\r"), "\rFIELD1\r>");
  // Straight after a command: three '+' are data, the firmware's to read.
  EXPECT_EQ(Send("+++"), "");
  EXPECT_FALSE(Radio().commandMode());

  host->Wait(sim::kRadioGuardMs);
  EXPECT_EQ(Send("+++"), "OK\r");
  EXPECT_GE(host->lastAfterMs, sim::kRadioGuardMs);
  EXPECT_TRUE(Radio().commandMode());

  // A command sent within the guard time after the escape is lost, and journaled.
  host->now -= sim::kRadioGuardMs / 2;
  EXPECT_EQ(Send("ATHP\r"), "");
  EXPECT_FALSE(context.refused.empty());
  host->Wait(sim::kRadioGuardMs);
  EXPECT_EQ(Send("ATHP\r"), "3\r");
  EXPECT_EQ(Send("ATCN\r"), "OK\r");
  EXPECT_FALSE(Radio().commandMode());
  // The '+' of the first try did not stay in the firmware's command line.
  EXPECT_EQ(Send("get -i\r"), "\rFIELD1\r>");
}

TEST_F(RadioTest, CommandModeSetsQueriesSavesAndLeaves) {
  Build(4);                        // Gatehold: channel 2, subchannel 55
  EXPECT_EQ(Send("+++"), "OK\r");  // nothing heard before: the guard before is kept
  EXPECT_EQ(Send("ATHP5\r"), "OK\r");
  EXPECT_EQ(Send("ATDT1b2C\r"), "OK\r");
  EXPECT_EQ(Send("ATHP\r"), "5\r");
  EXPECT_EQ(Send("ATDT\r"), "1B2C\r");
  EXPECT_EQ(Send("ATVR\r"), "1A2B\r");
  const size_t refusedBefore = context.refused.size();
  EXPECT_EQ(Send("ATHP7\r"), "ERROR\r");  // channels go up to 6
  EXPECT_EQ(Send("ATXX\r"), "ERROR\r");
  EXPECT_EQ(context.refused.size(), refusedBefore + 2);
  EXPECT_EQ(Radio().channel(), 5u);
  EXPECT_EQ(Radio().savedChannel(), 2u);  // not saved yet
  EXPECT_EQ(Radio().savedSubchannel(), 0x55u);
  EXPECT_EQ(Send("ATWR\r"), "OK\r");
  EXPECT_EQ(Radio().savedChannel(), 5u);
  EXPECT_EQ(Radio().savedSubchannel(), 0x1B2Cu);
  EXPECT_EQ(Send("ATCN\r"), "OK\r");
  // Back with the firmware, which reads the module.
  EXPECT_EQ(Send("ATHP\r"), "\rERROR\r>");
  EXPECT_EQ(Send("get -rch\r"), "\r5\r>");

  // Command mode left alone ends by itself.
  host->Wait(sim::kRadioGuardMs);
  EXPECT_EQ(Send("+++"), "OK\r");
  host->Wait(sim::kRadioCommandTimeoutMs);
  EXPECT_FALSE(Radio().commandMode());
  EXPECT_EQ(Send("get -rsch\r"), "\r1B2C\r>");
}

TEST_F(RadioTest, OldFirmwarePassesTheLineToTheModuleBetweenTwoTerms) {
  scenario.device.version = 150;
  Build(1, true);  // Rk2 with old firmware
  EXPECT_EQ(Send("term\r"), "");
  EXPECT_EQ(Send("show\r"), "");  // data for the air
  host->Wait(sim::kRadioGuardMs);
  EXPECT_EQ(Send("+++"), "OK\r");
  EXPECT_EQ(Send("ATDT42\r"), "OK\r");
  EXPECT_EQ(Send("ATWR\r"), "OK\r");
  EXPECT_EQ(Send("ATCN\r"), "OK\r");
  EXPECT_EQ(Radio().savedSubchannel(), 0x42u);
  EXPECT_EQ(Send("term\r"), "\r>");
  EXPECT_NE(Send("show\r").find("Version: 1.50"), std::string::npos);
  EXPECT_TRUE(context.refused.empty());

  // Without a radio "term" is an unknown command.
  sim::Scenario s;
  s.device.kind = 2;
  s.device.oldFirmware = true;
  sim::SimContext c;
  sim::Setup noRadio;
  ASSERT_EQ(sim::BuildSetup(s, c, &noRadio), "");
  Host h(*noRadio.line);
  EXPECT_EQ(h.Send("term\r"), "\rERROR\r>");
}

TEST(RadioKindsTest, NewFirmwareRadioCommandsAnswerInTheKindsWay) {
  struct Case {
    uint8_t kind;
    const char* setAnswer;
    const char* getAnswer;
  };
  const Case cases[] = {
      {1, "\rOK\r\rOK\r>", "\rOK\r5\r>"},  // the Rk2 relays its module's confirmations
      {3, "\rOK\r>", "\r5\r>"},
      {4, "\rOK\r>", "\r5\r>"},
      {5, "\rOK\r>", "\r5\r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    Bench t;
    t.Build(c.kind);
    EXPECT_EQ(t.Send("set -rch 5\r"), c.setAnswer);
    EXPECT_EQ(t.Send("get -rch\r"), c.getAnswer);
    EXPECT_EQ(t.Radio().savedChannel(), 5u);
    EXPECT_EQ(t.Send("set -rch 7\r").find("OK"), std::string::npos);
    EXPECT_EQ(t.Radio().savedChannel(), 5u);
  }
}

}  // namespace
