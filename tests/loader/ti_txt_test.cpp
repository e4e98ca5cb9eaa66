/*
 * Checks TiTxtRead, which turns a TI-TXT file into image text and a table of sixteen vector words,
 * and also the dump and character-sum helpers. Image text holds one "@" marker per section, with
 * the address as five upper-case hex digits. The marker is followed by the section's bytes taken
 * in pairs and written as words, second byte first, with an odd last byte completed by FF.
 * Sections that start in the loader's area are dropped, and vector sections go only into the
 * table. A refused file yields kInvalidFirmware with a fault and a line, and leaves the image
 * untouched.
 */
#include "loader/ti_txt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serial/result_codes.h"

namespace {

// Vector sections that make a file complete; the reset vector alone, or all sixteen.
const std::string kResetOnly = "@FFFE\n00 11\n";

// The results of one read; text holds a copy of the image text only when rc is 1 and stays empty
// otherwise.
struct Read {
  int32_t rc;
  std::string text;
  TiTxtImage image;
  TiTxtError error;
};

// Passes the file with its explicit size, so bytes after a NUL still reach the reader. On success
// it also checks that the text's terminating NUL sits exactly at image.length, with no NUL inside.
Read ReadText(const std::string& file) {
  Read r;
  r.rc = TiTxtRead(file.data(), file.size(), &r.image, &r.error);
  if (r.rc == 1) {
    r.text.assign(r.image.text.get(), r.image.length);
    EXPECT_EQ(std::strlen(r.image.text.get()), r.image.length) << "length matches the text";
  }
  return r;
}

TEST(TiTxtReadTest, SectionsBecomeImageText) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // Worked example: @2000 with 01 02 03 gives marker @02000, then word 0201, then FF03 for the odd
  // last byte. The FF padding stays upper case even when the data digits are lower case, as in
  // FFef.
  const Case cases[] = {
      {"bytes become words, high byte first", "@2000\n01 02 03 04\n" + kResetOnly + "q\n",
       "@020000201"
       "0403"},
      {"an odd byte count is completed with FF", "@2000\n01 02 03\n" + kResetOnly + "q\n",
       "@020000201"
       "FF03"},
      {"lower-case digits keep their case, the marker is upper case",
       "@abc0\nab cd ef\n" + kResetOnly + "q\n",
       "@0ABC0cdab"
       "FFef"},
      {"the loader's area is left out, 0xFE00 is kept",
       "@1100\n01 02\n@FA00\nAA BB\n@FE00\n05 06\n" + kResetOnly + "q\n",
       "@011000201"
       "@0FE000605"},
      {"CRLF lines and any separators", "@1100\r\n01,02;03\t04\r\n0506\r\n" + kResetOnly + "q\r\n",
       "@011000201"
       "04030605"},
      {"addresses of any length and case",
       "@0000001100\n01 02\n@1fffe\n03 04\n" + kResetOnly + "q\n",
       "@011000201"
       "@1FFFE0403"},
      {"a section without data keeps its marker", "@1100\n@1200\n01 02\n" + kResetOnly + "q\n",
       "@01100@012000201"},
      {"everything after the first q is ignored",
       "@1100\n01 02\n" + kResetOnly + "q\n@2000\n03 04\n", "@011000201"},
      {"a section may end where the next begins", "@1100\n01 02 03@FFFE\n00 11\nq",
       "@011000201FF03"},
      {"the text ends at its first NUL",
       "@1100\n01 02\n" + kResetOnly + "q\n" + std::string(1, '\0') + "@2000\n", "@011000201"},
      {"data sections up to the loader and the vectors",
       "@F9FC\n01 02 03 04\n@FFDC\n05 06 07 08\n" + kResetOnly + "q\n",
       "@0F9FC02010403"
       "@0FFDC06050807"},
  };
  // ASSERT stops at the first case the reader refuses and names its fault in words; the text of
  // every accepted case is compared in full.
  for (const Case& c : cases) {
    Read r = ReadText(c.file);
    ASSERT_EQ(r.rc, 1) << c.name << ": " << TiTxtFaultText(r.error.fault);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.error.fault, TiTxtFault::kNone) << c.name;
  }
}

// Each vector word takes its first byte as the low half and its second as the high half, at index
// (address - 0xFFE0) / 2, so 0xFFFE is index 15.
TEST(TiTxtReadTest, VectorSectionsFillTheTable) {
  // The bytes B2 40 make the word 0x40B2; a table covering only 0xFFFE leaves 0xFFFF elsewhere.
  Read r = ReadText("@1100\n01 02\n@FFFE\nB2 40\nq\n");
  ASSERT_EQ(r.rc, 1);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(r.image.vectors[i], 0xFFFFu) << i;
  EXPECT_EQ(r.image.vectors[15], 0x40B2u);

  std::string all = "@1100\n01 02\n@FFE0\n";
  // Entry i gets the bytes 1d and fd with d = i % 10, so its word is 0xFd1d; for example i = 3
  // gives 13 f3, which is 0xF313 = 0xF010 + 3 * 0x101.
  for (int i = 0; i < 16; ++i)
    all += "1" + std::to_string(i % 10) + " f" + std::to_string(i % 10) + " ";
  r = ReadText(all + "\nq\n");
  ASSERT_EQ(r.rc, 1);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.image.vectors[i], 0xF010u + (i % 10) * 0x101) << i;
  EXPECT_EQ(r.text, "@011000201") << "vectors never enter the image text";

  // A later section overwrites words, an earlier index is reached from a mid-table address.
  r = ReadText("@FFE4\n34 12\n@FFFC\n78 56 BC 9A\nq\n");
  ASSERT_EQ(r.rc, 1);
  // 0xFFE4 is index 2, and 0xFFFC and 0xFFFE are indices 14 and 15; entries no section covers stay
  // 0xFFFF.
  EXPECT_EQ(r.image.vectors[2], 0x1234u);
  EXPECT_EQ(r.image.vectors[14], 0x5678u);
  EXPECT_EQ(r.image.vectors[15], 0x9ABCu);
  EXPECT_EQ(r.image.vectors[0], 0xFFFFu);
  EXPECT_EQ(r.text, "") << "a file of vectors alone has an empty image text";
}

TEST(TiTxtReadTest, InvalidFilesNameTheirFaultAndLine) {
  struct Case {
    const char* name;
    std::string file;
    TiTxtFault fault;
    uint32_t line;
  };
  const Case cases[] = {
      {"a leading blank line", "\n@1100\n01 02\n" + kResetOnly + "q\n", TiTxtFault::kNoLeadingAt,
       0},
      {"a byte-order mark", "\xEF\xBB\xBF@1100\n01 02\n" + kResetOnly + "q\n",
       TiTxtFault::kNoLeadingAt, 0},
      {"an empty file", "", TiTxtFault::kNoLeadingAt, 0},
      {"no q", "@1100\n01 02\n" + kResetOnly, TiTxtFault::kNoTerminator, 0},
      {"'@' without digits", "@1100\n01 02\n@\n03\n" + kResetOnly + "q\n", TiTxtFault::kNoAddress,
       3},
      {"'@' before something else", "@ 1100\n01 02\n" + kResetOnly + "q\n", TiTxtFault::kNoAddress,
       1},
      {"an address of 0x100000", "@1100\n01\n@100000\n01 02\n" + kResetOnly + "q\n",
       TiTxtFault::kAddressTooLarge, 3},
      {"an address of many digits", "@FFFFFFFFFFFFFFFFFFFF1100\n01 02\n" + kResetOnly + "q\n",
       TiTxtFault::kAddressTooLarge, 1},
      {"an address line without line feed", "@1100@FFFE\n00 11\nq\n", TiTxtFault::kNoLineFeed, 1},
      {"an address line ended by q", "@1100\n01 02\n" + kResetOnly + "@2000 q\n",
       TiTxtFault::kNoLineFeed, 5},
      {"no vector section", "@1100\n01 02\n@FE00\n03 04\nq\n", TiTxtFault::kNoVectors, 5},
      {"an incomplete vector word", "@1100\n01 02\n@FFFC\n00 11 22\nq\n",
       TiTxtFault::kVectorIncomplete, 3},
      {"vectors past 0xFFFF", "@1100\n01 02\n@FFFE\n00 11 22 33\nq\n", TiTxtFault::kVectorOverrun,
       3},
      {"vectors at an odd address", "@1100\n01 02\n@FFE1\n00 11\nq\n", TiTxtFault::kVectorAlignment,
       3},
      {"data running into the loader", "@F9FC\n01 02 03 04 05\n" + kResetOnly + "q\n",
       TiTxtFault::kIntoLoaderArea, 1},
      {"data across the whole loader",
       "@F000\n" + std::string(0x0C00 * 2, '0') + "\n" + kResetOnly + "q\n",
       TiTxtFault::kIntoLoaderArea, 1},
      {"data running into the vectors", "@FFDC\n01 02 03 04 05\n" + kResetOnly + "q\n",
       TiTxtFault::kIntoVectors, 1},
      {"an odd last byte whose FF lands on a vector", "@FFDF\n01\n" + kResetOnly + "q\n",
       TiTxtFault::kIntoVectors, 1},
      {"data at 0xFFFF", "@FFFF\n01\n" + kResetOnly + "q\n", TiTxtFault::kVectorAlignment, 1},
      {"a loader section running past the loader", "@FDFE\n01 02 03\n" + kResetOnly + "q\n",
       TiTxtFault::kLoaderOverrun, 1},
      {"data past 0xFFFFF", "@FFFFE\n01 02 03\n" + kResetOnly + "q\n",
       TiTxtFault::kPastAddressLimit, 1},
  };
  for (const Case& c : cases) {
    TiTxtImage image;
    image.length = 77;  // a failed read leaves the image alone
    TiTxtError error;
    EXPECT_EQ(TiTxtRead(c.file.data(), c.file.size(), &image, &error), kInvalidFirmware) << c.name;
    EXPECT_EQ(error.fault, c.fault) << c.name << ": " << TiTxtFaultText(error.fault);
    EXPECT_EQ(error.line, c.line) << c.name;
    EXPECT_EQ(image.length, 77u) << c.name;
    EXPECT_EQ(image.text, nullptr) << c.name;
  }
}

// The loader's area begins at 0xFA00 and the vectors at 0xFFE0; 0xF9FE plus three bytes is padded
// to four bytes and so reaches 0xFA01.
TEST(TiTxtReadTest, BoundariesOfTheProtectedAreasAreExact) {
  // The last byte before each protected area is accepted, one more is refused.
  EXPECT_EQ(ReadText("@F9FE\n01 02\n" + kResetOnly + "q\n").rc, 1);
  EXPECT_EQ(ReadText("@F9FE\n01 02 03\n" + kResetOnly + "q\n").rc, kInvalidFirmware);
  EXPECT_EQ(ReadText("@FFDE\n01 02\n" + kResetOnly + "q\n").rc, 1);
  EXPECT_EQ(ReadText("@FFDE\n01 02 03\n" + kResetOnly + "q\n").rc, kInvalidFirmware);
  // A section starting at 0xFC00 lies in the loader's area and is skipped, but it may reach 0xFDFF
  // and no further: 1024 digits are 512 bytes ending there, and one more digit is refused.
  EXPECT_EQ(ReadText("@FC00\n" + std::string(512 * 2, 'A') + "\n" + kResetOnly + "q\n").rc, 1);
  EXPECT_EQ(ReadText("@FC00\n" + std::string(512 * 2 + 1, 'A') + "\n" + kResetOnly + "q\n").rc,
            kInvalidFirmware);
  // 0xFFFFC plus four bytes ends at 0xFFFFF, the top of the space, and 0x10000 still fits the
  // five-digit marker.
  EXPECT_EQ(ReadText("@FFFFC\n01 02 03 04\n" + kResetOnly + "q\n").rc, 1);
  EXPECT_EQ(ReadText("@10000\n01 02\n" + kResetOnly + "q\n").text, "@100000201");
}

TEST(TiTxtReadTest, LoaderSectionsStartFrom0xFA00UpTo0xFDFE) {
  // Skipped whole: sections starting from 0xFA00 up to 0xFDFE. A section starting at 0xFDFF is
  // a data section: kept without data, refused with data (it would write into the loader).
  struct Case {
    const char* section;
    int32_t rc;
    std::string text;
  };
  const Case cases[] = {
      {"@F9FE\n01 02\n", 1, "@011000201@0F9FE0201"},
      {"@FA00\nAA BB\n", 1, "@011000201"},
      {"@FDFE\nAA BB\n", 1, "@011000201"},
      {"@FDFE\n", 1, "@011000201"},
      {"@FDFF\n", 1, "@011000201@0FDFF"},
      {"@FDFF\nCC\n", kInvalidFirmware, ""},
      {"@FE00\n05 06\n", 1, "@011000201@0FE000605"},
  };
  for (const Case& c : cases) {
    // Each case sits between a data section at 0x1100 and the reset vector, so any accepted image
    // text starts with @011000201.
    const Read r = ReadText("@1100\n01 02\n" + std::string(c.section) + kResetOnly + "q\n");
    EXPECT_EQ(r.rc, c.rc) << c.section;
    EXPECT_EQ(r.text, c.text) << c.section;
    if (c.rc < 0) {
      EXPECT_EQ(r.error.fault, TiTxtFault::kIntoLoaderArea) << c.section;
    }
  }
}

// The dump puts each marker on its own line and breaks data into lines of 32 characters, with no
// line break before the next marker. It then appends a blank line, @FFE0 and the sixteen vector
// words as four upper-case hex digits, eight per line.
TEST(TiTxtReadTest, DumpShowsMarkersLinesAndVectors) {
  const std::string text =
      "@0110001020304"
      "0506@02000" +
      std::string(40, 'A') + "@03000";
  uint32_t vectors[kVectorCount];
  for (uint32_t i = 0; i < kVectorCount; ++i) vectors[i] = 0x1100 + i;
  const std::string dump = TiTxtDumpText(text.c_str(), static_cast<uint32_t>(text.size()), vectors);
  EXPECT_EQ(dump,
            "@01100\n0102030405"
            "06@02000\n" +
                std::string(32, 'A') + "\n" + std::string(8, 'A') + "@03000\n" +
                "\n@FFE0\n"
                "11001101110211031104110511061107\n"
                "1108110911"
                "0A110B110C110D110E110F\n");
}

// Characters count as signed bytes: @01100 sums to 64 + 48 + 49 + 49 + 48 + 48 = 306, while 0x80
// adds -128.
TEST(TiTxtReadTest, CharacterSumTakesSignedBytes) {
  EXPECT_EQ(TextCharacterSum("@01100", 6), 64 + 48 + 49 + 49 + 48 + 48);
  EXPECT_EQ(TextCharacterSum("\x80\x01", 2), -128 + 1);
}

}  // namespace
