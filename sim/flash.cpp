/*
 * Holds flash as one byte array indexed by address from 0 to the end of main flash, with AreaOf
 * classifying each address. Erase and program enforce the header's rules and return a refusal
 * reason instead of changing memory. Reset fills the loader area with a pattern that LoaderIntact
 * later checks. ToTiTxt and ReadTiTxt turn the contents into TI-TXT text and back.
 */
#include "sim/flash.h"

#include <algorithm>

#include "sim/sim_text.h"

namespace sim {

// Field order: mainStart, mainEnd, infoStart, infoSegments, infoSegmentSize, loaderBaud,
// addressDigits.
const FlashLayout kStandardLayout{0x1100, 0xFFFF, 0x1000, 2, 128, 9600, 4};
const FlashLayout kWideLayout{0x2100, 0x1FFFF, 0x1000, 3, 64, 57600, 5};

namespace {

constexpr size_t kTiTxtBytesPerLine = 16;

// What Reset() writes into the loader area: the address's low byte mixed with a constant, so
// that an overwritten byte is noticed.
uint8_t LoaderByte(uint32_t address) {
  return static_cast<uint8_t>((address & 0xFF) ^ 0x5A);
}

}  // namespace

// The array has mainEnd + 1 bytes so every address up to the end of main flash indexes it
// directly: 0x10000 bytes for the standard layout, 0x20000 for the wide one.
Flash::Flash(const FlashLayout& layout) : layout_(layout), memory_(layout.mainEnd + 1, kErased) {
  Reset();
}

// The order of checks matters, since the loader area and the vectors lie inside main flash's
// range: 0xFA10 is kLoader, not kMain. Information memory ends before infoStart + segments × size:
// 0x1100 for the standard layout, 0x10C0 for the wide one.
Area Flash::AreaOf(uint32_t a) const {
  const uint32_t infoEnd = layout_.infoStart + layout_.infoSegments * layout_.infoSegmentSize;
  if (a >= layout_.infoStart && a < infoEnd) return Area::kInfo;
  if (a >= kVectorStart && a <= kVectorEnd) return Area::kVectors;
  if (a >= kLoaderAreaStart && a < kVectorStart) return Area::kLoader;
  if (a >= layout_.mainStart && a <= layout_.mainEnd) return Area::kMain;
  return Area::kNone;
}

uint8_t Flash::Read(uint32_t a) const {
  // Addresses past the array or in no area, such as the gap between information memory and main
  // flash, read as erased.
  return a < memory_.size() && AreaOf(a) != Area::kNone ? memory_[a] : kErased;
}

uint16_t Flash::ReadWord(uint32_t a) const {
  return static_cast<uint16_t>(Read(a) | (Read(a + 1) << 8));
}

std::array<uint16_t, kVectorCount> Flash::Vectors() const {
  std::array<uint16_t, kVectorCount> v{};
  for (uint32_t i = 0; i < kVectorCount; ++i) v[i] = ReadWord(kVectorStart + 2 * i);
  return v;
}

// Information segments are aligned relative to infoStart; main segments are aligned on absolute
// 512-byte boundaries, with the start raised to mainStart. Wide layout, a = 0x2150: the aligned
// start is 0x2000, raised to 0x2100, and the segment ends at 0x2200, so 0x100 bytes are erased.
std::string Flash::EraseSegment(uint32_t a, uint32_t* segmentStart, uint32_t* segmentSize) {
  uint32_t start = 0, end = 0;  // end exclusive
  switch (AreaOf(a)) {
    case Area::kInfo:
      start = layout_.infoStart +
              (a - layout_.infoStart) / layout_.infoSegmentSize * layout_.infoSegmentSize;
      end = start + layout_.infoSegmentSize;
      break;
    case Area::kMain:
      start = std::max(a / kMainSegmentSize * kMainSegmentSize, layout_.mainStart);
      end = a / kMainSegmentSize * kMainSegmentSize + kMainSegmentSize;
      // The segment that holds the loader's code cannot be erased through any of its
      // addresses.
      if (start < kVectorStart && end > kLoaderAreaStart)
        return Format("segment %05X-%05X holds the loader", start, end - 1);
      break;
    case Area::kLoader:
    case Area::kVectors:
      return Format("%05X is in the loader's area", a);
    case Area::kNone:
      return Format("no flash at %05X", a);
  }
  // The output pointers are written only on success; a refusal leaves them and memory untouched.
  std::fill(memory_.begin() + start, memory_.begin() + end, kErased);
  *segmentStart = start;
  *segmentSize = end - start;
  return {};
}

// The first pass checks every byte before any is written, so a refusal leaves memory unchanged. A
// byte passes when it is erased or already holds the value asked.
std::string Flash::Program(uint32_t a, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = a + static_cast<uint32_t>(i);
    switch (AreaOf(at)) {
      case Area::kInfo:
      case Area::kMain:
        break;
      case Area::kLoader:
        return Format("%05X is in the loader's area", at);
      case Area::kVectors:
        return Format("%05X is a vector: vectors are written by 'V' only", at);
      case Area::kNone:
        return Format("no flash at %05X", at);
    }
    const uint8_t old = memory_[at];
    if (old != kErased && old != bytes[i])
      return Format("write over unerased flash at %05X (holds %02X, asked %02X)", at, old,
                    bytes[i]);
  }
  // ANDing can only clear bits: an erased 0xFF becomes the value written, and an identical rewrite
  // leaves the byte as it was.
  for (size_t i = 0; i < bytes.size(); ++i) memory_[a + i] &= bytes[i];
  return {};
}

// Little-endian, low byte first, written straight into memory with no area check.
void Flash::SetVectors(const std::array<uint16_t, kVectorCount>& vectors) {
  for (uint32_t i = 0; i < kVectorCount; ++i) {
    memory_[kVectorStart + 2 * i] = static_cast<uint8_t>(vectors[i] & 0xFF);
    memory_[kVectorStart + 2 * i + 1] = static_cast<uint8_t>(vectors[i] >> 8);
  }
}

// Overwrites whatever is there; bytes past the end of the array are skipped silently.
void Flash::Preload(uint32_t a, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (a + i < memory_.size()) memory_[a + i] = bytes[i];
}

void Flash::Reset() {
  std::fill(memory_.begin(), memory_.end(), kErased);
  for (uint32_t a = kLoaderAreaStart; a < kVectorStart; ++a) memory_[a] = LoaderByte(a);
}

bool Flash::LoaderIntact() const {
  for (uint32_t a = kLoaderAreaStart; a < kVectorStart; ++a)
    if (memory_[a] != LoaderByte(a)) return false;
  return true;
}

// Walks every address. Non-erased bytes in information and main flash are kept, and so is every
// vector byte, even an erased one, so the vector section always appears. An erased or excluded
// byte closes the open section, and the next kept byte opens a new "@address" section. Example: 18
// bytes at 0x1100 give "@1100", one line of 16 bytes, then a line of 2.
std::string Flash::ToTiTxt() const {
  std::string out;
  size_t onLine = 0;
  bool inSection = false;
  for (uint32_t a = 0; a < memory_.size(); ++a) {
    const Area area = AreaOf(a);
    const bool keep = area != Area::kNone && area != Area::kLoader &&
                      (memory_[a] != kErased || area == Area::kVectors);
    // The vectors always form one section of their own.
    if (keep && inSection && a == kVectorStart) inSection = false;
    if (!keep) {
      if (inSection && onLine) out += '\n';
      inSection = false;
      onLine = 0;
      continue;
    }
    if (!inSection) {
      if (onLine) out += '\n';
      // %04X is a minimum width, so wide-layout addresses above 0xFFFF print with five digits.
      out += Format("@%04X\n", a);
      inSection = true;
      onLine = 0;
    }
    out += Format(onLine ? " %02X" : "%02X", memory_[a]);
    if (++onLine == kTiTxtBytesPerLine) {
      out += '\n';
      onLine = 0;
    }
  }
  // A partly filled last line is closed before the "q" terminator.
  if (onLine) out += '\n';
  out += "q\n";
  return out;
}

// Reads line by line, stripping trailing carriage returns and spaces and skipping blank lines. An
// '@' line opens a section; any other line must follow one and hold two-digit hex words. The first
// "q" or "Q" line ends reading, and whatever follows it is ignored. Errors name the 1-based line
// number.
std::string ReadTiTxt(const std::string& text,
                      std::vector<std::pair<uint32_t, std::vector<uint8_t>>>* sections) {
  sections->clear();
  size_t lineNo = 0, pos = 0;
  bool ended = false;
  while (pos < text.size() && !ended) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    // On the last line pos can pass the text's end; the loop condition then stops reading.
    pos = eol + 1;
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == 'q' || line[0] == 'Q') {
      ended = true;
    } else if (line[0] == '@') {
      const auto address = ParseHex(line.substr(1));
      if (!address) return Format("line %zu: unreadable address", lineNo);
      sections->push_back({*address, {}});
    } else {
      if (sections->empty()) return Format("line %zu: data before the first address", lineNo);
      std::string_view rest = line;
      while (!rest.empty()) {
        std::string_view word = NextWord(&rest);
        // An empty word is skipped.
        if (word.empty()) continue;
        const auto byte = ParseHex(word);
        // A word must be exactly two hex digits: "1" and "100" are both refused, even though they
        // parse.
        if (!byte || word.size() != 2) return Format("line %zu: not a byte", lineNo);
        sections->back().second.push_back(static_cast<uint8_t>(*byte));
      }
    }
  }
  // Text without a final q is refused, though the sections read so far stay in the output.
  if (!ended) return "no final q line";
  return {};
}

}  // namespace sim
