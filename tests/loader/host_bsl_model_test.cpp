// A whole programming run against the simulator's loader model, in virtual time: connect on an
// own port, erase, write the image and the vectors, then compare the model's flash with the
// image the host held.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loader/host_bsl.h"
#include "protocol/device_family.h"
#include "sim/scenario.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;
using testing_support::ScopedFakeOpener;
using testing_support::SimOnFakeLine;
using testing_support::VirtualClock;

// For each layout, a simulated device is connected, erased, programmed with the image and the
// vectors, and its flash is then compared with the host's image.
TEST(HostBslModelTest, ProgramsTheFlashOfEachLayout) {
  for (uint8_t kind : {kKindRk20, kKindSorbex4}) {
    SCOPED_TRACE(static_cast<int>(kind));
    VirtualClock clock;
    FakeLine line;
    ScopedFakeOpener opener{line};
    sim::SimContext context;
    sim::Setup setup;
    sim::Scenario scenario;
    scenario.device.kind = kind;
    ASSERT_EQ(sim::BuildSetup(scenario, context, &setup), "");
    // Carries bytes between the fake line the host uses and the simulator's line.
    SimOnFakeLine wire{line, *setup.line};

    DeviceIdentity id;
    FillDeviceIdentity(kind, kAnyVersion, &id);
    HostBSL host(nullptr);
    // The wide layout's image also reaches beyond 0x10000.
    if (kind == kKindSorbex4) {
      // Only the wide layout loads its own image, with data beyond 0x10000; the other programs
      // whatever image the host already holds.
      const std::string file =
          "@2100\n31 40 00 0A\n@10000\nAA BB CC DD\n"
          "@1FE00\n11 22\n@FFFE\n00 21\nq\n";
      ASSERT_EQ(BSLLoadTIText(&host, file.data(), file.size(), "SB4 1.00.txt"), 1);
    }
    int32_t progressCalls = 0;
    // Counts the calls and keeps returning true.
    host.onProgress = [&](int32_t, int32_t, int32_t, char) { return ++progressCalls > 0; };

    ASSERT_EQ(BSLConnect(&host, "ttyUSB0", static_cast<int32_t>(id.loaderBaud), 1, 3), 12);
    ASSERT_GT(
        BSLEraseINFO(&host, id.infoStart, id.infoSegments, id.infoSegmentSize, id.addressMode), 0);
    ASSERT_GT(BSLEraseFlash(&host, id.mainFlashStart, id.mainFlashEnd, id.addressMode), 0);
    ASSERT_GT(BSLSendFirmware(&host, id.addressMode), 0);
    EXPECT_GT(BSLSendVectors(&host), 0);
    EXPECT_GT(progressCalls, 2);
    // Every command reached the model and got its answer.
    EXPECT_EQ(wire.lostAnswers, 0);

    const sim::Flash& flash = setup.device->loader().flash();
    const std::string text(host.imageText.get(), host.imageLength);
    uint32_t address = 0, bytes = 0;
    // The image text is '@' plus a five-hex-digit address marker, then four-hex-digit words; each
    // word is stored low byte first, so "4031" puts 0x31 at address and 0x40 at address+1.
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '@') {
        address = static_cast<uint32_t>(std::stoul(text.substr(i + 1, 5), nullptr, 16));
        i += kMarkerLength;
        continue;
      }
      const uint32_t word = static_cast<uint32_t>(std::stoul(text.substr(i, 4), nullptr, 16));
      EXPECT_EQ(flash.Read(address), word & 0xFF) << std::hex << address;
      EXPECT_EQ(flash.Read(address + 1), word >> 8) << std::hex << address + 1;
      address += 2;
      bytes += 2;
      i += 4;
    }
    EXPECT_GT(bytes, 0u);
    // Each vector word must match what the host sent.
    for (uint32_t v = 0; v < kVectorCount; ++v)
      EXPECT_EQ(flash.ReadWord(kVectorBase + 2 * v), host.vectors[v]) << v;
    EXPECT_TRUE(setup.device->loader().applicationValid());
    EXPECT_EQ(BSLDisconnect(&host), 1);
  }
}

}  // namespace
