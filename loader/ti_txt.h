// TI-TXT firmware files and the image text the loader host sends.
//
// A TI-TXT file is lines of '@' and a hexadecimal address, each followed by lines of
// hexadecimal bytes in ascending address order, and a final line holding 'q'. The reader turns
// it into the image text: sections of '@', the address in five upper-case digits, and the data
// as 16-bit words of four digits, high byte first ("40B2" for the bytes B2 40), with no
// separators; plus the table of the 16 interrupt vectors (0xFFE0..0xFFFE), which never appear
// in the image text. The loader's own area of the flash is left out.
//
// This reader works on a buffer and depends on nothing but the standard library, so the
// build-time tool that compiles the product's image in (firmware/) uses the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

inline constexpr uint32_t kVectorCount = 16;
inline constexpr uint32_t kVectorBase = 0xFFE0;       // first vector word; the table ends at 0xFFFF
inline constexpr uint32_t kLoaderAreaStart = 0xFA00;  // the on-device loader lives here ...
inline constexpr uint32_t kLoaderAreaEnd = 0xFE00;    // ... up to the byte before this address
// Sections starting from kLoaderAreaStart up to the byte before this address are skipped whole;
// one starting at 0xFDFF is read as a data section (and refused when it holds data, which would
// land in the loader's area).
inline constexpr uint32_t kLoaderSectionEnd = 0xFDFF;
inline constexpr uint32_t kAddressLimit = 0x100000;  // addresses have at most five digits
inline constexpr uint32_t kMarkerLength = 6;         // '@' and five digits

// Why a file was refused. kNoLeadingAt and kNoTerminator are the early rejections, which the
// loader host does not log.
enum class TiTxtFault {
  kNone,
  kNoLeadingAt,       // the text does not begin with '@' (a blank line, a byte-order mark ...)
  kNoTerminator,      // no 'q' anywhere
  kNoAddress,         // '@' not followed by a hexadecimal digit
  kAddressTooLarge,   // an address of 0x100000 or more
  kNoLineFeed,        // the address line does not end with a line feed inside its section
  kVectorAlignment,   // a vector section at an odd address
  kVectorIncomplete,  // a vector section whose digits do not make whole words
  kVectorOverrun,     // a vector section running past 0xFFFF
  kLoaderOverrun,     // a section in the loader's area running past it
  kIntoLoaderArea,    // a data section that would write into the loader's area
  kIntoVectors,       // a data section that would write into the vector words
  kPastAddressLimit,  // a data section running past 0xFFFFF
  kNoVectors,         // no vector section at all
};

// A short English description of `fault` for the event log.
const char* TiTxtFaultText(TiTxtFault fault);

struct TiTxtImage {
  std::unique_ptr<char[]> text;  // the image text, NUL-terminated; null when empty
  uint32_t length = 0;           // characters of the image text
  uint32_t vectors[kVectorCount] = {};
};

struct TiTxtError {
  TiTxtFault fault = TiTxtFault::kNone;
  uint32_t line = 0;  // 1-based line where the fault was found; 0 for the early rejections
};

// Reads the TI-TXT text data[0..size). The text ends at the first NUL byte, if any, and
// everything after the first 'q' is ignored. Between the byte digits any character other than
// a hexadecimal digit is a separator; the address line must end with a line feed. Sections from
// 0xFA00 to 0xFDFE are skipped (they hold the loader itself); vector sections (0xFFE0..0xFFFE)
// fill the vector table, whose other entries stay 0xFFFF; a data section whose byte count is
// odd gets FF as its last byte's partner. Digits keep their case in the image text.
//
// Returns 1 and fills `*image` (exactly one allocation, as long as the image text); kInvalid-
// Firmware (-100) with the fault in `*error` (which may be null); kOutOfMemory (-60). On
// failure `*image` is left as it was.
int32_t TiTxtRead(const char* data, size_t size, TiTxtImage* image, TiTxtError* error);

// Writes the dump of an image for inspection: each marker on a line of its own, the data in
// lines of 32 characters (a marker that follows a partly filled line goes straight after it),
// then "\n@FFE0\n" and the 16 vectors as "%04X", eight per line. It shows the image text's own
// word order and has no 'q' line.
std::string TiTxtDumpText(const char* text, uint32_t length, const uint32_t vectors[kVectorCount]);

// The sum of the character codes of chars[0..count), each taken as a signed byte, as the build
// checks the compiled-in image.
int64_t TextCharacterSum(const char* chars, size_t count);
