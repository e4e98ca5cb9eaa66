/*
 * Tests the login layer against the scripted fake line and virtual clock of ConnectionTest.
 * Identification is checked through VerCommand: device type, version, capabilities, the firmware
 * flag, loader answers, refusals and silence. ConnectDevice is checked on serial and radio, with
 * SetBaudCommand raising the line rate after identification and DisconnectDevice bringing it home.
 * Answers are queued with Expect (one use each, in order) or Answer (every write that matches).
 * Because the clock is virtual, exact millisecond totals can be asserted, and they follow from the
 * 100 ms read slices, the pauses and the answer delays set in each test.
 */
#include "protocol/device_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/device_command.h"
#include "tests/support/connection_fixture.h"

namespace {

using testing_support::ConnectionTest;

// Request fills a serial request for "ttyUSB0" at baud index 2, which the baud tests show is 9600.
// snprintf cuts each text to its field and always ends it with a terminator.
class LoginTest : public ConnectionTest {
 protected:
  ConnectRequest Request(uint8_t kind = kConnectionSerial, uint8_t baudIndex = 2,
                         const char* name = "") {
    ConnectRequest r{};
    std::snprintf(r.portName, sizeof r.portName, "ttyUSB0");
    r.kind = kind;
    r.baudIndex = baudIndex;
    std::snprintf(r.deviceName, sizeof r.deviceName, "%s", name);
    return r;
  }
};

TEST_F(LoginTest, VersionAnswersIdentifyTheDevice) {
  struct Case {
    const char* answer;
    uint8_t type;
    int32_t version;
    uint32_t capabilities;
    const char* versionText;
  };
  // rk20Full is the sum of capability values expected for an RK20 at 1.19. The 1.04 row has only
  // the first term, and the 1.12 row adds three, so capabilities grow with the version.
  const uint32_t rk20Full = 30519 + 2097152 + 12582912 + 458752 + 34816 + 64 + 128;
  // The cases show that type names match regardless of case ("rk20"), that one digit after the
  // point counts as tens ("1.3" gives 130), that an unknown name still gets a version and a
  // capability value, and that the version text is cut to 20 characters.
  const Case cases[] = {
      {"\rRK20 1.19\r>", kTypeRk20, 119, rk20Full, "RK20 1.19"},
      {"\rrk20 1.19\r>", kTypeRk20, 119, rk20Full, "rk20 1.19"},
      {"\rRK20 1.04\r>", kTypeRk20, 104, 30519, "RK20 1.04"},
      {"\rRK20 1.12\r>", kTypeRk20, 112, 30519 + 34816 + 64 + 128, "RK20 1.12"},
      {"\rRK2 2.01\r>", kTypeRk2, 201, 14111, "RK2 2.01"},
      {"\rRK2B 2.04\r>", kTypeRk2b, 204, 29886 + 262144, "RK2B 2.04"},
      {"\rGH 1.09\r>", kTypeGatehold, 109, 17667 + 131072 + 128, "GH 1.09"},
      {"\rKVD 1.3\r>", kTypeCommDevice, 130, 12295, "KVD 1.3"},
      {"\rVR 2.10\r>", kTypeVantor, 210, 1912963, "VR 2.10"},
      {"\rZELQO_CAL 1.00\r>", kTypeCalibrator, 100, 65574, "ZELQO_CAL 1.00"},
      {"\rXYZ 3.00\r>", kTypeUnknown, 300, 4101, "XYZ 3.00"},
      {"\rRK20 1.19 build 2026-12-01\r>", kTypeRk20, 119, rk20Full, "RK20 1.19 build 2026"},
  };
  Open();
  for (const Case& c : cases) {
    // A fresh line and device record for each case, so no queued answer or earlier identification
    // carries over.
    line = testing_support::FakeLine();
    conn.device = DeviceRecord{};
    line.Answer("get -ver\r", c.answer, 10);
    EXPECT_EQ(VerCommand(&conn, 1), 1) << c.answer;
    EXPECT_EQ(conn.device.typeCode, c.type) << c.answer;
    EXPECT_EQ(conn.device.versionNumber, c.version) << c.answer;
    EXPECT_EQ(conn.device.capabilities, c.capabilities) << c.answer;
    EXPECT_STREQ(conn.device.versionText, c.versionText);
    EXPECT_EQ(conn.device.newFirmware, 1);
  }
  EXPECT_TRUE(Logged("VerCommand found \"VR 2.10\" ver 210"));
}

// VerCommand, pass by pass. The answers ('|' between them) are given in turn, 10 ms after each
// "get -ver\r" written; when they run out the device is silent. A refusal carries no answer
// text: whatever its words, it is never read as a version, a loader's '+' or a loader's '$'.
TEST_F(LoginTest, VerCommandPasses) {
  struct Case {
    const char* name;
    uint32_t attempts;
    uint8_t noShow;
    const char* answers;
    int32_t result;
    uint8_t type;
    uint8_t newFirmware;
    size_t gets;  // "get -ver\r" written
    bool show;    // "show\r" written after them (answered with the status page)
    uint64_t ms;
  };
  // An answer without the prompt: the 360 ms wait reads in 100 ms slices from the answer's
  // arrival (10 ms) until it has passed, then the read takes one more slice.
  const uint64_t unprompted = 10 + 4 * 100 + 100;
  // A silent attempt: the same wait and read, then the 50 ms pause after an empty read.
  const uint64_t silentAttempt = 4 * 100 + 100 + 50;
  // The refusal rows take 10 ms for each answer plus a 360 ms gap after the first. The loader '$'
  // row has a 3000 ms pause between its two tries. The "silent, one attempt" row still writes four
  // gets, so attempts alone does not set how many tries are made.
  const Case cases[] = {
      {"version", 1, 1, "\rRK20 1.19\r>", 1, kTypeRk20, 1, 1, false, 10},
      {"refused twice", 1, 1, "\rERROR\r>|\rERROR\r>", 1, kTypeRk2, 0, 2, false, 10 + 360 + 10},
      {"refused twice, page read", 1, 0, "\rERROR\r>|\rERROR\r>", 1, kTypeRk2, 0, 2, true,
       10 + 360 + 10 + 10},
      {"refusal then version", 1, 1, "\rERROR\r>|\rGH 1.09\r>", 1, kTypeGatehold, 1, 2, false,
       10 + 360 + 10},
      {"refusals with '$'", 1, 1, "\rERROR $$\r>|\rERROR $\r>", 1, kTypeRk2, 0, 2, false,
       10 + 360 + 10},
      {"refusals with '.'", 1, 1, "\rERROR: get.\r>|\rERROR: 1.19\r>", 1, kTypeRk2, 0, 2, false,
       10 + 360 + 10},
      {"refusals with '+'", 1, 1, "\rUnsupported +12+\r>|\rUnsupported +12+\r>", 1, kTypeRk2, 0, 2,
       false, 10 + 360 + 10},
      {"refused on every attempt", 3, 1,
       "\r?\r>|\r?\r>|\r?\r>|\rERROR $\r>|\rERROR $\r>|\rERROR $\r>", 1, kTypeRk2, 0, 6, false,
       3 * 10 + 360 + 3 * 10},
      {"loader '+'", 1, 1, "\r+12+\r", kLoaderAnswered, kTypeUnknown, 0, 1, false, unprompted},
      {"loader '$' twice", 1, 1, "$\r>|$\r>", kLoaderAnswered2, kTypeUnknown, 0, 2, false,
       10 + 3000 + 10},
      {"blank three times", 12, 1, "\r|\r|\r", kUnrecognised, kTypeUnknown, 0, 3, false,
       3 * unprompted + 2 * 360},
      {"silent", 3, 1, "", kNoAnswer, kTypeUnknown, 0, 3, false, 3 * silentAttempt},
      {"silent, one attempt", 1, 1, "", kNoAnswer, kTypeUnknown, 0, 4, false, 4 * silentAttempt},
  };
  const char* page = "\rID: OLD1\rVersion: 1.50\rRadio: 1\rWake: 900\rResets: 4\r>";
  for (const Case& c : cases) {
    Open(c.attempts);
    line = testing_support::FakeLine();
    conn.device = DeviceRecord{};
    // Each '|' part is queued with Expect, so parts are used once and in order. An empty answers
    // string queues nothing and leaves the device silent.
    for (std::string rest = c.answers; !rest.empty();) {
      const size_t bar = rest.find('|');
      line.Expect("get -ver\r", rest.substr(0, bar), 10);
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    // The status page is always available, but only rows with noShow 0 and two refusals ask for
    // it, as the written text shows.
    line.Answer("show\r", page, 10);
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(VerCommand(&conn, c.noShow), c.result) << c.name;
    EXPECT_EQ(clock.NowMs() - start, c.ms) << c.name;
    EXPECT_EQ(conn.device.typeCode, c.type) << c.name;
    EXPECT_EQ(conn.device.newFirmware, c.newFirmware) << c.name;
    std::string sent;
    for (size_t i = 0; i < c.gets; ++i) sent += "get -ver\r";
    if (c.show) sent += "show\r";
    EXPECT_EQ(line.written, sent) << c.name;
  }
  // 3020 ms is the 10 + 3000 + 10 of the "loader '$' twice" row, so its failure line carries the
  // time the call took.
  EXPECT_TRUE(Logged("VerCommand failed with error -81 (3020 ms)"));
}

// Two refusals are enough to call the device an Rk2 with old firmware and a fixed capability value
// of 13084. The login never asks for the status page.
TEST_F(LoginTest, OldFirmwareIsFoundByTwoRefusals) {
  line.Answer("get -ver\r", "\rERROR\r>");
  ConnectRequest r = Request();
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  EXPECT_EQ(conn.device.typeCode, kTypeRk2);
  EXPECT_EQ(conn.device.newFirmware, 0);
  EXPECT_EQ(conn.device.capabilities, 13084u);
  EXPECT_EQ(Sent("show\r"), 0u);  // the login asks for no status page
  EXPECT_TRUE(Logged("VerCommand found Rk2 with old firmware"));
  EXPECT_TRUE(IsConnected(&conn));
}

TEST_F(LoginTest, ThreeBlankAnswersEndTheIdentification) {
  // Twelve attempts leave room for more tries, so stopping at three blank answers is the
  // identification's own rule, not the attempt limit.
  Open(12);
  line.Answer("get -ver\r", "\r");
  EXPECT_EQ(VerCommand(&conn, 1), kUnrecognised);
  EXPECT_EQ(Sent("get -ver\r"), 3u);
  EXPECT_EQ(conn.device.typeCode, kTypeUnknown);
  EXPECT_TRUE(Logged("VerCommand failed with error -30"));
}

TEST_F(LoginTest, LoaderAnswers) {
  Open();
  line.Answer("get -ver\r", "\r+QBS>");
  EXPECT_EQ(VerCommand(&conn, 1), kLoaderAnswered);

  line = testing_support::FakeLine();
  line.Answer("get -ver\r", "$\r>");
  // On the virtual clock the 3000 ms is only the pause between the two tries, because each try is
  // answered at once.
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(VerCommand(&conn, 1), kLoaderAnswered2);
  EXPECT_EQ(Sent("get -ver\r"), 2u);
  EXPECT_EQ(clock.NowMs() - start, 3000u);  // the pause between the two, answered at once
}

TEST_F(LoginTest, NobodyOnTheSerialPort) {
  ConnectRequest r = Request();
  // Nothing is queued, so the line stays silent. The failed login must leave the connection down
  // and the port closed.
  EXPECT_EQ(ConnectDevice(&conn, &r), kNotListening);
  EXPECT_FALSE(IsConnected(&conn));
  EXPECT_FALSE(line.isOpen);
  EXPECT_TRUE(Logged("DeviceLogin: nothing is listening over the serial port"));
}

// At the default level 1 the log holds the failures only; at 30 it holds the detail as well.
TEST_F(LoginTest, LogLevels) {
  const std::string path = dir.Path("levels.txt");
  EventLog levels(path.c_str(), kLogError, false);
  DeviceConnection quiet(&levels);
  ConnectRequest r = Request();
  EXPECT_EQ(ConnectDevice(&quiet, &r), kNotListening);
  std::string text = testing_support::ReadWholeFile(path);
  // 1650 ms is three silent attempts of 550 ms each with the default of three attempts. At the
  // error level this failure line is kept and the detail line is not.
  EXPECT_NE(text.find("ttyUSB0: VerCommand failed with error -21 (1650 ms)\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("DeviceLogin: nothing is listening over the serial port"), std::string::npos);
  EXPECT_EQ(text.find("QSWait"), std::string::npos);  // traffic, level 40

  // The same failed login at the detail level adds the detail line; traffic lines such as QSWait
  // stay out at both levels.
  ASSERT_TRUE(SetLevel(&levels, kLogDetail));
  EXPECT_EQ(ConnectDevice(&quiet, &r), kNotListening);
  text = testing_support::ReadWholeFile(path);
  EXPECT_NE(text.find("DeviceLogin: nothing is listening over the serial port"), std::string::npos);
  EXPECT_EQ(text.find("QSWait"), std::string::npos);
}

TEST_F(LoginTest, BaudChange) {
  // A Vantor can change its rate: index 5 asks for 57600, code 3.
  line.Answer("get -ver\r", "\rVR 2.10\r>");
  // The "OK" is accepted even though no prompt follows it.
  line.Answer("set -baud 3\r", "\rOK");
  ConnectRequest r = Request(kConnectionSerial, 5);
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  // After a successful change the request keeps index 5, and both the host channel and the fake
  // line run at 57600.
  EXPECT_EQ(r.baudIndex, 5);
  EXPECT_EQ(conn.channel.baudRate, 57600);
  EXPECT_EQ(line.baud, 57600);
  EXPECT_TRUE(Logged("DeviceLogin communicating with a device running VR 2.10 at 57600 baud"));

  // Going home: the device is told to return to 9600.
  line.Answer("set -baud 0\r", "\rOK");
  // Disconnecting sends "set -baud 0" once to return the device to 9600 and then closes the port.
  EXPECT_EQ(DisconnectDevice(&conn, 0), 1);
  EXPECT_EQ(Sent("set -baud 0\r"), 1u);
  EXPECT_FALSE(line.isOpen);
}

TEST_F(LoginTest, BaudRefusedStaysAt9600) {
  line.Answer("get -ver\r", "\rVR 2.10\r>");
  // The answer reaches a prompt without an "OK", so the change fails with -30. The login still
  // succeeds, with the request set back to index 2 and the line at 9600.
  line.Answer("set -baud 4\r", "\rno\r>K");
  ConnectRequest r = Request(kConnectionSerial, 6);
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  EXPECT_EQ(r.baudIndex, 2);
  EXPECT_EQ(conn.channel.baudRate, 9600);
  EXPECT_TRUE(Logged("DeviceLogin: device didn't change baud rate (error -30)"));
}

TEST_F(LoginTest, NoBaudCommandWhenTheRateIs9600OrTheDeviceCannot) {
  line.Answer("get -ver\r", "\rVR 2.10\r>");
  ConnectRequest r = Request(kConnectionSerial, 2);
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  EXPECT_EQ(Sent("set -baud"), 0u);
  DisconnectDevice(&conn, 0);

  line = testing_support::FakeLine();
  line.Answer("get -ver\r", "\rRK2B 2.04\r>");  // an Rk2b cannot change its rate
  // The device record is reset so the second login identifies afresh, as an Rk2b, which never gets
  // a baud command.
  conn.device = DeviceRecord{};
  ConnectRequest r2 = Request(kConnectionSerial, 5);
  EXPECT_EQ(ConnectDevice(&conn, &r2), 1);
  EXPECT_EQ(r2.baudIndex, 2);
  EXPECT_EQ(Sent("set -baud"), 0u);
}

// Rates of the host's table that have no device code: the device could not follow, so nothing
// is sent and the host stays at 9600.
TEST_F(LoginTest, BaudIndexWithoutADeviceCodeIsNotAskedFor) {
  // Indexes 1 and 7 are the host's 1200 and 230400 (as the log lines show). Neither has a device
  // code, so nothing is written and each login ends at 9600.
  for (uint8_t index : {1, 7}) {
    line = testing_support::FakeLine();
    conn.device = DeviceRecord{};
    line.Answer("get -ver\r", "\rVR 2.10\r>");
    line.Answer("set -baud", "\rOK");
    ConnectRequest r = Request(kConnectionSerial, index);
    EXPECT_EQ(ConnectDevice(&conn, &r), 1) << int(index);
    EXPECT_EQ(Sent("set -baud"), 0u) << int(index);
    EXPECT_EQ(r.baudIndex, 2) << int(index);
    EXPECT_EQ(conn.channel.baudRate, 9600) << int(index);
    EXPECT_EQ(line.baud, 9600) << int(index);
    EXPECT_TRUE(Logged("DeviceLogin: device didn't change baud rate (error -10)"));
    DisconnectDevice(&conn, 0);
  }
  EXPECT_TRUE(Logged("SetBaudCommand: unsupported baud rate 1200, nothing sent"));
  EXPECT_TRUE(Logged("SetBaudCommand: unsupported baud rate 230400, nothing sent"));
}

// SetBaudCommand: what it sends, what it returns, and how long it takes on the virtual clock.
// Answers come 10 ms after each "set -baud"; a silent attempt of DeviceCommand costs 1350 ms
// (the 1000 ms wait read in 100 ms slices with pumping, the last read, the 50 ms pause).
TEST_F(LoginTest, SetBaudCommandPaths) {
  struct Case {
    const char* name;
    int32_t baud;
    bool newFirmware;
    int32_t hostBaud;
    const char* answer;  // null: silent
    int32_t result;
    size_t sent;  // "set -baud" written
    uint64_t ms;
    const char* logged;  // null: no failure is logged
  };
  // 1350 ms: twelve 100 ms slices with pumping until the 1000 ms wait has passed, one more slice,
  // then the 50 ms pause.
  const uint64_t silent = 1350;
  // The accepted row takes 10 ms for the answer plus 100 ms more. "Silent at 9600" costs three
  // rounds of three silent attempts plus 1000 ms each, then 100: 3 × (4050 + 1000) + 100 = 15250
  // ms. A silent device whose target is 9600 counts as a success.
  const Case cases[] = {
      {"old firmware", 19200, false, 9600, "\rOK", kNotSupported, 0, 0,
       "SetBaudCommand: device (LOG1) can't change baud rate"},
      {"1200", 1200, true, 9600, "\rOK", kBadArgument, 0, 0,
       "SetBaudCommand: unsupported baud rate 1200, nothing sent"},
      {"14400", 14400, true, 9600, "\rOK", kBadArgument, 0, 0,
       "SetBaudCommand: unsupported baud rate 14400, nothing sent"},
      {"accepted", 57600, true, 9600, "\rOK", 1, 1, 10 + 100,
       "SetBaudCommand set device baud rate to 57600 (10 ms)"},
      {"heard something else", 38400, true, 9600, "\rno K", kUnrecognised, 1, 10 + 100,
       "SetBaudCommand failed: heard: \\rno K (10 ms)"},
      {"prompt without OK", 115200, true, 9600, "\rno\r>K", kUnrecognised, 3, 3 * 10 + 100,
       "SetBaudCommand failed (heard prompt): trying again (30 ms)"},
      {"refused", 19200, true, 9600, "\rERROR\r>K", kRefused, 3 * 3, 3 * 3 * 10 + 100,
       "SetBaudCommand failed with error -34 (90 ms)"},
      {"silent, back to 9600", 9600, true, 57600, nullptr, 1, 3, 3 * silent + 100, nullptr},
      {"silent at 9600", 57600, true, 9600, nullptr, kNoAnswer, 3 * 3,
       3 * (3 * silent + 1000) + 100, "SetBaudCommand failed with error -21"},
      {"silent at another rate", 9600 * 2, true, 57600, nullptr, kNoAnswer, 3 * 3,
       3 * 3 * silent + 100, "SetBaudCommand failed with error -21"},
  };
  for (const Case& c : cases) {
    Open();
    Identify(kTypeVantor, 210, c.newFirmware);
    // The host rate is set before the fake line is replaced, so only SetBaudCommand's own traffic
    // is counted.
    ASSERT_GE(QSHostBaud(&conn.channel, c.hostBaud), 0);
    line = testing_support::FakeLine();
    if (c.answer) line.Answer("set -baud", c.answer, 10);
    // Only log text added after this point is searched, so earlier cases cannot satisfy or spoil
    // the check.
    const size_t logged = Log().size();
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(SetBaudCommand(&conn, c.baud), c.result) << c.name;
    EXPECT_EQ(clock.NowMs() - start, c.ms) << c.name;
    EXPECT_EQ(Sent("set -baud"), c.sent) << c.name;
    // Every write is a whole command of 12 bytes ("set -baud N\r" with a one-digit code), so a
    // partial or extra write changes the size.
    EXPECT_EQ(line.written.size(), c.sent * std::strlen("set -baud 0\r")) << c.name;
    const std::string added = Log().substr(logged);
    if (c.logged) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.name << "\n" << added;
    } else {
      EXPECT_EQ(added.find("SetBaudCommand failed"), std::string::npos) << c.name << "\n" << added;
    }
  }
}

TEST_F(LoginTest, RadioWithNobodyListeningSendsOneWakeSequence) {
  ConnectionOptions options{};
  options.radioAttempts = 2;
  ASSERT_EQ(SetConnectionOptions(&conn, &options, 1), 1);
  int wakePackets = 0;
  uint64_t firstPacket = 0, lastPacket = 0;
  // A write of a lone "\r" counts as one wake packet; the times of the first and last packets
  // measure the sequence.
  line.onHostWrite = [&](std::string_view bytes) {
    if (bytes != "\r") return;
    if (wakePackets++ == 0) firstPacket = clock.NowMs();
    lastPacket = clock.NowMs();
  };
  ConnectRequest r = Request(kConnectionRadio);
  EXPECT_EQ(ConnectDevice(&conn, &r), kNotListening);
  EXPECT_EQ(wakePackets, 909);
  // 909 packets 55 ms apart span 908 gaps: 49940 ms. Only one wake sequence is sent even though
  // there are two radio attempts.
  EXPECT_EQ(lastPacket - firstPacket, 908u * 55);
  EXPECT_EQ(Sent("\rquery\r"), 4u);  // two tries in each of the two passes
  EXPECT_TRUE(Logged("SendWake sent 909 packets"));
  EXPECT_TRUE(Logged("DeviceLogin: nothing is listening over the radio"));
}

TEST_F(LoginTest, RadioQueryFindsTheNameAndLogsIn) {
  line.Answer("\rquery\r", "LOGGER7\r");
  // The name heard in the query answer is used in the login command and copied back into both the
  // device record and the request.
  line.Answer("login LOGGER7\r", "\rhello\r>");
  ConnectRequest r = Request(kConnectionRadio);
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  EXPECT_STREQ(conn.device.deviceName, "LOGGER7");
  EXPECT_STREQ(r.deviceName, "LOGGER7");
  EXPECT_TRUE(Logged("QueryCommand heard from: LOGGER7"));
}

TEST_F(LoginTest, RelayRepeatingTheQuery) {
  // An answer that repeats the query itself means a relay is passing the traffic back, and the
  // login stops with kRelayActive.
  line.Answer("\rquery\r", "\rquery\r");
  ConnectRequest r = Request(kConnectionRadio);
  EXPECT_EQ(ConnectDevice(&conn, &r), kRelayActive);
  EXPECT_TRUE(Logged("QueryCommand is hearing \"query\" -- a relay must be active"));
}

TEST_F(LoginTest, ProgressHookCancelsTheWake) {
  ConnectionOptions options{};
  options.progressHook = 1;
  options.radioAttempts = 1;
  ASSERT_EQ(SetConnectionOptions(&conn, &options, 1), 1);
  struct Hook {
    int calls = 0;
    uint32_t lastDone = 0;
  } hook;
  // Returning false cancels the wake. The hook asks to stop once 36 packets are reported done, so
  // the wake stops there out of 909.
  conn.progress = [&hook](int32_t, int32_t done, int32_t stage, char operation) {
    EXPECT_EQ(operation, kOperationCommand);
    ++hook.calls;
    if (stage == kStageWorking) hook.lastDone = static_cast<uint32_t>(done);
    return !(stage == kStageWorking && done >= 36);
  };
  ConnectRequest r = Request(kConnectionRadio);
  EXPECT_EQ(ConnectDevice(&conn, &r), kCancelled);
  EXPECT_EQ(hook.lastDone, 36u);
  EXPECT_TRUE(Logged("SendWake canceled by user after sending 36 of 909 packets"));
}

TEST_F(LoginTest, ConnectArguments) {
  ConnectRequest r = Request();
  EXPECT_EQ(ConnectDevice(&conn, nullptr), kBadArgument);
  r.kind = 0;
  EXPECT_EQ(ConnectDevice(&conn, &r), kBadOptions);
  // These kinds are known but not supported here, which differs from kind 77, an unknown kind, and
  // kind 0, which counts as bad options.
  for (uint8_t kind : {4, 20, 40, 100, 110, 120}) {
    r.kind = kind;
    EXPECT_EQ(ConnectDevice(&conn, &r), kKindNotSupported) << int(kind);
  }
  r.kind = 77;
  EXPECT_EQ(ConnectDevice(&conn, &r), kBadArgument);
  r = Request();
  // The fake's open error is passed through unchanged. DisconnectDevice then returns 0 because no
  // connection was made, and nothing reaches the line.
  line.openError = kPortInUse;
  EXPECT_EQ(ConnectDevice(&conn, &r), kPortInUse);
  EXPECT_EQ(DisconnectDevice(&conn, 0), 0);
  EXPECT_TRUE(line.written.empty());
}

TEST_F(LoginTest, Options) {
  ConnectionOptions o{};
  o.serialAttempts = 13;
  // Each out-of-range field rejects the whole set: 13 serial attempts, trace mode 4, and an extra
  // wait of 30001 ms.
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), kBadOptions);
  o = ConnectionOptions{};
  o.traceMode = 4;
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), kBadOptions);
  o = ConnectionOptions{};
  o.extraWaitMs = 30001;
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), kBadOptions);
  o = ConnectionOptions{};
  // A zeroed set is accepted, and the defaults of 3 serial and 5 radio attempts are written back
  // into it. A third argument of 0 reads the current options into out.
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), 1);
  EXPECT_EQ(o.serialAttempts, 3u);
  EXPECT_EQ(o.radioAttempts, 5u);
  ConnectionOptions out{};
  EXPECT_EQ(SetConnectionOptions(&conn, &out, 0), 1);
  EXPECT_EQ(out.radioAttempts, 5u);
}

TEST_F(LoginTest, RadioLogoutAtDisconnect) {
  line.Answer("\rquery\r", "LOG2\r");
  line.Answer("login LOG2\r", "\r>");
  ConnectRequest r = Request(kConnectionRadio);
  ASSERT_EQ(ConnectDevice(&conn, &r), 1);
  // A fresh line with nothing queued: the device has left, so nothing answers the commands of the
  // disconnect.
  line = testing_support::FakeLine();  // the device leaves the link: nothing comes back
  EXPECT_EQ(DisconnectDevice(&conn, 0), 1);
  // Even without an answer, the disconnect writes "logout" followed by "login LOG2", counts as a
  // success, and clears the stored device name.
  EXPECT_EQ(line.written, "logout\rlogin LOG2\r");
  EXPECT_TRUE(Logged("DisconnectDevice successful"));
  EXPECT_EQ(conn.device.deviceName[0], '\0');
}

}  // namespace
