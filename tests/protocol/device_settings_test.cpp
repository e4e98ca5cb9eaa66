/*
 * Drives the settings layer against a scripted fake serial line and checks both the commands
 * written and the record filled. DeviceSettings walks a mask of setting bits in a fixed order. It
 * identifies the device first when needed, logs in again after a lost answer on a cable, reads the
 * status page for old firmware, and returns the mask of settings actually read or written. The
 * per-setting commands for ADC calibration, radio, trait, name, serial number and rate are also
 * called directly to check their parsing, checksums and limits. Tests script replies with
 * line.Answer or line.Expect, then count writes with Sent and log lines with Logged.
 */
#include "protocol/device_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/device_command.h"
#include "serial/fixed_text.h"
#include "tests/support/connection_fixture.h"

namespace {

using testing_support::ConnectionTest;
using testing_support::FakeLine;

// Every test begins with the fixture's Open(3). Read wraps a read-direction DeviceSettings call on
// the shared record, which starts zeroed.
class SettingsTest : public ConnectionTest {
 protected:
  void SetUp() override { Open(3); }
  int32_t Read(uint32_t* mask) { return DeviceSettings(&conn, &record, mask, kRead); }
  DeviceRecord record{};
};

TEST_F(SettingsTest, UnknownDeviceIsIdentifiedFirst) {
  // conn.device holds no identity yet, so get -ver must go out before get -i, and the returned
  // mask gains kSetIdentity.
  line.Answer("get -ver\r", "\rRK20 1.19\r>");
  line.Answer("get -i\r", "\rLOG1\r>");
  uint32_t mask = kSetName;
  EXPECT_EQ(Read(&mask), 1);
  EXPECT_EQ(mask, kSetName | kSetIdentity);
  EXPECT_LT(line.written.find("get -ver\r"), line.written.find("get -i\r"));
  EXPECT_STREQ(record.deviceName, "LOG1");
  EXPECT_EQ(record.typeCode, kTypeRk20);
  EXPECT_EQ(record.haveMask, kSetName | kSetIdentity);
}

TEST_F(SettingsTest, EveryReadCommandOfAnRk20) {
  Identify(kTypeRk20, 119);
  // These capability bits let the data parameter, build text and ADC calibration reads run at all.
  conn.device.capabilities |= kCapDataParameter | kCapBuild | kCapAdcCal;
  line.Answer("get -i\r", "\rLOG1\r>");
  line.Answer("get -sn\r", "\rSN 0042\r>");
  line.Answer("get -w\r", "\r600\r>");
  line.Answer("get -padc\r", "\r50\r>");
  // The out-of-range port values 300 and -1 are stored as 0xff, as the ports check below shows.
  line.Answer("get -ports\r", "\r1 2 3 300 -1\r>");
  line.Answer("get -trait\r", "\r254\r>");
  line.Answer("get -r\r", "\r2\r>");
  // Radio answers put an OK line before the value. The subchannel is read as hexadecimal, so BEEF
  // gives 0xBEEF.
  line.Answer("get -rver\r", "\rOK\r1A2B\r>");
  line.Answer("get -rch\r", "\rOK\r5\r>");
  line.Answer("get -rsch\r", "\rOK\rBEEF\r>");
  line.Answer("get -data\r", "\r7\r>");
  line.Answer("get -build\r", "\rB-2026-12\r>");
  line.Answer("get -adc30\r", "\r10 20 11 21 12 22 13 23 14 24 170\r>");
  line.Answer("get -adc15\r", "\r1 2 1 2 1 2 1 2 1 2 15\r>");
  const uint32_t all = kSetName | kSetSerialNumber | kSetWake | kSetPadc | kSetPorts | kSetRmode |
                       kSetRadioGroup | kSetDataParameter | kSetBuild | kSetAdc30 | kSetAdc15;
  uint32_t mask = all;
  EXPECT_EQ(Read(&mask), 1);
  // kSetTraits joins the returned mask although it was not asked for, and the trait answer 254
  // yields traitWord 0x4000 | 1.
  EXPECT_EQ(mask, all | kSetIdentity | kSetTraits);
  EXPECT_STREQ(record.serialNumber, "SN 0042");
  EXPECT_EQ(record.measurementInterval, 600u);
  EXPECT_EQ(record.padcRate, 50);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record.ports), 5),
            std::string("\1\2\3\xff\xff", 5));
  EXPECT_EQ(record.traitWord, 0x4000 | 1);
  EXPECT_EQ(record.radioMode, 2u);
  EXPECT_STREQ(record.radioVersion, "1A2B");
  EXPECT_EQ(record.radioChannel, 5);
  EXPECT_EQ(record.radioSubchannel, 0xBEEF);
  EXPECT_EQ(record.dataParameter, 7);
  EXPECT_STREQ(record.buildText, "B-2026-12");
  EXPECT_EQ(record.adc30A[4], 14);
  EXPECT_EQ(record.adc30B[4], 24);
  EXPECT_EQ(record.adc15B[0], 2);
  // The fixed order of the commands.
  const char* order[] = {"get -i\r",     "get -sn\r",    "get -w\r",     "get -padc\r",
                         "get -ports\r", "get -trait\r", "get -r\r",     "get -rver\r",
                         "get -data\r",  "get -build\r", "get -adc30\r", "get -adc15\r"};
  // Each command is searched for from the previous command's position, so the loop checks order
  // without needing the commands to be adjacent. get -rch and get -rsch are left out of the list.
  size_t at = 0;
  for (const char* command : order) {
    size_t next = line.written.find(command, at);
    ASSERT_NE(next, std::string::npos) << command;
    at = next;
  }
}

TEST_F(SettingsTest, WriteSendsTheSetCommandsOfTheMask) {
  Identify(kTypeRk20, 119);
  // One reply, scripted for "set ", serves every set command written in this test.
  line.Answer("set ", "\rOK\r>");
  record = conn.device;
  CopyText(record.deviceName, "NEWNAME");
  CopyText(record.serialNumber, "SN77");
  record.measurementInterval = 300;
  record.padcRate = 10;
  const uint8_t ports[5] = {9, 8, 7, 6, 5};
  std::memcpy(record.ports, ports, 5);
  record.radioMode = 1;
  record.radioChannel = 3;
  record.radioSubchannel = 0x1A2B;
  uint32_t mask = kSetName | kSetSerialNumber | kSetTraits | kSetWake | kSetPorts | kSetPadc |
                  kSetRmode | kSetRadioChannel | kSetRadioSubchannel;
  // kSetTraits is asked for, yet no trait command is written and the bit is dropped from the
  // returned mask while the call still returns 1. The subchannel goes out in hexadecimal as 1A2B.
  EXPECT_EQ(DeviceSettings(&conn, &record, &mask, kWrite), 1);
  EXPECT_EQ(mask, kSetName | kSetSerialNumber | kSetWake | kSetPorts | kSetPadc | kSetRmode |
                      kSetRadioChannel | kSetRadioSubchannel);
  EXPECT_EQ(line.written,
            "set -i NEWNAME\rset -sn SN77\rset -w 300\rset -padc 10\rset -ports 9 8 7 6 5\r"
            "set -r 1\rset -rch 3\rset -rsch 1A2B\r");
}

TEST_F(SettingsTest, MissingCapabilityFailsThatSettingOnly) {
  Identify(kTypeCommDevice, 130);  // no measurement interval
  line.Answer("get -i\r", "\rKVD1\r>");
  uint32_t mask = kSetName | kSetWake;
  // The missing wake capability fails only that setting, without sending get -w. The run returns
  // kSomeFailed and the mask keeps only the name and identity.
  EXPECT_EQ(Read(&mask), kSomeFailed);
  EXPECT_EQ(mask, kSetName | kSetIdentity);
  EXPECT_EQ(Sent("get -w\r"), 0u);
}

// A value may hold a '?' (an equation); a refused setting is left out of the returned mask, so
// the caller knows exactly which settings it holds.
TEST_F(SettingsTest, PartialCaptureNamesExactlyTheSettingsRead) {
  Identify(kTypeRk20, 119);
  conn.device.capabilities |= kCapBuild;
  // A reply framed with \r\n is accepted, and the '?' inside the value is kept.
  line.Answer("get -sn\r", "\r\nSN?0042\r\n>");
  line.Answer("get -w\r", "\rERROR\r>");
  line.Answer("get -build\r", "\ry=x?1:0\r>");
  uint32_t mask = kSetSerialNumber | kSetWake | kSetBuild;
  EXPECT_EQ(Read(&mask), kSomeFailed);
  EXPECT_EQ(mask, kSetSerialNumber | kSetBuild | kSetIdentity);
  EXPECT_EQ(record.haveMask, kSetSerialNumber | kSetBuild | kSetIdentity);
  EXPECT_STREQ(record.serialNumber, "SN?0042");
  EXPECT_STREQ(record.buildText, "y=x?1:0");
  // The refused get -w is sent three times, and the run still goes on to read the build text.
  EXPECT_EQ(Sent("get -w\r"), 3u);
  EXPECT_TRUE(Logged("WakeCommand failed with error -34"));
}

// A device not yet identified that turns out to have old firmware is read from its status
// page; the page's settings count as read only when the page was.
TEST_F(SettingsTest, UnidentifiedOldFirmwareCountsThePageOnlyWhenItWasRead) {
  struct Case {
    const char* page;
    int32_t result;
    uint32_t mask;
  };
  // The first page reads fully. The second has an unreadable Radio value, so none of the page's
  // settings count, not even the name. The third reports version 1.09, which ends the run with
  // kKindNotSupported.
  const Case cases[] = {
      {"\rID: OLDLOG\rVersion: 1.50\rRadio: 1\rWake: 900\rResets: 4\r>", 1,
       kSetName | kSetIdentity | kSetWake | kSetRmode},
      {"\rID: OLDLOG\rVersion: 1.50\rRadio: x\rWake: 900\r>", kSomeFailed, 0},
      {"\rID: OLDLOG\rVersion: 1.09\rRadio: 1\rWake: 900\r>", kKindNotSupported, kSetName},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh line, device and record, so no identity carries over from the
    // case before.
    line = FakeLine();
    conn.device = DeviceRecord{};
    record = DeviceRecord{};
    // The version query is refused, leaving the status page as the only source of identity. get
    // -ver is sent six times in all and show once.
    line.Answer("get -ver\r", "\rERROR\r>");
    line.Answer("show\r", c.page);
    uint32_t mask = kSetName;
    EXPECT_EQ(Read(&mask), c.result) << c.page;
    EXPECT_EQ(mask, c.mask) << c.page;  // after kKindNotSupported the mask is left as given
    EXPECT_EQ(Sent("show\r"), 1u) << c.page;
    EXPECT_EQ(Sent("get -ver\r"), 2u * 3) << c.page;
  }
}

TEST_F(SettingsTest, LostDeviceIsLoggedIntoAgainAndTheCommandRepeated) {
  Identify(kTypeRk20, 119);
  line.Answer("get -ver\r", "\rRK20 1.19\r>");
  // Expect scripts one reply per write, in order, so the three empty replies to get -w are used up
  // before the fourth write is answered.
  line.Expect("get -i\r", "\rLOG1\r>");
  // "get -w" goes unanswered three times, then the device is back.
  line.Expect("get -w\r", "");
  line.Expect("get -w\r", "");
  line.Expect("get -w\r", "");
  line.Expect("get -w\r", "\r60\r>");
  uint32_t mask = kSetName | kSetWake;
  // After the three unanswered writes the device is logged into again through get -ver. The fourth
  // get -w succeeds, so the run returns 1 with an interval of 60.
  EXPECT_EQ(Read(&mask), 1);
  EXPECT_EQ(mask, kSetName | kSetWake | kSetIdentity);
  EXPECT_EQ(record.measurementInterval, 60u);
  EXPECT_EQ(Sent("get -w\r"), 4u);
  EXPECT_TRUE(Logged(" - ******: DeviceSettings re-connected to device\r\n"));
}

TEST_F(SettingsTest, DeviceThatStaysLostIsGivenUpAfterTheAttempts) {
  Identify(kTypeRk20, 119);
  line.Answer("get -ver\r", "\rRK20 1.19\r>");
  uint32_t mask = kSetWake;
  EXPECT_EQ(Read(&mask), kNoAnswer);
  // Three losses with three attempts per command: two logins in between.
  EXPECT_EQ(Sent("get -w\r"), 3u * 3);
  // Each get -ver counts one login between the lost rounds. After the third loss the run gives up
  // with kNoAnswer.
  EXPECT_EQ(Sent("get -ver\r"), 2u);
}

TEST_F(SettingsTest, LostDeviceOverTheRadioEndsAtOnce) {
  Identify(kTypeRk20, 119);
  // Over a radio connection a lost answer ends the run without a new login, but the name read
  // earlier still counts in the mask.
  conn.request.kind = kConnectionRadio;
  line.Answer("get -i\r", "\rLOG1\r>");
  uint32_t mask = kSetName | kSetWake;
  EXPECT_EQ(Read(&mask), kNoAnswer);
  EXPECT_EQ(mask, kSetName | kSetIdentity);
  EXPECT_EQ(Sent("get -ver\r"), 0u);
}

TEST_F(SettingsTest, BitsThatNameNoSetting) {
  Identify(kTypeRk20, 119);
  uint32_t mask = 0x80;
  // A mask bit with no setting behind it is refused before anything is written, and the mask comes
  // back empty.
  EXPECT_EQ(DeviceSettings(&conn, &record, &mask, kWrite), kNotSupported);
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(line.written.empty());
}

TEST_F(SettingsTest, UninitialisedDeviceEndsTheRun) {
  Identify(kTypeRk20, 119);
  // An empty name answer marks the device as uninitialised, which stops the run before the wake
  // setting is read.
  line.Answer("get -i\r", "\r\r>");
  uint32_t mask = kSetName | kSetWake;
  EXPECT_EQ(Read(&mask), kNotInitialised);
  EXPECT_EQ(Sent("get -w\r"), 0u);
}

TEST_F(SettingsTest, ArgumentsAndCancel) {
  uint32_t mask = kSetName;
  // A null record is refused with kBadArgument, and direction 2 is refused with kBadOptions.
  EXPECT_EQ(DeviceSettings(&conn, nullptr, &mask, kRead), kBadArgument);
  EXPECT_EQ(DeviceSettings(&conn, &record, &mask, 2), kBadOptions);
  ConnectionOptions o{};
  o.progressHook = 1;
  SetConnectionOptions(&conn, &o, 1);
  // The hook returns false at kStageWorking, which cancels the run before any setting is read. The
  // mask and record stay as they were, and the log reports 0 of 1 settings.
  conn.progress = [](int32_t, int32_t, int32_t stage, char) { return stage != kStageWorking; };
  record.measurementInterval = 99;
  mask = kSetName;
  EXPECT_EQ(Read(&mask), kCancelled);
  EXPECT_EQ(mask, kSetName);  // untouched
  EXPECT_EQ(record.measurementInterval, 99u);
  EXPECT_TRUE(Logged("DeviceSettings canceled by user after getting 0 of 1 settings"));
}

TEST_F(SettingsTest, OldFirmwareReadsTheStatusPage) {
  // With this identity the settings come from a single show page, which supplies the name, wake
  // interval, radio mode and reset count.
  Identify(kTypeRk2, 150, false);
  line.Answer("show\r", "\rID: OLDLOG\rVersion: 1.50\rRadio: 1\rWake: 900\rResets: 4\r>");
  uint32_t mask = kSetName | kSetWake | kSetRmode | kSetSerialNumber;
  EXPECT_EQ(Read(&mask), 1);
  // The serial number is not on the page, so its bit is dropped while the run still returns 1.
  EXPECT_EQ(mask, kSetName | kSetWake | kSetRmode | kSetIdentity);
  EXPECT_STREQ(record.deviceName, "OLDLOG");
  EXPECT_EQ(record.measurementInterval, 900u);
  EXPECT_EQ(conn.resetCount, 4u);
  EXPECT_EQ(Sent("show\r"), 1u);
}

class SettingCommandTest : public SettingsTest {};

TEST_F(SettingCommandTest, AdcCalibrationChecksum) {
  Identify(kTypeRk20, 119);
  conn.device.capabilities |= kCapAdcCal;
  uint8_t a[5] = {}, b[5] = {};
  line.Answer("get -adc30\r", "\r10 20 11 21 12 22 13 23 14 24 171\r>");  // sum is 170
  // 10+20+11+21+12+22+13+23+14+24 is 170, so the trailing 171 fails the check. The call returns
  // kNotSupported, though the parsed factors are already stored in a and b.
  EXPECT_EQ(ADCcalCommand(&conn, kSetAdc30, a, b, kRead), kNotSupported);
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(b[4], 24);
  EXPECT_TRUE(Logged("ADCcalCommand found (not valid) -adc30"));

  line = FakeLine();
  // The field 300 does not fit a byte, and b[0] ends up as 255; the call returns kNotSupported.
  line.Answer("get -adc15\r", "\r0 300 1 1 1 1 1 1 1 1 50\r>");
  EXPECT_EQ(ADCcalCommand(&conn, kSetAdc15, a, b, kRead), kNotSupported);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b[0], 255);

  line = FakeLine();
  line.Answer("get -adc30\r", "\r1 2 3\r>");
  // Fewer than 11 numbers makes the answer unrecognised rather than a checksum failure.
  EXPECT_EQ(ADCcalCommand(&conn, kSetAdc30, a, b, kRead), kUnrecognised);
  EXPECT_TRUE(Logged("ADCcalCommand only found 3 of 11 cal -adc30 factors"));

  line = FakeLine();
  line.Answer("set -adc30", "\rOK\r>");
  const uint8_t a2[5] = {200, 1, 2, 3, 4}, b2[5] = {100, 5, 6, 7, 8};
  std::memcpy(a, a2, 5);
  std::memcpy(b, b2, 5);
  // Writing interleaves a and b pair by pair and appends the byte sum: 200+100+1+5+2+6+3+7+4+8 is
  // 336, and 336 % 256 is 80.
  EXPECT_EQ(ADCcalCommand(&conn, kSetAdc30, a, b, kWrite), 1);
  EXPECT_EQ(line.written, "set -adc30 200 100 1 5 2 6 3 7 4 8 80\r");  // 336 % 256
  conn.device.capabilities |= kCapAdcShort;
  line = FakeLine();
  line.Answer("set -adc30", "\rOK\r>");
  // With kCapAdcShort only the first pair is sent, followed by 300 % 256 = 44.
  EXPECT_EQ(ADCcalCommand(&conn, kSetAdc30, a, b, kWrite), 1);
  EXPECT_EQ(line.written, "set -adc30 200 100 44\r");
  // A selector that is neither kSetAdc30 nor kSetAdc15 is refused as bad options.
  EXPECT_EQ(ADCcalCommand(&conn, 0x1234, a, b, kWrite), kBadOptions);
}

TEST_F(SettingCommandTest, RadioVersion) {
  Identify(kTypeRk20, 119);
  int32_t ch = 0, sub = 0;
  char version[kRadioVersionSize] = {};
  struct Case {
    const char* answer;
    int32_t result;
    uint32_t mask;
    const char* version;
  };
  // Both "00ff" and "No Radio" mean no radio, while an unreadable version gives kUnrecognised.
  // Each failure clears the mask bit and leaves the version empty.
  const Case cases[] = {{"\rOK\r1A2B\r>", 1, kSetRadioVersion, "1A2B"},
                        {"\rOK\r00ff\r>", kNoRadio, 0, ""},
                        {"\rNo Radio\r>", kNoRadio, 0, ""},
                        {"\rOK\rZZZZZ\r>", kUnrecognised, 0, ""}};
  for (const Case& c : cases) {
    line = FakeLine();
    line.Answer("get -rver\r", c.answer);
    version[0] = '\0';
    uint32_t mask = kSetRadioVersion;
    int32_t rc = MSRadioCommand(&conn, &ch, &sub, version, kRead, &mask);
    // A version unreadable on every try is a failure, not a success.
    EXPECT_EQ(rc, c.result) << c.answer;
    EXPECT_EQ(mask, c.mask) << c.answer;
    EXPECT_STREQ(version, c.version);
  }
  EXPECT_TRUE(Logged("MSRadioCommand couldn't find a radio"));
}

TEST_F(SettingCommandTest, RadioParameterAnsweredOnALaterTry) {
  Identify(kTypeRk20, 119);
  // With two attempts per try, the first try's two writes go unanswered and the first write of the
  // second try gets the reply.
  conn.attempts = 2;
  struct Case {
    uint8_t direction;
    uint32_t bit;
    const char* command;
    const char* reply;  // to the third write, after one try of two unanswered attempts
    int32_t result;
  };
  const Case cases[] = {
      {kWrite, kSetRadioChannel, "set -rch 3\r", "\rOK\r>", 1},
      {kWrite, kSetRadioSubchannel, "set -rsch 1A2B\r", "\rOK\r>", 1},
      {kRead, kSetRadioChannel, "get -rch\r", "\rOK\r5\r>", 1},
      {kRead, kSetRadioSubchannel, "get -rsch\r", "\rOK\rBEEF\r>", 1},
      {kRead, kSetRadioVersion, "get -rver\r", "\rOK\r1A2B\r>", 1},
      // Never answered: nothing succeeded, which is not the device going away.
      {kWrite, kSetRadioChannel, "set -rch 3\r", nullptr, kUnrecognised},
      {kRead, kSetRadioChannel, "get -rch\r", nullptr, kUnrecognised},
  };
  for (const Case& c : cases) {
    line = FakeLine();
    line.Expect(c.command, "");
    line.Expect(c.command, "");
    if (c.reply) line.Expect(c.command, c.reply);
    int32_t ch = 3, sub = 0x1A2B;
    char version[kRadioVersionSize] = {};
    uint32_t mask = c.bit;
    EXPECT_EQ(MSRadioCommand(&conn, &ch, &sub, version, c.direction, &mask), c.result)
        << c.command << (c.reply ? "" : " silent");
    // The bit stays set only when some write was answered.
    EXPECT_EQ(mask, c.reply ? c.bit : 0u) << c.command;
  }
}

TEST_F(SettingCommandTest, RadioChannelLimits) {
  Identify(kTypeRk20, 119);
  int32_t ch = -1, sub = -1;
  line.Answer("get -rch\r", "\rOK\r7\r>");  // channels go up to 6
  line.Answer("get -rsch\r", "\rOK\rFFFF\r>");
  uint32_t mask = kSetRadioChannel | kSetRadioSubchannel;
  // The out-of-range channel fails only its bit and leaves ch at -1. Subchannel FFFF is accepted,
  // so the call returns kSomeFailed.
  EXPECT_EQ(MSRadioCommand(&conn, &ch, &sub, nullptr, kRead, &mask), kSomeFailed);
  EXPECT_EQ(mask, kSetRadioSubchannel);
  EXPECT_EQ(ch, -1);
  EXPECT_EQ(sub, 0xFFFF);
  EXPECT_TRUE(Logged("MSRadioCommand could not find rch"));
}

TEST_F(SettingCommandTest, TraitWord) {
  int32_t trait = 0;
  Identify(kTypeGatehold, 109);
  // For Gatehold at 109 the read succeeds with no get -trait reply scripted, and it gives 16385.
  EXPECT_EQ(TraitCommand(&conn, &trait, kRead), 1);
  EXPECT_EQ(trait, 16385);
  Identify(kTypeRk20, 119);
  // On an Rk20 a trait write is refused, while a read of 255 gives 0x4000.
  EXPECT_EQ(TraitCommand(&conn, &trait, kWrite), kSettingRefused);
  line.Answer("get -trait\r", "\r255\r>");
  EXPECT_EQ(TraitCommand(&conn, &trait, kRead), 1);
  EXPECT_EQ(trait, 0x4000);
  Identify(kTypeRk2b, 204);  // no trait query, no radio capability
  EXPECT_EQ(TraitCommand(&conn, &trait, kRead), 1);
  EXPECT_EQ(trait, 16384);
}

TEST_F(SettingCommandTest, NamesAndTexts) {
  Identify(kTypeRk20, 119);
  char name[kDeviceNameSize] = "bad:name";
  // A ':' in the name is refused before anything is written.
  EXPECT_EQ(NameCommand(&conn, name, kWrite), kNameForbiddenCharacter);
  EXPECT_TRUE(line.written.empty());
  line.Answer("get -i\r", "\rAVERYLONGNAME\r>");
  EXPECT_EQ(NameCommand(&conn, name, kRead), 1);
  // A name longer than the buffer is cut to its first eight characters.
  EXPECT_STREQ(name, "AVERYLON");
  char sn[kSerialNumberSize];
  line.Answer("get -sn\r", "\r\r>");
  // An empty serial number reply is unrecognised. Once newFirmware is cleared, writing the serial
  // number is not supported at all.
  EXPECT_EQ(SNCommand(&conn, sn, kRead), kUnrecognised);
  conn.device.newFirmware = 0;
  EXPECT_EQ(SNCommand(&conn, sn, kWrite), kNotSupported);
}

TEST_F(SettingCommandTest, OldFirmwarePadc) {
  Identify(kTypeRk2, 164, false);
  conn.device.capabilities |= kCapWake;
  int32_t rate = 5;
  // At version 164 reading the rate is not supported: nothing is written and rate is set to -1.
  EXPECT_EQ(PADCCommand(&conn, &rate, kRead), kNotSupported);
  EXPECT_EQ(rate, -1);
  EXPECT_TRUE(line.written.empty());
  Identify(kTypeRk2, 170, false);
  conn.device.capabilities |= kCapWake;
  line.Answer("set -p 20\r", "\r\r>");
  rate = 20;
  // At version 170 the rate is written with set -p and read back with hertz. A negative rate is
  // refused as bad options.
  EXPECT_EQ(PADCCommand(&conn, &rate, kWrite), 1);
  line.Answer("hertz\r", "\r20\r>");
  EXPECT_EQ(PADCCommand(&conn, &rate, kRead), 1);
  rate = -3;
  EXPECT_EQ(PADCCommand(&conn, &rate, kWrite), kBadOptions);
}

}  // namespace
