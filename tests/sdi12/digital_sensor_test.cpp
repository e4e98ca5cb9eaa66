/*
 * Exercises the SDI-12 sensor calls against a scripted line: each call writes a command, waits on
 * the virtual clock for the answer and parses it into the DigitalSensor's fields. The fixture's
 * sensor keeps address, sensorVersion, identification, calibration and sensorType between calls,
 * and the calibration and type tests set sensorVersion first because what gets sent depends on it.
 * The retry tests check the attention character, the address queries between tries and the elapsed
 * time the clock records.
 */
#include "sdi12/digital_sensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/connection_fixture.h"

namespace {

using testing_support::ConnectionTest;
using testing_support::FakeLine;

// "0" address, "13" SDI-12 version, vendor (8), model (6), version (3), serial.
std::string Identification(const std::string& model, const std::string& version) {
  // With model "RQ-LX " and version "212" this gives 013QUORVAN RQ-LX 212S/N0001 followed by CR
  // LF.
  return "013QUORVAN " + model + version + "S/N0001\r\n";
}

class DigitalSensorTest : public ConnectionTest {
 protected:
  void SetUp() override { Open(3); }
  // The sensor writes to the fixture's log and talks over its connection, so Logged and line see
  // its traffic.
  DigitalSensor sensor{&log, &conn};
};

TEST_F(DigitalSensorTest, VersionAndIdentification) {
  line.Answer("?I!", Identification("RQ-LX ", "212"));
  EXPECT_EQ(SDIGetSensorVersion(&sensor), 212);
  EXPECT_EQ(sensor.sensorVersion, 212u);
  EXPECT_EQ(sensor.address, '0');
  // The stored identification drops the address, the SDI-12 version and the trailing CR LF.
  EXPECT_STREQ(sensor.identification, "QUORVAN RQ-LX 212S/N0001");
  EXPECT_EQ(line.written, "|?I!");  // the attention character first
  EXPECT_TRUE(
      Logged(" - QuorSDI12: SDIGetSensorVersion found sensor info: QUORVAN RQ-LX 212S/N0001"));
}

TEST_F(DigitalSensorTest, ShortAndBinaryIdentificationsHoldNoVersion) {
  // Its length comes from sizeof, so the embedded NUL and the bytes after it stay in the answer.
  static const char kBinary[] = "013\0\xff\x01QUORVAN RQ-\x80X 2x2\r";
  const std::string answers[] = {"\r", "0\r", "013QUORVAN RQ-LX 21\r",
                                 std::string(kBinary, sizeof kBinary - 1),
                                 "0" + std::string(300, 'A') + "\r"};
  for (const std::string& answer : answers) {
    line = FakeLine();
    line.Answer("?I!", answer);
    EXPECT_EQ(SDIGetSensorVersion(&sensor), kUnrecognised) << answer;
    EXPECT_EQ(sensor.sensorVersion, 0u);
    // Even the overlong answer leaves a terminated identification shorter than
    // kIdentificationSize.
    EXPECT_LT(std::strlen(sensor.identification), kIdentificationSize);
  }
}

TEST_F(DigitalSensorTest, CalibrationIsKeptExactly) {
  // A version of 212 allows the calibration read, which 120 in the next test does not.
  sensor.sensorVersion = 212;
  const std::string full(127, 'c');
  struct Case {
    std::string answer;
    std::string calibration;
  };
  // After the address character one separator, space or tab, is dropped and the rest is kept
  // exactly with no trimming; "01.25 7" shows that none is needed.
  const Case cases[] = {{"0 1.25 -0.5 3e-4\r\n", "1.25 -0.5 3e-4"},
                        {"01.25 7\r\n", "1.25 7"},
                        {"0\t  two spaces\r\n", "  two spaces"},  // only one is skipped
                        {"0\r\n", ""},
                        {"0 " + full + "\r\n", full}};
  for (const Case& c : cases) {
    line = FakeLine();
    line.Answer("?!", "0\r\n");
    line.Answer("?X4!", c.answer);
    EXPECT_EQ(SDIGetSensorCalibration(&sensor), 1) << c.answer;
    EXPECT_EQ(std::string(sensor.calibration), c.calibration);
  }
  line = FakeLine();
  line.Answer("?X5", "0OK\r\n");
  // With null, the stored calibration, here the 127 characters from the last case, goes between
  // ?X5 and !.
  EXPECT_EQ(SDISetSensorCalibration(&sensor, nullptr), 1);  // the stored one
  EXPECT_EQ(line.written, "|?X5" + full + "!");
}

TEST_F(DigitalSensorTest, NoCalibrationBefore121AndNothingToWrite) {
  sensor.sensorVersion = 120;
  // With version 120 the read returns 0, and with an empty stored calibration the write returns 0;
  // neither sends anything.
  EXPECT_EQ(SDIGetSensorCalibration(&sensor), 0);
  sensor.calibration[0] = '\0';
  EXPECT_EQ(SDISetSensorCalibration(&sensor, nullptr), 0);
  EXPECT_TRUE(line.written.empty());
  line.Answer("?X5", "0ERR\r\n");
  // An explicit calibration is sent whatever the version, and an ERR answer gives kUnrecognised.
  EXPECT_EQ(SDISetSensorCalibration(&sensor, "1 2 3"), kUnrecognised);
  EXPECT_EQ(line.written, "|?X51 2 3!");
}

TEST_F(DigitalSensorTest, TypeFromTheIdentificationOrTheTypeQuery) {
  struct Case {
    std::string model;
    std::string version;
    std::string typeAnswer;  // for "?X8!"
    uint8_t type;
  };
  // Older versions take the type from the model in the identification, with 255 for an unknown
  // model; versions 208 and 212 ask "?X8!", whose character after an optional space gives the type
  // ('z' K4M, '}' RQ-LX).
  const Case cases[] = {
      {"K4M   ", "207", "", kSensorK4M},        {"RQ-LX ", "120", "", kSensorRqLx},
      {"RQ-LV ", "150", "", kSensorZelqoLvOld}, {"OTHER ", "150", "", 255},
      {"RQ-LX ", "208", "0z\r\n", kSensorK4M},  {"RQ-LX ", "212", "0 }\r\n", kSensorRqLx}};
  for (const Case& c : cases) {
    line = FakeLine();
    line.Answer("?I!", Identification(c.model, c.version));
    if (!c.typeAnswer.empty()) line.Answer("?X8!", c.typeAnswer);
    ASSERT_GT(SDIGetSensorVersion(&sensor), 0);
    EXPECT_EQ(SDIGetSensorType(&sensor), 1) << c.model << c.version;
    EXPECT_EQ(sensor.sensorType, c.type) << c.model << c.version;
    EXPECT_EQ(line.written.find("?X8!") != std::string::npos, !c.typeAnswer.empty());
  }
  sensor.sensorVersion = 150;
  // With no identification to read a model from, the call returns 0.
  sensor.identification[0] = '\0';
  EXPECT_EQ(SDIGetSensorType(&sensor), 0);
  sensor.sensorVersion = 212;
  line = FakeLine();
  // A type answer holding no type character also returns 0.
  line.Answer("?X8!", "0\r\n");
  EXPECT_EQ(SDIGetSensorType(&sensor), 0);
}

TEST_F(DigitalSensorTest, SettingAddressAndType) {
  // Success needs the answer to name the new address; answering b to a change to c is
  // kUnrecognised.
  line.Answer("?Ab!", "b\r\n");
  EXPECT_EQ(SDISetSensorAddress(&sensor, 'b'), 1);
  EXPECT_EQ(sensor.address, 'b');
  line.Answer("?Ac!", "b\r\n");
  EXPECT_EQ(SDISetSensorAddress(&sensor, 'c'), kUnrecognised);
  // Types 0 and 255 are rejected; a valid type goes out after a space as the same character the
  // type query answers.
  EXPECT_EQ(SDISetSensorType(&sensor, 0), kSensorInvalidType);
  EXPECT_EQ(SDISetSensorType(&sensor, 255), kSensorInvalidType);
  line.Answer("?X9 }!", "0OK\r\n");
  EXPECT_EQ(SDISetSensorType(&sensor, kSensorRqLx), 1);
  line.Answer("?X9 z!", "0NO\r\n");
  EXPECT_EQ(SDISetSensorType(&sensor, kSensorK4M), kUnrecognised);
}

TEST_F(DigitalSensorTest, LoaderAndFirmwareCheckAnswers) {
  struct Case {
    const char* command;
    const char* answer;
    int32_t (*op)(DigitalSensor*);
    int32_t result;
  };
  // Starting the loader needs a bare address answer; the firmware check knows Code Good and Code
  // Corrupt and reports any other text as kNotSupported.
  const Case cases[] = {{"?B!", "0\r\n", SDIInvokeQuorBSL, 1},
                        {"?B!", "0No BSL\r\n", SDIInvokeQuorBSL, kSensorNoLoader},
                        {"?post!", "0Code Good\r\n", SDICheckBinary, 1},
                        {"?post!", "0Code Corrupt\r\n", SDICheckBinary, kSensorCodeCorrupt},
                        {"?post!", "0busy\r\n", SDICheckBinary, kNotSupported}};
  for (const Case& c : cases) {
    line = FakeLine();
    line.Answer(c.command, c.answer);
    EXPECT_EQ(c.op(&sensor), c.result) << c.answer;
  }
}

TEST_F(DigitalSensorTest, SilentSensorOnAnAnsweringBus) {
  line.Answer("?!", "0\r\n");
  // The bus answers the address query but never the command, so every try times out and is
  // retried.
  const uint64_t start = clock.NowMs();
  uint32_t elapsed = 0;
  EXPECT_EQ(SDISendCommand(&sensor, "?I!", nullptr, nullptr, &elapsed), kQueryNoAnswer);
  // The attention character goes before every other try, and three of them before each
  // address query. A try with it costs the 175 ms pause, the 2000 ms wait that ends after
  // 2100 ms, the read after it (100) and the three 30 ms pauses: 2465 ms; a try without: 2290.
  EXPECT_EQ(line.written, "|?I!|||?!?I!|||?!|?I!|||?!?I!|||?!|?I!|||?!");
  // Five tries, the first, third and fifth carrying the attention character: 3 × 2465 + 2 × 2290 =
  // 11975 ms.
  EXPECT_EQ(elapsed, 3u * 2465 + 2u * 2290);
  EXPECT_EQ(clock.NowMs() - start, elapsed);
  line.written.clear();
  // The version call passes the same code on and logs it.
  EXPECT_EQ(SDIGetSensorVersion(&sensor), kQueryNoAnswer);
  EXPECT_TRUE(Logged("SDIGetSensorVersion recieved error -22"));
}

// The wait for an answer stops at its '\r'; the '\n' behind it is still on the wire when a try
// without the attention character writes its command at once, and arrives ahead of that
// command's answer.
TEST_F(DigitalSensorTest, StrayLineFeedOfTheAddressQueryDoesNotLeadTheNextAnswer) {
  const std::string identification = Identification("RQ-LX ", "212");
  auto script = [&] {
    line = FakeLine();
    // An empty piece list leaves the first try unanswered.
    line.Expect("?I!", std::vector<testing_support::Piece>{});  // the first try goes unanswered
    line.Answer("?!", "0\r");
    line.onHostWrite = [this](std::string_view bytes) {
      // The address answer's line feed arrives one millisecond after "?!" is written, as it would
      // on the wire.
      if (bytes == "?!") line.Deliver("\n", 1);  // one byte time behind, as at 9600 baud
    };
    // The second try's answer comes 50 ms after its command, behind the stray line feed.
    line.Expect("?I!", identification, 50);
  };
  script();
  uint32_t elapsed = 0;
  char answer[kSensorAnswerSize];
  uint32_t capacity = sizeof answer;
  EXPECT_EQ(SDISendCommand(&sensor, "?I!", answer, &capacity, &elapsed),
            static_cast<int32_t>(identification.size()));
  EXPECT_EQ(std::string(answer), identification);
  EXPECT_EQ(line.written, "|?I!|||?!?I!");
  // The first try costs its full 2465 ms, the answered second try only the 50 ms its answer takes.
  EXPECT_EQ(elapsed, 2465u + 50);

  script();
  EXPECT_EQ(SDIGetSensorVersion(&sensor), 212);
  EXPECT_EQ(sensor.address, '0');
  EXPECT_STREQ(sensor.identification, "QUORVAN RQ-LX 212S/N0001");
}

TEST_F(DigitalSensorTest, SilentBus) {
  uint32_t capacity = 10;
  char answer[10] = "x";
  // Nothing answers, not even an address query, so the command is sent once and the call gives
  // kNoAnswer.
  EXPECT_EQ(SDISendCommand(&sensor, "?I!", answer, &capacity, nullptr), kNoAnswer);
  EXPECT_EQ(Sent("?I!"), 1u);
  // The answer buffer is emptied and capacity set to the 0 bytes received.
  EXPECT_EQ(answer[0], '\0');
  EXPECT_EQ(capacity, 0u);
}

TEST_F(DigitalSensorTest, SettingsReadAllThree) {
  line.Answer("?I!", Identification("RQ-LX ", "212"));
  line.Answer("?!", "0\r\n");
  line.Answer("?X4!", "0 CAL\r\n");
  line.Answer("?X8!", "0}\r\n");
  // One call reads the identification, the calibration and the type.
  EXPECT_EQ(SDIGetSettings(&sensor), 1);
  EXPECT_STREQ(sensor.calibration, "CAL");
  EXPECT_EQ(sensor.sensorType, kSensorRqLx);
}

TEST(SensorTypeNameTest, Names) {
  struct Case {
    uint8_t type;
    const char* name;
  };
  // 122 and 125 have their own names, 124, 126 and 127 share one, and any other number is printed
  // as unknown with its value.
  const Case cases[] = {{122, "K4M Sensor"},
                        {125, "RQ-LX Sensor"},
                        {124, "ZELQO-LV Sensor"},
                        {126, "ZELQO-LV Sensor"},
                        {127, "ZELQO-LV Sensor"},
                        {65, "Unknown Sensor (type 65)"},
                        {255, "Unknown Sensor (type 255)"}};
  for (const Case& c : cases) {
    char name[kSensorTypeNameSize];
    SensorTypeName(c.type, name);
    EXPECT_STREQ(name, c.name);
  }
}

}  // namespace
