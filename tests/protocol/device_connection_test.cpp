#include "protocol/device_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/device_command.h"
#include "tests/support/connection_fixture.h"

namespace {

using testing_support::ConnectionTest;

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
  const uint32_t rk20Full = 30519 + 2097152 + 12582912 + 458752 + 34816 + 64 + 128;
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
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(VerCommand(&conn, 1), kLoaderAnswered2);
  EXPECT_EQ(Sent("get -ver\r"), 2u);
  EXPECT_GE(clock.NowMs() - start, 3000u);
}

TEST_F(LoginTest, NobodyOnTheSerialPort) {
  ConnectRequest r = Request();
  EXPECT_EQ(ConnectDevice(&conn, &r), kNotListening);
  EXPECT_FALSE(IsConnected(&conn));
  EXPECT_FALSE(line.isOpen);
  EXPECT_TRUE(Logged("DeviceLogin: nothing is listening over the serial port"));
}

TEST_F(LoginTest, BaudChange) {
  // A Vantor can change its rate: index 5 asks for 57600, code 3.
  line.Answer("get -ver\r", "\rVR 2.10\r>");
  line.Answer("set -baud 3\r", "\rOK");
  ConnectRequest r = Request(kConnectionSerial, 5);
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  EXPECT_EQ(r.baudIndex, 5);
  EXPECT_EQ(conn.channel.baudRate, 57600);
  EXPECT_EQ(line.baud, 57600);
  EXPECT_TRUE(Logged("DeviceLogin communicating with a device running VR 2.10 at 57600 baud"));

  // Going home: the device is told to return to 9600.
  line.Answer("set -baud 0\r", "\rOK");
  EXPECT_EQ(DisconnectDevice(&conn, 0), 1);
  EXPECT_EQ(Sent("set -baud 0\r"), 1u);
  EXPECT_FALSE(line.isOpen);
}

TEST_F(LoginTest, BaudRefusedStaysAt9600) {
  line.Answer("get -ver\r", "\rVR 2.10\r>");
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
  conn.device = DeviceRecord{};
  ConnectRequest r2 = Request(kConnectionSerial, 5);
  EXPECT_EQ(ConnectDevice(&conn, &r2), 1);
  EXPECT_EQ(r2.baudIndex, 2);
  EXPECT_EQ(Sent("set -baud"), 0u);
}

TEST_F(LoginTest, SetBaudCodes) {
  Open();
  conn.device.newFirmware = 1;
  line.Answer("set -baud 0\r", "\rOK");
  EXPECT_EQ(SetBaudCommand(&conn, 14400), 1);
  EXPECT_TRUE(Logged("SetBaudCommand: unsupported baud rate 14400, using 9600"));
  conn.device.newFirmware = 0;
  EXPECT_EQ(SetBaudCommand(&conn, 19200), kNotSupported);
  EXPECT_EQ(Sent("set -baud 1"), 0u);
}

TEST_F(LoginTest, RadioWithNobodyListeningSendsOneWakeSequence) {
  ConnectionOptions options{};
  options.radioAttempts = 2;
  ASSERT_EQ(SetConnectionOptions(&conn, &options, 1), 1);
  int wakePackets = 0;
  uint64_t firstPacket = 0, lastPacket = 0;
  line.onHostWrite = [&](std::string_view bytes) {
    if (bytes != "\r") return;
    if (wakePackets++ == 0) firstPacket = clock.NowMs();
    lastPacket = clock.NowMs();
  };
  ConnectRequest r = Request(kConnectionRadio);
  EXPECT_EQ(ConnectDevice(&conn, &r), kNotListening);
  EXPECT_EQ(wakePackets, 909);
  EXPECT_EQ(lastPacket - firstPacket, 908u * 55);
  EXPECT_EQ(Sent("\rquery\r"), 4u);  // two tries in each of the two passes
  EXPECT_TRUE(Logged("SendWake sent 909 packets"));
  EXPECT_TRUE(Logged("DeviceLogin: nothing is listening over the radio"));
}

TEST_F(LoginTest, RadioQueryFindsTheNameAndLogsIn) {
  line.Answer("\rquery\r", "LOGGER7\r");
  line.Answer("login LOGGER7\r", "\rhello\r>");
  ConnectRequest r = Request(kConnectionRadio);
  EXPECT_EQ(ConnectDevice(&conn, &r), 1);
  EXPECT_STREQ(conn.device.deviceName, "LOGGER7");
  EXPECT_STREQ(r.deviceName, "LOGGER7");
  EXPECT_TRUE(Logged("QueryCommand heard from: LOGGER7"));
}

TEST_F(LoginTest, RelayRepeatingTheQuery) {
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
  for (uint8_t kind : {4, 20, 40, 100, 110, 120}) {
    r.kind = kind;
    EXPECT_EQ(ConnectDevice(&conn, &r), kKindNotSupported) << int(kind);
  }
  r.kind = 77;
  EXPECT_EQ(ConnectDevice(&conn, &r), kBadArgument);
  r = Request();
  line.openError = kPortInUse;
  EXPECT_EQ(ConnectDevice(&conn, &r), kPortInUse);
  EXPECT_EQ(DisconnectDevice(&conn, 0), 0);
  EXPECT_TRUE(line.written.empty());
}

TEST_F(LoginTest, Options) {
  ConnectionOptions o{};
  o.serialAttempts = 13;
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), kBadOptions);
  o = ConnectionOptions{};
  o.traceMode = 4;
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), kBadOptions);
  o = ConnectionOptions{};
  o.extraWaitMs = 30001;
  EXPECT_EQ(SetConnectionOptions(&conn, &o, 1), kBadOptions);
  o = ConnectionOptions{};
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
  line = testing_support::FakeLine();  // the device leaves the link: nothing comes back
  EXPECT_EQ(DisconnectDevice(&conn, 0), 1);
  EXPECT_EQ(line.written, "logout\rlogin LOG2\r");
  EXPECT_TRUE(Logged("DisconnectDevice successful"));
  EXPECT_EQ(conn.device.deviceName[0], '\0');
}

}  // namespace
