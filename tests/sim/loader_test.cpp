/*
 * Tests the loader on its own: the line checksum, the handshake, the framed commands that set an
 * address, write words, erase segments and load vectors, the restart into firmware and the waiting
 * timeout. The fixture counts firmware starts and information erasures through the loader's two
 * callbacks. Feed sends at 9600 and moves now one millisecond past the latest emission, so each
 * call begins after the previous answers. Connect must follow Start before framed commands are
 * taken.
 */
#include "sim/loader.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_text.h"
#include "tests/sim/sim_host.h"

namespace {

using sim::Loader;
using sim_testing::Framed;

class LoaderTest : public ::testing::Test {
 protected:
  // context is declared before loader, so it is constructed first and exists when the loader
  // constructor receives it.
  explicit LoaderTest(const sim::FlashLayout& layout = sim::kStandardLayout)
      : loader("unit", layout, context) {
    loader.onFirmwareStart = [this](bool programmed) {
      ++firmwareStarts;
      programmedStarts += programmed;
    };
    loader.onInfoErased = [this] { ++infoErasures; };
  }
  // Unlike Host::Send, Feed keeps emissions of every rate.
  std::string Feed(const std::string& bytes) {
    sim::Emissions out;
    loader.Receive(bytes, now, 9600, &out);
    std::string heard;
    uint32_t last = 0;
    for (const auto& e : out) {
      heard += e.bytes;
      last = std::max(last, e.afterMs);
    }
    now += last + 1;
    return heard;
  }
  void Connect() {
    ASSERT_TRUE(loader.Start(now));
    ASSERT_EQ(Feed("\r"), "$");
    ASSERT_EQ(Feed("P"), "#");
  }

  sim::SimContext context;
  Loader loader;
  uint64_t now = 5000;
  int firmwareStarts = 0, programmedStarts = 0, infoErasures = 0;
};

// Worked values: g. gives 103 + 46 = 149; 600 z make 73200, which wraps to 7665; 537 z plus 0x15
// make exactly 65535, which wraps to 0; byte 0xFF counts as -1, giving 65534.
TEST(LoaderChecksumTest, SumsSignedCharacterCodesModulo65535) {
  EXPECT_EQ(sim::LoaderChecksum("g."), 103 + 46);
  EXPECT_EQ(sim::LoaderChecksum("X1100."), 'X' + '1' + '1' + '0' + '0' + '.');
  EXPECT_EQ(sim::LoaderChecksum(std::string(600, 'z')), 600 * 122 - 65535);  // wraps at 65535
  EXPECT_EQ(sim::LoaderChecksum(std::string(537, 'z') + "\x15"), 0);         // not at 65536
  EXPECT_EQ(sim::LoaderChecksum("\xFF"), 65534);                             // -1, signed
}

// Before P the loader answers only carriage returns; once connected, a bare carriage return or an
// unknown line gets ?\r.
TEST_F(LoaderTest, HandshakeAndWhatAConnectedLoaderSaysToNonCommands) {
  ASSERT_TRUE(loader.Start(now));
  EXPECT_EQ(Feed("get -ver\r"), "$");  // waiting: only carriage returns are answered
  EXPECT_EQ(Feed("P"), "#");
  EXPECT_EQ(Feed("\r"), "?\r");
  EXPECT_EQ(Feed("boot TZRK\r"), "?\r");
  EXPECT_EQ(Feed("get -ver\r"), "+12+\r");  // what the firmware's version query meets
  EXPECT_EQ(Feed(Framed("g")), "+12+\r");
}

// Flipping the low bit of the last checksum digit breaks the line; the retry still lands at
// 0x2000, so the refused write moved neither the flash nor the write address.
TEST_F(LoaderTest, LineWithWrongChecksumIsRefusedAndChangesNothing) {
  Connect();
  std::string line = Framed("@2000");
  EXPECT_EQ(Feed(line), "+\r");
  line = Framed("W3412");
  line[line.size() - 2] ^= 1;  // last checksum digit off by one
  EXPECT_EQ(Feed(line), "-\r");
  EXPECT_EQ(loader.flash().Read(0x2000), 0xFF);
  ASSERT_EQ(context.refused.size(), 1u);
  EXPECT_NE(context.refused[0].find("checksum"), std::string::npos);
  EXPECT_EQ(Feed(Framed("W3412")), "+\r");
  EXPECT_EQ(loader.flash().ReadWord(0x2000), 0x3412);
}

// Erasing both information segments fires onInfoErased twice; the main sweep in 512-byte steps
// from 0x1100 leaves no valid application.
TEST_F(LoaderTest, ProgramsLikeTheHostDoesAndRestartsIntoTheNewFirmware) {
  Connect();
  for (uint32_t a : {0x1000u, 0x1080u}) EXPECT_EQ(Feed(Framed(sim::Format("X%04X", a))), "+\r");
  EXPECT_EQ(infoErasures, 2);
  for (uint32_t a = 0x1100; a < 0xFA00; a += 512)
    ASSERT_EQ(Feed(Framed(sim::Format("X%04X", a))), "+\r") << a;
  EXPECT_FALSE(loader.applicationValid());
  // Two blocks back to back: the second continues where the first ended.
  EXPECT_EQ(Feed(Framed("@1100")), "+\r");
  // Each four hex digits are one word stored low byte first: 40B2 puts 0xB2 at 0x1100 and 0x40 at
  // 0x1101.
  EXPECT_EQ(Feed(Framed("W40B21234")), "+\r");
  EXPECT_EQ(Feed(Framed("WABCD")), "+\r");
  EXPECT_EQ(loader.flash().Read(0x1100), 0xB2);
  EXPECT_EQ(loader.flash().Read(0x1101), 0x40);
  EXPECT_EQ(loader.flash().ReadWord(0x1102), 0x1234);
  EXPECT_EQ(loader.flash().ReadWord(0x1104), 0xABCD);
  // The loader's own area refuses writes.
  EXPECT_EQ(Feed(Framed("@FA00")), "+\r");
  EXPECT_EQ(Feed(Framed("W0000")), "-\r");
  EXPECT_EQ(Feed(Framed("XFA00")), "-\r");

  // Sixteen vector words make the application valid, but the firmware starts, with programmed set,
  // only once kRestartMs have passed.
  std::string vectors = "V";
  for (int i = 0; i < 16; ++i) vectors += "1100";
  EXPECT_EQ(Feed(Framed(vectors)), "+\r");
  EXPECT_TRUE(loader.applicationValid());
  EXPECT_EQ(firmwareStarts, 0);
  EXPECT_EQ(Feed("\r"), "");  // restarting: deaf
  loader.Tick(now + sim::kRestartMs);
  EXPECT_EQ(programmedStarts, 1);
  EXPECT_FALSE(loader.Running());
  EXPECT_EQ(loader.flash().Vectors()[15], 0x1100);
  EXPECT_TRUE(loader.flash().LoaderIntact());
}

// Standard addresses take four digits, wide ones five: the wide loader refuses X1100 and accepts
// X10000, out[2] answers @10000, and W0102 reads back as word 0x0102 at 0x10000.
TEST_F(LoaderTest, AddressesMustHaveTheLayoutsWidth) {
  Connect();
  EXPECT_EQ(Feed(Framed("@01100")), "-\r");  // four digits here
  EXPECT_EQ(Feed(Framed("X01100")), "-\r");
  Loader wide("wide", sim::kWideLayout, context);
  wide.PowerUp(now);  // no valid application: comes up connected
  sim::Emissions out;
  wide.Receive(Framed("X1100"), now, 57600, &out);
  wide.Receive(Framed("X10000"), now, 57600, &out);
  wide.Receive(Framed("@10000"), now, 57600, &out);
  wide.Receive(Framed("W0102"), now, 57600, &out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].bytes, "-\r");
  EXPECT_EQ(out[1].bytes, "+\r");
  EXPECT_EQ(out[3].bytes, "+\r");
  EXPECT_EQ(wide.flash().ReadWord(0x10000), 0x0102);
}

// Both rounds use one loader: the valid round starts the firmware once, unprogrammed, and stops;
// the invalid round keeps running.
TEST_F(LoaderTest, WaitingLoaderGivesUpOnlyWhenTheApplicationIsValid) {
  for (bool valid : {true, false}) {
    SCOPED_TRACE(valid);
    loader.SetApplicationValid(valid);
    ASSERT_TRUE(loader.Start(now));
    loader.Tick(now + sim::kWaitingTimeoutMs - 1);
    EXPECT_TRUE(loader.Running());
    loader.Tick(now + sim::kWaitingTimeoutMs + 5000);
    EXPECT_EQ(loader.Running(), !valid);
    now += sim::kWaitingTimeoutMs + 5000;
  }
  EXPECT_EQ(firmwareStarts, 1);
  EXPECT_EQ(programmedStarts, 0);
}

}  // namespace
