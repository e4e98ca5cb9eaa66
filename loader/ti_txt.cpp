#include "loader/ti_txt.h"

#include <cstring>
#include <new>

#include "serial/result_codes.h"

namespace {

constexpr uint32_t kDigitsPerWord = 4;
constexpr uint32_t kErasedWord = 0xFFFF;

// Hexadecimal digit values; 0xFF for every other byte.
struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0xFF;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['A' + i] = static_cast<uint8_t>(10 + i);
      value['a' + i] = static_cast<uint8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

inline uint8_t HexValue(char c) {
  return kHex.value[static_cast<unsigned char>(c)];
}
inline bool IsHex(char c) {
  return HexValue(c) != 0xFF;
}

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// One section of the file: '@' at `at`, the address, and the data from `dataBegin` to `end`.
struct Section {
  size_t at;
  size_t dataBegin;
  size_t end;
  uint32_t address;
};

enum class SectionKind { kData, kVectors, kLoader };

SectionKind Classify(uint32_t address) {
  if (address >= kVectorBase && address < 0x10000) return SectionKind::kVectors;
  if (address >= kLoaderAreaStart && address < kLoaderSectionEnd) return SectionKind::kLoader;
  return SectionKind::kData;
}

size_t CountDigits(const char* data, size_t begin, size_t end) {
  size_t n = 0;
  for (size_t i = begin; i < end; ++i) n += IsHex(data[i]);
  return n;
}

// The reader runs twice over the text: first to check it, size the image text and fill the
// vectors, then to write the image text into one buffer of exactly that size.
class Reader {
 public:
  Reader(const char* data, size_t size) : data_(data), size_(size) {}

  // Checks the whole text; on success `imageLength_` and `vectors_` are known.
  bool Check(TiTxtError* error) {
    for (uint32_t& v : vectors_) v = kErasedWord;
    if (size_ == 0 || data_[0] != '@') return Fail(error, TiTxtFault::kNoLeadingAt, 0, true);
    const void* q = std::memchr(data_, 'q', size_);
    if (!q) return Fail(error, TiTxtFault::kNoTerminator, 0, true);
    end_ = static_cast<size_t>(static_cast<const char*>(q) - data_);

    bool sawVectors = false;
    Section s{};
    for (size_t at = 0; at < end_; at = s.end) {
      TiTxtFault f = ReadSection(at, &s);
      if (f != TiTxtFault::kNone) return Fail(error, f, at, false);
      switch (Classify(s.address)) {
        case SectionKind::kVectors:
          sawVectors = true;
          f = ReadVectors(s);
          break;
        case SectionKind::kLoader:
          f = CheckLoaderSection(s);
          break;
        case SectionKind::kData:
          f = CheckDataSection(s);
          break;
      }
      if (f != TiTxtFault::kNone) return Fail(error, f, at, false);
    }
    if (!sawVectors) return Fail(error, TiTxtFault::kNoVectors, end_, false);
    return true;
  }

  // Writes the image text; only after Check succeeded.
  void Write(char* out) const {
    Section s{};
    char* p = out;
    for (size_t at = 0; at < end_; at = s.end) {
      ReadSection(at, &s);
      if (Classify(s.address) != SectionKind::kData) continue;
      *p++ = '@';
      for (int shift = 16; shift >= 0; shift -= 4) *p++ = kUpperDigits[(s.address >> shift) & 0xF];
      char word[kDigitsPerWord];
      uint32_t have = 0;
      for (size_t i = s.dataBegin; i < s.end; ++i) {
        if (!IsHex(data_[i])) continue;
        word[have++] = data_[i];
        if (have == kDigitsPerWord) {
          p = PutWord(p, word);
          have = 0;
        }
      }
      if (have) {
        while (have < kDigitsPerWord) word[have++] = 'F';
        p = PutWord(p, word);
      }
    }
    *p = '\0';
  }

  uint32_t imageLength() const { return static_cast<uint32_t>(imageLength_); }
  const uint32_t* vectors() const { return vectors_; }

 private:
  // Swaps the two bytes: the file holds the low byte first, the image text the high byte.
  static char* PutWord(char* p, const char* w) {
    p[0] = w[2];
    p[1] = w[3];
    p[2] = w[0];
    p[3] = w[1];
    return p + kDigitsPerWord;
  }

  TiTxtFault ReadSection(size_t at, Section* s) const {
    const void* next = std::memchr(data_ + at + 1, '@', end_ - at - 1);
    s->at = at;
    s->end = next ? static_cast<size_t>(static_cast<const char*>(next) - data_) : end_;
    size_t p = at + 1;
    uint32_t address = 0;
    bool tooLarge = false;
    while (p < s->end && IsHex(data_[p])) {
      address = address * 16 + HexValue(data_[p]);
      if (address >= kAddressLimit) {
        tooLarge = true;
        address = kAddressLimit;  // keeps the sum from overflowing on long digit runs
      }
      ++p;
    }
    if (p == at + 1) return TiTxtFault::kNoAddress;
    if (tooLarge) return TiTxtFault::kAddressTooLarge;
    const void* lf = std::memchr(data_ + p, '\n', s->end - p);
    if (!lf) return TiTxtFault::kNoLineFeed;
    s->dataBegin = static_cast<size_t>(static_cast<const char*>(lf) - data_) + 1;
    s->address = address;
    return TiTxtFault::kNone;
  }

  TiTxtFault ReadVectors(const Section& s) {
    if (s.address & 1) return TiTxtFault::kVectorAlignment;
    uint32_t index = (s.address - kVectorBase) / 2;
    uint32_t digits[kDigitsPerWord];
    uint32_t have = 0;
    for (size_t i = s.dataBegin; i < s.end; ++i) {
      if (!IsHex(data_[i])) continue;
      digits[have++] = HexValue(data_[i]);
      if (have < kDigitsPerWord) continue;
      have = 0;
      if (index >= kVectorCount) return TiTxtFault::kVectorOverrun;
      const uint32_t low = digits[0] * 16 + digits[1];
      const uint32_t high = digits[2] * 16 + digits[3];
      vectors_[index++] = high * 256 + low;
    }
    return have ? TiTxtFault::kVectorIncomplete : TiTxtFault::kNone;
  }

  // Bytes a section covers in flash: whole words, an odd last byte completed with FF.
  static uint64_t Extent(size_t digits) {
    return (digits + kDigitsPerWord - 1) / kDigitsPerWord * 2;
  }

  TiTxtFault CheckLoaderSection(const Section& s) const {
    // Only the file's own bytes count here: the section is not programmed, so no FF is added.
    const uint64_t end = s.address + (CountDigits(data_, s.dataBegin, s.end) + 1) / 2;
    // Skipping the section whole would silently drop its bytes beyond the loader's area.
    return end > kLoaderAreaEnd ? TiTxtFault::kLoaderOverrun : TiTxtFault::kNone;
  }

  TiTxtFault CheckDataSection(const Section& s) {
    const size_t digits = CountDigits(data_, s.dataBegin, s.end);
    const uint64_t begin = s.address;
    const uint64_t end = begin + Extent(digits);
    // A section that starts below the loader or the vectors and runs into them would overwrite
    // the loader or bypass the vector table.
    // A section without data (possible only at 0xFDFF) writes nothing there and is kept.
    if (end > begin && begin < kLoaderAreaEnd && end > kLoaderAreaStart)
      return TiTxtFault::kIntoLoaderArea;
    if (begin < 0x10000 && end > kVectorBase) return TiTxtFault::kIntoVectors;
    if (end > kAddressLimit) return TiTxtFault::kPastAddressLimit;
    imageLength_ += kMarkerLength + (digits + kDigitsPerWord - 1) / kDigitsPerWord * kDigitsPerWord;
    return TiTxtFault::kNone;
  }

  bool Fail(TiTxtError* error, TiTxtFault fault, size_t at, bool early) const {
    if (error) {
      error->fault = fault;
      error->line = 0;
      if (!early) {
        const size_t upTo = at < size_ ? at : size_;
        uint32_t line = 1;
        for (size_t i = 0; i < upTo; ++i) line += data_[i] == '\n';
        error->line = line;
      }
    }
    return false;
  }

  const char* data_;
  size_t size_;
  size_t end_ = 0;
  uint64_t imageLength_ = 0;
  uint32_t vectors_[kVectorCount] = {};
};

}  // namespace

const char* TiTxtFaultText(TiTxtFault fault) {
  switch (fault) {
    case TiTxtFault::kNone:
      return "no fault";
    case TiTxtFault::kNoLeadingAt:
      return "the file does not begin with '@'";
    case TiTxtFault::kNoTerminator:
      return "the file has no 'q' line";
    case TiTxtFault::kNoAddress:
      return "'@' is not followed by a hexadecimal address";
    case TiTxtFault::kAddressTooLarge:
      return "the address has more than five digits";
    case TiTxtFault::kNoLineFeed:
      return "the address line does not end with a line feed";
    case TiTxtFault::kVectorAlignment:
      return "the vector section starts at an odd address";
    case TiTxtFault::kVectorIncomplete:
      return "the vector section ends with an incomplete word";
    case TiTxtFault::kVectorOverrun:
      return "the vector section runs past 0xFFFF";
    case TiTxtFault::kLoaderOverrun:
      return "the section in the loader's area runs past 0xFDFF";
    case TiTxtFault::kIntoLoaderArea:
      return "the section runs into the loader's area (0xFA00-0xFDFF)";
    case TiTxtFault::kIntoVectors:
      return "the section runs into the vector words (0xFFE0-0xFFFF)";
    case TiTxtFault::kPastAddressLimit:
      return "the section runs past 0xFFFFF";
    case TiTxtFault::kNoVectors:
      return "the file has no vector section (0xFFE0-0xFFFE)";
  }
  return "unknown fault";
}

int32_t TiTxtRead(const char* data, size_t size, TiTxtImage* image, TiTxtError* error) {
  if (error) *error = TiTxtError{};
  if (!image) return kBadArgument;
  if (!data) size = 0;
  // The file is taken as text: it ends at its first NUL.
  if (size) {
    const void* nul = std::memchr(data, '\0', size);
    if (nul) size = static_cast<size_t>(static_cast<const char*>(nul) - data);
  }
  Reader reader(data, size);
  if (!reader.Check(error)) return kInvalidFirmware;
  std::unique_ptr<char[]> text(new (std::nothrow) char[reader.imageLength() + 1]);
  if (!text) return kOutOfMemory;
  reader.Write(text.get());
  image->text = std::move(text);
  image->length = reader.imageLength();
  std::memcpy(image->vectors, reader.vectors(), sizeof image->vectors);
  return 1;
}

std::string TiTxtDumpText(const char* text, uint32_t length, const uint32_t vectors[kVectorCount]) {
  constexpr uint32_t kLineLength = 32;
  std::string dump;
  uint32_t count = 0;  // characters on the current data line
  for (uint32_t i = 0; i < length && text[i];) {
    if (text[i] == '@') {
      uint32_t n = 0;
      while (n < kMarkerLength && i + n < length && text[i + n]) ++n;
      dump.append(text + i, n);
      dump += '\n';
      count = 0;
      i += n;
      continue;
    }
    dump += text[i++];
    if (++count == kLineLength) {
      dump += '\n';
      count = 0;
    }
  }
  char line[16];
  std::snprintf(line, sizeof line, "\n@%X\n", kVectorBase);
  dump += line;
  for (uint32_t row = 0; row < kVectorCount; row += 8) {
    for (uint32_t k = 0; k < 8; ++k) {
      std::snprintf(line, sizeof line, "%04X", static_cast<unsigned>(vectors[row + k] & 0xFFFF));
      dump += line;
    }
    dump += '\n';
  }
  return dump;
}

int64_t TextCharacterSum(const char* chars, size_t count) {
  int64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<signed char>(chars[i]);
  return sum;
}
