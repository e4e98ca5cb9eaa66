/*
 * Drives the serial channel's open, close, write, wait, read, purge and baud calls against a fake
 * line and a virtual clock from LineBench, so every timing is checked to the millisecond without
 * hardware. Each test scripts what the line delivers and when, then checks return codes, channel
 * fields, the line's recorded state and the event log. The timings share one pattern: an empty
 * read costs 100 ms, a wait's limit is judged after each read and must be exceeded, and from 600
 * ms into a long wait each gap between reads is a 200 ms pumped message wait. A wait that finds
 * its character leaves its bytes pending, and the next QSRead serves them from the channel's
 * buffer.
 */
#include "serial/serial_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_serial_port.h"
#include "tests/support/line_bench.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::FakeLine;
using testing_support::Piece;

class SerialChannelTest : public ::testing::Test, protected testing_support::LineBench {
 protected:
  // Closes whatever state a test left the channel in; QSClose on a never-opened channel just
  // returns 0, so this is harmless for tests that never open.
  ~SerialChannelTest() override { QSClose(&ch); }

  void Open(const char* name = "ttyUSB0", int32_t baud = 9600) {
    // ASSERT inside a void helper ends only the helper on failure, so the calling test goes on to
    // its later checks.
    ASSERT_EQ(QSOpen(&ch, name, baud), 1);
  }
  std::string ReadAll(uint32_t capacity = 2048) {
    // The string is sized to the capacity before the read and trimmed to the reported count after
    // it, so embedded NUL bytes survive.
    std::string out(capacity, '\0');
    uint32_t n = 0;
    int32_t rc = QSRead(&ch, out.data(), capacity, &n);
    // A successful QSRead returns the same count it stores through its last argument; every
    // ReadAll call checks that.
    EXPECT_EQ(rc, static_cast<int32_t>(n));
    out.resize(n);
    return out;
  }

  using Waits = std::vector<std::pair<uint64_t, uint32_t>>;
  // The clock's waits for messages since `start`, as (ms after start, length).
  Waits WaitsSince(uint64_t start) const {
    // messageWaitLog holds absolute clock times; entries before start belong to earlier waits in
    // the same test and are dropped, and the rest become offsets so the tables below read as ms
    // after the wait began.
    Waits out;
    for (const auto& [at, ms] : clock.messageWaitLog)
      if (at >= start) out.emplace_back(at - start, ms);
    return out;
  }

  SerialChannel ch{&log};
};

TEST_F(SerialChannelTest, OpenConfiguresPortAndLogs) {
  // Baud 0 falls back to 9600, both on the channel and on the line.
  ASSERT_EQ(QSOpen(&ch, "ttyUSB0", 0), 1);
  EXPECT_EQ(ch.baudRate, 9600);
  EXPECT_EQ(line.baud, 9600);
  EXPECT_EQ(line.openedPath, platform::SerialDevicePath("ttyUSB0"));
  // The open raises both DTR and RTS; the close tests check that DTR drops again.
  EXPECT_TRUE(line.dtr && line.rts);
  EXPECT_STREQ(ch.portName, "ttyUSB0");
  ASSERT_NE(ch.gReadBuffer, nullptr);
  // No buffer was set before the open, so the channel allocated one and owns it.
  EXPECT_EQ(ch.ownsBuffer, 1);
  EXPECT_TRUE(
      Logged(" - ttyUSB0: QSOpen successfully opened and configured comm port at 9600 baud\r\n"));
}

// What each name means on each system is the backends' own test (SerialDevicePath).
TEST_F(SerialChannelTest, PortNamesUnderDevAndAbsolutePaths) {
  // A name relative to /dev and an absolute path both go through SerialDevicePath unchanged; what
  // they map to is the backends' concern.
  Open("pts/3", 19200);
  EXPECT_EQ(line.openedPath, platform::SerialDevicePath("pts/3"));
  Open("/tmp/sim/port", 57600);
  EXPECT_EQ(line.openedPath, platform::SerialDevicePath("/tmp/sim/port"));
  EXPECT_STREQ(ch.portName, "/tmp/sim/port");

  // A name exactly kMaxPortName characters long is the longest accepted and is kept whole; one
  // character more is refused in the next test.
  std::string longest(platform::kMaxPortName, 'a');
  longest[0] = '/';
  // Opening an already-open channel reopens it, as ReopenClosesFirstAfterAPlainPause shows.
  Open(longest.c_str());
  EXPECT_EQ(std::string(ch.portName), longest);
}

TEST_F(SerialChannelTest, BadNamesAreRefusedNeverCut) {
  // One character over the maximum is refused with kBadArgument rather than truncated.
  const std::string tooLong = "/" + std::string(platform::kMaxPortName, 'x');
  EXPECT_EQ(QSOpen(&ch, tooLong.c_str(), 9600), kBadArgument);
  EXPECT_EQ(QSOpen(&ch, nullptr, 9600), kBadArgument);
  EXPECT_EQ(QSOpen(&ch, "", 9600), kBadArgument);
  EXPECT_EQ(QSOpen(nullptr, "ttyS0", 9600), kBadArgument);
  // Every refusal happens before any open is tried, so the line was never opened and the channel
  // has no port.
  EXPECT_EQ(line.opens, 0);
  EXPECT_EQ(ch.port, nullptr);
  EXPECT_TRUE(Logged("QuorSerial: QSOpen refused a port name longer than 255 characters"));
}

TEST_F(SerialChannelTest, ReopenClosesFirstAfterAPlainPause) {
  Open("ttyUSB0", 9600);
  const uint64_t before = clock.NowMs();
  // The second open closes the first port, sleeps 100 ms without waiting for messages, then opens
  // the new name at its own baud.
  ASSERT_EQ(QSOpen(&ch, "ttyUSB1", 38400), 1);
  EXPECT_EQ(line.closes, 1);
  EXPECT_EQ(line.opens, 2);
  EXPECT_EQ(clock.NowMs() - before, 100u);
  EXPECT_EQ(clock.messageWaits, 0);
  EXPECT_STREQ(ch.portName, "ttyUSB1");
  EXPECT_EQ(ch.baudRate, 38400);
  EXPECT_TRUE(Logged("QuorSerial: QSOpen found port \"7\" already open\r\n"));
}

TEST_F(SerialChannelTest, OpenFailuresLogTheirStep) {
  struct Case {
    // Pointer to the FakeLine member that injects the fault, so one table covers a failure at each
    // step of the open.
    int32_t FakeLine::*fault;
    int32_t code;
    const char* line;
    bool handleKept;
  };
  // The first three fail at the open itself and leave no handle; the last three fail after the
  // port opened, so the handle is kept and QSClose later returns 1.
  const Case cases[] = {
      {&FakeLine::openError, kPortNotFound, "ttyUSB9: QSOpen failed to open comm port (error 2)",
       false},
      {&FakeLine::openError, kPortInUse, "ttyUSB9: QSOpen failed to open comm port (error 5)",
       false},
      {&FakeLine::openError, kPortNoPermission,
       "ttyUSB9: QSOpen failed to open comm port (error 13)", false},
      {&FakeLine::readSettingsError, -EIO,
       "ttyUSB9: QSOpen failed to retreive DCB on comm port (error 5)", true},
      {&FakeLine::applyError, -EINVAL,
       "ttyUSB9: QSOpen failed to apply DCB on comm port (error 22)", true},
      {&FakeLine::timeoutsError, -EIO,
       "ttyUSB9: QSOpen failed to set timeouts on comm port (error 5)", true},
  };
  for (const Case& c : cases) {
    // Resetting the line clears the previous case's fault, so exactly one fault is set per case.
    line = FakeLine();
    line.*c.fault = c.code;
    // A fresh channel per case makes each QSOpen start from a never-opened channel instead of
    // reopening one.
    SerialChannel fresh{&log};
    EXPECT_EQ(QSOpen(&fresh, "ttyUSB9", 9600), c.code) << c.line;
    EXPECT_TRUE(Logged(std::string(c.line) + "\r\n")) << c.line;
    EXPECT_STREQ(fresh.portName, "ttyUSB9");  // the name stays copied
    EXPECT_EQ(fresh.port != nullptr, c.handleKept) << c.line;
    // QSClose returns 1 when it closed a kept handle and 0 when there was none; either way the
    // line ends closed.
    EXPECT_EQ(QSClose(&fresh), c.handleKept ? 1 : 0);
    EXPECT_FALSE(line.isOpen);
  }
}

// A missing low-latency mode costs every answer up to the adapter's timer: the open goes on, and
// the event log says so once per port name, not at each of a run's reopenings.
TEST_F(SerialChannelTest, AMissingLowLatencyModeIsLoggedOncePerPort) {
  const std::string refused =
      "ttyUSB0: QSOpen: the driver refused low-latency mode (error 1); going on without it\r\n";
  const std::string slow =
      "ttyUSB0: QSOpen found the adapter's latency timer at 16 ms: every answer may wait that "
      "long (quorbsl-cli doctor names the fix)\r\n";
  // Refused with -EPERM and a 16 ms timer: the open still succeeds, and each warning must appear
  // once across three open/close cycles of the same name.
  line.lowLatency = {platform::LowLatency::kRefused, -EPERM, 16};
  for (int i = 0; i < 3; ++i) {
    Open("ttyUSB0");
    EXPECT_EQ(QSClose(&ch), 1);
  }
  const std::string text = Log();
  auto count = [&](const std::string& part) {
    size_t n = 0;
    // Counts overlapping occurrences by restarting the search one past each hit.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(refused), 1u) << text;
  EXPECT_EQ(count(slow), 1u) << text;
  // Another port is another adapter: said again, for it.
  Open("ttyUSB1");
  EXPECT_TRUE(Logged("ttyUSB1: QSOpen: the driver refused low-latency mode (error 1)"));
  // Granted, with the timer at 1 ms: a detail line only.
  line.lowLatency = {platform::LowLatency::kOn, 0, 1};
  SerialChannel other{&log};
  ASSERT_EQ(QSOpen(&other, "ttyUSB2", 9600), 1);
  EXPECT_TRUE(Logged("ttyUSB2: QSOpen switched the driver to low-latency mode\r\n"));
  EXPECT_FALSE(Logged("ttyUSB2: QSOpen found the adapter's latency timer"));
}

TEST_F(SerialChannelTest, CloseFreesOnlyItsOwnBuffer) {
  // A channel that was never opened has nothing to close and answers 0.
  EXPECT_EQ(QSClose(&ch), 0);
  Open();
  EXPECT_EQ(QSClose(&ch), 1);
  EXPECT_EQ(ch.port, nullptr);
  EXPECT_EQ(ch.gReadBuffer, nullptr);
  EXPECT_FALSE(line.dtr);
  EXPECT_TRUE(Logged("ttyUSB0: QSClose closed comm port\r\n"));

  char lent[kReadBufferSize];
  // A buffer set before the open is borrowed: the open keeps it and sets ownsBuffer to 0, and the
  // close leaves the pointer with its lender.
  ch.gReadBuffer = lent;
  Open();
  EXPECT_EQ(ch.gReadBuffer, lent);
  EXPECT_EQ(ch.ownsBuffer, 0);
  EXPECT_EQ(QSClose(&ch), 1);
  EXPECT_EQ(ch.gReadBuffer, lent);  // still the lender's
  // Cleared so the following open does not borrow this stack array.
  ch.gReadBuffer = nullptr;

  Open();
  line.closeError = -EIO;
  // A failing close returns the line's error code yet still drops the handle.
  EXPECT_EQ(QSClose(&ch), -EIO);
  EXPECT_EQ(ch.port, nullptr);
  EXPECT_TRUE(Logged("ttyUSB0: QSClose failed to close comm port (error 5)\r\n"));
}

TEST_F(SerialChannelTest, AChannelThatEndsWhileOpenClosesItsPort) {
  {
    // The channel's destructor closes a port still open when the channel goes out of scope,
    // dropping DTR and logging as QSClose does.
    SerialChannel scoped{&log};
    ASSERT_EQ(QSOpen(&scoped, "ttyUSB0", 9600), 1);
  }
  EXPECT_EQ(line.closes, 1);
  EXPECT_FALSE(line.isOpen);
  EXPECT_FALSE(line.dtr);
  EXPECT_TRUE(Logged("ttyUSB0: QSClose closed comm port\r\n"));

  // A port lent to another channel stays its owner's, whatever the borrower does.
  Open();
  {
    SerialChannel borrower{&log};
    borrower.port = ch.port;
    borrower.gReadBuffer = ch.gReadBuffer;
    // QSClose on a channel that did not open the port returns 0 and only clears its pointer;
    // putting the pointer back means the destructor also meets a borrowed port, and the line stays
    // open for ch.
    EXPECT_EQ(QSClose(&borrower), 0);
    EXPECT_EQ(borrower.port, nullptr);
    borrower.port = ch.port;
  }
  EXPECT_TRUE(line.isOpen);
  EXPECT_EQ(line.closes, 1);
  uint32_t n = 0;
  // The owner can still write after the borrower is gone.
  EXPECT_EQ(QSWrite(&ch, "x", 1, &n), 1);
}

TEST_F(SerialChannelTest, ClosedChannelOperationsAnswerNoAnswerWithTheSerialTag) {
  char lent[kReadBufferSize] = {};
  ch.gReadBuffer = lent;  // a buffer, but no port
  char buf[8];
  uint32_t n = 99;
  // With a buffer but no port, write, read and wait all return kNoAnswer, and the write sets n to
  // 0.
  EXPECT_EQ(QSWrite(&ch, "x", 1, &n), kNoAnswer);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(QSRead(&ch, buf, sizeof buf, &n), kNoAnswer);
  EXPECT_EQ(QSWait(&ch, 500, '>'), kNoAnswer);
  ch.gReadBuffer = nullptr;
  // With neither buffer nor port, QSRead answers kOutOfMemory rather than kNoAnswer, so the buffer
  // check comes before the port check.
  EXPECT_EQ(QSRead(&ch, buf, sizeof buf, &n), kOutOfMemory);
  // Purging a closed channel is not an error.
  EXPECT_EQ(QSPurge(&ch), 0);
  const std::string text = Log();
  EXPECT_NE(text.find(" - QuorSerial: QSWrite tried to write to a closed port\r\n"),
            std::string::npos);
  EXPECT_NE(text.find(" - QuorSerial: QSRead tried to read from a closed port\r\n"),
            std::string::npos);
  EXPECT_NE(text.find(" - QuorSerial: QSWait tried to operate on a closed port\r\n"),
            std::string::npos);
  EXPECT_EQ(line.reads, 0);
}

TEST_F(SerialChannelTest, WriteReportsCountAndFailures) {
  Open();
  uint32_t n = 0;
  EXPECT_EQ(QSWrite(&ch, "get -ver\r", 9, &n), 9);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(line.written, "get -ver\r");
  EXPECT_TRUE(Logged("ttyUSB0: QSWrite wrote 9 bytes\r\n"));

  line.writeLimit = 4;  // the write's time ran out
  // writeLimit makes the line take only 4 of the 8 bytes; the partial count is returned, not an
  // error.
  EXPECT_EQ(QSWrite(&ch, "abcdefgh", 8, &n), 4);
  EXPECT_EQ(n, 4u);

  line.writeError = -EIO;
  // A write error maps to kNoAnswer, with the line's error number in the log.
  EXPECT_EQ(QSWrite(&ch, "x", 1, &n), kNoAnswer);
  EXPECT_TRUE(Logged("ttyUSB0: QSWrite WriteFile failed (error 5)\r\n"));
}

TEST_F(SerialChannelTest, WaitCollectsAnAnswerArrivingInPieces) {
  Open();
  // The pieces arrive 20 ms and 250 ms after the command is written; the wait returns when the
  // piece carrying '>' lands.
  line.Expect("get -ver\r", {Piece{"KVD 1.3", 20}, Piece{"0\r\n>", 250}});
  QSPurge(&ch);
  QSWrite(&ch, "get -ver\r", 9, nullptr);
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(QSWait(&ch, 1000, '>'), '>');
  EXPECT_EQ(clock.NowMs() - start, 250u);  // returns as the '>' arrives
  // pending 1 marks the collected answer as unread, so the next QSRead serves it from gReadBuffer
  // without touching the port.
  EXPECT_EQ(ch.pending, 1);
  const int readsBefore = line.reads;
  // Bytes that arrive after the prompt stay in the line until a later read.
  line.Deliver("late", 0);
  EXPECT_EQ(ReadAll(), "KVD 1.30\r\n>");
  EXPECT_EQ(line.reads, readsBefore);  // the port was not touched
  EXPECT_EQ(ch.pending, 0);
  EXPECT_TRUE(Logged("ttyUSB0: QSWait found '>' in 250 ms\r\n"));
  EXPECT_TRUE(Logged("ttyUSB0: QSRead read 11 bytes from gReadBuffer\r\n"));
  // With nothing pending, QSRead reads the port itself.
  EXPECT_EQ(ReadAll(), "late");
  EXPECT_TRUE(Logged("ttyUSB0: QSRead read 4 btyes\r\n"));
}

// A framed wait takes the prompt only as the first byte or right after a line end, wherever the
// line splits the answer; a plain wait takes the character anywhere.
TEST_F(SerialChannelTest, FramedWaitTakesThePromptOnlyAtTheStartOfALine) {
  Open();
  // Each answer holds a '>' that does not start a line ("SB4>77", "y=(x>0)", "a>") or uses bare
  // '\r' line ends, or is the prompt alone; only the final '>' follows a line end or stands first.
  const std::string answers[] = {"\r\nSB4>77\r\n>", "\ry=(x>0)*x\r>", "\r\r>", ">", "a>\n>"};
  for (const std::string& answer : answers) {
    // Every split point is tried: when split equals the size, the whole answer arrives at 10 ms;
    // otherwise the rest arrives at 40 ms, and the framed wait returns only then.
    for (size_t split = 1; split <= answer.size(); ++split) {
      SCOPED_TRACE(::testing::PrintToString(answer) + " cut after " + std::to_string(split));
      line.Deliver(answer.substr(0, split), 10);
      if (split < answer.size()) line.Deliver(answer.substr(split), 40);
      const uint64_t start = clock.NowMs();
      EXPECT_EQ(QSWaitFramed(&ch, 1000, '>', QSFraming::kLineStart), '>');
      EXPECT_EQ(clock.NowMs() - start, split < answer.size() ? 40u : 10u);
      EXPECT_EQ(ReadAll(), answer);
    }
  }

  line.Deliver("\r\nSB4>", 10);
  line.Deliver("77\r\n>", 40);
  // A plain wait on the same answer stops at the '>' inside "SB4>", so only the first piece is
  // read.
  EXPECT_EQ(QSWait(&ch, 1000, '>'), '>');
  EXPECT_EQ(ReadAll(), "\r\nSB4>");
  clock.Advance(100);  // the rest arrives, and is thrown away
  QSPurge(&ch);

  line.Deliver("SB4>77", 10);  // no '>' that starts a line: the wait runs to its limit
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(QSWaitFramed(&ch, 1000, '>', QSFraming::kLineStart), 0);
  // Bytes at 10 ms, six empty 100 ms reads to 610, then a 200 ms pumped wait and a 100 ms read
  // twice, to 1210, the first read end past 1000.
  EXPECT_EQ(clock.NowMs() - start, 1210u);
  // The collected bytes stay in the buffer after the timeout.
  EXPECT_EQ(ch.readLength, 6u);
}

TEST_F(SerialChannelTest, WaitTimeoutLeavesTextForRead) {
  Open();
  line.Deliver("abc", 30);
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(QSWait(&ch, 500, '>'), 0);
  EXPECT_EQ(clock.NowMs() - start, 530u);  // the bytes at 30 ms, then five empty reads
  // A timed-out wait leaves pending at 0, so the next read returns the collected bytes first and
  // then reads the port.
  EXPECT_EQ(ch.pending, 0);
  line.Deliver("de", 0);
  EXPECT_EQ(ReadAll(), "abcde");  // the collected bytes first, then what came since
  EXPECT_TRUE(Logged("ttyUSB0: QSWait read 3 bytes, but never found '>' in 530 ms\r\n"));
}

TEST_F(SerialChannelTest, SilentWaitPumpsOnItsScheduleAndEndsAfterTheReadPastItsLimit) {
  Open();
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(QSWait(&ch, 1000, '>'), 0);
  // Six empty reads of 100 ms, then 200 ms of pumped waiting between reads; the limit is
  // judged after every read.
  EXPECT_EQ(clock.NowMs() - start, 1200u);
  // The pumped wait at 600 runs to 800, a read ends at 900, another pumped wait runs to 1100 and a
  // read to 1200, past the limit: 6 + 2 = 8 reads.
  EXPECT_EQ(WaitsSince(start), (Waits{{600, 200}, {900, 200}}));
  EXPECT_EQ(line.reads, 8);
  EXPECT_TRUE(Logged("ttyUSB0: QSWait read 0 bytes, but never found '>' in 1200 ms\r\n"));
}

TEST_F(SerialChannelTest, TricklingDeviceCannotStretchTheWait) {
  struct Case {
    uint32_t limit;
    uint64_t ends;  // ms after the start
    Waits waits;    // pumped waits, ms after the start
  };
  const Case cases[] = {
      {360, 400, {}},  // a short wait does not pump
      // From 600 ms on a long wait pumps between reads; the message of 700 ms is handled then.
      {1000, 1200, {{600, 200}, {700, 100}, {800, 200}, {1000, 200}}},
  };
  for (const Case& c : cases) {
    line = FakeLine();
    Open();
    const uint64_t start = clock.NowMs();
    // One byte every 50 ms keeps every read from coming back empty.
    for (int i = 1; i <= 400; ++i) line.Deliver("x", 50 * i);  // 20 s of bytes, never a '>'
    std::vector<uint64_t> handled;
    clock.onDispatch = [&] { handled.push_back(clock.NowMs() - start); };
    // Only the long case posts a message, at 700 ms inside the pumped wait begun at 600; after the
    // dispatch the wait goes on for its remaining 100 ms, so the 200 ms is kept.
    if (c.limit > 400) clock.PostMessage(700);
    EXPECT_EQ(QSWait(&ch, c.limit, '>'), 0) << c.limit;
    EXPECT_EQ(clock.NowMs() - start, c.ends) << c.limit;
    EXPECT_EQ(WaitsSince(start), c.waits) << c.limit;
    EXPECT_EQ(handled, c.waits.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{700});
    // One byte per 50 ms: 400 ms collects 8 bytes and 1200 ms collects 24, matching the two log
    // lines below.
    EXPECT_EQ(ch.readLength, c.ends / 50) << c.limit;  // every byte up to the end was collected
    clock.onDispatch = nullptr;
  }
  EXPECT_TRUE(Logged("ttyUSB0: QSWait read 8 bytes, but never found '>' in 400 ms\r\n"));
  EXPECT_TRUE(Logged("ttyUSB0: QSWait read 24 bytes, but never found '>' in 1200 ms\r\n"));
}

TEST_F(SerialChannelTest, ReadWithSmallCapacityDiscardsTheRest) {
  Open();
  line.Deliver("0123456789", 0);
  EXPECT_EQ(QSWait(&ch, 200, '9'), '9');
  // After a wait that found its character, a short read takes the first 3 bytes and the other 7
  // are discarded, not kept for later.
  EXPECT_EQ(ReadAll(3), "012");
  line.Deliver("new", 0);
  EXPECT_EQ(ReadAll(), "new");  // "3456789" is gone

  line.Deliver("0123456789", 0);
  EXPECT_EQ(QSWait(&ch, 100, '>'), 0);  // timed out with 10 bytes collected
  EXPECT_EQ(ReadAll(3), "012");         // cut: the port is not read this time
  EXPECT_EQ(ch.pending, 0);
}

TEST_F(SerialChannelTest, FullBufferWithoutTheCharacterEndsByTime) {
  Open();
  // 3000 bytes is more than the buffer holds.
  line.Deliver(std::string(3000, 'x'), 0);
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(QSWait(&ch, 1000, '>'), 0);
  // The wait ends at 1200 ms exactly as on a silent line: a full buffer neither ends it early nor
  // stretches it.
  EXPECT_EQ(clock.NowMs() - start, 1200u);
  // The buffer fills to one byte short of its size; the last byte holds the terminating NUL.
  EXPECT_EQ(ch.readLength, kReadBufferSize - 1);
  EXPECT_EQ(ch.gReadBuffer[kReadBufferSize - 1], '\0');
  EXPECT_EQ(std::string(ch.gReadBuffer), std::string(kReadBufferSize - 1, 'x'));
  EXPECT_TRUE(Logged("QSWait read 2047 bytes, but never found '>'"));
}

TEST_F(SerialChannelTest, WaitComparesTheLowByteAndFindsItAfterBinaryBytes) {
  Open();
  // The NUL and 0xff bytes before '#' neither stop the scan nor match.
  line.Deliver(std::string("\0\x01\xff", 3) + "#", 10);
  EXPECT_EQ(QSWait(&ch, 300, 0x123), '#');  // 0x123's low byte is '#'
  EXPECT_EQ(ReadAll(), std::string("\0\x01\xff#", 4));
}

TEST_F(SerialChannelTest, LongWaitsPumpMessagesShortOnesDoNot) {
  Open();
  // Forty messages, one every 100 ms, keep the queue busy through both waits.
  for (int i = 0; i < 40; ++i) clock.PostMessage(100 * i);
  // A 400 ms wait never waits for messages, even with messages queued.
  EXPECT_EQ(QSWait(&ch, 400, '>'), 0);
  EXPECT_EQ(clock.messageWaits, 0);
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(QSWait(&ch, 1000, '>'), 0);
  // Each 200 ms pumped wait hands every message to the window as it comes, then reads again.
  EXPECT_EQ(WaitsSince(start),
            (Waits{{600, 200}, {600, 200}, {700, 100}, {900, 200}, {900, 200}, {1000, 100}}));
  // The long wait dispatches 4 messages and still ends at 1200 ms, like a silent one.
  EXPECT_EQ(clock.dispatches, 4);
  EXPECT_EQ(clock.NowMs() - start, 1200u);
}

TEST_F(SerialChannelTest, ReadFailuresAnswerNoAnswer) {
  Open();
  line.readError = -EIO;
  char buf[16];
  // A read error during a wait and during a plain read both map to kNoAnswer.
  EXPECT_EQ(QSWait(&ch, 500, '>'), kNoAnswer);
  EXPECT_EQ(QSRead(&ch, buf, sizeof buf, nullptr), kNoAnswer);
  EXPECT_TRUE(Logged("ttyUSB0: QSWait ReadFile failed (error 5)\r\n"));
  EXPECT_TRUE(Logged("ttyUSB0: QSRead ReadFile failed (error 5)\r\n"));
}

TEST_F(SerialChannelTest, PurgeDropsWhatHasArrived) {
  Open();
  line.Deliver("old>", 0);
  EXPECT_EQ(QSWait(&ch, 100, '>'), '>');
  line.Deliver("stale", 0);
  // Purge drops the collected bytes, clears pending and empties the line's own waiting input.
  EXPECT_EQ(QSPurge(&ch), 0);
  EXPECT_EQ(ch.readLength, 0u);
  EXPECT_EQ(ch.pending, 0);
  EXPECT_EQ(line.Waiting(), 0u);
  line.Deliver("fresh", 0);
  EXPECT_EQ(ReadAll(), "fresh");
}

TEST_F(SerialChannelTest, HostBaud) {
  SerialChannel never{&log};
  // A channel that was never opened gets its own code, distinct from a closed port.
  EXPECT_EQ(QSHostBaud(&never, 57600), kChannelNeverOpened);

  Open("ttyUSB0", 9600);
  // Asking for the current baud changes nothing and returns 0; a real change returns 1 and reaches
  // the line.
  EXPECT_EQ(QSHostBaud(&ch, 9600), 0);
  EXPECT_EQ(QSHostBaud(&ch, 57600), 1);
  EXPECT_EQ(ch.baudRate, 57600);
  EXPECT_EQ(line.baud, 57600);

  line.setBaudError = -EINVAL;
  EXPECT_EQ(QSHostBaud(&ch, 230400), -EINVAL);
  // A failed change keeps the previous baud on the channel.
  EXPECT_EQ(ch.baudRate, 57600);
  EXPECT_TRUE(
      Logged("ttyUSB0: QSHostBaud failed to apply new baud rate \"230400\" (error 22)\r\n"));
}

TEST(PortOpenAdviceTest, TellsWhatToDo) {
  // The sentence for a port not permitted is the system's own (the backends' tests).
  EXPECT_NE(PortOpenAdvice(kPortNoPermission), nullptr);
  EXPECT_NE(PortOpenAdvice(kPortInUse), nullptr);
  EXPECT_NE(PortOpenAdvice(kPortNotFound), nullptr);
  EXPECT_EQ(PortOpenAdvice(kNoAnswer), nullptr);
}

}  // namespace
