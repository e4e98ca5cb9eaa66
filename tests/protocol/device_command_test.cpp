#include "protocol/device_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/connection_fixture.h"

namespace {

using testing_support::ConnectionTest;
using testing_support::Piece;

class DeviceCommandTest : public ConnectionTest {
 protected:
  void SetUp() override { Open(3); }
  int32_t Run(const char* command, char prompt = '>', uint32_t wait = 1000, uint32_t cap = 64) {
    capacity = cap;
    std::fill(std::begin(buffer), std::end(buffer), 'X');
    return DeviceCommand(&conn, command, prompt, wait, buffer, &capacity, &elapsed);
  }
  char buffer[256];
  uint32_t capacity = 0;
  uint32_t elapsed = 0;
};

TEST_F(DeviceCommandTest, ReturnsTheAnswerAndItsLength) {
  line.Expect("get -ver\r", "\rKVD 1.30\r>", 20);
  EXPECT_EQ(Run("get -ver\r"), 11);
  EXPECT_STREQ(buffer, "\rKVD 1.30\r>");
  EXPECT_EQ(capacity, 11u);
  EXPECT_EQ(elapsed, 20u);
  EXPECT_EQ(line.written, "get -ver\r");
  EXPECT_GE(line.purges, 1);
}

TEST_F(DeviceCommandTest, EchoStopsAfterOneAttempt) {
  line.Answer("get -i\r", "get -i\r\rLOG1\r>");
  EXPECT_EQ(Run("get -i\r"), kEcho);
  EXPECT_EQ(Sent("get -i\r"), 1u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(capacity, 0u);
  EXPECT_TRUE(Logged(
      "ttyUSB0: DeviceCommand is hearing echoed commands -- device is broken? Relay active?\r"));
}

TEST_F(DeviceCommandTest, RefusalThenAnswer) {
  line.Expect("get -w\r", "\rERROR\r>");
  line.Expect("get -w\r", "\r60\r>");
  EXPECT_EQ(Run("get -w\r"), 5);
  EXPECT_STREQ(buffer, "\r60\r>");
  EXPECT_EQ(Sent("get -w\r"), 2u);
}

TEST_F(DeviceCommandTest, RefusalOnEveryAttempt) {
  for (const char* refusal : {"\rERROR\r>", "\r?\r>", "\rUnsupported\r>"}) {
    line = testing_support::FakeLine();
    line.Answer("get -x\r", refusal);
    EXPECT_EQ(Run("get -x\r"), kRefused) << refusal;
    EXPECT_EQ(Sent("get -x\r"), 3u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(capacity, 0u);
  }
}

// A refusal is judged by the shape of the whole answer: an error text, or nothing but a '?'
// between the line ends and the prompt. A '?' or an error word inside a value is a value.
TEST_F(DeviceCommandTest, RefusalIsTheShapeOfTheWholeAnswer) {
  struct Case {
    const char* answer;
    char prompt;
    bool refused;
  };
  const Case cases[] = {
      {"\rERROR\r>", '>', true},
      {"\r\nERROR\r\n>", '>', true},
      {"\rERROR: bad argument\r>", '>', true},
      {"\r\nUnsupported\r\n>", '>', true},
      {"\rUnsupported command\r>", '>', true},
      {"\r?\r>", '>', true},
      {"\r\n?\r\n>", '>', true},
      {"?\r", '\r', true},     // what the loader says to a line it does not know
      {"\r?!", '!', true},     // the erase confirmation of old firmware
      {"ERROR\r", 'K', true},  // the radio module
      {"\ry=x?1:0\r>", '>', false},
      {"\r\ny=x?1:0\r\n>", '>', false},
      {"\rname?x\r>", '>', false},
      {"\r?x\r>", '>', false},
      {"\rlast: ERROR 3\r>", '>', false},
      {"\rERRORS 0\r>", '>', false},
      {"\rOK\r>", '>', false},
  };
  for (const Case& c : cases) {
    line = testing_support::FakeLine();
    line.Answer("get -x\r", c.answer);
    const int32_t length = static_cast<int32_t>(std::string(c.answer).size());
    EXPECT_EQ(Run("get -x\r", c.prompt), c.refused ? kRefused : length) << c.answer;
    EXPECT_EQ(Sent("get -x\r"), c.refused ? 3u : 1u) << c.answer;
    EXPECT_STREQ(buffer, c.refused ? "" : c.answer);
  }
}

TEST_F(DeviceCommandTest, EmptyAnswerWithOrWithoutBuffer) {
  line.Answer("login\r", "\r\r>");
  EXPECT_EQ(Run("login\r"), kEmptyAnswer);
  uint32_t cap = 0;
  EXPECT_EQ(DeviceCommand(&conn, "login\r", '>', 1000, nullptr, &cap, nullptr), kEmptyAnswer);
  EXPECT_TRUE(Logged("ttyUSB0: DeviceCommand: device returned empty answer\r"));
}

TEST_F(DeviceCommandTest, NoDeviceAnswersNoAnswerAfterEveryAttempt) {
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(Run("get -ver\r", '>', 1000), kNoAnswer);
  const uint64_t took = clock.NowMs() - start;
  EXPECT_EQ(elapsed, took);
  // Each attempt: the wait reads in 100 ms slices, pumping 200 ms after the sixth, until the
  // 1000 ms have passed (1200), the read takes one more slice, then the 50 ms pause.
  EXPECT_EQ(took, 3u * (1200 + 100 + 50));
  EXPECT_EQ(Sent("get -ver\r"), 3u);
}

TEST_F(DeviceCommandTest, LastAttemptSilentAfterAnEarlierAnswer) {
  line.Expect("get -w\r", "\rERROR\r>");
  EXPECT_EQ(Run("get -w\r"), kQueryNoAnswer);
}

TEST_F(DeviceCommandTest, CapacityCutsTheCopyNotTheResult) {
  line.Answer("get -sn\r", "\rSN-0123456789\r>");
  EXPECT_EQ(Run("get -sn\r", '>', 1000, 6), 16);
  EXPECT_STREQ(buffer, "\rSN-0");
  EXPECT_EQ(capacity, 5u);
  EXPECT_TRUE(Logged("DeviceCommand got 11 more bytes than expected (get -sn\\r)\r\n"));

  EXPECT_EQ(Run("get -sn\r", '>', 1000, 1), 16);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(capacity, 0u);

  EXPECT_EQ(Run("get -sn\r", '>', 1000, 0), 16);
  EXPECT_EQ(buffer[0], 'X');  // capacity 0: nothing written
  EXPECT_EQ(capacity, 0u);
}

TEST_F(DeviceCommandTest, ExtraWaitAndTraceHooks) {
  ConnectionOptions options{};
  options.traceMode = 3;
  options.extraWaitMs = 1000;
  ASSERT_EQ(SetConnectionOptions(&conn, &options, 1), 1);
  std::vector<std::string> traced;
  conn.trace = [](void* ctx, const char* text) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(text);
  };
  conn.traceContext = &traced;
  line.Expect("get -w\r", "\r60\r>", 1500);  // beyond the command's own wait
  EXPECT_EQ(Run("get -w\r", '>', 1000), 5);
  EXPECT_EQ(Sent("get -w\r"), 1u);
  EXPECT_EQ(traced, (std::vector<std::string>{"get -w\r", "\r60\r>"}));
}

TEST_F(DeviceCommandTest, ClosedPortPassesTheChannelCodeThrough) {
  QSClose(&conn.channel);
  EXPECT_EQ(Run("get -ver\r"), kNoAnswer);
  EXPECT_TRUE(Logged("DeviceCommand got unexpected response (-21) from DCommWrite"));
  EXPECT_EQ(DeviceCommand(&conn, nullptr, '>', 10, nullptr, nullptr, nullptr), kBadArgument);
}

// A '>' inside a value ("SB4>77") is not the prompt: the answer ends only at a '>' that starts
// it or follows a line end, wherever the line cuts the answer into pieces, and the next command
// gets its own answer rather than the rest of this one.
TEST_F(DeviceCommandTest, PromptCharacterInsideAValueDoesNotEndTheAnswer) {
  std::vector<std::string> answers = {"\r\r>"};
  for (const char* value : {"SB4>77", "y=(x>0)*x", "a>>b>"}) {
    answers.push_back(std::string("\r\n") + value + "\r\n>");
    answers.push_back(std::string("\r") + value + "\r>");
  }
  for (const std::string& answer : answers) {
    for (size_t split = 1; split < answer.size(); ++split) {
      SCOPED_TRACE(::testing::PrintToString(answer) + " cut after " + std::to_string(split));
      line = testing_support::FakeLine();
      line.Expect("get -sn\r",
                  {Piece{answer.substr(0, split), 10}, Piece{answer.substr(split), 40}});
      line.Expect("get -name\r", "\r\nLOG1\r\n>", 20);
      const bool empty = answer == "\r\r>";
      EXPECT_EQ(Run("get -sn\r"), empty ? kEmptyAnswer : static_cast<int32_t>(answer.size()));
      EXPECT_EQ(std::string(buffer), answer);
      EXPECT_EQ(elapsed, 40u);
      EXPECT_EQ(Run("get -name\r"), 9);
      EXPECT_STREQ(buffer, "\r\nLOG1\r\n>");
      EXPECT_EQ(elapsed, 20u);
    }
  }
  // The other prompts keep their meaning: 'K' ends the answer in the middle of "OK".
  line.Expect("set -baud 2\r", "\rOK\r>", 10);
  EXPECT_EQ(Run("set -baud 2\r", 'K'), 5);
  EXPECT_EQ(elapsed, 10u);
}

TEST(CheckDeviceNameTest, Names) {
  struct Case {
    const char* name;
    int32_t result;
  };
  const Case cases[] = {{"LOG1", 1},
                        {"Login", 1},
                        {"ABCDEFGH", 1},
                        {nullptr, kNameEmpty},
                        {"", kNameEmpty},
                        {"ABCDEFGHI", kNameTooLong},
                        {"login", kNameReserved},
                        {"OK", kNameReserved},
                        {"boot", kNameReserved},
                        {"my log", kNameBadCharacter},
                        {"a\x7f", kNameBadCharacter},
                        {"a\xff", kNameBadCharacter},
                        {"a:b", kNameForbiddenCharacter},
                        {"a?", kNameForbiddenCharacter},
                        {"a,b", kNameForbiddenCharacter},
                        {"a\\b", kNameForbiddenCharacter},
                        {"a b:", kNameBadCharacter}};
  for (const Case& c : cases)
    EXPECT_EQ(CheckDeviceName(c.name), c.result) << (c.name ? c.name : "(null)");
}

}  // namespace

namespace {

// A device that answers late: the first try of "get -sn" times out, a later try takes the first
// try's answer, and the answers of the later tries are still on their way (as late as the first
// was, which is later than the wait). None of them may be taken for the next command's answer.
TEST_F(DeviceCommandTest, LateAnswersToEarlierTriesAreNotTakenForTheNextCommand) {
  struct Case {
    uint32_t wait, lateMs;
  };
  for (const Case c : {Case{1000, 1500}, Case{360, 600}}) {
    SCOPED_TRACE(c.wait);
    line = testing_support::FakeLine();
    line.Answer("get -sn\r", "\rSN-1\r>", c.lateMs);
    line.Answer("get -i\r", "\rLOG1\r>", 20);
    EXPECT_EQ(Run("get -sn\r", '>', c.wait), 7);
    EXPECT_STREQ(buffer, "\rSN-1\r>");
    EXPECT_GE(Sent("get -sn\r"), 2u);
    EXPECT_EQ(Run("get -i\r"), 7);
    EXPECT_STREQ(buffer, "\rLOG1\r>");
    EXPECT_EQ(elapsed, 20u);
    EXPECT_TRUE(Logged("ttyUSB0: DeviceCommand threw away a late answer (7 bytes)\r"));
  }
}

}  // namespace
