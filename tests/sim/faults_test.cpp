// One test per kind of fault the simulator can inject.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "sim/sim_text.h"
#include "tests/sim/sim_host.h"

namespace {

using sim_testing::Framed;
using sim_testing::Host;

// Fixture for the fault tests: faults are written into the scenario, then the setup is built from
// it, and a Host talks to the resulting line.
class FaultTest : public ::testing::Test {
 protected:
  // Applies each fault in list order and asserts that ApplyFault returns an empty error string,
  // then builds the setup for device kind 13 unless another kind is given.
  void Build(std::initializer_list<std::pair<const char*, const char*>> faults, uint8_t kind = 13) {
    scenario.device.kind = kind;
    for (const auto& [name, value] : faults) ASSERT_EQ(sim::ApplyFault(name, value, &scenario), "");
    ASSERT_EQ(sim::BuildSetup(scenario, context, &setup), "");
    host = std::make_unique<Host>(*setup.line);
  }
  std::string Send(const std::string& bytes) { return host->Send(bytes); }
  // Starts the sensor's loader and connects to it through the pass-through.
  void SensorLoader() {
    // '[' enters the relay and |?B! starts the sensor's loader; the leading '0' is the address
    // this default scenario's sensor answers with.
    ASSERT_EQ(Send("[|?B!"), "0\r\n");
    // ']' switches to pass-through, and the loader then answers '\r' with '$' and 'P' with '#'.
    ASSERT_EQ(Send("]\rP"), "$#");
  }
  // Builds a write block whose two words both equal i, e.g. Block(2) sends Framed("W00020002").
  std::string Block(int i) { return Framed(sim::Format("W%04X%04X", i, i)); }

  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<Host> host;
};

TEST_F(FaultTest, LineLosesAndDamagesBytesRepeatably) {
  // Each run builds a fresh scenario with one line fault at the given rate and seed 42, sends 50
  // battery queries, and returns everything heard plus the line's lost, corrupted and added byte
  // counts.
  auto run = [](const char* fault, const char* rate) {
    sim::Scenario s;
    EXPECT_EQ(sim::ApplyFault(fault, rate, &s), "");
    EXPECT_EQ(sim::ApplyFault("seed", "42", &s), "");
    sim::SimContext c;
    sim::Setup setup;
    EXPECT_EQ(sim::BuildSetup(s, c, &setup), "");
    Host host(*setup.line);
    std::string heard;
    for (int i = 0; i < 50; ++i) heard += host.Send("get -batt\r");
    return std::make_pair(heard,
                          setup.line->lost() + setup.line->corrupted() + setup.line->added());
  };
  std::string clean;
  // Fifty undamaged exchanges would produce exactly this text.
  for (int i = 0; i < 50; ++i) clean += "\r\n85\r\n>";
  for (const char* fault : {"loss", "corruption", "noise"}) {
    SCOPED_TRACE(fault);
    const auto [heard, damaged] = run(fault, "0.05");
    EXPECT_GT(damaged, 10u);
    // Because the seed is fixed, a second run must reproduce the same bytes and the same counts.
    EXPECT_EQ(run(fault, "0.05"), std::make_pair(heard, damaged));  // same seed, same damage
    // Damaged commands are refused, damaged answers arrive damaged. With 18 bytes an exchange
    // at 5%, about 40% of the exchanges come through whole.
    EXPECT_NE(heard, clean);
    size_t intact = 0;
    // The step past each match keeps one intact answer from being counted twice.
    for (size_t at = 0; (at = heard.find("\r\n85\r\n>", at)) != std::string::npos; ++at) ++intact;
    EXPECT_LT(intact, 50u);
    EXPECT_GT(intact, 5u);
  }
}

TEST_F(FaultTest, LoaderStopsAnsweringAfterNBlocks) {
  Build({{"sensor-silent-after-blocks", "2"}});
  SensorLoader();
  // Prepares the flash before the blocks; these answers are not checked.
  Send(Framed("X1100"));
  Send(Framed("@1100"));
  EXPECT_EQ(Send(Block(1)), "+\r");
  EXPECT_EQ(Send(Block(2)), "+\r");
  EXPECT_EQ(Send(Block(3)), "");
  EXPECT_EQ(Send("\r"), "");
  // Block 2's word reached flash, but block 3 was dropped, so the next word still reads 0xFFFF.
  EXPECT_EQ(setup.sensor->loader().flash().ReadWord(0x1104), 0x0002);
  EXPECT_EQ(setup.sensor->loader().flash().ReadWord(0x1108), 0xFFFF);
}

TEST_F(FaultTest, PowerLostMidWriteComesBackInTheLoaderWhenTheOutageEnds) {
  // This constant must agree with the "7000" fault value below.
  constexpr uint32_t kOutageMs = 7000;  // longer than the default
  Build({{"sensor-power-loss-at-block", "2"}, {"sensor-power-off-ms", "7000"}});
  SensorLoader();
  Send(Framed("X1100"));
  Send(Framed("@1100"));
  EXPECT_EQ(Send(Block(1)), "+\r");
  EXPECT_EQ(Send(Framed("W1111222233334444")), "");  // the lights go out half-way
  // Only the first word of the interrupted block was written before the power went out.
  EXPECT_EQ(setup.sensor->loader().flash().ReadWord(0x1104), 0x1111);
  EXPECT_EQ(setup.sensor->loader().flash().ReadWord(0x1108), 0xFFFF);
  // 100 ms before the outage ends the sensor is still silent; only after the last 100 ms does it
  // answer.
  host->Wait(kOutageMs - 100);
  EXPECT_EQ(Send("\r"), "");
  host->Wait(100);
  // Back, without a valid application: the loader, already connected.
  EXPECT_EQ(Send("\r"), "?\r");
  // The backtick returns to normal mode, and a relayed query gets no reply because the sensor is
  // sitting in its loader.
  EXPECT_EQ(Send("`[|?I!"), "");
  EXPECT_EQ(Send("`get -ver\r"), "KVD 1.30\r\n>");  // the communication device was not hit
}

TEST_F(FaultTest, EchoRepeatsEveryCommand) {
  Build({{"echo", ""}});
  EXPECT_EQ(Send("get -batt\r"), "get -batt\r\r\n85\r\n>");
}

TEST_F(FaultTest, SlowAnswersArriveLater) {
  Build({});
  Send("get -batt\r");
  const uint32_t normal = host->lastAfterMs;
  // Resets the scenario, since Build adds faults on top of whatever the scenario already holds.
  scenario = {};
  Build({{"slow", "700"}});
  Send("get -batt\r");
  // The slow fault adds exactly its value, in milliseconds, to the answer's delay.
  EXPECT_EQ(host->lastAfterMs, normal + 700);
}

TEST_F(FaultTest, LowBattery) {
  Build({{"low-battery", ""}});
  EXPECT_EQ(Send("get -batt\r"), "\r\n5\r\n>");
}

TEST_F(FaultTest, MissingLoaders) {
  Build({{"no-loader", ""}, {"sensor-no-loader", ""}}, 3);
  EXPECT_EQ(Send("boot TZRK\r"), "\rQuorBSL MISSING\r>");
  scenario = {};
  Build({{"sensor-no-loader", ""}});
  EXPECT_EQ(Send("[|?B!"), "0No BSL\r\n");
  EXPECT_EQ(Send("]\r"), "");
}

TEST_F(FaultTest, FirmwareCheckReportsCorruptCode) {
  Build({{"corrupt-check", ""}, {"sensor-corrupt-check", ""}});
  EXPECT_EQ(Send("post\r"), "\r\nCode Corrupt!\r\n>");
  EXPECT_EQ(Send("[|?post!"), "0Code Corrupt!\r\n");
}

TEST_F(FaultTest, BrokenDataFlash) {
  Build({{"data-flash-fail", ""}}, 7);
  EXPECT_EQ(Send("yes\r"), "\r\nDataFlash FAIL\r\n>");
  // The failed data flash must not be counted as an erasure.
  EXPECT_EQ(setup.device->dataErasures(), 0);
}

TEST_F(FaultTest, UnknownFaultsAndBadValuesAreNamed) {
  sim::Scenario s;
  // Each call names a problem: an unknown fault, a rate above 1, a sensor fault that is not
  // defined, and a duration that is not a number.
  EXPECT_NE(sim::ApplyFault("gremlins", "", &s), "");
  EXPECT_NE(sim::ApplyFault("loss", "1.5", &s), "");
  EXPECT_NE(sim::ApplyFault("sensor-low-battery", "", &s), "");
  EXPECT_NE(sim::ApplyFault("power-off-ms", "soon", &s), "");
}

}  // namespace
