#include "sim/flash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Area;
using sim::Flash;

TEST(FlashTest, ErasedFlashReadsFFAndTheLoaderAreaHoldsTheLoader) {
  Flash flash(sim::kStandardLayout);
  for (uint32_t a : {0x1000u, 0x10FFu, 0x1100u, 0x8000u, 0xF9FFu}) EXPECT_EQ(flash.Read(a), 0xFF);
  EXPECT_TRUE(flash.LoaderIntact());
  EXPECT_NE(flash.Read(0xFA00), 0xFF);
}

TEST(FlashTest, WritesOnlyIntoErasedFlashOrRepeatingWhatIsThere) {
  Flash flash(sim::kStandardLayout);
  ASSERT_EQ(flash.Program(0x2000, {0x12, 0x34}), "");
  EXPECT_EQ(flash.ReadWord(0x2000), 0x3412);
  // A retried block writes the same bytes again: harmless.
  EXPECT_EQ(flash.Program(0x2000, {0x12, 0x34}), "");
  // Anything else over programmed flash is refused, and nothing of the write lands, not even
  // the byte that would have gone into erased flash.
  EXPECT_NE(flash.Program(0x1FFF, {0x00, 0x10}), "");
  EXPECT_EQ(flash.Read(0x1FFF), 0xFF);
  EXPECT_EQ(flash.Read(0x2000), 0x12);
  // Clearing more bits of a programmed byte is refused too.
  EXPECT_NE(flash.Program(0x2000, {0x02}), "");
}

TEST(FlashTest, LoaderAreaVectorsAndGapsRefuseEraseAndWrite) {
  Flash flash(sim::kStandardLayout);
  uint32_t start = 0, size = 0;
  struct Case {
    uint32_t address;
    bool erase, write;
  };
  const Case cases[] = {
      {0xFA00, false, false},  // the loader
      {0xFDFF, false, false}, {0xFFDF, false, false},
      {0xFFE0, false, false},  // vectors: written only by the vector command
      {0xFFFE, false, false}, {0x0FFF, false, false},  // below information memory: no flash
      {0xF9FF, true, true},                            // last byte of main flash
      {0x10FF, true, true},                            // last byte of information memory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(flash.EraseSegment(c.address, &start, &size).empty(), c.erase);
    EXPECT_EQ(flash.Program(c.address, {0x00}).empty(), c.write);
  }
  EXPECT_TRUE(flash.LoaderIntact());
}

TEST(FlashTest, SegmentsAreWhereTheProcessorHasThem) {
  struct Case {
    const sim::FlashLayout* layout;
    uint32_t address, start, size;
  };
  const Case cases[] = {
      {&sim::kStandardLayout, 0x1100, 0x1100, 256},  // main flash starts half-way into a segment
      {&sim::kStandardLayout, 0x1300, 0x1200, 512}, {&sim::kStandardLayout, 0xF900, 0xF800, 512},
      {&sim::kStandardLayout, 0x1000, 0x1000, 128}, {&sim::kStandardLayout, 0x10C0, 0x1080, 128},
      {&sim::kWideLayout, 0x2100, 0x2100, 256},     {&sim::kWideLayout, 0x10000, 0x10000, 512},
      {&sim::kWideLayout, 0x1FE00, 0x1FE00, 512},   {&sim::kWideLayout, 0x1080, 0x1080, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Flash flash(*c.layout);
    // Fill around the segment, erase it, and see exactly the segment come back erased.
    for (uint32_t a = c.start - 4; a < c.start + c.size + 4; ++a) {
      if (flash.AreaOf(a) == Area::kMain || flash.AreaOf(a) == Area::kInfo)
        flash.Preload(a, {0x00});
    }
    uint32_t start = 0, size = 0;
    ASSERT_EQ(flash.EraseSegment(c.address, &start, &size), "");
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(flash.Read(c.start), 0xFF);
    EXPECT_EQ(flash.Read(c.start + c.size - 1), 0xFF);
    if (flash.AreaOf(c.start + c.size) == flash.AreaOf(c.start)) {
      EXPECT_EQ(flash.Read(c.start + c.size), 0x00);
    }
  }
  // Information memory of the wide layout ends after three segments of 64 bytes.
  EXPECT_EQ(Flash(sim::kWideLayout).AreaOf(0x10C0), Area::kNone);
  EXPECT_EQ(Flash(sim::kWideLayout).AreaOf(0x20FF), Area::kNone);
}

TEST(FlashTest, EraseSweepOfMainFlashLeavesLoaderAndVectors) {
  Flash flash(sim::kStandardLayout);
  for (uint32_t a = 0x1100; a < 0xFA00; a += 2) flash.Preload(a, {0x03, 0x43});
  flash.SetVectors({0x1100, 0x1102});
  uint32_t start = 0, size = 0;
  for (uint32_t a = 0x1100; a < 0xFA00; a += 512)
    ASSERT_EQ(flash.EraseSegment(a, &start, &size), "");
  for (uint32_t a = 0x1100; a < 0xFA00; ++a) ASSERT_EQ(flash.Read(a), 0xFF) << a;
  EXPECT_EQ(flash.Vectors()[0], 0x1100);
  EXPECT_EQ(flash.Vectors()[1], 0x1102);
}

TEST(FlashTest, TiTxtDumpReadsBackToTheSameBytes) {
  Flash flash(sim::kWideLayout);
  flash.Preload(0x1000, {0xAA});
  std::vector<uint8_t> run(40);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i);
  flash.Preload(0x2100, run);
  flash.Preload(0x1FFFE, {0x01, 0x02});
  flash.SetVectors({0x2100});
  const std::string text = flash.ToTiTxt();
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sections;
  ASSERT_EQ(sim::ReadTiTxt(text, &sections), "") << text;
  Flash copy(sim::kWideLayout);
  for (const auto& [address, bytes] : sections) copy.Preload(address, bytes);
  for (uint32_t a = 0; a <= 0x1FFFF; ++a) ASSERT_EQ(copy.Read(a), flash.Read(a)) << a;
  EXPECT_EQ(text.find("@FA00"), std::string::npos);  // the loader is not part of the dump
  EXPECT_EQ(text.substr(text.size() - 2), "q\n");
}

}  // namespace
