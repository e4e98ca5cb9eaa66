// An MSP430-like flash memory as the on-device loader sees it.
//
// - Erased flash reads 0xFF. Erasing works on whole segments: 512 bytes in main flash (aligned
//   on 512-byte boundaries and cut to where main flash begins), the layout's segment size in
//   information memory.
// - Programming can only clear bits. The loader refuses a write to a byte that is neither erased
//   nor already holding the value written (re-writing identical data, as a retried block does,
//   is harmless and accepted).
// - The loader's own area, 0xFA00 up to the vectors, refuses erase and write. The 16 interrupt
//   vectors at 0xFFE0-0xFFFF are written only by the loader's vector command.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kLoaderAreaStart = 0xFA00;
constexpr uint32_t kVectorStart = 0xFFE0;
constexpr uint32_t kVectorEnd = 0xFFFF;
constexpr uint32_t kVectorCount = 16;
constexpr uint32_t kMainSegmentSize = 512;
constexpr uint8_t kErased = 0xFF;

// Where a device's memories lie and how its loader talks.
struct FlashLayout {
  uint32_t mainStart;        // first byte of main flash
  uint32_t mainEnd;          // last byte of main flash (the loader area inside it excepted)
  uint32_t infoStart;        // first information segment
  uint32_t infoSegments;     // number of information segments
  uint32_t infoSegmentSize;  // bytes per information segment
  int32_t loaderBaud;        // the rate the loader talks at
  int addressDigits;         // hexadecimal digits of an address in loader commands: 4 or 5
};

// Every kind but one: main flash 0x1100-0xFFFF, 2 information segments of 128 bytes, 9600 baud.
extern const FlashLayout kStandardLayout;
// The Sorbex 4: main flash 0x2100-0x1FFFF, 3 information segments of 64 bytes, 57600 baud,
// five-digit addresses.
extern const FlashLayout kWideLayout;

enum class Area { kNone, kInfo, kMain, kLoader, kVectors };

class Flash {
 public:
  explicit Flash(const FlashLayout& layout);

  const FlashLayout& layout() const { return layout_; }
  Area AreaOf(uint32_t address) const;
  // 0xFF where there is no memory.
  uint8_t Read(uint32_t address) const;
  uint16_t ReadWord(uint32_t address) const;  // little-endian, as the processor reads it
  std::array<uint16_t, kVectorCount> Vectors() const;

  // Erases the segment holding `address`. Returns an empty text, or why it was refused.
  // `segmentStart` and `segmentSize` receive the segment that was erased.
  std::string EraseSegment(uint32_t address, uint32_t* segmentStart, uint32_t* segmentSize);
  // Programs `bytes` at `address`, all of them or (when refused) none. Returns an empty text, or
  // why it was refused.
  std::string Program(uint32_t address, const std::vector<uint8_t>& bytes);
  // Writes the 16 vectors (what the loader does for its vector command).
  void SetVectors(const std::array<uint16_t, kVectorCount>& vectors);
  // Writes bytes without any rule, as a factory programmer would (scenario set-up only).
  void Preload(uint32_t address, const std::vector<uint8_t>& bytes);
  // The loader's own area filled with its code (a recognisable pattern), the rest erased.
  void Reset();
  // True while the loader area still holds what Reset() put there.
  bool LoaderIntact() const;

  // Every non-erased byte outside the loader area as TI-TXT (sections of up to 16 bytes a line,
  // the vectors as their own section, "q" at the end).
  std::string ToTiTxt() const;

 private:
  FlashLayout layout_;
  std::vector<uint8_t> memory_;  // addresses 0 up to the end of main flash
};

// Reads a TI-TXT text into address/byte pairs, section by section. Returns an empty text, or
// what is wrong and on which line.
std::string ReadTiTxt(const std::string& text,
                      std::vector<std::pair<uint32_t, std::vector<uint8_t>>>* sections);

}  // namespace sim
