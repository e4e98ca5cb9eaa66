/*
 * Exercises the instrument service's connect, disconnect, firmware check, erase, battery, value
 * and clock calls over a fake line scripted through ServiceTest. Each test checks what is written
 * to the line, the codes returned, the service's stored device state and the event log. QPConnect
 * identifies the device kind from the token in its answer to "get -ver", and later calls branch on
 * that kind: some kinds log in and out around the session, and erase and clock setting are refused
 * or sent differently by kind. Commands left without a scripted answer show how silence and
 * retries are timed.
 */
#include "service/instrument_service.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/device_settings.h"
#include "protocol/logger_commands.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"
#include "tests/service/service_fixture.h"
#include "tests/support/scoped_tz.h"

namespace {

using service_testing::ServiceTest;
using testing_support::FakeLine;
using testing_support::ScopedTimeZone;
using testing_support::UtcTime;

using ConnectTest = ServiceTest;

TEST_F(ConnectTest, MissingArgumentsSendNothing) {
  EXPECT_EQ(QPConnect(&service, "", 2, 3, &identity), kBadArgument);
  EXPECT_EQ(QPConnect(&service, nullptr, 2, 3, &identity), kBadArgument);
  EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, nullptr), kBadArgument);
  // A name that does not fit the request would open some other device.
  const std::string longName(kServicePortNameLength + 1, 'x');
  EXPECT_EQ(QPConnect(&service, longName.c_str(), 2, 3, &identity), kBadArgument);
  // Every refusal comes before the port is opened, so nothing reaches the line.
  EXPECT_EQ(line.opens, 0);
  EXPECT_EQ(line.written, "");
}

TEST_F(ConnectTest, IdentifiesEveryKindAndLogsInOnlyWhereTheKindNeedsIt) {
  struct Case {
    const char* token;
    uint8_t kind;
    bool serviceLogin;
  };
  const Case cases[] = {
      {"RK2B", 2, false},  {"RK20", 3, false}, {"GH", 4, false},   {"SLITE", 6, true},
      {"TK", 7, false},    {"LX60", 8, false}, {"GX", 9, false},   {"ZELQO-LV", 10, false},
      {"HMIG", 11, false}, {"V3C", 12, true},  {"KVD", 13, false}, {"VR", 14, false},
      {"SB4", 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    line = FakeLine();
    identity = DeviceIdentity{};
    line.Expect("get -ver\r", std::string(c.token) + " 9.99\r\n>", 20);
    // Login and logout replies are scripted for every case, so only the written text tells whether
    // they were sent.
    line.Answer("login *7290\r", "\r\nOK\r\n>", 20);
    line.Answer("logout\r", "\r\nOK\r\n>", 20);
    EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
    EXPECT_EQ(identity.kind, c.kind);
    EXPECT_EQ(service.deviceKind, c.kind);
    EXPECT_EQ(service.identity.kind, c.kind);
    // The answer "9.99" becomes version number 999 and is marked as new firmware.
    EXPECT_EQ(service.device.versionNumber, 999);
    EXPECT_STREQ(service.device.versionText, (std::string(c.token) + " 9.99").c_str());
    EXPECT_EQ(service.device.newFirmware, 1);
    // Only SLITE and V3C send the service login, and only they send logout on disconnect.
    EXPECT_EQ(line.written.find("login") != std::string::npos, c.serviceLogin) << line.written;
    line.written.clear();
    EXPECT_EQ(QPDisconnect(&service), 1);
    EXPECT_EQ(line.written.find("logout\r") != std::string::npos, c.serviceLogin);
    EXPECT_FALSE(line.isOpen);
  }
  EXPECT_TRUE(Logged("Quor_protocol: QPConnect successfully connected to device"));
}

TEST_F(ConnectTest, RefusedDevicesAndVersions) {
  struct Case {
    const char* answer;
    const char* line;
  };
  // Versions too old for SLITE and LX60, a kind refused at every version, and a token that names
  // no kind.
  const Case cases[] = {
      {"SLITE 1.17\r\n>", "QPConnect this firmware version is not supported"},
      {"LX60 1.49\r\n>", "QPConnect this firmware version is not supported"},
      {"LH 9.99\r\n>", "QPConnect this firmware version is not supported"},  // never updatable
      {"ZAP 1.00\r\n>", "QPConnect this device must not be supported"},      // no such kind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    line = FakeLine();
    line.Expect("get -ver\r", c.answer, 20);
    EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), kDeviceNotSupported);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(line.written.find("login"), std::string::npos);
    // Disconnect after each refusal so the next case starts with the port closed.
    QPDisconnect(&service);
  }
  // No state of the service changes on a failed connect.
  EXPECT_EQ(service.deviceKind, kKindUnknown);
  EXPECT_EQ(service.device.versionNumber, 0);
}

TEST_F(ConnectTest, LoaderAnsweringIsPassedThrough) {
  line.Answer("get -ver\r", "\r+QuorBSL\r>", 20);
  // Each of the two loader answers maps to its own code, not to a refusal.
  EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), kLoaderAnswered);
  EXPECT_TRUE(Logged("QPConnect found the QuorBSL listening (-80)"));

  line = FakeLine();
  line.Answer("get -ver\r", "\r$\r>", 20);
  EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), kLoaderAnswered2);
  EXPECT_TRUE(Logged("QPConnect found the QuorBSL listening (-81)"));
}

TEST_F(ConnectTest, NothingListeningAndBadOptions) {
  // With 1 as the third argument and nothing scripted, connect gives up and leaves the port
  // closed.
  EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 1, &identity), kNotListening);
  EXPECT_TRUE(Logged("QPConnect couldn't connect."));
  EXPECT_FALSE(line.isOpen);

  line = FakeLine();
  // With 13 the configuration fails before the port is ever opened.
  EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 13, &identity), kBadOptions);
  EXPECT_TRUE(Logged("QPConnect received error -11 trying to configure ZELQO_Prototcol"));
  EXPECT_EQ(line.opens, 0);
}

TEST_F(ConnectTest, ARefusedOrUnconfirmedServiceLoginIsAFailure) {
  const char* replies[] = {"\r\nERROR\r\n>", "\r\nWrong password\r\n>"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    line = FakeLine();
    line.Expect("get -ver\r", "SLITE 2.05\r\n>", 20);
    line.Answer("login *7290\r", reply, 20);
    // SLITE needs the service login, so any reply to it other than OK fails the whole connect.
    EXPECT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), kServiceLoginFailed);
    EXPECT_TRUE(Logged("QPConnect service login failed with error"));
    QPDisconnect(&service);
  }
  EXPECT_FALSE(Logged("QPConnect successfully connected to device"));
}

using ChecksTest = ServiceTest;

TEST_F(ChecksTest, FirmwareCheckVerdicts) {
  ASSERT_EQ(Connect("TK"), 1);
  struct Case {
    bool initialise;
    const char* reply;
    int32_t result;
    const char* line;
  };
  const Case cases[] = {
      {false, "\r\nCode Good!\r\n>", 1, "QPCheckFirmware: Device reports good firmware code!"},
      {true, "\r\nCode Corrupt!\r\n>", kFirmwareCorrupt,
       "QPCheckFirmware: Device reports corrupt firmware code!"},
      {false, "\r\nCode maybe\r\n>", kUnrecognised,
       "QPCheckFirmware can't determine firmware code status"},
      {false, nullptr, kNoAnswer,
       "QPCheckFirmware can't determine firmware code status (error -21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    line.written.clear();
    // The flag chooses "post -init" over "post"; only the first copy of the command is compared,
    // since the silent case sends it three times.
    const char* command = c.initialise ? "post -init\r" : "post\r";
    if (c.reply) line.Expect(command, c.reply, 300);
    const uint64_t start = clock.NowMs();
    EXPECT_EQ(QPCheckFirmware(&service, c.initialise), c.result);
    EXPECT_EQ(line.written.substr(0, std::string(command).size()), command);
    EXPECT_TRUE(Logged(c.line));
    // No answer: each of the three attempts waits its six seconds, then (as every silent
    // command attempt does) the wait's last read past its limit and the pause after an empty
    // read, 450 ms together.
    if (!c.reply) {
      // 3 × (6000 + 450) = 19350 ms.
      EXPECT_EQ(clock.NowMs() - start, 3u * (6000u + 450u));
    }
  }
}

TEST_F(ChecksTest, EraseByKind) {
  struct Case {
    const char* token;
    const char* reply;
    int32_t result;
    const char* line;
  };
  // SLITE and KVD refuse the erase without writing anything; the other kinds send "yes" and map
  // OK, a DataFlash failure and anything else to their codes.
  const Case cases[] = {
      {"SLITE", nullptr, kKindNotSupported, nullptr},
      {"KVD", nullptr, kKindNotSupported, nullptr},
      {"TK", "\r\nOK\r\n>", 1, "QPEraseData erased device data ("},
      {"VR", "\r\nDataFlash FAIL\r\n>", kDataFlashBroken,
       "QPEraseData failed due to a broken DataFlash ("},
      {"SB4", "\r\nHuh\r\n>", kUnrecognised, "QPEraseData failed with error -30 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    line = FakeLine();
    ASSERT_EQ(Connect(c.token), 1);
    if (c.reply) line.Expect("yes\r", c.reply, 1500);
    EXPECT_EQ(QPEraseData(&service), c.result);
    EXPECT_EQ(line.written, c.reply ? "yes\r" : "");
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    QPDisconnect(&service);
  }
}

TEST_F(ChecksTest, LoggerEraseGoesThroughTheIdentityCheck) {
  line.Expect("get -ver\r", "\rRK20 1.19\r>", 20);
  ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
  // With FIELD1 known as the device name, erase first sends "get -i", and the matching answer lets
  // "yes" follow.
  CopyText(service.connection.device.deviceName, "FIELD1");
  line.Answer("get -i\r", "\rFIELD1\r>", 20);
  line.Answer("yes\r", "\rOK\r>", 20);
  EXPECT_EQ(QPEraseData(&service), 1);
  EXPECT_EQ(line.written.substr(line.written.find("get -i")), "get -i\ryes\r");
  EXPECT_TRUE(Logged("InitializeDevice erased device data"));
}

// A run that found the logger in its loader restored nothing (no settings file, or the user
// went on without a capture), and the loader erased the name with the information memory: no
// name is known to compare, so the erase goes on without asking for one.
TEST_F(ChecksTest, LoggerEraseWithoutAKnownNameSkipsTheIdentityCheck) {
  line.Expect("get -ver\r", "\rRK20 1.19\r>", 20);
  ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
  line.written.clear();
  // This reply is never used: with no name known, "get -i" is not sent at all, as the written text
  // shows.
  line.Answer("get -i\r", "\r\r>", 20);  // the erased device has no name
  line.Answer("yes\r", "\rOK\r>", 20);
  EXPECT_EQ(QPEraseData(&service), 1);
  EXPECT_EQ(line.written, "yes\r");
  EXPECT_TRUE(Logged("EraseData: no device name known; the identity is not checked"));
  EXPECT_TRUE(Logged("InitializeDevice erased device data"));
}

TEST_F(ChecksTest, Battery) {
  ASSERT_EQ(Connect("VR"), 1);
  int32_t percent = 0;
  line.Expect("get -batt\r", "\r\n  85\r\n>", 20);
  EXPECT_EQ(QPCheckBattery(&service, &percent), 1);
  EXPECT_EQ(percent, 85);
  EXPECT_TRUE(Logged("QPCheckBattery: 85% battery ("));

  line.Expect("get -batt\r", "\r\nlow\r\n>", 20);
  EXPECT_EQ(QPCheckBattery(&service, &percent), kUnrecognised);
  EXPECT_TRUE(Logged("QPCheckBattery failed to parse battery power ("));

  // Nothing is scripted this time: the result is kNoAnswer and percent is set to -1 rather than
  // left at 85.
  EXPECT_EQ(QPCheckBattery(&service, &percent), kNoAnswer);
  EXPECT_EQ(percent, -1);
  EXPECT_EQ(QPCheckBattery(&service, nullptr), kBadArgument);
}

using ValueTest = ServiceTest;

TEST_F(ValueTest, StringValueLineEnds) {
  ASSERT_EQ(Connect("TK"), 1);
  struct Case {
    const char* reply;
    size_t maxLength;
    int32_t result;
    const char* value;
  };
  const Case cases[] = {
      {"\r\nABC123\r\n>", 15, 1, "ABC123"},
      {"\rABC123\r>", 15, 1, "ABC123"},     // the loggers' layout
      {"\r\nABCDEFGH\r\n>", 4, 1, "ABCD"},  // cut at the maximum length
      {"\r\n\r\n>", 15, kUnrecognised, ""},
      {"\r\n", 15, kUnrecognised, ""},  // no prompt came: what arrived is judged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    line.Expect("get -sn\r", c.reply, 20);
    char value[32];
    CopyText(value, "old");
    EXPECT_EQ(GetValueString(&service, "get -sn", 1000, value, c.maxLength), c.result);
    EXPECT_STREQ(value, c.value);
  }
  EXPECT_TRUE(Logged("GetValueString found get -sn \"ABC123\" ("));

  char value[16];
  CopyText(value, "kept");
  // With no answer at all, the old value is left in place.
  EXPECT_EQ(GetValueString(&service, "get -sn", 1000, value, 15), kNoAnswer);
  EXPECT_STREQ(value, "kept");
  EXPECT_TRUE(Logged("GetValueString received error -21 executing command \"get -sn\" ("));
}

TEST_F(ValueTest, NumberValue) {
  ASSERT_EQ(Connect("TK"), 1);
  struct Case {
    const char* reply;
    int32_t result;
    int32_t value;
  };
  const Case cases[] = {
      {"\r\n-42\r\n>", 1, -42},
      {"\r 7\r>", 1, 7},
      {"17>", 1, 17},  // no carriage return: read from the start
      {"\r\nxyz\r\n>", kUnrecognised, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    line.Expect("get -contr\r", c.reply, 20);
    int32_t value = 5;
    EXPECT_EQ(GetValueLong(&service, "get -contr", 1000, &value), c.result);
    // An unparsable reply leaves the value at its earlier 5.
    EXPECT_EQ(value, c.value);
  }
  EXPECT_TRUE(Logged("GetValueLong found get -contr \"-42\" ("));
  EXPECT_TRUE(Logged("GetValueLong received error -30 executing command \"get -contr\" ("));
}

using ClockTest = ServiceTest;

TEST_F(ClockTest, SecondsKindsSendLocalSecondsSince2000) {
  // 1999-12-31 23:00 UTC is 2000-01-01 00:00 in CET, so 0 is sent: the device counts local
  // wall-clock seconds from 2000, computed as the local time read as UTC minus kDeviceEpochOffset.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    time_t now;
    long expected;
  };
  const Case cases[] = {
      {UtcTime(1999, 12, 31, 23, 0, 0), 0},  // 2000-01-01 00:00:00 local
      // Summer: 12:00 local, two hours ahead of UTC.
      {UtcTime(2026, 7, 1, 10, 0, 0),
       static_cast<long>(UtcTime(2026, 7, 1, 12, 0, 0) - kDeviceEpochOffset)},
  };
  for (const Case& c : cases) {
    line = FakeLine();
    ASSERT_EQ(Connect("LX60"), 1);
    clock.SetWallTime(c.now);
    line.Expect("set -sec", "\r\nOK\r\n>", 20);
    EXPECT_EQ(QPSetTime(&service), 1);
    // The whole command is a single write of the seconds value.
    EXPECT_EQ(line.written, "set -sec " + std::to_string(c.expected) + "\r");
    EXPECT_TRUE(Logged("QPSetTime set the time to: " + std::to_string(c.expected)));
  }
}

TEST_F(ClockTest, UnconfirmedSetAndKindsWithoutAClock) {
  ASSERT_EQ(Connect("HMIG"), 1);
  line.Expect("set -sec", "\r\nhuh\r\n>", 20);
  // A reply other than OK to the set is reported as kUnrecognised.
  EXPECT_EQ(QPSetTime(&service), kUnrecognised);
  EXPECT_TRUE(Logged("QPSetTime got error -30 ("));

  // These kinds have no clock to set: refused, with nothing written.
  for (const char* token : {"GH", "SLITE", "KVD", "V3C"}) {
    SCOPED_TRACE(token);
    line = FakeLine();
    ASSERT_EQ(Connect(token), 1);
    EXPECT_EQ(QPSetTime(&service), kKindNotSupported);
    EXPECT_EQ(line.written, "");
  }
}

TEST_F(ClockTest, OtherKindsSetTheClockThroughTheLoggerClock) {
  ScopedTimeZone tz("UTC0");
  clock.SetWallTime(UtcTime(2026, 12, 7, 9, 5, 3));
  ASSERT_EQ(Connect("TK"), 1);
  line.Answer("set -", "\r\nOK\r\n>", 20);
  EXPECT_EQ(QPSetTime(&service), 1);
  // TK gets the time and the date as two commands, with numbers not zero-padded; the log still
  // reports the equivalent seconds value.
  EXPECT_EQ(line.written, "set -t 9:5:3\rset -d 2026-12-7\r");
  const long seconds = static_cast<long>(UtcTime(2026, 12, 7, 9, 5, 3) - kDeviceEpochOffset);
  EXPECT_TRUE(Logged("QPSetTime set the time to: " + std::to_string(seconds)));
}

}  // namespace
