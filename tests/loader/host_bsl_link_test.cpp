// The loader link: command framing and judgement, starting and attaching to the loader, the
// own-port and borrowed-channel roads.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "loader/host_bsl.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/line_bench.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;

// Each test gets a fresh virtual line, log and clock from LineBench, plus a device connection that
// can lend its open channel to the host under test.
class HostBslLinkTest : public ::testing::Test, protected testing_support::LineBench {
 protected:
  // Every host write is recorded together with the line's rate at that moment, which lets the rate
  // test check that the boot line and the loader commands went out at different rates.
  HostBslLinkTest() : LineBench(kLogDetail) {
    // What the host wrote at which rate, write by write.
    line.onHostWrite = [this](std::string_view bytes) {
      writes.emplace_back(std::string(bytes), line.baud);
    };
  }
  // Hands the host's channel back before closing the connection, so the host lets go of a lent
  // port before the connection that lent it closes that port.
  ~HostBslLinkTest() override {
    BSLHandBack(&host);
    QSClose(&connection);
  }

  // The device connection's open channel, lent to the host.
  void Borrow(uint32_t retries = 3) {
    ASSERT_EQ(QSOpen(&connection, "ttyUSB0", 9600), 1);
    // Progress is off (0) and the retry count is passed through; HandOff itself may replace some
    // counts, as the retry table further down shows.
    ASSERT_EQ(BSLHandOff(&host, &connection, 0, retries), 1);
  }
  // Virtual milliseconds passed since start, as read from the bench clock.
  uint64_t Since(uint64_t start) { return clock.NowMs() - start; }

  SerialChannel connection{&log};
  HostBSL host{&log};
  std::vector<std::pair<std::string, int32_t>> writes;
  // Receives the loader's reply, NUL-terminated and cut to its first 20 characters.
  char reply[kReplySize] = {};
  // Set by each command to the milliseconds it spent waiting for its answer.
  uint32_t ms = 0;
};

// --- Framing and checksum ---

TEST(BslChecksumTest, SumOfSignedBytesModulo65535) {
  EXPECT_EQ(BSLChecksum("X1000.", 6), 327);  // 88 + 49 + 48 + 48 + 48 + 46
  // 516 bytes of 127 sum to 65532, so adding 3 reaches exactly 65535, which wraps to 0, and adding
  // 4 instead gives 65536, which wraps to 1.
  std::string sum65535(516, '\x7F');         // 516 * 127 = 65532
  sum65535 += '\x03';
  EXPECT_EQ(BSLChecksum(sum65535.data(), sum65535.size()), 0);
  sum65535.back() = '\x04';
  EXPECT_EQ(BSLChecksum(sum65535.data(), sum65535.size()), 1);
  // Bytes above 0x7F are negative; the checksum stays within four digits.
  EXPECT_EQ(BSLChecksum("\x80", 1), 65535 - 128);
  // Empty input sums to nothing.
  EXPECT_EQ(BSLChecksum("", 0), 0);
}

TEST_F(HostBslLinkTest, CommandLinesAreFramedWithChecksum) {
  Borrow();
  // Every framed command carries a '.' before its checksum, so this single rule answers each
  // command with "+\r"; the 5 ms answer delay is what ms reports afterwards.
  line.Answer(".", "+\r", 5);
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    bool five;
    std::string line;
  };
  // The checksum is four upper-case hex digits covering the letter, the values and the '.', for
  // example "X1000." gives 88+49+48+48+48+46 = 327 = 0x0147; the five-digit form adds one more '0'
  // (48), giving 375 = 0x0177.
  const Case valueCases[] = {
      {"one value, four digits", {0x1000}, false, "X1000.0147\r"},
      {"one value, five digits", {0x1000}, true, "X01000.0177\r"},
      {"upper-case digits", {0xabcd, 0x1f}, false, "XABCD001F.0267\r"},
      {"no values", {}, false, "X.0086\r"},
  };
  for (const Case& c : valueCases) {
    line.written.clear();
    // On success the command returns how many reply characters it kept, here 2 for "+\r".
    EXPECT_EQ(BSLCommand(&host, 'X', c.values.data(), static_cast<uint32_t>(c.values.size()), '\r',
                         reply, &ms, c.five),
              2)
        << c.name;
    EXPECT_EQ(line.written, c.line) << c.name;
    EXPECT_STREQ(reply, "+\r") << c.name;
    EXPECT_EQ(ms, 5u) << c.name;
  }
  // Data commands send their characters unchanged: "@1100." gives 304 = 0x0130, and "g." gives
  // 103+46 = 149 = 0x0095.
  const std::pair<std::string, std::string> dataCases[] = {
      {"1100", "@1100.0130\r"},
      {"", "g.0095\r"},
      {std::string(1, '\x80'), "W\x80.0005\r"},  // 87 - 128 + 46
  };
  // Paired by index with dataCases.
  const char letters[] = {'@', 'g', 'W'};
  for (size_t i = 0; i < 3; ++i) {
    line.written.clear();
    const auto& [args, expected] = dataCases[i];
    EXPECT_EQ(BSLCommand(&host, letters[i], args.data(), static_cast<uint32_t>(args.size()), '\r',
                         reply, &ms),
              2)
        << expected;
    EXPECT_EQ(line.written, expected);
  }
  // The largest commands: 128 four-digit values, 107 five-digit values, 512 characters.
  std::vector<uint32_t> many(128, 0xFFFF);
  // 128 values of four digits fill exactly 512 characters before the '.'.
  EXPECT_EQ(BSLCommand(&host, 'V', many.data(), 128, '\r', reply, &ms, false), 2);
  EXPECT_NE(line.written.find(std::string(512, 'F') + "."), std::string::npos);
  // 107 five-digit values are the most the value form accepts; 108 are refused below.
  std::vector<uint32_t> five(107, 0xFFFFF);
  EXPECT_EQ(BSLCommand(&host, 'V', five.data(), 107, '\r', reply, &ms, true), 2);
  const std::string block(512, 'A');
  EXPECT_EQ(BSLCommand(&host, 'W', block.data(), 512, '\r', reply, &ms), 2);
}

TEST_F(HostBslLinkTest, CommandsThatCannotBeSentWriteNothing) {
  // 129 values and 513 characters are each one past the largest commands accepted above.
  std::vector<uint32_t> values(129, 1);
  const std::string data(513, '0');
  // Not connected yet.
  EXPECT_EQ(BSLCommand(&host, 'X', values.data(), 1, '\r', reply, &ms, false), kNoAnswer);
  EXPECT_EQ(BSLCommand(&host, 'W', data.data(), 4, '\r', reply, &ms), kNoAnswer);
  Borrow();
  // 0x10000 needs a fifth hex digit, so the four-digit form must refuse it.
  const uint32_t tooWide = 0x10000;
  struct Case {
    const char* name;
    int32_t rc;
    int32_t expected;
  };
  // All these calls run while the array is being built, and each is checked only afterwards, so
  // the check on line.written covers every one of them.
  const Case cases[] = {
      {"129 values", BSLCommand(&host, 'V', values.data(), 129, '+', reply, &ms, false),
       kLoaderBadRequest},
      {"108 five-digit values overflow the line",
       BSLCommand(&host, 'V', values.data(), 108, '+', reply, &ms, true), kLoaderBadRequest},
      {"a value beyond four digits", BSLCommand(&host, 'X', &tooWide, 1, '\r', reply, &ms, false),
       kLoaderBadRequest},
      {"no reply buffer", BSLCommand(&host, 'X', values.data(), 1, '\r', nullptr, &ms, false),
       kBadArgument},
      {"513 characters", BSLCommand(&host, 'W', data.data(), 513, '\r', reply, &ms),
       kLoaderBadRequest},
      {"no characters for 'W'", BSLCommand(&host, 'W', data.data(), 0, '\r', reply, &ms),
       kBadArgument},
      {"no data reply buffer", BSLCommand(&host, 'W', data.data(), 4, '\r', nullptr, &ms),
       kBadArgument},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.name;
  EXPECT_EQ(line.written, "");
  // The refused value is logged in hex.
  EXPECT_TRUE(Logged("QuorBSL: BSLCommand refused value 10000: it does not fit 4 digits\r\n"));
}

TEST_F(HostBslLinkTest, RepliesAreJudgedByTheirFirstCharacter) {
  Borrow();
  struct Case {
    std::string answer;
    int32_t valueForm;
    int32_t dataForm;
  };
  // Only the first character decides: '+' and 'e' pass in both forms, ';' passes only in the value
  // form, the high bytes 0xC3 and 0xF0 pass only in the data form, anything else is refused, and
  // an empty line is kNoAnswer; "+ERROR\r" passes and returns its length, 7.
  const Case cases[] = {
      {"+\r", 2, 2},
      {"-\r", kLoaderRefused, kLoaderRefused},
      {"?\r", kLoaderRefused, kLoaderRefused},
      {"e\r", 2, 2},
      {";\r", 2, kLoaderRefused},
      {"\r", kLoaderRefused, kLoaderRefused},
      {"\xC3\r", kLoaderRefused, 2},
      {"\xF0\r", kLoaderRefused, 2},
      {"xERROR\r", kLoaderRefused, kLoaderRefused},
      {"+ERROR\r", 7, 7},
      {"Z\r", kLoaderRefused, kLoaderRefused},
      {"", kNoAnswer, kNoAnswer},
  };
  const uint32_t value = 0x1100;
  for (const Case& c : cases) {
    // The fake expects this command and answers it after 30 ms.
    line.Expect("X1100.", c.answer, 30);
    EXPECT_EQ(BSLCommand(&host, 'X', &value, 1, '\r', reply, &ms, false), c.valueForm) << c.answer;
    // Even a refused reply is copied into reply.
    EXPECT_EQ(std::string(reply), c.answer) << "the reply is kept, NUL-terminated";
    line.Expect("@1100.", c.answer, 30);
    EXPECT_EQ(BSLCommand(&host, '@', "1100", 4, '\r', reply, &ms), c.dataForm) << c.answer;
  }
  // Silence: the wait ends at its first look past one second (eight empty reads of 100 ms and,
  // from the sixth on, two pumped pauses of 200 ms), then the read finds nothing (100 ms).
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(BSLCommand(&host, 'X', &value, 1, '\r', reply, &ms, false), kNoAnswer);
  EXPECT_EQ(Since(start), 8 * 100 + 2 * 200 + 100u);
  // ms reports the whole silent wait, not just the final read.
  EXPECT_EQ(ms, Since(start));
  // A long reply keeps its first 20 characters.
  line.Expect("X1100.", "+" + std::string(30, 'y') + "\r", 10);
  // The 32-character reply is cut to 20 and the count of kept characters is returned.
  EXPECT_EQ(BSLCommand(&host, 'X', &value, 1, '\r', reply, &ms, false), 20);
  EXPECT_EQ(std::string(reply), "+" + std::string(19, 'y'));
}

TEST_F(HostBslLinkTest, ChannelFailuresAreLoggedAndReturned) {
  Borrow();
  const uint32_t value = 0x1100;
  // Both write and read fail, and the log must show one line each for the write, the wait and the
  // read, so a failed write does not skip the later steps.
  line.writeError = -EIO;
  line.readError = -EIO;
  EXPECT_EQ(BSLCommand(&host, 'X', &value, 1, '\r', reply, &ms, false), kNoAnswer);
  EXPECT_TRUE(Logged("QuorBSL: BSLCommand got unexpected response (-21) from DCommWrite\r\n"));
  EXPECT_TRUE(Logged("QuorBSL: BSLCommand got unexpected response (-21) from DCommWait\r\n"));
  EXPECT_TRUE(Logged("QuorBSL: BSLCommand got unexpected response (-21) from DCommRead\r\n"));
  // Nothing read, so reply stays empty.
  EXPECT_STREQ(reply, "");
}

// --- Starting the loader ---

struct LinkScript {
  const char* name;
  const char* boot;  // the firmware's answer to "boot TZRK\r"
  const char* cr;    // the loader's answer to a carriage return
  const char* p;     // the loader's answer to 'P'
  // Expected return of the call under test.
  int32_t rc;
  // Everything the host wrote during the call, in order.
  std::string written;
  // Virtual milliseconds the call is expected to take.
  uint64_t elapsedMs;
  // Expected log text, without the "QuorBSL: " prefix and the trailing CRLF that the tests add.
  const char* logLine;
};

void Script(FakeLine& line, const LinkScript& s) {
  // The boot rule is registered before the lone carriage-return rule, in the same order the
  // connect test relies on, so the boot line, which also ends in '\r', gets the firmware's answer.
  line.Answer("boot TZRK\r", s.boot, 20);
  line.Answer("P", s.p, 20);
  line.Answer("\r", s.cr, 20);
}

TEST_F(HostBslLinkTest, InvocationAnswers) {
  const std::string boot = "boot TZRK\r";
  // Traced from the expected values: a clean start costs 750 for the boot line plus 100 each for
  // the '\r' and 'P' answers, 950 in all. A "MISSING" reply ends at the first try. A refusal,
  // silence or a missing '#' is retried three times, each retry adding a 175 ms pause, while
  // silence also costs an empty 100 ms read. A missing '$' is retried with no pause. A '?' to the
  // boot line means the loader is already running, so no '\r' or 'P' is sent.
  const LinkScript cases[] = {
      {"connects", "boot TZRK\r\n", "$", "#", 1, boot + "\rP", 950,
       "BSLInvocation successful (1 tries)"},
      {"firmware refuses", "ERROR\r\n", "$", "#", kLoaderNotConfirmed, boot + boot + boot,
       3 * (750 + 175), "BSLInvocation failed with error -110"},
      {"no loader", "QuorBSL MISSING\r\n", "$", "#", kLoaderMissing, boot, 750,
       "BSLInvocation failed with error -112"},
      {"loader already running", "?\r", "$", "#", 1, boot, 750,
       "BSLInvocation found the QuorBSL already active"},
      {"silence", "", "$", "#", kLoaderMissing, boot + boot + boot, 3 * (750 + 100 + 175),
       "BSLInvocation failed with error -112"},
      {"no '$' from the loader", "ok\r", "?", "#", kLoaderMissing,
       boot + "\r" + boot + "\r" + boot + "\r", 3 * (750 + 100),
       "BSLInvocation failed with error -112"},
      {"no '#' from the loader", "ok\r", "$", "x", kLoaderNotConfirmed,
       boot + "\rP" + boot + "\rP" + boot + "\rP", 3 * (750 + 100 + 100 + 175),
       "BSLInvocation failed with error -110"},
  };
  for (const LinkScript& c : cases) {
    // Every case starts from a new fake line, a fresh loan and an empty log, so Logged only sees
    // this case.
    line = FakeLine();
    QSClose(&connection);
    Borrow();
    Script(line, c);
    std::remove(logPath.c_str());
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(BSLInvocation(&host, 9600), c.rc) << c.name;
    EXPECT_EQ(line.written, c.written) << c.name;
    EXPECT_EQ(Since(start), c.elapsedMs) << c.name;
    EXPECT_TRUE(Logged("QuorBSL: " + std::string(c.logLine) + "\r\n")) << c.name << "\n" << Log();
  }
}

TEST_F(HostBslLinkTest, InvocationBootsAt9600AndConnectsAtTheLoaderRate) {
  Borrow();
  Script(line, {"", "boot TZRK\r\n", "$", "#", 0, "", 0, ""});
  ASSERT_EQ(BSLInvocation(&host, 57600), 1);
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"boot TZRK\r", 9600}, {"\r", 57600}, {"P", 57600}};
  EXPECT_EQ(writes, expected);
  // The channel stays at the loader rate after the start.
  EXPECT_EQ(host.channel.baudRate, 57600);

  // A second start goes back to 9600 for the boot line.
  writes.clear();
  // Though the channel was left at 57600, the boot line is sent at 9600 again.
  ASSERT_EQ(BSLInvocation(&host, 57600), 1);
  EXPECT_EQ(writes, expected);
}

TEST_F(HostBslLinkTest, InvocationEndsOnChannelErrorsAndWithoutAttempts) {
  Borrow(3);
  host.retryCount = 0;
  // Zero retries is refused before anything is written.
  EXPECT_EQ(BSLInvocation(&host, 9600), kLoaderNoAttempt);
  EXPECT_TRUE(Logged("QuorBSL: BSLInvocation failed with error -22\r\n"));
  EXPECT_EQ(line.written, "");
  host.retryCount = 3;
  line.writeError = -EIO;
  // A write error ends the start with kNoAnswer and is logged.
  EXPECT_EQ(BSLInvocation(&host, 9600), kNoAnswer);
  EXPECT_TRUE(Logged("QuorBSL: BSLInvocation failed with error -21\r\n"));
  line.writeError = 0;
  line.readError = -EIO;
  EXPECT_EQ(BSLInvocation(&host, 9600), kNoAnswer);
  // A read error is not retried.
  EXPECT_EQ(line.written, "boot TZRK\r") << "one boot line, then the read error ends it";
}

TEST_F(HostBslLinkTest, AttachAnswers) {
  const LinkScript cases[] = {
      {"connects", "", "$", "#", 1, "\rP", 100 + 175, "BSLAttach successful (1 tries)"},
      {"already connected", "", "?\r", "#", 1, "\r", 100,
       "BSLAttach found the QuorBSL already active"},
      {"never confirms", "", "$", "$", kLoaderNotConfirmed, "\rP\rP\rP", 3 * (100 + 175 + 175),
       "BSLAttach failed with error -110"},
      {"'#' not first", "", "$", "x#", kLoaderNotConfirmed, "\rP\rP\rP", 3 * (100 + 175 + 175),
       "BSLAttach failed with error -110"},
  };
  for (const LinkScript& c : cases) {
    line = FakeLine();
    QSClose(&connection);
    Borrow();
    Script(line, c);
    std::remove(logPath.c_str());
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(BSLAttach(&host), c.rc) << c.name;
    EXPECT_EQ(line.written, c.written) << c.name;
    EXPECT_EQ(Since(start), c.elapsedMs) << c.name;
    EXPECT_TRUE(Logged("QuorBSL: " + std::string(c.logLine) + "\r\n")) << c.name << "\n" << Log();
  }
}

TEST_F(HostBslLinkTest, CheckProbesForTheLoader) {
  struct Case {
    const char* answer;
    int32_t rc;
    uint64_t elapsedMs;  // settling, the pause for the answer, and an empty read's 100 ms
    const char* logLine;
  };
  const Case cases[] = {
      {"?\r", kLoaderActive, 1100, "QuorBSL: BSLCheck found the QuorBSL already active\r\n"},
      {"\r\n$", kLoaderWaiting, 1100,
       "QuorBSL: BSLCheck found the QuorBSL waiting for a connection\r\n"},
      {"", kNoAnswer, 1200, "QuorBSL: BSLCheck didn't get a response from the QuorBSL\r\n"},
  };
  for (const Case& c : cases) {
    // Each case builds its own host, which opens the named port itself and is destroyed at the end
    // of the iteration.
    HostBSL probe(&log);
    line = FakeLine();
    line.Answer("\r", c.answer, 20);
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(BSLCheck(&probe, "ttyUSB3", 57600), c.rc) << c.answer;
    EXPECT_EQ(line.openedPath, platform::SerialDevicePath("ttyUSB3"));
    EXPECT_EQ(line.baud, 57600) << "opened at the rate asked";
    EXPECT_EQ(line.written, "\r");
    EXPECT_EQ(Since(start), c.elapsedMs) << c.answer;
    // The probe counts as connected even when the loader did not answer.
    EXPECT_EQ(probe.connected, 1);
    EXPECT_TRUE(Logged(c.logLine)) << c.answer;
  }
  // The line is reset at the start of each case, so this counts only the last probe's close, made
  // when its host was destroyed.
  EXPECT_EQ(line.closes, 1) << "each probe's own port is closed when the host goes";

  // On a ready channel the probe only changes the rate.
  line = FakeLine();
  Borrow();
  line.Answer("\r", "$", 20);
  EXPECT_EQ(BSLCheck(&host, "ignored", 57600), kLoaderWaiting);
  EXPECT_EQ(line.opens, 1);
  EXPECT_EQ(line.baud, 57600);
}

TEST_F(HostBslLinkTest, FailedOpensAreLoggedAndHoldNoPort) {
  line.openError = kPortInUse;
  // The open error is returned unchanged.
  EXPECT_EQ(BSLCheck(&host, "ttyUSB1", 9600), kPortInUse);
  EXPECT_TRUE(Logged("QuorBSL: BSLCheck received error while opening serial port (-5)\r\n"));
  EXPECT_EQ(BSLConnect(&host, "ttyUSB1", 9600, 0, 3), kPortInUse);
  EXPECT_TRUE(Logged("QuorBSL: BSLConnect received error while opening serial port (-5)\r\n"));
  // A failed open leaves the host unconnected.
  EXPECT_EQ(host.connected, 0);

  // Opened but not configurable: the handle must not stay open (and locked) in the channel.
  line.openError = 0;
  line.applyError = -EINVAL;
  // When configuring the opened port fails, that error is returned and the port is closed again,
  // here and in BSLCheck below.
  EXPECT_EQ(BSLConnect(&host, "ttyUSB1", 9600, 0, 3), -EINVAL);
  EXPECT_EQ(host.channel.port, nullptr);
  EXPECT_FALSE(line.isOpen);
  EXPECT_EQ(BSLCheck(&host, "ttyUSB1", 9600), -EINVAL);
  EXPECT_FALSE(line.isOpen);
}

// --- The own-port road ---

TEST_F(HostBslLinkTest, ConnectStartsTheLoaderAndReadsItsVersion) {
  line.Answer("g.0095\r", "+12+\r", 20);  // before the rule for a lone carriage return
  Script(line, {"", "boot TZRK\r\n", "$", "#", 0, "", 0, ""});
  const uint64_t start = clock.NowMs();
  // The arguments are the rate, progress 1 and four retries, and the loader version read from
  // "+12+" is returned.
  EXPECT_EQ(BSLConnect(&host, "ttyUSB2", 9600, 1, 4), 12);
  EXPECT_EQ(host.loaderVersion, 12);
  EXPECT_EQ(host.retryCount, 4u);
  EXPECT_EQ(host.progress, 1);
  EXPECT_EQ(host.connected, 1);
  EXPECT_EQ(line.openedPath, platform::SerialDevicePath("ttyUSB2"));
  EXPECT_EQ(line.written, "boot TZRK\r\rPg.0095\r");
  // 950 is the start traced in InvocationAnswers and 20 is the delay of the version answer; the
  // other 1000 ms are spent outside both.
  EXPECT_EQ(Since(start), 1000u + 950u + 20u);
  EXPECT_TRUE(Logged("QuorBSL: BSLConnect connected to device running QuorBSL version 12\r\n"));

  EXPECT_EQ(BSLDisconnect(&host), 1);
  EXPECT_FALSE(line.isOpen);
  EXPECT_EQ(host.connected, 0);
  // A second disconnect finds nothing to close and returns 0.
  EXPECT_EQ(BSLDisconnect(&host), 0);
  EXPECT_EQ(BSLConnect(&host, "", 9600, 0, 3), kBadArgument);
  EXPECT_EQ(BSLConnect(&host, nullptr, 9600, 0, 3), kBadArgument);
  // Empty and null names are refused before any open, so the count stays at the first connect's
  // one.
  EXPECT_EQ(line.opens, 1) << "a missing name touches no port";
}

TEST_F(HostBslLinkTest, ConnectOutcomes) {
  struct Case {
    const char* name;
    const char* boot;
    const char* cr;
    const char* version;  // answer to 'g'
    uint32_t retries;
    int32_t rc;
    std::string written;
    const char* logLine;
  };
  const std::string boot = "boot TZRK\r";
  // When the start fails, a lone '\r' probes for the loader: silence gives kLoaderMissing, while
  // '?' lets the version be read anyway. A refused version retries the whole start. "+ERROR" is
  // kLoaderNotConfirmed even though the command itself passes it. An unreadable or negative
  // version still connects, returning 1 and logging version 0, and the unreadable one is first
  // retried. Zero retries writes nothing.
  const Case cases[] = {
      {"no loader: the probe finds nothing either", "QuorBSL MISSING\r", "", "", 3, kLoaderMissing,
       boot + "\r", "BSLConnect failed to connect to device (error -112)"},
      {"firmware refuses, but the loader is running", "ERROR\r", "?\r", "+7+\r", 3, 7,
       boot + boot + boot + "\rg.0095\r",
       "BSLConnect connected to device running QuorBSL version 7"},
      {"version refused every time", "?\r", "", "-\r", 2, kLoaderRefused,
       boot + "g.0095\r" + boot + "g.0095\r", "BSLConnect failed to connect to device (error -1)"},
      {"version reply with ERROR", "?\r", "", "+ERROR\r", 1, kLoaderNotConfirmed, boot + "g.0095\r",
       "BSLConnect failed to connect to device (error -110)"},
      {"unreadable version", "?\r", "", "+x+\r", 2, 1, boot + "g.0095\r" + boot + "g.0095\r",
       "BSLConnect connected to device running QuorBSL version 0"},
      {"a negative version is no version", "?\r", "", "+-5+\r", 1, 1, boot + "g.0095\r",
       "BSLConnect connected to device running QuorBSL version 0"},
      {"a version with its plus sign", "?\r", "", "+ +12+\r", 1, 12, boot + "g.0095\r",
       "BSLConnect connected to device running QuorBSL version 12"},
      {"no attempt allowed", "?\r", "", "+7+\r", 0, kLoaderNoAttempt, "",
       "BSLConnect failed to connect to device (error -22)"},
  };
  for (const Case& c : cases) {
    line = FakeLine();
    line.Answer("boot TZRK\r", c.boot, 20);
    line.Answer("g.0095\r", c.version, 20);
    line.Answer("\r", c.cr, 20);
    std::remove(logPath.c_str());
    HostBSL fresh(&log);
    EXPECT_EQ(BSLConnect(&fresh, "ttyUSB0", 9600, 0, c.retries), c.rc) << c.name;
    EXPECT_EQ(line.written, c.written) << c.name;
    EXPECT_TRUE(Logged("QuorBSL: " + std::string(c.logLine) + "\r\n")) << c.name << "\n" << Log();
    // A port stays open exactly when the connect succeeded.
    EXPECT_EQ(line.isOpen, c.rc >= 0) << c.name << ": a failed connect closes its port";
    EXPECT_EQ(fresh.connected, c.rc >= 0 ? 1 : 0) << c.name;
  }
}

// --- The borrowed-channel road ---

TEST_F(HostBslLinkTest, HandOffLendsTheChannelAndHandBackForgetsIt) {
  ASSERT_EQ(QSOpen(&connection, "ttyACM0", 19200), 1);
  // The form taking a port, a read buffer and a name refuses a null in any one of them.
  EXPECT_EQ(BSLHandOff(&host, nullptr, connection.gReadBuffer, "ttyACM0", 0, 3), kLoaderBadRequest);
  EXPECT_EQ(BSLHandOff(&host, connection.port, nullptr, "ttyACM0", 0, 3), kLoaderBadRequest);
  EXPECT_EQ(BSLHandOff(&host, connection.port, connection.gReadBuffer, nullptr, 0, 3),
            kLoaderBadRequest);
  EXPECT_TRUE(Logged("QuorBSL: BSLHandOff called with some NULL parameters\r\n"));
  EXPECT_EQ(host.connected, 0);

  // The channel form checks the same: no channel, or one that is not open.
  SerialChannel closed{&log};
  std::remove(logPath.c_str());
  EXPECT_EQ(BSLHandOff(&host, nullptr, 0, 3), kLoaderBadRequest);
  EXPECT_EQ(BSLHandOff(&host, &closed, 0, 3), kLoaderBadRequest);
  EXPECT_TRUE(Logged("QuorBSL: BSLHandOff called with some NULL parameters\r\n"));
  EXPECT_EQ(host.connected, 0);

  // Given retry counts of 0 and 9 become 3, while 5 and 1 are kept.
  const std::pair<uint32_t, uint32_t> retries[] = {{0, 3}, {9, 3}, {5, 5}, {1, 1}};
  for (const auto& [given, used] : retries) {
    ASSERT_EQ(BSLHandOff(&host, &connection, 1, given), 1);
    EXPECT_EQ(host.retryCount, used) << given;
  }
  EXPECT_EQ(host.channel.port, connection.port);
  EXPECT_EQ(host.channel.gReadBuffer, connection.gReadBuffer);
  // The read buffer stays the connection's, not the host's.
  EXPECT_EQ(host.channel.ownsBuffer, 0);
  // The host records 9600 although the connection was opened at 19200.
  EXPECT_EQ(host.channel.baudRate, 9600);
  EXPECT_STREQ(host.channel.portName, "ttyACM0");
  EXPECT_EQ(host.progress, 1);
  EXPECT_EQ(host.connected, 1);

  // Handing back only forgets the port and buffer; the connection can still write, and host
  // commands find no channel.
  EXPECT_EQ(BSLHandBack(&host), 1);
  EXPECT_EQ(host.channel.port, nullptr);
  EXPECT_EQ(host.channel.gReadBuffer, nullptr);
  EXPECT_EQ(host.connected, 0);
  EXPECT_TRUE(line.isOpen) << "the connection still owns the port";
  EXPECT_EQ(line.closes, 0);
  uint32_t written = 0;
  EXPECT_EQ(QSWrite(&connection, "x", 1, &written), 1);
  EXPECT_EQ(BSLCommand(&host, 'X', nullptr, 0, '\r', reply, &ms, false), kNoAnswer);
}

TEST_F(HostBslLinkTest, ABorrowedPortIsNeverClosedByTheHost) {
  {
    HostBSL borrower(&log);
    ASSERT_EQ(QSOpen(&connection, "ttyUSB0", 9600), 1);
    ASSERT_EQ(BSLHandOff(&borrower, &connection, 0, 3), 1);
    // A borrowed channel is only forgotten on disconnect, which returns 0.
    EXPECT_EQ(BSLDisconnect(&borrower), 0) << "only forgotten";
    EXPECT_EQ(borrower.connected, 0);
    // The borrower is then destroyed while it still holds the loan, and the port must stay open.
    ASSERT_EQ(BSLHandOff(&borrower, &connection, 0, 3), 1);
    // The host goes away while still holding the lent port.
  }
  EXPECT_TRUE(line.isOpen);
  EXPECT_EQ(line.closes, 0);
  ASSERT_NE(connection.port, nullptr);
  uint32_t written = 0;
  EXPECT_EQ(QSWrite(&connection, "x", 1, &written), 1);

  // Connecting on a port of its own while holding a lent one leaves the lent one alone too.
  ASSERT_EQ(BSLHandOff(&host, &connection, 0, 3), 1);
  line.Answer("boot TZRK\r", "?\r", 20);
  line.Answer("g.0095\r", "+3+\r", 20);
  // The host connects on a port of its own, and the lent port is neither closed nor reused.
  EXPECT_EQ(BSLConnect(&host, "ttyUSB1", 9600, 0, 3), 3);
  EXPECT_EQ(line.closes, 0);
  EXPECT_NE(host.channel.port, connection.port);
  EXPECT_NE(host.channel.gReadBuffer, connection.gReadBuffer);
  EXPECT_EQ(QSWrite(&connection, "x", 1, &written), 1);
}

TEST_F(HostBslLinkTest, OwnPortIsClosedNotLeakedWhenHandedBackOrReplaced) {
  line.Answer("boot TZRK\r", "?\r", 20);
  line.Answer("g.0095\r", "+3+\r", 20);
  ASSERT_EQ(BSLConnect(&host, "ttyUSB1", 9600, 0, 3), 3);
  // A port the host opened itself is closed on hand-back.
  EXPECT_EQ(BSLHandBack(&host), 1);
  EXPECT_FALSE(line.isOpen);
  EXPECT_EQ(line.closes, 1);

  ASSERT_EQ(BSLConnect(&host, "ttyUSB1", 9600, 0, 3), 3);
  ASSERT_EQ(QSOpen(&connection, "ttyUSB0", 9600), 1);
  ASSERT_EQ(BSLHandOff(&host, &connection, 0, 3), 1);
  // Borrowing while holding an own port closes that port first, the second close in this test.
  EXPECT_EQ(line.closes, 2) << "the host's own port was closed before borrowing";
}

}  // namespace
