// quorbsl-cli as a user at a terminal sees it, against quorbsl-sim: the question asked as
// "[y/N]" and answered by typing, the progress line while erasing and writing; and text from a
// device, which may hold any byte, reaching neither a terminal nor a log as control characters.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/printable.h"
#include "protocol/device_family.h"
#include "tests/cli/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using cli_test::Finished;
using cli_test::RunOnTerminal;
using cli_test::RunProgram;
using cli_test::SimProcess;
using cli_test::Typed;

constexpr auto kLimit = std::chrono::seconds(120);
using cli_test::kExitCancelled;
using cli_test::kExitFailed;
using cli_test::kExitOk;

constexpr char kPrompt[] = "Go on? [y/N] ";

// The control characters a text holds, as their codes; empty when it holds none but line ends.
std::string ControlCharacters(const std::string& text) {
  std::string found;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7F) found += " " + std::to_string(c);
  }
  return found;
}

class CliTerminalTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() { return cli_test::OwnFolders(dir); }
  testing_support::TempDir dir;
  SimProcess sim;
};

struct Answer {
  const char* name;
  std::string keys;  // typed at the question
  int exitStatus;
  bool updated;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.name;
}

class CliQuestionTest : public CliTerminalTest, public ::testing::WithParamInterface<Answer> {};

// The sensor is newer than the image: the run asks whether to go on. "y" updates it, with the
// progress line on the terminal; "n" and the end of input (Ctrl-D) are Cancel.
TEST_P(CliQuestionTest, AQuestionIsAnsweredAtTheTerminal) {
  if (QUORBSL_BUILD_TYPE != kKindDigitalSensor) GTEST_SKIP() << "a sensor build's test";
  const Answer& a = GetParam();
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, {"--kind", "KVD", "--sensor-version", "2.50", "--address",
                                         "3", "--state-dir", dir.Path("state")}),
            "");
  const Finished f = RunOnTerminal(QUORBSL_CLI_PATH, {"update", "--port", sim.port()}, Env(),
                                   kLimit, {{kPrompt, a.keys}});
  ASSERT_FALSE(f.timedOut) << f.out;
  EXPECT_EQ(f.status, a.exitStatus) << f.out;
  // The title, the text and the prompt, each on its own line.
  EXPECT_NE(f.out.find("\r\nNewer Firmware\r\nThe firmware in your RQ-LX Sensor\r\nis newer"),
            std::string::npos)
      << f.out;
  EXPECT_NE(f.out.find(std::string("\r\n") + kPrompt), std::string::npos) << f.out;
  // Asked on the terminal, the question is not reported as unattended.
  EXPECT_EQ(f.out.find("answer with --yes or --no"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find(a.updated ? "Update succeeded (code 1," : "Update failed (code -40,"),
            std::string::npos)
      << f.out;

  // The progress line: one line rewritten in place (a carriage return before each state), with
  // the bar's position, then while erasing the segments and the time left, while writing the
  // bytes sent, the rate and the time left.
  const std::regex erasing(R"(\r  \[ *(\d+)%\] erasing segment (\d+) of (\d+), +(\d+) s left )");
  const std::regex writing(
      R"(\r  \[ *(\d+)%\] writing +(\d+) of +(\d+) bytes, +(\d+) B/s, +(\d+) s left )");
  int erased = 0, written = 0, lastPosition = -1, lastBytes = -1;
  bool inOrder = true;
  for (auto it = std::sregex_iterator(f.out.begin(), f.out.end(), erasing);
       it != std::sregex_iterator(); ++it)
    ++erased;
  for (auto it = std::sregex_iterator(f.out.begin(), f.out.end(), writing);
       it != std::sregex_iterator(); ++it) {
    ++written;
    const int position = std::stoi((*it)[1]), bytes = std::stoi((*it)[2]);
    inOrder =
        inOrder && position >= lastPosition && bytes >= lastBytes && bytes <= std::stoi((*it)[3]);
    lastPosition = position;
    lastBytes = bytes;
  }
  if (!a.updated) {
    EXPECT_EQ(erased + written, 0) << f.out;
    return;
  }
  EXPECT_GT(erased, 0) << f.out;
  EXPECT_GT(written, 1) << f.out;
  EXPECT_TRUE(inOrder) << f.out;
  // The last state shows every byte sent, and ends the line.
  std::smatch last;
  const std::string tail = f.out.substr(f.out.rfind("\r  ["));
  ASSERT_TRUE(std::regex_search(tail, last, writing)) << tail;
  EXPECT_EQ(last[2], last[3]) << tail;
  EXPECT_EQ(tail.find("s left \r\n"), tail.find("s left ")) << tail;
}

INSTANTIATE_TEST_SUITE_P(Answers, CliQuestionTest,
                         ::testing::Values(Answer{"Yes", "y\n", kExitOk, true},
                                           Answer{"No", "n\n", kExitCancelled, false},
                                           Answer{"EndOfInput", "\x04", kExitCancelled, false}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Output { kLog, kJson, kTerminal };

struct Untrusted {
  const char* name;
  Output output;
};

void PrintTo(const Untrusted& u, std::ostream* os) {
  *os << u.name;
}

class CliUntrustedTextTest : public CliTerminalTest,
                             public ::testing::WithParamInterface<Untrusted> {};

// A Vantor answers its hardware revision with an escape sequence and a bell: the message that
// names the revision shows neither, in a log, in JSON or on a terminal.
TEST_P(CliUntrustedTextTest, ADevicesControlCharactersAreNotPrinted) {
  if (QUORBSL_BUILD_TYPE != kKindDigitalSensor) GTEST_SKIP() << "a sensor build's test";
  const Untrusted& u = GetParam();
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, {"--kind", "VR", "--version", "1.23", "--hardware-revision",
                                         "\x1b]2;\x07", "--state-dir", dir.Path("state")}),
            "");
  std::vector<std::string> args = {"update", "--port", sim.port(), "--no"};
  if (u.output == Output::kJson) args.push_back("--json");
  const Finished f = u.output == Output::kTerminal
                         ? RunOnTerminal(QUORBSL_CLI_PATH, args, Env(), kLimit, {})
                         : RunProgram(QUORBSL_CLI_PATH, args, Env(), kLimit);
  ASSERT_FALSE(f.timedOut) << f.out;
  EXPECT_EQ(f.status, kExitFailed) << f.out << f.err;
  // The message names the revision as a stand-in character.
  EXPECT_NE(f.out.find(u.output == Output::kJson ? "with hardware revision '?' doesn't\\n"
                                                 : "with hardware revision '?' doesn't"),
            std::string::npos)
      << f.out;
  EXPECT_EQ(ControlCharacters(f.out + f.err), "") << f.out << f.err;
  if (u.output == Output::kLog) {
    // Off a terminal, one line per message: no line end inside one.
    EXPECT_EQ(f.out.find('\r'), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("doesn't support bootstrapping"), std::string::npos) << f.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, CliUntrustedTextTest,
                         ::testing::Values(Untrusted{"Log", Output::kLog},
                                           Untrusted{"Json", Output::kJson},
                                           Untrusted{"Terminal", Output::kTerminal}),
                         [](const auto& info) { return std::string(info.param.name); });

// What becomes of each kind of byte.
TEST(PrintableTest, ReplacesEveryControlCharacter) {
  struct Case {
    std::string in;
    std::string kept;    // line ends kept
    std::string spaced;  // line ends as spaces
  };
  const Case cases[] = {
      {"plain text, 2.05", "plain text, 2.05", "plain text, 2.05"},
      {"two\nlines\r\n", "two\nlines \n", "two lines  "},
      {"tab\there", "tab here", "tab here"},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m", "?[31mred?[0m"},
      {std::string("nul\0bel\a del\x7f", 13), "nul?bel? del?", "nul?bel? del?"},
      // C1 controls: CSI as a UTF-8 character and as a lone byte.
      {"\xc2\x9b"
       "2J \x9b"
       "2J",
       "?2J ?2J", "?2J ?2J"},
      // Other characters stay, broken sequences do not.
      {"25 \xc2\xb0"
       "C, \xe2\x82\xac, \xf0\x9f\x94\xa7",
       "25 \xc2\xb0"
       "C, \xe2\x82\xac, \xf0\x9f\x94\xa7",
       "25 \xc2\xb0"
       "C, \xe2\x82\xac, \xf0\x9f\x94\xa7"},
      {"cut \xe2\x82", "cut ??", "cut ??"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong ??, surrogate ???",
       "overlong ??, surrogate ???"},
      // The edges of what UTF-8 allows: the last C1 control and the first character after it,
      // the shortest three- and four-byte forms and the longest overlong ones before them, the
      // last code point and the first beyond it, bytes that never lead.
      {"\xc2\x9f|\xc2\xa0", "?|\xc2\xa0", "?|\xc2\xa0"},
      {"\xe0\x9f\xbf|\xe0\xa0\x80", "???|\xe0\xa0\x80", "???|\xe0\xa0\x80"},
      {"\xf0\x8f\xbf\xbf|\xf0\x90\x80\x80", "????|\xf0\x90\x80\x80", "????|\xf0\x90\x80\x80"},
      {"\xf4\x8f\xbf\xbf|\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf|????", "\xf4\x8f\xbf\xbf|????"},
      {"\xf5\x80|\xff", "??|?", "??|?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(c.in, LineEnds::kKept), c.kept) << c.in;
    EXPECT_EQ(Printable(c.in, LineEnds::kSpaces), c.spaced) << c.in;
  }
}

}  // namespace
