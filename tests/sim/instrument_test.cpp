/*
 * Drives each instrument model through a scripted host and checks its answers byte for byte. Built
 * turns a scenario into a setup with BuildSetup and binds a Host to the setup's line. Kind gives a
 * scenario that differs from the default only in its device kind. Tests then check the answer
 * text, whose framing depends on the kind, the journal in context.refused, and the settings seen
 * through setup.device. Virtual time moves only through Host::Send and Host::Wait, so the clock
 * and loader tests depend on the order of their calls.
 */
#include "sim/instrument.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "tests/sim/sim_host.h"

namespace {

using sim_testing::Host;

// Member order matters: scenario is filled in the initialiser list before the body hands it to
// BuildSetup, and host is made only when BuildSetup returns an empty reason.
struct Built {
  explicit Built(sim::Scenario s) : scenario(std::move(s)) {
    why = sim::BuildSetup(scenario, context, &setup);
    if (why.empty()) host = std::make_unique<Host>(*setup.line);
  }
  std::string Send(const std::string& bytes) { return host->Send(bytes); }
  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::string why;
  std::unique_ptr<Host> host;
};

sim::Scenario Kind(uint8_t kind) {
  sim::Scenario s;
  s.device.kind = kind;
  return s;
}

// Some kinds wrap the answer in carriage returns, others end it with CR LF before the prompt: kind
// 3 gives \rRK20 1.19\r> while kind 6 gives SLITE 2.05\r\n> with nothing before the name.
TEST(InstrumentTest, VersionAnswerNamesTheKindInItsOwnLayout) {
  struct Case {
    uint8_t kind;
    const char* answer;
  };
  const Case cases[] = {
      {3, "\rRK20 1.19\r>"},  {4, "\rGH 1.10\r>"},   {2, "\rRK2B 2.05\r>"},
      {6, "SLITE 2.05\r\n>"}, {7, "TK 1.20\r\n>"},   {9, "GX 1.10\r\n>"},
      {15, "SB4 1.00\r\n>"},  {13, "KVD 1.30\r\n>"}, {14, "VR 1.23\r\n>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Built b(Kind(c.kind));
    ASSERT_EQ(b.why, "");
    EXPECT_EQ(b.Send("get -ver\r"), c.answer);
  }
}

// Each value comes back exactly as set, inside the kind's framing, and nothing is journaled. In
// the -adc30 case the last value, 170, equals the sum of the ten before it; the refusal test sends
// 171 instead.
TEST(InstrumentTest, SettingsRoundTripInEveryValueForm) {
  struct Case {
    uint8_t kind;
    const char* set;
    const char* get;
    const char* answer;
  };
  const Case cases[] = {
      {3, "set -i FIELD7\r", "get -i\r", "\rFIELD7\r>"},
      {3, "set -w 300\r", "get -w\r", "\r300\r>"},
      {3, "set -ports 1 2 3 4 5\r", "get -ports\r", "\r1 2 3 4 5\r>"},
      {3, "set -rsch 1F\r", "get -rsch\r", "\r1F\r>"},
      {3, "set -adc30 10 20 11 21 12 22 13 23 14 24 170\r", "get -adc30\r",
       "\r10 20 11 21 12 22 13 23 14 24 170\r>"},
      {7, "set -adc 0123456789ABCDEF\r", "get -adc\r", "\r\n0123456789ABCDEF\r\n>"},
      {14, "set -units kPa mm C\r", "get -units\r", "\r\nkPa mm C\r\n>"},
      {15, "set -user 11 x = y * 2\r", "get -user 11\r", "\r\nx = y * 2\r\n>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Built b(Kind(c.kind));
    ASSERT_EQ(b.why, "");
    EXPECT_NE(b.Send(c.set).find("OK"), std::string::npos);
    EXPECT_EQ(b.Send(c.get), c.answer);
    EXPECT_TRUE(b.context.refused.empty());
  }
}

// Every refusal answers with ERROR and adds exactly one entry to context.refused.
TEST(InstrumentTest, RefusesWhatTheDeviceWouldNotTake) {
  struct Case {
    uint8_t kind;
    const char* command;
  };
  const Case cases[] = {
      {3, "set -adc30 10 20 11 21 12 22 13 23 14 24 171\r"},  // checksum off by one
      {3, "set -i TOOLONGNAME\r"},
      {3, "set -trait 3\r"},                // read-only
      {7, "set -adc 0123456789ABCDEFG\r"},  // 17 characters
      {7, "get -lang\r"},                   // not a TK7 Pro setting
      {14, "set -cal 20 x\r"},              // the list has 20 entries
      {13, "get -sec\r"},                   // the KVD has no clock
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Built b(Kind(c.kind));
    EXPECT_NE(b.Send(c.command).find("ERROR"), std::string::npos);
    EXPECT_EQ(b.context.refused.size(), 1u);
  }
}

// The same serial number query is refused before login and again after logout.
TEST(InstrumentTest, ServiceLoginGuardsTheSettingsOfKindsThatNeedIt) {
  sim::Scenario s = Kind(6);
  s.device.settings["sn"] = "SL-0042";
  Built b(s);
  EXPECT_EQ(b.Send("get -sn\r"), "\r\nERROR\r\n>");
  EXPECT_EQ(b.Send("get -ver\r"), "SLITE 2.05\r\n>");  // identification needs no login
  EXPECT_EQ(b.Send("login *7290\r"), "\r\nOK\r\n>");
  EXPECT_EQ(b.Send("get -sn\r"), "\r\nSL-0042\r\n>");
  EXPECT_EQ(b.Send("logout\r"), "\r\nOK\r\n>");
  EXPECT_EQ(b.Send("get -sn\r"), "\r\nERROR\r\n>");
}

// An empty name keeps the framing, so the answer is only the two carriage returns and the prompt.
TEST(InstrumentTest, UninitialisedLoggerAnswersItsNameEmpty) {
  sim::Scenario s = Kind(3);
  s.device.settings["i"] = "";
  Built b(s);
  EXPECT_EQ(b.Send("get -i\r"), "\r\r>");
}

// Version 164 shows as 1.64 on the status page, a set is taken with a bare prompt and no OK, and
// the next show reflects the new wake value.
TEST(InstrumentTest, OldFirmwareLoggerRefusesGetAndShowsItsStatusPage) {
  sim::Scenario s = Kind(3);
  s.device.oldFirmware = true;
  s.device.version = 164;
  s.device.resets = 4;
  s.device.settings = {{"i", "OLDRK"}, {"w", "60"}, {"r", "1"}};
  Built b(s);
  EXPECT_EQ(b.Send("get -ver\r"), "\rERROR\r>");
  EXPECT_EQ(b.Send("show\r"), "\rID: OLDRK\rVersion: 1.64\rRadio: 1\rWake: 60\rResets: 4\r>");
  EXPECT_EQ(b.Send("set -w 120\r"), "\r>");
  EXPECT_NE(b.Send("show\r").find("Wake: 120"), std::string::npos);
  EXPECT_EQ(b.Send("yes\r"), "\rErasing... OK!\r>");
}

// Kind 8 counts seconds: set to 86400 and left for 10000 ms, it reads 86410. Kind 3 takes time and
// date as two sets and gives them back together.
TEST(InstrumentTest, ClockKeepsTimeInBothForms) {
  Built seconds(Kind(8));
  EXPECT_EQ(seconds.Send("set -sec 86400\r"), "\r\nOK\r\n>");
  seconds.host->Wait(10'000);
  EXPECT_EQ(seconds.Send("get -sec\r"), "\r\n86410\r\n>");

  Built date(Kind(3));
  EXPECT_EQ(date.Send("set -t 13:45:07\r"), "\rOK\r>");
  EXPECT_EQ(date.Send("set -d 2026-2-28\r"), "\rOK\r>");
  EXPECT_EQ(date.Send("get -t\r"), "\rDate\\Time: 2026-2-28 13:45:07\r>");
}

// Host keeps only emissions sent at its own rate, so the loader's answer to the first carriage
// return is lost at 9600; at 57600 the loader handshake follows, and a firmware command then gets
// ?\r.
TEST(InstrumentTest, BootLineHandsTheLineToTheLoaderAtItsRate) {
  Built b(Kind(15));
  EXPECT_EQ(b.Send("boot TZRK\r"), "\r\nStarting QuorBSL\r\n>");
  EXPECT_EQ(b.Send("\r"), "");  // the loader listens at 57600
  b.host->baud = 57600;
  EXPECT_EQ(b.Send("\r"), "$");
  EXPECT_EQ(b.Send("P"), "#");
  EXPECT_EQ(b.Send("boot XXXX\r"), "?\r");
}

// Boot and handshake go in one Send, then a framed erase of the information segment at 0x1000;
// afterwards sn is empty, contr is 0 and the calibration entry is gone.
TEST(InstrumentTest, ErasingInformationMemoryBringsBackFactorySettings) {
  sim::Scenario s = Kind(14);
  s.device.settings = {{"sn", "VR-77"}, {"cal 0", "a"}, {"contr", "12"}};
  Built b(s);
  b.Send("boot TZRK\r\rP");
  b.Send(sim_testing::Framed("X1000"));
  EXPECT_EQ(b.setup.device->settings().at("sn"), "");
  EXPECT_EQ(b.setup.device->settings().at("contr"), "0");
  EXPECT_EQ(b.setup.device->settings().count("cal 0"), 0u);
}

}  // namespace
