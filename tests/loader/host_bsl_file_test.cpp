// HostBSL's image: construction from the product configuration, BSLLoadTIFile, BSLWriteTIFile
// and the label, version and kind taken from a file's name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "loader/host_bsl.h"
#include "platform/files.h"
#include "protocol/device_family.h"
#include "tests/support/failing_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::VirtualClock;

// Writes in binary mode, so "\r\n" line ends and a byte-order mark reach the file unchanged. The
// temporary stream closes at the end of the statement, so the file is complete before
// BSLLoadTIFile opens it.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Each test gets its own temporary folder, a detail-level log file inside it and a HostBSL writing
// to that log, so a test can compare the log's text exactly.
class HostBslFileTest : public ::testing::Test {
 protected:
  // Reads the log file again on every call. Tests remove the file between cases, so a check sees
  // only what one case wrote.
  std::string Log() { return ReadWholeFile(logPath); }
  bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }
  // Builds the string from imageLength rather than from the terminator, so a length that disagrees
  // with the text shows up in the comparison.
  std::string Image() const { return std::string(host.imageText.get(), host.imageLength); }
  // Writes the held image and vectors with BSLWriteTIFile and returns the file's text. Two dumps
  // that compare equal mean nothing the host holds has changed.
  std::string Dump() {
    const std::string path = dir.Path("dump.txt");
    EXPECT_EQ(BSLWriteTIFile(&host, path.c_str()), 1);
    return ReadWholeFile(path);
  }
  // Loads `content` from a file called `name`.
  int32_t Load(const std::string& name, const std::string& content) {
    // The file name matters as much as its content: BSLLoadTIFile takes label, version and kind
    // from the name.
    const std::string path = dir.Path(name);
    WriteFile(path, content);
    return BSLLoadTIFile(&host, path.c_str());
  }

  TempDir dir;
  // Declared after dir and before log because members are built in declaration order, and log
  // needs this path when it is constructed.
  std::string logPath = dir.Path("log.txt");
  EventLog log{logPath.c_str(), kLogDetail, false};
  // No test here advances the virtual clock, and the expected log lines all report 0 ms.
  VirtualClock clock;
  HostBSL host{&log};
};

TEST_F(HostBslFileTest, ConstructionTakesTheProductConfiguration) {
  EXPECT_EQ(host.constructionStatus, 0);
  EXPECT_STREQ(host.label, QUORBSL_IMAGE_LABEL);
  EXPECT_EQ(host.deviceKind, QUORBSL_BUILD_TYPE);
  EXPECT_EQ(host.firmwareVersion, 0);
  EXPECT_EQ(host.connected, 0);
  EXPECT_EQ(host.channel.port, nullptr);
  EXPECT_EQ(host.channel.log, &log);
  EXPECT_EQ(host.loaderLog, &log);
  ASSERT_NE(host.imageText, nullptr);
  EXPECT_EQ(host.imageText[0], '@');
  EXPECT_EQ(host.imageLength, std::strlen(host.imageText.get()));
  EXPECT_EQ(host.imageLength, kProductConfiguration.image.length);

  // The compiled-in image is exactly what the loader makes of the product's TI-TXT file.
  HostBSL fromFile(nullptr);
  ASSERT_EQ(BSLLoadTIFile(&fromFile, QUORBSL_IMAGE_FILE), 1);
  EXPECT_EQ(Image(), std::string(fromFile.imageText.get(), fromFile.imageLength));
  for (uint32_t i = 0; i < kVectorCount; ++i) EXPECT_EQ(host.vectors[i], fromFile.vectors[i]) << i;
  EXPECT_EQ(host.vectors[15], 0x1100u) << "the stand-in's reset vector";
  EXPECT_EQ(Log(), "") << "construction logs nothing";
}

TEST_F(HostBslFileTest, DamagedBuiltInImageIsNeverHeld) {
  static const char kText[] = "@011000201";
  // kText is ten characters: the marker "@01100" and one word "0201". good carries that exact
  // length and TextCharacterSum, so construction succeeds.
  ProductConfiguration good{kKindRk20, {"RK20 1.05", kText, 10, TextCharacterSum(kText, 10), {}}};
  // Each slot gets a distinct value, 0xF000 + i, so a vector copied into the wrong slot would
  // show; slot 3 must hold 0xF003.
  for (uint32_t i = 0; i < kVectorCount; ++i) good.image.vectors[i] = 0xF000 + i;
  HostBSL ok(&log, good);
  EXPECT_EQ(ok.constructionStatus, 0);
  EXPECT_STREQ(ok.label, "RK20 1.05");
  EXPECT_EQ(ok.deviceKind, kKindRk20);
  EXPECT_EQ(ok.imageLength, 10u);
  EXPECT_STREQ(ok.imageText.get(), kText);
  EXPECT_EQ(ok.vectors[3], 0xF003u);

  struct Case {
    const char* name;
    uint32_t length;
    int64_t sum;
  };
  const Case cases[] = {
      {"length one short", 9, TextCharacterSum(kText, 10)},
      {"length one long", 11, TextCharacterSum(kText, 10)},
      {"sum off by one", 10, TextCharacterSum(kText, 10) + 1},
  };
  // Each case keeps the text but puts either the length or the sum off by one. Either mismatch
  // makes the constructor drop the image (null text, length 0), so BSLSendFirmware refuses with
  // kBadArgument before sending anything.
  for (const Case& c : cases) {
    ProductConfiguration bad = good;
    bad.image.length = c.length;
    bad.image.sum = c.sum;
    HostBSL damaged(&log, bad);
    EXPECT_EQ(damaged.constructionStatus, kImageDamaged) << c.name;
    EXPECT_EQ(damaged.imageText, nullptr) << c.name;
    EXPECT_EQ(damaged.imageLength, 0u) << c.name;
    EXPECT_EQ(BSLSendFirmware(&damaged, false), kBadArgument) << c.name << ": nothing to send";
  }
}

TEST_F(HostBslFileTest, LoadReplacesImageAndTakesNameFromFile) {
  // The address 1100 becomes the five-digit marker "@01100". Each byte pair is held as a word,
  // high byte first: "b2 40" becomes "40b2" and "80 5A" becomes "5A80", case kept, giving 6 + 8 =
  // 14 characters. The pair at 0xFFFE, "00 11", sets vector 15 to 0x1100; vectors that are not
  // named stay 0xFFFF.
  ASSERT_EQ(Load("K4M 3.04.txt", "@1100\r\nb2 40 80 5A\r\n@FFFE\r\n00 11\r\nq\r\n"), 1);
  EXPECT_EQ(Image(), "@0110040b25A80");
  EXPECT_EQ(host.imageLength, 14u);
  EXPECT_STREQ(host.label, "K4M 3.04");
  EXPECT_EQ(host.firmwareVersion, 304);
  EXPECT_EQ(host.deviceKind, kKindDigitalSensor);
  EXPECT_EQ(host.vectors[15], 0x1100u);
  EXPECT_EQ(host.vectors[0], 0xFFFFu);
  EXPECT_TRUE(
      Logged(" - QuorBSL: BSLLoadTIFile loaded file " + dir.Path("K4M 3.04.txt") + " (0 ms)\r\n"));

  // A lone last byte is padded, so "03" becomes the word "FF03". The pair at 0xFFE0 sets vector 0
  // to 0x1234. Because a load replaces the whole table, vector 15 is back to 0xFFFF.
  ASSERT_EQ(Load("RK20-2-41.txt", "@2000\n01 02 03\n@FFE0\n34 12\nq\n"), 1);
  EXPECT_EQ(Image(), "@020000201FF03");
  EXPECT_STREQ(host.label, "RK20-2.41");
  EXPECT_EQ(host.firmwareVersion, 241);
  EXPECT_EQ(host.deviceKind, kKindRk20);
  EXPECT_EQ(host.vectors[0], 0x1234u);
  EXPECT_EQ(host.vectors[15], 0xFFFFu) << "the old vector table is gone";
}

TEST_F(HostBslFileTest, FailedLoadChangesNothing) {
  // Before the failures the host holds "@011000201" under label "RK20 1.05", version 105, with
  // vector 15 = 0x1100. Every failing case must leave exactly this.
  ASSERT_EQ(Load("RK20 1.05.txt", "@1100\n01 02\n@FFFE\n00 11\nq\n"), 1);
  const std::string dumpBefore = Dump();
  struct Case {
    const char* name;
    std::string content;
    bool logged;
  };
  // The first three cases are rejected early and log nothing. The last three fail on a particular
  // line and log both the invalid-file line and the line detail. "into the loader" writes four
  // bytes from 0xF9FE, reaching 0xFA01.
  const Case cases[] = {
      {"a leading blank line", "\n@1100\n01 02\n@FFFE\n00 11\nq\n", false},
      {"a byte-order mark", "\xEF\xBB\xBF@1100\n01 02\n@FFFE\n00 11\nq\n", false},
      {"no q", "@1100\n01 02\n@FFFE\n00 11\n", false},
      {"no vectors", "@1100\n01 02\nq\n", true},
      {"an incomplete vector", "@1100\n01 02\n@FFFE\n00\nq\n", true},
      {"into the loader", "@F9FE\n01 02 03 04\n@FFFE\n00 11\nq\n", true},
  };
  for (const Case& c : cases) {
    std::remove(logPath.c_str());
    // The name "GX 9.99" differs from the held label, version and kind, so a failed load that took
    // anything from its name would be caught.
    EXPECT_EQ(Load("GX 9.99.txt", c.content), kInvalidFirmware) << c.name;
    EXPECT_EQ(Image(), "@011000201") << c.name;
    EXPECT_STREQ(host.label, "RK20 1.05") << c.name;
    EXPECT_EQ(host.firmwareVersion, 105) << c.name;
    EXPECT_EQ(host.deviceKind, kKindRk20) << c.name;
    EXPECT_EQ(host.vectors[15], 0x1100u) << c.name;
    const std::string invalid = "QuorBSL: BSLLoadTIFile: file " + dir.Path("GX 9.99.txt") +
                                " is not a valid TI-Text file (0 ms)\r\n";
    if (c.logged) {
      EXPECT_TRUE(Logged(invalid)) << c.name;
      EXPECT_TRUE(Logged("QuorBSL: BSLLoadTIFile: line ")) << c.name;
    } else {
      EXPECT_EQ(Log(), "") << c.name << ": the early rejection logs nothing";
    }
  }
  EXPECT_EQ(Dump(), dumpBefore) << "a dump after the failures shows the image held before";

  std::remove(logPath.c_str());
  const std::string missing = dir.Path("absent.txt");
  // The return code carries the errno: ENOENT for the missing file, EISDIR for the folder itself.
  // The log line gives the number, 2 for ENOENT.
  EXPECT_EQ(BSLLoadTIFile(&host, missing.c_str()), platform::FileError(ENOENT));
  EXPECT_EQ(BSLLoadTIFile(&host, dir.Path("").c_str()), platform::FileError(EISDIR));
  EXPECT_TRUE(
      Logged("QuorBSL: BSLLoadTIFile got error 2 trying to open datafile " + missing + "\r\n"));
  EXPECT_EQ(Dump(), dumpBefore);
}

TEST_F(HostBslFileTest, DumpFormatIsExact) {
  // The vector lines fill the whole table from 0xFFE0. Vector i's byte pair is "0i 11", which
  // makes vector i equal to 0x1100 + i.
  ASSERT_EQ(Load("img.txt", "@1100\n01 02 03 04\n@1200\n" + std::string(20, 'a') + "\n@FFE0\n" +
                                "00 11 01 11 02 11 03 11 04 11 05 11 06 11 07 11\n"
                                "08 11 09 11 0A 11 0B 11 0C 11 0D 11 0E 11 0F 11\nq\n"),
            1);
  std::remove(logPath.c_str());
  const std::string path = dir.Path("dump.txt");
  // In the dump the vector table follows "@FFE0" as two lines of eight four-digit words, each
  // written high byte first, so "00 11" appears as "1100".
  ASSERT_EQ(BSLWriteTIFile(&host, path.c_str()), 1);
  // Two words, then the next marker straight after them; 20 digits of the second section.
  EXPECT_EQ(ReadWholeFile(path), "@01100\n02010403@01200\n" + std::string(20, 'a') +
                                     "\n@FFE0\n11001101110211031104110511061107\n"
                                     "11081109110A110B110C110D110E110F\n");
  EXPECT_TRUE(Logged("QuorBSL: BSLWriteTIFile wrote file " + path + " (0 ms)\r\n"));
}

TEST_F(HostBslFileTest, DumpFailuresAreReported) {
  // Opening a file in a folder that does not exist fails with ENOENT, and the log line says
  // "open", not "write".
  const std::string noFolder = dir.Path("no/such/folder.txt");
  EXPECT_EQ(BSLWriteTIFile(&host, noFolder.c_str()), platform::FileError(ENOENT));
  EXPECT_TRUE(
      Logged("QuorBSL: BSLWriteTIFile got error 2 trying to open datafile " + noFolder + "\r\n"));
  // A device is not a file to replace.
  EXPECT_EQ(BSLWriteTIFile(&host, "/dev/full"), platform::FileError(EINVAL));
  // A full disk is an error, not a success, and leaves no cut dump.
  const std::string dump = dir.Path("dump.txt");
  {
    // While in scope, FailingFiles makes replacing a file fail with ENOSPC. The block ends it
    // before the checks that follow.
    testing_support::FailingFiles full(testing_support::FailingFiles::kReplace, ENOSPC);
    EXPECT_EQ(BSLWriteTIFile(&host, dump.c_str()), platform::FileError(ENOSPC));
  }
  // The failure is logged as a write error with errno 28 (ENOSPC), no success line follows, and no
  // partial dump is left behind.
  EXPECT_TRUE(
      Logged("QuorBSL: BSLWriteTIFile got error 28 trying to write datafile " + dump + "\r\n"));
  EXPECT_FALSE(Logged("BSLWriteTIFile wrote file"));
  EXPECT_FALSE(std::filesystem::exists(dump));
}

// The label is the part after the last '/' or '\\', cut at a lowercase ".txt" wherever it appears,
// so ".TXT" stays in the label. The version is the digits after the first ' ' or '-', read in
// order with other characters skipped: "KVD 1.30 build 7" gives 1307. A value beyond 32 bits gives
// 0.
TEST(FirmwareNameTest, LabelVersionAndKindFromPath) {
  struct Case {
    const char* path;
    const char* label;
    int32_t version;
    uint8_t kind;
  };
  const std::string longName = std::string(70, 'x') + ".txt";
  const Case cases[] = {
      {"C:\\fw\\K4M 3.04.txt", "K4M 3.04", 304, kKindDigitalSensor},
      {"RK20-2-41.txt", "RK20-2.41", 241, kKindRk20},
      {"Readme.txt", "Readme", 0, kKindUnknown},
      {"/home/ann/fw/RQ-LX 2.14.txt", "RQ-LX 2.14", 214, kKindDigitalSensor},
      {"/srv\\mixed/rq-lx_2.10.txt", "rq-lx_2.10", 210, kKindDigitalSensor},
      {"gx 1.50.TXT", "gx 1.50.TXT", 150, kKindStomatalGauge},
      {"sb4 1.05.txt.bak", "sb4 1.05", 105, kKindSorbex4},
      {"Vr_3-12.txt", "Vr_3.12", 12, kKindVantor},  // digits count from the first ' ' or '-'
      {"KVD 1.30 build 7.txt", "KVD 1.30 build 7", 1307, kKindKvd},
      {"ZELQO-LV 1.00.txt", "ZELQO-LV 1.00", 100, kKindUnknown},
      {"RK20 2147483647.txt", "RK20 2147483647", 2147483647, kKindRk20},
      {"RK20 2147483648.txt", "RK20 2147483648", 0, kKindRk20},  // beyond 32 bits: no version
      {"RK20 123456789012345.txt", "RK20 123456789012345", 0, kKindRk20},
      {"RK2-1-0.txt", "RK2-1.0", 10, kKindRk2},
      {"-5.txt", "-5", 5, kKindUnknown},
      {"", "", 0, kKindUnknown},
      {"folder/", "", 0, kKindUnknown},
      {"RK20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 1.00.txt",
       "RK20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 1.00", 100, kKindUnknown},
  };
  for (const Case& c : cases) {
    FirmwareName name;
    BSLNameFromPath(c.path, &name);
    EXPECT_STREQ(name.label, c.label) << c.path;
    EXPECT_EQ(name.version, c.version) << c.path;
    EXPECT_EQ(name.kind, c.kind) << c.path;
  }
  FirmwareName name;
  BSLNameFromPath(longName.c_str(), &name);
  EXPECT_EQ(std::string(name.label), std::string(64, 'x')) << "cut to 64 before .txt is sought";
  // A null path gives an empty label rather than failing.
  BSLNameFromPath(nullptr, &name);
  EXPECT_STREQ(name.label, "");
}

}  // namespace
