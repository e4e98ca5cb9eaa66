/*
 * Drives the logger command functions over a scripted fake serial line and checks the exact bytes
 * written, the codes returned and the lines logged. Tests call Identify to set the device the
 * fixture's connection reports, script answers by command text with line.Answer, and reset the
 * line with FakeLine() between cases so that neither the written bytes nor the answers carry over.
 * Clock tests run under a ScopedTimeZone and a virtual wall clock, because the device keeps its
 * own local time as seconds from its own epoch. Radio tests script an AT command module, and the
 * show-page tests cover firmware identified with a false flag.
 */
#include "protocol/logger_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protocol/device_settings.h"
#include "tests/support/connection_fixture.h"
#include "tests/support/scoped_tz.h"

namespace {

using testing_support::ConnectionTest;
using testing_support::FakeLine;
using testing_support::ScopedTimeZone;
using testing_support::UtcTime;

class LoggerCommandsTest : public ConnectionTest {
 protected:
  // Opens the fixture's connection before each test, so each test only has to identify the device
  // and script the line.
  void SetUp() override { Open(3); }
};

TEST_F(LoggerCommandsTest, SetClockFromTheComputersLocalTime) {
  // Central European zone: in December it is one hour ahead of UTC, with no daylight time.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const time_t now = UtcTime(2026, 12, 7, 9, 5, 3);  // 10:05:03 local
  clock.SetWallTime(now);
  Identify(kTypeRk20, 119);
  line.Answer("set -t", "\rOK\r>");
  line.Answer("set -d", "\rOK\r>");
  int32_t value = 0;
  EXPECT_EQ(DeviceTime(&conn, &value, 1), 1);
  // Fields go out without zero padding (10:5:3, 2026-12-7), time before date, each ended by a
  // carriage return.
  EXPECT_EQ(line.written, "set -t 10:5:3\rset -d 2026-12-7\r");
  // The device counts its own local time: 09:05:03 UTC plus the 3600-second offset, made relative
  // to the device epoch that kDeviceEpochOffset marks.
  EXPECT_EQ(value, static_cast<int32_t>(now + 3600 - kDeviceEpochOffset));
  EXPECT_TRUE(Logged("DeviceTime set device date to 2026-12-7"));
}

TEST_F(LoggerCommandsTest, SetClockToAGivenValueAndInSeconds) {
  // A zone far from UTC shows that a given value is not shifted by the computer's offset.
  ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  Identify(kTypeRk20, 119);
  line.Answer("set -", "\rOK\r>");
  // A given value is the device's own local time: no zone is applied.
  int32_t value = static_cast<int32_t>(UtcTime(2001, 2, 3, 4, 5, 6) - kDeviceEpochOffset);
  // The third argument 1 sets the clock from *value; 0, in the reading tests, reads the clock into
  // *value.
  EXPECT_EQ(DeviceTime(&conn, &value, 1), 1);
  EXPECT_EQ(line.written, "set -t 4:5:6\rset -d 2001-2-3\r");

  // A fresh FakeLine drops the scripted answers and the written bytes, so the next check sees only
  // this call's traffic.
  line = FakeLine();
  line.Answer("set -sec", "\rOK\r>");
  // With the seconds capability the same value goes out as one raw count, with no calendar fields.
  conn.device.capabilities |= kCapClockSeconds;
  EXPECT_EQ(DeviceTime(&conn, &value, 1), 1);
  EXPECT_EQ(line.written, "set -sec " + std::to_string(value) + "\r");
  EXPECT_TRUE(Logged("DeviceTime set device quorseconds to " + std::to_string(value)));
}

TEST_F(LoggerCommandsTest, SettingTheClockAlwaysSendsTheDate) {
  Identify(kTypeRk20, 119);
  struct Case {
    const char* timeAnswer;  // null: the device does not answer
    const char* dateAnswer;
    int32_t result;
  };
  // The result is the date's failure when the date fails, otherwise the time's failure, and 1 only
  // when both are taken.
  const Case cases[] = {
      {"\rOK\r>", "\rOK\r>", 1},
      {"\rhuh\r>", "\rOK\r>", kUnrecognised},  // the time was not taken
      {nullptr, "\rOK\r>", kNoAnswer},
      {"\rOK\r>", "\rhuh\r>", kUnrecognised},
      {"\rhuh\r>", nullptr, kNoAnswer},  // the date's failure is the result
  };
  const int32_t given = static_cast<int32_t>(UtcTime(2001, 2, 3, 4, 5, 6) - kDeviceEpochOffset);
  for (const Case& c : cases) {
    line = FakeLine();
    if (c.timeAnswer) line.Answer("set -t", c.timeAnswer);
    if (c.dateAnswer) line.Answer("set -d", c.dateAnswer);
    int32_t value = given;
    EXPECT_EQ(DeviceTime(&conn, &value, 1), c.result) << c.timeAnswer << " / " << c.dateAnswer;
    // The date goes out in every case, even after an unanswered or refused time; it is sent once
    // when answered and three times in all when not.
    EXPECT_EQ(Sent("set -d 2001-2-3\r"), c.dateAnswer ? 1u : 3u) << c.timeAnswer;
  }
}

TEST_F(LoggerCommandsTest, ReadClockDateForm) {
  struct Case {
    const char* tz;
    time_t computerNow;
    const char* answer;
  };
  // Whatever the season on the computer, a local reading maps to the same QuorSeconds as long
  // as the computer's present offset is used both ways.
  const Case cases[] = {
      {"UTC0", UtcTime(2026, 7, 1, 0, 0, 0), "\rDate\\Time: 2026-07-01 12:00:00\r>"},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 7, 1, 0, 0, 0),
       "\rDate\\Time: 2026-07-01 12:00:00\r>"},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 7, 1, 0, 0, 0), "\r2026-07-01 12:00:00\r>"},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2026, 1, 1, 0, 0, 0), "\r2026-07-01 12:00:00\r>"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2026, 3, 29, 1, 30, 0), "\r2026-07-01 12:00:00\r>"},
  };
  Identify(kTypeRk20, 119);
  // The answer may carry the "Date\Time: " label or not; the last case puts the computer half an
  // hour after CET's spring change, when local time has just moved forward.
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    clock.SetWallTime(c.computerNow);
    line = FakeLine();
    line.Answer("get -t\r", c.answer);
    int32_t value = 0;
    EXPECT_EQ(DeviceTime(&conn, &value, 0), 1) << c.tz << c.answer;
    // 12:00:00 as read becomes the device seconds for that wall time taken as if it were UTC, in
    // every zone.
    EXPECT_EQ(value, static_cast<int32_t>(UtcTime(2026, 7, 1, 12, 0, 0) - kDeviceEpochOffset))
        << c.tz << " " << c.answer;
  }
}

TEST_F(LoggerCommandsTest, ReadClockFailures) {
  Identify(kTypeRk20, 119);
  // A value set before the call shows that each failure overwrites it with -1.
  int32_t value = 5;
  // The seconds field is missing, so the date form is not recognised.
  line.Answer("get -t\r", "\r2026-07-01 12:00\r>");
  EXPECT_EQ(DeviceTime(&conn, &value, 0), kUnrecognised);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(DeviceTime(&conn, nullptr, 0), kBadArgument);

  conn.device.capabilities |= kCapClockSeconds;
  line = FakeLine();
  // A negative seconds answer is refused like an unreadable one and also leaves -1.
  line.Answer("get -sec\r", "\r-5\r>");
  EXPECT_EQ(DeviceTime(&conn, &value, 0), kUnrecognised);
  EXPECT_EQ(value, -1);
  line = FakeLine();
  line.Answer("get -sec\r", "\r123456\r>");
  EXPECT_EQ(DeviceTime(&conn, &value, 0), 1);
  EXPECT_EQ(value, 123456);

  // A calibrator has no clock: the call answers kNotSupported and still sets value to -1.
  Identify(kTypeCalibrator, 100);  // no clock
  EXPECT_EQ(DeviceTime(&conn, &value, 0), kNotSupported);
  EXPECT_EQ(value, -1);
}

// A date whose fields no calendar has, or that lies beyond the device clock's 32-bit range, is
// refused before any conversion (fields near the ends of int32 would overflow in it).
TEST_F(LoggerCommandsTest, ReadClockRefusesImpossibleDates) {
  ScopedTimeZone tz("UTC0");
  Identify(kTypeRk20, 119);
  // Months, days and time fields outside a calendar, years before 2000 or past the 32-bit limit,
  // and numbers at or beyond the ends of int32 must each give kUnrecognised and -1.
  const char* answers[] = {
      "\r2026-13-01 12:00:00\r>",
      "\r2026-00-01 12:00:00\r>",
      "\r2026-07-00 12:00:00\r>",
      "\r2026-07-32 12:00:00\r>",
      "\r2026-07-01 24:00:00\r>",
      "\r2026-07-01 12:60:00\r>",
      "\r2026-07-01 12:00:61\r>",
      "\r2026-07-01 -1:00:00\r>",
      "\r2100-07-01 12:00:00\r>",  // beyond the 32-bit count of seconds from 2000
      "\r1900-07-01 12:00:00\r>",
      "\r-5-07-01 12:00:00\r>",
      "\r99999-07-01 12:00:00\r>",
      "\rDate\\Time: -2147483648-07-01 12:00:00\r>",
      "\r2026--2147483648-01 12:00:00\r>",
      "\r2026-07--2147483648 -2147483648:-2147483648:-2147483648\r>",
      "\r99999999999-99999999999-99999999999 99999999999:99999999999:99999999999\r>",
  };
  for (const char* answer : answers) {
    line = FakeLine();
    line.Answer("get -t\r", answer);
    int32_t value = 5;
    EXPECT_EQ(DeviceTime(&conn, &value, 0), kUnrecognised) << answer;
    EXPECT_EQ(value, -1) << answer;
  }
  // The logged date prints month and day without zero padding but the time with it.
  EXPECT_TRUE(Logged("DeviceTime found an impossible date 2026-13-1 12:00:00"));
  EXPECT_TRUE(Logged("DeviceTime failed with error -30"));

  // The edges that are possible still read.
  line = FakeLine();
  // The first second of 2000 reads as 0 under UTC, which pins kDeviceEpochOffset to that moment.
  line.Answer("get -t\r", "\r2000-01-01 00:00:00\r>");
  int32_t value = 5;
  EXPECT_EQ(DeviceTime(&conn, &value, 0), 1);
  EXPECT_EQ(value, 0);
  line = FakeLine();
  // INT32_MAX seconds after 2000-01-01 00:00:00 is 2068-01-19 03:14:07, the last readable second;
  // one second later is refused.
  line.Answer("get -t\r", "\r2068-01-19 03:14:07\r>");
  EXPECT_EQ(DeviceTime(&conn, &value, 0), 1);
  EXPECT_EQ(value, INT32_MAX);
  line = FakeLine();
  line.Answer("get -t\r", "\r2068-01-19 03:14:08\r>");
  EXPECT_EQ(DeviceTime(&conn, &value, 0), kUnrecognised);
}

TEST_F(LoggerCommandsTest, OldFirmwareClockUsesTimeAndThePrompt) {
  // With the false flag the clock is read with "time", and the Date\Time answer form is accepted
  // there too.
  Identify(kTypeRk2, 150, false);
  line.Answer("time\r", "\rDate\\Time: 2026-07-01 12:00:00\r>");
  int32_t value = 0;
  EXPECT_EQ(DeviceTime(&conn, &value, 0), 1);
  line = FakeLine();
  // An answer of only the prompt, with no OK, counts as success for the set.
  line.Answer("set -", "\r\r>");
  value = 1000;
  EXPECT_EQ(DeviceTime(&conn, &value, 1), 1);
}

TEST_F(LoggerCommandsTest, EraseChecksTheIdentityFirst) {
  // LOG1 is the identity the connection expects; erasing first reads the device's own with "get
  // -i".
  Identify(kTypeRk20, 119, true, "LOG1");
  line.Answer("get -i\r", "\rLOG2\r>");
  EXPECT_EQ(EraseData(&conn), kIdentityMismatch);
  // A mismatch stops before the erase confirmation "yes" is ever sent.
  EXPECT_EQ(Sent("yes\r"), 0u);
  EXPECT_TRUE(Logged("EraseData: Identity mismatch. Class: LOG1, Device: LOG2"));

  struct Case {
    const char* answer;
    int32_t result;
  };
  // A flash failure text, ERROR and silence all map to kDataFlashBroken; other text such as huh
  // gives kUnrecognised.
  const Case cases[] = {{"\rOK\r>", 1},
                        {"\rDataFlash FAIL\r>", kDataFlashBroken},
                        {"\rERROR\r>", kDataFlashBroken},
                        {"", kDataFlashBroken},
                        {"\rhuh\r>", kUnrecognised}};
  for (const Case& c : cases) {
    line = FakeLine();
    line.Answer("get -i\r", "\rLOG1\r>");
    // An empty answer leaves "yes" unscripted, so the device stays silent.
    if (c.answer[0]) line.Answer("yes\r", c.answer);
    EXPECT_EQ(EraseData(&conn), c.result) << c.answer;
  }
}

TEST_F(LoggerCommandsTest, EraseOnOldFirmwareWaitsForTheExclamationMark) {
  Identify(kTypeRk2, 150, false, "OLD1");
  // Here the identity comes from the ID line of the show page instead of "get -i".
  line.Answer("show\r", "\rID: OLD1\rVersion: 1.50\r>");
  // The erase answer ends at the exclamation mark, with no prompt after it.
  line.Answer("yes\r", "\rErased OK!");
  EXPECT_EQ(EraseData(&conn), 1);
}

TEST_F(LoggerCommandsTest, RadioModuleCommandMode) {
  Identify(kTypeRk20, 119);
  // "+++" enters command mode without a carriage return, ATVR reads the version and ATCN leaves
  // command mode.
  line.Answer("+++", "OK");
  line.Answer("ATVR\r", "1A2B\r");
  line.Answer("ATCN\r", "OK");
  char version[kRadioVersionSize] = {};
  uint32_t mask = kSetRadioVersion;
  // Direction 0 reads; the mask names the parameters to handle and on return those that succeeded.
  EXPECT_EQ(Rz3Config(&conn, nullptr, nullptr, version, 0, &mask), 1);
  EXPECT_EQ(line.written, "+++ATVR\rATCN\r");
  EXPECT_EQ(mask, kSetRadioVersion);
  EXPECT_STREQ(version, "1A2B");

  line = FakeLine();
  line.Answer("+++", "OK");
  line.Answer("AT", "OK");
  uint32_t ch = 3, sub = 0x1A2B;
  mask = kSetRadioChannel | kSetRadioSubchannel;
  EXPECT_EQ(Rz3Config(&conn, &ch, &sub, nullptr, 1, &mask), 1);
  // Writing sends the channel in decimal and the subchannel in hex (3 gives ATHP3, 0x1A2B gives
  // ATDT1A2B), then ATWR before ATCN.
  EXPECT_EQ(line.written, "+++ATHP3\rATDT1A2B\rATWR\rATCN\r");
  EXPECT_EQ(mask, kSetRadioChannel | kSetRadioSubchannel);

  line = FakeLine();  // the module never answers "+++"
  mask = kSetRadioChannel;
  EXPECT_EQ(Rz3Config(&conn, &ch, &sub, nullptr, 1, &mask), kRadioConfigFailed);
  // With no module reachable the mask comes back empty.
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(Sent("+++"), 2u * 3);  // two tries of three attempts each

  line = FakeLine();  // it answers, but saves nothing: not a success
  line.Answer("+++", "OK");
  line.Answer("ATCN\r", "OK");
  // Every other AT answer is NO K, so nothing is saved and the call fails although command mode
  // was entered.
  line.Answer("AT", "NO K");
  mask = kSetRadioChannel;
  EXPECT_EQ(Rz3Config(&conn, &ch, &sub, nullptr, 1, &mask), kRadioConfigFailed);
}

TEST_F(LoggerCommandsTest, RadioModuleFailuresAreCountedNotPassedOn) {
  Identify(kTypeRk20, 119);
  struct Change {
    const char* at;     // a command of the module
    const char* reply;  // its answer instead of the usual one; null: it does not answer
  };
  // direction 1 writes ch and sub, 0 reads them; done is the mask expected back.
  struct Case {
    uint8_t direction;
    uint32_t mask;
    // Up to two commands whose answers the case changes; an entry left out has a null at.
    Change changes[2];
    int32_t result;
    uint32_t done;
  };
  // The module is in command mode and answers everything else: a parameter it does not answer
  // is a failed parameter, and when nothing succeeded the module counts as not reachable. A
  // failed exit from command mode is passed on, and the mask still names only what succeeded.
  const Case cases[] = {
      {1, kSetRadioChannel, {{"ATHP3\r", nullptr}}, kRadioConfigFailed, 0},
      {1,
       kSetRadioChannel | kSetRadioSubchannel,
       {{"ATHP3\r", nullptr}},
       kSomeFailed,
       kSetRadioSubchannel},
      {0, kSetRadioChannel, {{"ATHP\r", nullptr}}, kRadioConfigFailed, 0},
      {0,
       kSetRadioChannel | kSetRadioSubchannel,
       {{"ATDT\r", nullptr}},
       kSomeFailed,
       kSetRadioChannel},
      {0, kSetRadioVersion, {{"ATVR\r", nullptr}}, kRadioConfigFailed, 0},
      {1, 0, {{"ATWR\r", nullptr}}, kNoAnswer, 0},  // a failed save is passed on
      {0,
       kSetRadioChannel | kSetRadioSubchannel,
       {{"ATHP\r", nullptr}, {"ATCN\r", "ERROR\r"}},
       kRefused,
       kSetRadioSubchannel},
      {0,
       kSetRadioChannel | kSetRadioSubchannel,
       {{"ATHP\r", "?\r"}, {"ATCN\r", nullptr}},
       kNoAnswer,
       kSetRadioSubchannel},
      {1,
       kSetRadioChannel | kSetRadioSubchannel,
       {{"ATHP3\r", "ERROR\r"}, {"ATCN\r", "NO\r"}},
       kNotSupported,
       kSetRadioSubchannel},
      {0, kSetRadioChannel, {{"ATCN\r", nullptr}}, kNoAnswer, kSetRadioChannel},
  };
  // The module's usual answers: reads give channel 5, subchannel 7 and version 1A2B; writes and
  // "+++" give OK.
  const std::pair<const char*, const char*> module[] = {
      {"+++", "OK"},     {"ATHP3\r", "OK"}, {"ATDT1A2B\r", "OK"}, {"ATWR\r", "OK"},
      {"ATHP\r", "5\r"}, {"ATDT\r", "7\r"}, {"ATVR\r", "1A2B\r"}, {"ATCN\r", "OK"}};
  for (const Case& c : cases) {
    line = FakeLine();
    // Each case starts from the usual answers and replaces those it names, or drops them when the
    // reply is null.
    for (const auto& [at, reply] : module) {
      const char* answer = reply;
      for (const Change& change : c.changes)
        if (change.at && std::string(at) == change.at) answer = change.reply;
      if (answer) line.Answer(at, answer);
    }
    uint32_t ch = 3, sub = 0x1A2B;
    char version[kRadioVersionSize] = {};
    uint32_t mask = c.mask;
    EXPECT_EQ(Rz3Config(&conn, &ch, &sub, version, c.direction, &mask), c.result)
        << c.changes[0].at;
    EXPECT_EQ(mask, c.done) << c.changes[0].at;
    if (c.done & kSetRadioChannel) {
      // A channel written stays 3; a channel read takes the 5 the module answers.
      EXPECT_EQ(ch, c.direction ? 3u : 5u);
    }
  }
  EXPECT_TRUE(Logged("Rz3Config failed to get out of AT command mode: -34"));
}

TEST_F(LoggerCommandsTest, StatusPageOfOldFirmware) {
  Identify(kTypeRk2, 0, false);
  line.Answer("show\r", "\rID: OLDLOG\rVersion: 1.09\rRadio: 1\rWake: 900\rResets: 4\r>");
  // Version 1.09 is stored as 109 and reported as kKindNotSupported.
  EXPECT_EQ(ParseShowCommand(&conn, nullptr), kKindNotSupported);
  EXPECT_EQ(conn.device.versionNumber, 109);
  EXPECT_EQ(conn.device.measurementInterval, 0u);  // not read

  line = FakeLine();
  line.Answer("show\r", "\rID: OLDLOG\rVersion: 1.52\rRadio: x\r>");
  // An unreadable Radio field makes the page unrecognised and resets the stored version to -1.
  EXPECT_EQ(ParseShowCommand(&conn, nullptr), kUnrecognised);
  EXPECT_EQ(conn.device.versionNumber, -1);
  EXPECT_TRUE(Logged("ParseShowCommand failed with errors 36 and 4"));

  line = FakeLine();
  line.Answer("show\r", "\rVersion: 1.52\rID:");  // the page ends at a label
  char name[kDeviceNameSize] = "keep";
  EXPECT_EQ(ParseShowCommand(&conn, name), kUnrecognised);

  // A page that does not come back is a failed command, not an old model, with or without a
  // name buffer.
  for (const char* reply : {static_cast<const char*>(nullptr), "\r\r>"}) {
    for (char* buffer : {static_cast<char*>(nullptr), name}) {
      // Identify again before each case, so a -1 version shows that the failed read reset it.
      Identify(kTypeRk2, 0, false);
      line = FakeLine();
      if (reply) line.Answer("show\r", reply);
      EXPECT_EQ(ParseShowCommand(&conn, buffer), kUnrecognised) << (reply ? "prompt" : "silent");
      EXPECT_EQ(conn.device.versionNumber, -1);
    }
  }
  EXPECT_TRUE(Logged("ParseShowCommand failed with errors -21 and 0"));
  EXPECT_TRUE(Logged("ParseShowCommand failed with errors -31 and 0"));

  // Firmware identified as new is refused outright with kBadOptions.
  Identify(kTypeRk20, 119);
  EXPECT_EQ(ParseShowCommand(&conn, nullptr), kBadOptions);
  EXPECT_TRUE(Logged("ParseShowCommand doesn't work with devices running \"new\" firmware."));
}

}  // namespace
