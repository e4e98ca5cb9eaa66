/*
 * Compares a simulated device's flash, or a TI-TXT dump of it, byte for byte with the build's
 * image file, which ReadImage parses once into an address-to-byte map kept by ImageBytes. Each
 * comparison counts every differing byte but lists only the first eight in its failure message,
 * through Note.
 */
#include "tests/engine/image_in_flash.h"

#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace engine_test {
namespace {

constexpr int kShownMismatches = 8;

std::string Hex(uint32_t value) {
  std::ostringstream out;
  out << std::hex << std::uppercase << value;
  return out.str();
}

// Adds one mismatch to `report`, up to a few.
void Note(std::string* report, int* count, uint32_t address, int actual, int expected) {
  // Every mismatch is counted but only the first kShownMismatches are listed: with 20 differing
  // bytes the message says 20 and shows 8.
  if (++*count <= kShownMismatches)
    *report += " @" + Hex(address) + " is " + Hex(static_cast<uint32_t>(actual)) + " not " +
               Hex(static_cast<uint32_t>(expected)) + ";";
}

std::map<uint32_t, uint8_t> ReadImage() {
  std::map<uint32_t, uint8_t> bytes;
  const std::string text = testing_support::ReadWholeFile(QUORBSL_IMAGE_FILE);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sections;
  const std::string why = sim::ReadTiTxt(text, &sections);
  EXPECT_EQ(why, "") << QUORBSL_IMAGE_FILE;
  for (const auto& [start, data] : sections)
    for (size_t i = 0; i < data.size(); ++i) bytes[start + static_cast<uint32_t>(i)] = data[i];
  EXPECT_FALSE(bytes.empty()) << QUORBSL_IMAGE_FILE;
  return bytes;
}

}  // namespace

const std::map<uint32_t, uint8_t>& ImageBytes() {
  // A function-local static: the file is read on the first call only, and a failed read's EXPECT
  // failures land in the test that made that call.
  static const std::map<uint32_t, uint8_t> image = ReadImage();
  return image;
}

::testing::AssertionResult FlashHoldsImage(const sim::Flash& flash, const DeviceIdentity& id) {
  const auto& image = ImageBytes();
  std::string report;
  int mismatches = 0;
  for (const auto& [address, value] : image) {
    // An image byte outside both compared ranges would never be checked, so it counts as a
    // mismatch of its own.
    const bool covered = (address >= id.mainFlashStart && address < sim::kLoaderAreaStart) ||
                         (address >= sim::kVectorStart && address <= sim::kVectorEnd);
    if (!covered && ++mismatches <= kShownMismatches)
      report += " @" + Hex(address) + " lies outside the compared areas;";
  }
  auto check = [&](uint32_t address) {
    const auto found = image.find(address);
    // Every address of both ranges is read, not just the image's, so a byte where the image has
    // none must read erased too.
    const int expected = found == image.end() ? sim::kErased : found->second;
    if (flash.Read(address) != expected)
      Note(&report, &mismatches, address, flash.Read(address), expected);
  };
  for (uint32_t a = id.mainFlashStart; a < sim::kLoaderAreaStart; ++a) check(a);
  for (uint32_t a = sim::kVectorStart; a <= sim::kVectorEnd; ++a) check(a);
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " bytes differ from the image:" << report;
}

::testing::AssertionResult InfoErased(const sim::Flash& flash, const DeviceIdentity& id) {
  std::string report;
  int mismatches = 0;
  // Example: 4 segments of 128 bytes from 0x1000 give an end of 0x1200, the first address not
  // checked.
  const uint32_t end = id.infoStart + id.infoSegments * id.infoSegmentSize;
  for (uint32_t a = id.infoStart; a < end; ++a)
    if (flash.Read(a) != sim::kErased) Note(&report, &mismatches, a, flash.Read(a), sim::kErased);
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " information bytes not erased:" << report;
}

::testing::AssertionResult DumpHoldsImage(const std::string& dump) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sections;
  const std::string why = sim::ReadTiTxt(dump, &sections);
  if (!why.empty()) return ::testing::AssertionFailure() << "dump unreadable: " << why;
  std::map<uint32_t, uint8_t> dumped;
  for (const auto& [start, data] : sections)
    for (size_t i = 0; i < data.size(); ++i) dumped[start + static_cast<uint32_t>(i)] = data[i];
  std::map<uint32_t, uint8_t> expected;
  for (const auto& [address, value] : ImageBytes())
    if (value != sim::kErased) expected[address] = value;
  std::string report;
  int mismatches = 0;
  for (const auto& [address, value] : expected) {
    const auto found = dumped.find(address);
    if (found == dumped.end() || found->second != value)
      Note(&report, &mismatches, address, found == dumped.end() ? sim::kErased : found->second,
           value);
  }
  // Bytes the dump holds where the image expects none are reported as if the image held the erased
  // value there.
  for (const auto& [address, value] : dumped)
    if (!expected.count(address)) Note(&report, &mismatches, address, value, sim::kErased);
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " bytes differ from the image:" << report;
}

}  // namespace engine_test
