// Flash programming: erasing, addressing, writing the image and the vectors, progress and
// cancel, retries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "loader/host_bsl.h"
#include "protocol/device_family.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/line_bench.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using Call = std::tuple<int32_t, int32_t, int32_t, char>;

// Tests talk to a simulated loader on LineBench's line. The host's bytes are split at '\r', the
// last four characters of each line are checked against BSLChecksum of the rest, and the command
// is recorded and answered 5 ms later.
class HostBslFlashTest : public ::testing::Test, protected testing_support::LineBench {
 protected:
  HostBslFlashTest() : LineBench(kLogMilestone) {
    // A loader that reads whole lines, checks their checksum and answers what `respond` says.
    line.onHostWrite = [this](std::string_view bytes) {
      pending += bytes;
      for (size_t end; (end = pending.find('\r')) != std::string::npos;) {
        const std::string text = pending.substr(0, end);
        pending.erase(0, end + 1);
        // The shortest valid line is a letter, one more character and four checksum digits. A
        // failed ASSERT here returns only from the lambda.
        ASSERT_GE(text.size(), 6u) << text;
        const std::string body = text.substr(0, text.size() - 4);
        char sum[8];
        std::snprintf(sum, sizeof sum, "%04X", BSLChecksum(body.data(), body.size()));
        EXPECT_EQ(text.substr(text.size() - 4), sum) << body;
        // The character just before the checksum is dropped, so commands holds only the letter and
        // its arguments, such as "X1000".
        commands.push_back(body.substr(0, body.size() - 1));
        const std::string answer = respond(commands.back(), commands.size());
        // An empty answer delivers nothing; the silence tests rely on this.
        if (!answer.empty()) line.Deliver(answer, 5);
      }
    };
    EXPECT_EQ(QSOpen(&connection, "ttyUSB0", 9600), 1);
    // BSLHandOff lends the open channel to the host. The destructor hands it back before closing
    // the channel, in the reverse order.
    EXPECT_EQ(BSLHandOff(&host, &connection, 1, 3), 1);
    // Every progress call is recorded as (total, done, stage, op). The call numbered cancelAt
    // answers false, which the host treats as a cancel.
    host.onProgress = [this](int32_t total, int32_t done, int32_t stage, char op) {
      calls.emplace_back(total, done, stage, op);
      return cancelAt < 0 || static_cast<int>(calls.size()) < cancelAt;
    };
  }
  ~HostBslFlashTest() override {
    BSLHandBack(&host);
    QSClose(&connection);
  }

  // Sets the image directly, without a file load and its checks, so tests can give the sender
  // images that a load would reject. The length excludes the terminator.
  void SetImage(const std::string& text) {
    host.imageText.reset(new char[text.size() + 1]);
    std::memcpy(host.imageText.get(), text.c_str(), text.size() + 1);
    host.imageLength = static_cast<uint32_t>(text.size());
  }
  // The commands with letter and first characters only, for long 'W' blocks.
  std::vector<std::string> Summary() const {
    // A 'W' command is reduced to "W" plus its digit count: 600 digits show as "W512" and "W88".
    std::vector<std::string> out;
    for (const std::string& c : commands)
      out.push_back(c[0] == 'W' ? "W" + std::to_string(c.size() - 1) : c);
    return out;
  }

  SerialChannel connection{&log};
  HostBSL host{&log};
  std::string pending;
  std::vector<std::string> commands;  // letter and arguments, checksum checked
  // The loader's answer to the n-th command (1-based); empty is silence.
  std::function<std::string(const std::string&, size_t)> respond =
      [](const std::string& c, size_t) { return c[0] == 'V' ? "+" : "+\r"; };
  std::vector<Call> calls;
  int cancelAt = -1;  // the progress call (1-based) that answers false
};

// Segments 128 bytes apart from 0x1000 give X1000 and X1080. With five digits and a 64-byte step:
// 0x1000, 0x1040, 0x1080. Success returns 2.
TEST_F(HostBslFlashTest, EraseINFOWalksTheSegments) {
  EXPECT_EQ(BSLEraseINFO(&host, 0x1000, 2, 128, false), 2);
  EXPECT_EQ(commands, (std::vector<std::string>{"X1000", "X1080"}));
  EXPECT_TRUE(Logged("QuorBSL: BSLEraseINFO successful: 2 segments @ 1000 (10 ms)\r\n"));

  commands.clear();
  EXPECT_EQ(BSLEraseINFO(&host, 0x1000, 3, 64, true), 2);
  EXPECT_EQ(commands, (std::vector<std::string>{"X01000", "X01040", "X01080"}));
  EXPECT_TRUE(calls.empty()) << "information memory reports no progress";

  // The second segment is refused every time: three tries, then the erase stops.
  commands.clear();
  respond = [](const std::string& c, size_t) { return c == "X1080" ? "-\r" : "+\r"; };
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(BSLEraseINFO(&host, 0x1000, 4, 128, false), kLoaderRefused);
  EXPECT_EQ(commands, (std::vector<std::string>{"X1000", "X1080", "X1080", "X1080"}));
  // Four answers at 5 ms each, plus two 175 ms pauses between the three tries of X1080: 20 + 350 =
  // 370 ms, the figure in the log.
  EXPECT_EQ(clock.NowMs() - start, 4 * 5 + 2 * 175u);
  EXPECT_TRUE(Logged("QuorBSL: BSLEraseINFO failed with error -1 (370 ms)\r\n"));

  commands.clear();
  // A count of 0 is a bad argument and sends nothing.
  EXPECT_EQ(BSLEraseINFO(&host, 0x1000, 0, 128, false), kBadArgument);
  EXPECT_TRUE(commands.empty());
}

// Every segment address is checked before the first erase. 0xFF80 + 128 = 0x10000 needs a fifth
// digit, so not even 0xFF80 is erased. A step of 0xFFFFF000 from 0x1000 wraps to 0 in 32 bits and
// is refused the same way.
TEST_F(HostBslFlashTest, EraseINFOSegmentsBeyondTheDigitsAreRefusedBeforeErasing) {
  struct Case {
    const char* name;
    uint32_t first, count, step;
    bool five;
    int32_t rc;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"the last segment at 0xFF80 fits four digits", 0xFF00, 2, 128, false, 2, {"XFF00", "XFF80"}},
      {"the second segment at 0x10000", 0xFF80, 2, 128, false, kLoaderBadRequest, {}},
      {"the first segment at 0x10000", 0x10000, 1, 128, false, kLoaderBadRequest, {}},
      {"the last segment at 0xFFF80 fits five digits",
       0xFFF00,
       2,
       128,
       true,
       2,
       {"XFFF00", "XFFF80"}},
      {"the second segment at 0x100000", 0xFFF80, 2, 128, true, kLoaderBadRequest, {}},
      {"a step that wraps past 32 bits", 0x1000, 2, 0xFFFFF000, true, kLoaderBadRequest, {}},
  };
  for (const Case& c : cases) {
    commands.clear();
    EXPECT_EQ(BSLEraseINFO(&host, c.first, c.count, c.step, c.five), c.rc) << c.name;
    EXPECT_EQ(commands, c.commands) << c.name;
  }
  // kLoaderBadRequest appears in the log as error -11.
  EXPECT_TRUE(Logged("QuorBSL: BSLEraseINFO failed with error -11 (0 ms)\r\n"));
}

// Segments are 0x200 bytes apart. From 0x1100 up to 0xF900 that is 117 commands, none at or above
// 0xFA00.
TEST_F(HostBslFlashTest, EraseFlashSkipsTheLoaderAndTheVectors) {
  ASSERT_EQ(BSLEraseFlash(&host, 0x1100, 0xF9FF, false), 2);
  std::vector<std::string> expected;
  for (uint32_t a = 0x1100; a <= 0xF900; a += 0x200) {
    char c[8];
    std::snprintf(c, sizeof c, "X%04X", a);
    expected.push_back(c);
  }
  EXPECT_EQ(commands, expected);
  // Every tenth segment, then the final call.
  std::vector<Call> progress;
  // The total is (end − start)/512 rounded down: 0xE8FF/512 = 116, one less than the 117 segments
  // sent. Stage 1 reports at done = 0, 10, … 110, and stage 2 reports once with done equal to the
  // total.
  for (int32_t s = 0; s < 117; s += 10) progress.emplace_back(116, s, 1, 'X');
  progress.emplace_back(116, 116, 2, 'X');
  EXPECT_EQ(calls, progress);
  EXPECT_TRUE(Logged("QuorBSL: BSLEraseFlash successful: segment 1100 to F9FF (0 s)\r\n"));

  // The large layout continues at 0x10000.
  commands.clear();
  // With five digits the walk covers 0x2100 to 0xF900, skips 0xFA00 to 0xFFFF, then continues from
  // 0x10000 to 0x1FE00, the last segment below the end. The total is 0x1DE00/512 = 239.
  ASSERT_EQ(BSLEraseFlash(&host, 0x2100, 0x1FF00, true), 2);
  expected.clear();
  for (uint32_t a = 0x2100; a <= 0xF900; a += 0x200) {
    char c[8];
    std::snprintf(c, sizeof c, "X%05X", a);
    expected.push_back(c);
  }
  for (uint32_t a = 0x10000; a < 0x1FF00; a += 0x200) {
    char c[8];
    std::snprintf(c, sizeof c, "X%05X", a);
    expected.push_back(c);
  }
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(expected.back(), "X1FE00");
  EXPECT_EQ(std::get<0>(calls.back()), (0x1FF00 - 0x2100) / 512);
}

// Only segments that start below the end are erased. When start equals end nothing is sent, the
// result is 1 instead of 2, and only the stage-2 progress call is made.
TEST_F(HostBslFlashTest, EraseFlashShortRanges) {
  struct Case {
    uint32_t start, end;
    bool five;
    int32_t rc;
    std::vector<std::string> commands;
    std::vector<Call> calls;
    const char* logLine;
  };
  // In the 0xF900 to 0x10000 case the total is 0x700/512 = 3, but only 0xF900 is sent because
  // 0xFA00 and above are skipped. Four digits accept this end because no segment at 0x10000 is
  // sent.
  const Case cases[] = {
      {0x2100, 0x2100, false, 1, {}, {{0, 0, 2, 'X'}}, "segment 2100 to 2100"},
      {0x2100,
       0x2101,
       false,
       2,
       {"X2100"},
       {{0, 0, 1, 'X'}, {0, 0, 2, 'X'}},
       "segment 2100 to 2101"},
      {0x2100,
       0x2500,
       false,
       2,
       {"X2100", "X2300"},
       {{2, 0, 1, 'X'}, {2, 2, 2, 'X'}},
       "segment 2100 to 2500"},
      // Ranges that end exactly at the limit of their digits.
      {0xF900,
       0x10000,
       false,
       2,
       {"XF900"},
       {{3, 0, 1, 'X'}, {3, 3, 2, 'X'}},
       "segment F900 to 10000"},
      {0x10000, 0x10000, false, 1, {}, {{0, 0, 2, 'X'}}, "segment 10000 to 10000"},
      {0xFFE00,
       0x100000,
       true,
       2,
       {"XFFE00"},
       {{1, 0, 1, 'X'}, {1, 1, 2, 'X'}},
       "segment FFE00 to 100000"},
  };
  for (const Case& c : cases) {
    commands.clear();
    calls.clear();
    EXPECT_EQ(BSLEraseFlash(&host, c.start, c.end, c.five), c.rc) << c.logLine;
    EXPECT_EQ(commands, c.commands) << c.logLine;
    EXPECT_EQ(calls, c.calls) << c.logLine;
    EXPECT_TRUE(
        Logged(std::string("QuorBSL: BSLEraseFlash successful: ") + c.logLine + " (0 s)\r\n"))
        << c.logLine;
  }
}

// These checks run before any command or progress call: a start at 0xFA00 or above but below
// 0x10000, an end past the reach of the digits (even 0x10001 with four), or an end below the
// start. The last gives kBadArgument, the others kLoaderBadRequest.
TEST_F(HostBslFlashTest, EraseFlashRefusalsSendNothing) {
  struct Case {
    const char* name;
    uint32_t start, end;
    bool five;
    int32_t rc;
  };
  const Case cases[] = {
      {"start in the loader's area", 0xFA00, 0xFC00, false, kLoaderBadRequest},
      {"start at the vectors", 0xFFFF, 0x10400, true, kLoaderBadRequest},
      {"four digits cannot reach 0x10000", 0x2100, 0x1FF00, false, kLoaderBadRequest},
      {"four digits: one byte past 0xFFFF", 0xF900, 0x10001, false, kLoaderBadRequest},
      {"five digits cannot reach 0x100000", 0xFFE00, 0x100200, true, kLoaderBadRequest},
      {"end below the start", 0x2100, 0x1F00, false, kBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BSLEraseFlash(&host, c.start, c.end, c.five), c.rc) << c.name;
    EXPECT_TRUE(commands.empty()) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
  }
  EXPECT_TRUE(Logged("QuorBSL: BSLEraseFlash failed with error -11 (0 s)\r\n"));
}

TEST_F(HostBslFlashTest, CancelAndFailureStillMakeTheFinalProgressCall) {
  cancelAt = 2;  // the call before the 11th segment
  // The second progress call (done 10) answers false after ten segments have gone out. The stage-2
  // call with done = total is still made, and kCancelled is logged as -40.
  EXPECT_EQ(BSLEraseFlash(&host, 0x1100, 0xF9FF, false), kCancelled);
  EXPECT_EQ(commands.size(), 10u);
  EXPECT_EQ(calls, (std::vector<Call>{{116, 0, 1, 'X'}, {116, 10, 1, 'X'}, {116, 116, 2, 'X'}}));
  EXPECT_TRUE(Logged("QuorBSL: BSLEraseFlash failed with error -40 (0 s)\r\n"));

  // A segment that stays silent ends the walk with the channel's code.
  calls.clear();
  commands.clear();
  cancelAt = -1;
  // X1500 gets no answer on any of its three tries, so the walk stops with kNoAnswer after X1100,
  // X1300 and three X1500 commands.
  respond = [](const std::string& c, size_t) { return c == "X1500" ? "" : "+\r"; };
  EXPECT_EQ(BSLEraseFlash(&host, 0x1100, 0xF9FF, false), kNoAnswer);
  EXPECT_EQ(commands, (std::vector<std::string>{"X1100", "X1300", "X1500", "X1500", "X1500"}));
  EXPECT_EQ(calls.back(), Call(116, 116, 2, 'X'));

  // Cancel while writing.
  calls.clear();
  commands.clear();
  respond = [](const std::string&, size_t) { return "+\r"; };
  // For writing, the total is the image length: 6 marker characters + 1200 digits = 1206.
  // Cancelling at the second call leaves only the address sent.
  SetImage("@01100" + std::string(1200, 'A'));
  cancelAt = 2;
  EXPECT_EQ(BSLSendFirmware(&host, false), kCancelled);
  EXPECT_EQ(Summary(), (std::vector<std::string>{"@1100"}));
  EXPECT_EQ(calls,
            (std::vector<Call>{{1206, 0, 1, 'W'}, {1206, 512, 1, 'W'}, {1206, 1206, 2, 'W'}}));
  EXPECT_TRUE(Logged("QuorBSL: BSLSendFirmware failed with error -40 (0 s)\r\n"));
}

TEST_F(HostBslFlashTest, SendAddressDigits) {
  // Four-digit mode sends "@1100" and five-digit mode "@01100". The log shows the five-digit form
  // either way.
  EXPECT_EQ(BSLSendAddress(&host, 0x1100, false), 2);
  EXPECT_EQ(BSLSendAddress(&host, 0x1100, true), 2);
  EXPECT_EQ(BSLSendAddress(&host, 0x1FE00, true), 2);
  EXPECT_EQ(commands, (std::vector<std::string>{"@1100", "@01100", "@1FE00"}));
  EXPECT_TRUE(Logged("QuorBSL: BSLSendAddress (01100) successful\r\n"));
  EXPECT_TRUE(Logged("QuorBSL: BSLSendAddress (1FE00) successful\r\n"));

  commands.clear();
  EXPECT_EQ(BSLSendAddress(&host, 0x10000, false), kLoaderBadRequest);
  EXPECT_TRUE(commands.empty()) << "no first digit is dropped";
  EXPECT_TRUE(Logged("QuorBSL: BSLSendAddress (10000) failed with error -11\r\n"));

  // An answer of '?' counts as a refusal: three tries, then kLoaderRefused (-1).
  respond = [](const std::string&, size_t) { return "?\r"; };
  EXPECT_EQ(BSLSendAddress(&host, 0x2000, false), kLoaderRefused);
  EXPECT_EQ(commands, (std::vector<std::string>{"@2000", "@2000", "@2000"}));
  EXPECT_TRUE(Logged("QuorBSL: BSLSendAddress (02000) failed with error -1\r\n"));
}

TEST_F(HostBslFlashTest, FirmwareGoesOutInBlocksOf512Digits) {
  // 600 digits go out as a block of 512 and a block of 88. The progress total of 606 includes the
  // marker's six characters.
  const std::string data = std::string(300, '1') + std::string(300, '2');
  SetImage("@01100" + data);
  ASSERT_EQ(BSLSendFirmware(&host, false), 2);
  ASSERT_EQ(Summary(), (std::vector<std::string>{"@1100", "W512", "W88"}));
  EXPECT_EQ(commands[1].substr(1) + commands[2].substr(1), data) << "the characters as they are";
  EXPECT_EQ(calls, (std::vector<Call>{{606, 0, 1, 'W'}, {606, 512, 1, 'W'}, {606, 606, 2, 'W'}}));
  EXPECT_TRUE(Logged("QuorBSL: BSLSendFirmware successful (0 s)\r\n"));

  commands.clear();
  ASSERT_EQ(BSLSendFirmware(&host, true), 2);
  EXPECT_EQ(Summary(), (std::vector<std::string>{"@01100", "W512", "W88"}));

  // Several sections, each addressed; five-digit addresses from 0x10000 up.
  commands.clear();
  // Each '@' starts a section with its own address command, followed by its data as W blocks.
  // "@10000" needs five digits.
  SetImage("@0110001020304@0FE00abcd@100000506");
  ASSERT_EQ(BSLSendFirmware(&host, true), 2);
  EXPECT_EQ(commands, (std::vector<std::string>{"@01100", "W01020304", "@0FE00", "Wabcd", "@10000",
                                                "W0506"}));
}

TEST_F(HostBslFlashTest, RetriedBlocksAreAddressedAgain) {
  SetImage("@01100" + std::string(600, '7'));
  // The second block fails once; the third command sent for it goes to 0x1200 first.
  respond = [](const std::string& c, size_t n) {
    return c.size() == 89 && n == 3 ? std::string("-\r") : std::string("+\r");
  };
  ASSERT_EQ(BSLSendFirmware(&host, false), 2);
  EXPECT_EQ(Summary(), (std::vector<std::string>{"@1100", "W512", "W88", "@1200", "W88"}));

  // A block that never gets through: three tries, each followed by its address.
  commands.clear();
  // With every W refused, each of the three tries of the first block is followed by "@1100",
  // giving 7 commands. Time: 7 × 5 + 3 × 175 = 560 ms.
  respond = [](const std::string& c, size_t) { return c[0] == 'W' ? "-\r" : "+\r"; };
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(BSLSendFirmware(&host, false), kLoaderRefused);
  EXPECT_EQ(Summary(),
            (std::vector<std::string>{"@1100", "W512", "@1100", "W512", "@1100", "W512", "@1100"}));
  EXPECT_EQ(clock.NowMs() - start, 7 * 5 + 3 * 175u);
  EXPECT_TRUE(Logged("QuorBSL: BSLSendFirmware failed with error -1 (0 s)\r\n"));
  EXPECT_EQ(calls.back(), Call(606, 606, 2, 'W'));

  // When the address does not get through either, its failure ends the write.
  commands.clear();
  // After the first command, everything is refused. W512 fails, the re-address "@1100" then fails
  // three times, and that ends the write without another W.
  respond = [](const std::string& c, size_t n) {
    return c[0] == 'W' || n > 1 ? std::string("?\r") : std::string("+\r");
  };
  EXPECT_EQ(BSLSendFirmware(&host, false), kLoaderRefused);
  EXPECT_EQ(Summary(), (std::vector<std::string>{"@1100", "W512", "@1100", "@1100", "@1100"}));
}

TEST_F(HostBslFlashTest, ImagesThatCannotBeSentAreRefusedFirst) {
  struct Case {
    const char* name;
    const char* image;
    bool five;
    int32_t rc;
  };
  // The whole image is checked before anything is sent. "@0FFF0" with 40 digits is 20 bytes,
  // 0xFFF0 to 0x10003. "@FFFFE" with 8 digits reaches 0x100001. Even an empty section at 0x10000
  // is refused with four digits.
  const Case cases[] = {
      {"no marker first", "0201@01100", false, kLoaderBadRequest},
      {"an address beyond four digits", "@0110001020304@100000506", false, kLoaderBadRequest},
      {"a section running past 0xFFFF",
       "@0FFF0"
       "0000000000000000000000000000000000000000",
       false, kLoaderBadRequest},
      {"an empty section at 0x10000", "@0110001020304@10000", false, kLoaderBadRequest},
      {"an empty section at 0x10000 first", "@10000@0110001020304", false, kLoaderBadRequest},
      {"a section running past 0xFFFFF", "@FFFFE01020304", true, kLoaderBadRequest},
      {"a cut marker", "@011000201@011", true, kLoaderBadRequest},
      {"a marker with a bad digit", "@0110G0201", true, kLoaderBadRequest},
  };
  for (const Case& c : cases) {
    SetImage(c.image);
    EXPECT_EQ(BSLSendFirmware(&host, c.five), c.rc) << c.name;
    EXPECT_TRUE(commands.empty()) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
  }
  EXPECT_TRUE(
      Logged("QuorBSL: BSLSendFirmware refused the image: section @10000 does not fit "
             "four-digit addresses\r\n"));
  // With no image at all the result is kBadArgument. The five-digit log line checked next was
  // written earlier, by the @FFFFE case in the loop.
  host.imageText.reset();
  host.imageLength = 0;
  EXPECT_EQ(BSLSendFirmware(&host, false), kBadArgument);
  EXPECT_TRUE(
      Logged("QuorBSL: BSLSendFirmware refused the image: section @FFFFE does not fit "
             "five-digit addresses\r\n"));
}

TEST_F(HostBslFlashTest, ImagesUpToTheLimitOfTheirDigitsAreSent) {
  struct Case {
    const char* name;
    std::string image;
    bool five;
    std::vector<std::string> commands;
  };
  // A section may end exactly on the last address its digits reach: 32 digits are 16 bytes, and
  // 0xFFF0 + 16 − 1 = 0xFFFF.
  const Case cases[] = {
      {"a section ending at 0xFFFF",
       "@0FFF0" + std::string(32, '0'),
       false,
       {"@FFF0", "W" + std::string(32, '0')}},
      {"an empty section at 0xFFFF", "@0FFFF", false, {"@FFFF"}},
      {"a section ending at 0xFFFFF",
       "@FFFF0" + std::string(32, 'A'),
       true,
       {"@FFFF0", "W" + std::string(32, 'A')}},
  };
  for (const Case& c : cases) {
    commands.clear();
    SetImage(c.image);
    EXPECT_EQ(BSLSendFirmware(&host, c.five), 2) << c.name;
    EXPECT_EQ(commands, c.commands) << c.name;
  }
}

TEST_F(HostBslFlashTest, VectorsAwaitPlusAndSilenceIsNotAFailure) {
  // Vectors 0x1100, 0x1110, … 0x11E0, then 0xFFFF, go out in one V command, four digits each.
  for (uint32_t i = 0; i < kVectorCount; ++i) host.vectors[i] = 0x1100 + i * 0x10;
  host.vectors[15] = 0xFFFF;
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(BSLSendVectors(&host), 1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0],
            "V1100111011201130114011501160117011801190"
            "11A011B011C011D011E0FFFF");
  // The clock advances 55 ms: 50 on the host's side plus the 5 ms answer delivery.
  EXPECT_EQ(clock.NowMs() - start, 50u + 5u);
  EXPECT_TRUE(Logged("QuorBSL: BSLSendVectors successful\r\n"));

  // The device restarts before its acknowledgement: result 0, both lines.
  std::remove(logPath.c_str());
  commands.clear();
  // With silence the command is tried three times and the result is 0, not an error code. The
  // missing-ACK line is logged before the success line.
  respond = [](const std::string&, size_t) { return ""; };
  EXPECT_EQ(BSLSendVectors(&host), 0);
  EXPECT_EQ(commands.size(), 3u);
  EXPECT_EQ(Log().find("QuorBSL: BSLSendVectors with digital sensor didn't hear ACK\r\n") <
                Log().find("QuorBSL: BSLSendVectors successful\r\n"),
            true)
      << Log();
}

TEST_F(HostBslFlashTest, AVectorBeyondFourDigitsIsRefusedNotTakenForSilence) {
  for (uint32_t& v : host.vectors) v = 0x1100;
  // A vector that needs a fifth digit is refused before V is sent, so the result cannot be
  // mistaken for the 0 that silence gives.
  host.vectors[3] = 0x10000;
  EXPECT_EQ(BSLSendVectors(&host), kLoaderBadRequest);
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(
      Logged("QuorBSL: BSLSendVectors refused vector 3 (10000): it does not fit 4 digits\r\n"));
  EXPECT_FALSE(Logged("BSLSendVectors successful"));
}

TEST_F(HostBslFlashTest, NothingIsSentWithoutAttempts) {
  // With retryCount at 0, each call returns kLoaderNoAttempt and sends nothing.
  host.retryCount = 0;
  EXPECT_EQ(BSLEraseINFO(&host, 0x1000, 2, 128, false), kLoaderNoAttempt);
  EXPECT_EQ(BSLSendAddress(&host, 0x1100, false), kLoaderNoAttempt);
  EXPECT_TRUE(commands.empty());
}

}  // namespace

// The fit check before anything is erased, for the two flash layouts: the standard one (the
// digital sensor, four-digit addresses) and the large one of the Sorbex 4 (kind 15, five
// digits). The ranges are the ones a workflow passes: the information memory segments, and the
// main flash up to and with its last address.
TEST_F(HostBslFlashTest, ImagesThatDoNotFitTheLayoutAreFoundBeforeAnythingIsSent) {
  // Each case builds, from the kind's identity, the two ranges a workflow erases. For an image
  // that does not fit, BSLImageFits reports the first byte outside what may be written.
  struct Case {
    const char* name;
    uint8_t kind;
    std::string image;
    int32_t fits;
    uint32_t address;  // the first byte that does not fit
  };
  // For the sensor, "@0F9FEAABBCCDD" covers 0xF9FE to 0xFA01, so 0xFA00 is reported. For the
  // Sorbex 4, "@1FF00AABB" covers 0x1FF00 and 0x1FF01, and only the second lies past the main
  // flash's end.
  const Case cases[] = {
      {"sensor: info memory and main flash, first to last byte", kKindDigitalSensor,
       "@01000AA@010FFAA@01100AA@0F9FFAA", 1, 0},
      {"sensor: below the information memory", kKindDigitalSensor, "@00FFFAA", 0, 0x0FFF},
      {"sensor: a section running into the information memory", kKindDigitalSensor, "@00FFEAABBCC",
       0, 0x0FFE},
      {"sensor: past the main flash's end, the loader's area", kKindDigitalSensor, "@0F9FEAABBCCDD",
       0, 0xFA00},
      {"sensor: the loader's last byte", kKindDigitalSensor, "@0FDFFAA", 0, 0xFDFF},
      {"sensor: between the loader and the vectors", kKindDigitalSensor, "@0FE00AA", 0, 0xFE00},
      {"sensor: the vectors", kKindDigitalSensor, "@0FFE0AABB", 0, 0xFFE0},
      {"sensor: beyond four digits", kKindDigitalSensor, "@10000AA", 0, 0x10000},
      {"Sorbex 4: info memory and main flash, first to last byte", kKindSorbex4,
       "@01000AA@010BFAA@02100AA@0F9FFAA@10000AA@1FF00AA", 1, 0},
      {"Sorbex 4: past the information memory", kKindSorbex4, "@010BFAABB", 0, 0x10C0},
      {"Sorbex 4: below the main flash", kKindSorbex4, "@020FFAA", 0, 0x20FF},
      {"Sorbex 4: the loader's area", kKindSorbex4, "@0F9FFAABB", 0, 0xFA00},
      {"Sorbex 4: between the loader and the vectors, which no erase reaches", kKindSorbex4,
       "@0FE00AA", 0, 0xFE00},
      {"Sorbex 4: the vectors", kKindSorbex4, "@0FFFEAABB", 0, 0xFFFE},
      {"Sorbex 4: past the main flash's end", kKindSorbex4, "@1FF00AABB", 0, 0x1FF01},
  };
  for (const Case& c : cases) {
    DeviceIdentity id{};
    FillDeviceIdentity(c.kind, kAnyVersion, &id);
    // The information range ends at infoStart + segments × segment size, exclusive. Main flash
    // ends at mainFlashEnd + 1, so mainFlashEnd itself can be written.
    const FlashRange ranges[] = {
        {id.infoStart, id.infoStart + id.infoSegments * id.infoSegmentSize},
        {id.mainFlashStart, id.mainFlashEnd + 1},
    };
    SetImage(c.image);
    uint32_t address = 0;
    EXPECT_EQ(BSLImageFits(&host, ranges, 2, id.addressMode != 0, &address), c.fits) << c.name;
    if (!c.fits) {
      EXPECT_EQ(address, c.address) << c.name;
    }
  }
  // The large layout through a loader that takes four digits: nothing from 0x10000 on.
  DeviceIdentity large{};
  FillDeviceIdentity(kKindSorbex4, kAnyVersion, &large);
  const FlashRange main[] = {{large.mainFlashStart, large.mainFlashEnd + 1}};
  // Through a four-digit loader nothing at 0x10000 fits, though it lies in the main range. With
  // five digits the same image fits.
  SetImage("@02100AA@10000AA");
  uint32_t address = 0;
  EXPECT_EQ(BSLImageFits(&host, main, 1, false, &address), 0);
  EXPECT_EQ(address, 0x10000u);
  EXPECT_EQ(BSLImageFits(&host, main, 1, true, &address), 1);
  // A damaged marker; no image.
  SetImage("@0F9XAA");
  // A damaged marker gives 0 with address 0, since no address could be read.
  EXPECT_EQ(BSLImageFits(&host, main, 1, true, &address), 0);
  EXPECT_EQ(address, 0u);
  host.imageText.reset();
  EXPECT_EQ(BSLImageFits(&host, main, 1, true, &address), kBadArgument);
  // Checking sends nothing and reports nothing.
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(calls.empty());
}
