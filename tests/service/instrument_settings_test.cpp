/*
 * Exercises the capture of instrument settings with GetInstInfo and their restore with SetInstInfo
 * over the fixture's scripted fake line. Capture tests connect as a kind by its version token and
 * script the "get -" answers. They check which queries go out and in what order, which
 * settingsMask bits are set, and the result: 1 when all was read, kSomeFailed when a middle
 * setting fails, kNoAnswer when the device falls silent, and the last query's own code when only
 * it fails. Restore tests fill every field and check the "set -" lines, their order, their log
 * lines, and how refusals and silence shape the result.
 */
#include "service/instrument_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/device_connection.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"
#include "service/instrument_service.h"
#include "service/settings_kinds.h"
#include "tests/service/service_fixture.h"

namespace {

using service_testing::ServiceTest;
using testing_support::FakeLine;

class CaptureTest : public ServiceTest {
 protected:
  // Every query answered with the value `get` has in `answers`, by its word.
  void AnswerQueries(const std::vector<std::pair<std::string, std::string>>& answers) {
    // Each reply is framed as the instruments answer: the value between two CR LF line ends, then
    // the '>' prompt. An empty value gives a reply with no text between the line ends.
    for (const auto& [query, value] : answers)
      line.Answer(query + "\r", "\r\n" + value + "\r\n>", 20);
  }
};

// A zero mask is refused before anything is written: both calls return 0 and log that they need
// non-zero flags.
TEST_F(CaptureTest, EmptyMaskDoesNothing) {
  ASSERT_EQ(Connect("TK"), 1);
  EXPECT_EQ(GetInstInfo(&service, 0), 0);
  EXPECT_EQ(SetInstInfo(&service, 0), 0);
  EXPECT_EQ(line.written, "");
  EXPECT_TRUE(Logged("GetInstInfo should be called with non-zero flags"));
  EXPECT_TRUE(Logged("SetInstInfo should be called with non-zero flags"));
}

// For each kind the capture mask selects a fixed list of queries. The test pins that list, its
// order, and that every bit of the mask is set afterwards.
TEST_F(CaptureTest, EachKindsSelectionInCaptureOrder) {
  struct Case {
    const char* token;
    std::vector<std::string> queries;
  };
  const Case cases[] = {
      {"V3C", {"get -config", "get -adccal"}},
      {"SLITE", {"get -lang", "get -sn", "get -contr", "get -fvals", "get -uvals"}},
      {"TK", {"get -sn", "get -contr", "get -units", "get -adc", "get -build"}},
      {"LX60", {"get -adccal", "get -loc", "get -x", "get -ext"}},
      {"GX", {"get -sn", "get -contr", "get -fvals", "get -units", "get -build"}},
      {"HMIG",
       {"get -sn", "get -adccal", "get -wtoffset", "get -wtfactory", "get -p1offset", "get -sys",
        "get -auto"}},
      {"KVD", {"get -sn", "get -i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // A fresh line and empty settings for each case, so one kind's scripted answers and captured
    // bits cannot leak into the next.
    line = FakeLine();
    service.settings = InstrumentSettings{};
    ASSERT_EQ(Connect(c.token), 1);
    // One answer for the prefix "get -" serves every query, so each kind's list is read to its end
    // with the value 12.
    line.Answer("get -", "\r\n12\r\n>", 20);
    EXPECT_EQ(GetInstInfo(&service, InstrumentCaptureMask(service.deviceKind)), 1);
    EXPECT_EQ(Commands(), c.queries);
    EXPECT_EQ(service.settings.settingsMask, InstrumentCaptureMask(service.deviceKind));
    EXPECT_EQ(service.settings.kind, service.deviceKind);
    // Disconnects so the next case's Connect starts from a closed service.
    QPDisconnect(&service);
  }
}

TEST_F(CaptureTest, VantorCalibrationListEndsAtItsFirstEmptyEntry) {
  ASSERT_EQ(Connect("VR"), 1);
  // Left from an earlier capture: must not survive the list's new end.
  CopyText(service.settings.calibration[3], "stale");
  // Calibration entries are asked for one by one from index 0; the empty answer to "get -cal 3"
  // marks the end of the list.
  AnswerQueries({{"get -sn", "VR-1"},
                 {"get -i", "VANTOR1"},
                 {"get -contr", "8"},
                 {"get -build", "V1231"},
                 {"get -adc15", "1 2 3"},
                 {"get -adc30", "4 5 6"},
                 {"get -calprefs", "P1"},
                 {"get -units", "kPa"},
                 {"get -sensorlist", "RQ-LX"},
                 {"get -cal 0", "c0"},
                 {"get -cal 1", "c1"},
                 {"get -cal 2", "c2"},
                 {"get -cal 3", ""}});
  EXPECT_EQ(GetInstInfo(&service, InstrumentCaptureMask(kKindVantor)), 1);
  // The whole Vantor capture mask is set, the calibration list included, though only three entries
  // were read.
  EXPECT_EQ(service.settings.settingsMask, 0xFC8013u);
  EXPECT_STREQ(service.settings.calibration[0], "c0");
  EXPECT_STREQ(service.settings.calibration[2], "c2");
  // The stale text in entry 3 is cleared by the empty answer that ended the list.
  EXPECT_STREQ(service.settings.calibration[3], "");
  // No query goes past the first empty entry.
  EXPECT_EQ(Sent("get -cal 4"), 0u);
  EXPECT_STREQ(service.settings.unitNames, "kPa");
  // For this kind the units answer is text: it fills unitNames, and the numeric units field stays
  // 0.
  EXPECT_EQ(service.settings.units, 0);
}

TEST_F(CaptureTest, VantorWithoutAnyCalibrationEntry) {
  ASSERT_EQ(Connect("VR"), 1);
  // The specific "get -cal 0" answer is registered before the catch-all prefix, so only that query
  // gets an empty reply and every other query gets 5.
  line.Answer("get -cal 0\r", "\r\n\r\n>", 20);
  line.Answer("get -", "\r\n5\r\n>", 20);
  // The calibration list is the last setting captured: its failure is the result.
  EXPECT_EQ(GetInstInfo(&service, InstrumentCaptureMask(kKindVantor)), kUnrecognised);
  // Every setting but the list was read, so only the list's bit is missing.
  EXPECT_EQ(service.settings.settingsMask, 0xFC8013u & ~kInstCalibrationList);
  EXPECT_EQ(Sent("get -cal 1"), 0u);
  EXPECT_TRUE(Logged("GetInstInfo could not collect all settings"));
}

TEST_F(CaptureTest, NoAnswerStopsTheCaptureAndKeepsWhatWasRead) {
  ASSERT_EQ(Connect("SLITE"), 1);
  AnswerQueries({{"get -lang", "2"}, {"get -sn", "SL-7"}, {"get -contr", "9"}});
  // "get -fvals" (the fourth) is never answered.
  EXPECT_EQ(GetInstInfo(&service, InstrumentCaptureMask(kKindSorbexLite)), kNoAnswer);
  // What was read before the silence is kept, with its bits set.
  EXPECT_EQ(service.settings.settingsMask, kInstLanguage | kInstSerialNumber | kInstContrast);
  EXPECT_EQ(service.settings.language, 2);
  EXPECT_STREQ(service.settings.serialNumber, "SL-7");
  EXPECT_EQ(service.settings.contrast, 9);
  // The capture stops at the first unanswered query and never reaches the fifth.
  EXPECT_EQ(Sent("get -uvals"), 0u);
}

TEST_F(CaptureTest, FailuresInTheMiddleGoOnAsSomeFailed) {
  ASSERT_EQ(Connect("TK"), 1);
  // "x" is no number, so the contrast fails, and the capture still goes on to the remaining
  // queries.
  AnswerQueries({{"get -sn", "TK-1"},
                 {"get -contr", "x"},
                 {"get -units", "3"},
                 {"get -adc", "0123456789ABCDEF"},
                 {"get -build", "T1"}});
  EXPECT_EQ(GetInstInfo(&service, InstrumentCaptureMask(kKindTk7Pro)), kSomeFailed);
  EXPECT_EQ(service.settings.settingsMask, 0x8192u & ~kInstContrast);
  // The ADC text comes back whole, all 16 characters.
  EXPECT_STREQ(service.settings.adc, "0123456789ABCDEF");
}

TEST_F(CaptureTest, HadjThenTau) {
  ASSERT_EQ(Connect("SB4"), 1);
  AnswerQueries({{"get -hadj", "0.7"}, {"get -tau", "30"}});
  EXPECT_EQ(GetInstInfo(&service, kInstHadjTau), 1);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"get -hadj", "get -tau"}));
  EXPECT_STREQ(service.settings.hadj, "0.7");
  EXPECT_EQ(service.settings.tau, 30);

  // A fresh line with nothing scripted: the first query gets no answer.
  line = FakeLine();
  service.settings = InstrumentSettings{};
  EXPECT_EQ(GetInstInfo(&service, kInstHadjTau), kNoAnswer);
  // Silence on hadj ends the capture before tau is asked.
  EXPECT_EQ(Sent("get -tau"), 0u);
  EXPECT_EQ(service.settings.settingsMask, 0u);

  // hadj without tau is not the pair: a restore would send a tau that was never read.
  line = FakeLine();
  AnswerQueries({{"get -hadj", "0.7"}});
  EXPECT_EQ(GetInstInfo(&service, kInstHadjTau), kNoAnswer);
  // The unanswered tau query goes out three times before the capture gives up, and the lone hadj
  // sets no bit.
  EXPECT_EQ(Sent("get -tau"), 3u);
  EXPECT_EQ(service.settings.settingsMask, 0u);
}

class RestoreTest : public ServiceTest {
 protected:
  void SetUp() override { ASSERT_EQ(Connect("SB4"), 1); }
  // Sets a value in every field but leaves settingsMask alone: SetInstInfo picks what to send by
  // its mask argument.
  void FillEverything() {
    InstrumentSettings& r = service.settings;
    CopyText(r.name, "N1");
    CopyText(r.serialNumber, "S1");
    r.language = 3;
    // A negative contrast goes out with its sign, as "set -contr -4".
    r.contrast = -4;
    CopyText(r.fvals, "f v");
    CopyText(r.uvals, "u v");
    r.units = 2;
    CopyText(r.adc, "A");
    CopyText(r.adccal, "AC");
    CopyText(r.config, "77");
    CopyText(r.wtoffset, "WO");
    CopyText(r.wtfactory, "WF");
    CopyText(r.p1offset, "PO");
    CopyText(r.sys, "SY");
    CopyText(r.autoSec, "30");
    CopyText(r.build, "B");
    CopyText(r.calprefs, "CP");
    CopyText(r.unitNames, "kPa");
    CopyText(r.sensorList, "SL");
    CopyText(r.adc15, "15");
    CopyText(r.adc30, "30");
    CopyText(r.calibration[0], "c0");
    CopyText(r.calibration[1], "c1");
    CopyText(r.location, "L");
    CopyText(r.chai, "CH");
    CopyText(r.ext, "E");
    CopyText(r.user[0], "u0");
    CopyText(r.equation[0], "e0");
    CopyText(r.tadj, "T");
    r.tau = 12;
    CopyText(r.hadj, "H");
  }
};

TEST_F(RestoreTest, EverySettingInRestoreOrderWithItsLogLine) {
  FillEverything();
  line.Answer("set -", "\r\nOK\r\n>", 20);
  // kInstUnits and kInstUnitNames share "set -units": both are sent when both are asked for.
  EXPECT_EQ(SetInstInfo(&service, 0xFFFFFFFF), 1);
  const std::vector<std::string> expected = {
      "set -sn S1",     "set -lang 3",        "set -contr -4",     "set -fvals f v",
      "set -config 77", "set -uvals u v",     "set -units 2",      "set -adc A",
      "set -adccal AC", "set -wtoffset WO",   "set -wtfactory WF", "set -p1offset PO",
      "set -sys SY",    "set -auto 30",       "set -build B",      "set -calprefs CP",
      "set -units kPa", "set -sensorlist SL", "set -i N1",         "set -adc15 15",
      "set -adc30 30",  "set -cal 0 c0",      "set -cal 1 c1",     "set -loc L",
      "set -x CH",      "set -ext E",         "set -user 0 u0",    "set -eqn 0 e0",
      "set -tadj T",    "set -tau 12",        "set -hadj H",
  };
  // One command per selected setting, in restore order; lists send one line per filled entry, such
  // as "set -cal 0 c0" and "set -cal 1 c1".
  EXPECT_EQ(Commands(), expected);
  // Each log line quotes the value sent; the text after the opening parenthesis is not checked.
  for (const char* text :
       {"SetInstInfo set name to \"N1\" (", "SetInstInfo set device serial number to \"S1\" (",
        "SetInstInfo set device language to \"3\" (", "SetInstInfo set device contrast to \"-4\" (",
        "SetInstInfo set autosec to \"30\" (", "SetInstInfo set quorBuild to \"B\" (",
        "SetInstInfo set vrUnits to \"kPa\" (", "SetInstInfo set cal 1 to \"c1\" (",
        "SetInstInfo set user 0 to \"u0\" (", "SetInstInfo set eqn 0 to \"e0\" (",
        "SetInstInfo set chai to \"CH\" (", "SetInstInfo set location to \"L\" (",
        "SetInstInfo set tau to \"12\" (", "SetInstInfo set hadj to \"H\" ("})
    EXPECT_TRUE(Logged(text)) << text;
}

TEST_F(RestoreTest, OnlyTheKindKnownBitSendsNothing) {
  // The kind-known bit selects no setting, so the call succeeds without writing a byte.
  EXPECT_EQ(SetInstInfo(&service, kInstKindKnown), 1);
  EXPECT_EQ(line.written, "");
}

TEST_F(RestoreTest, AFullUserListIsSentWhole) {
  // Every user entry is filled and none is empty, so no entry ends the list early.
  for (size_t i = 0; i < kUserEntries; ++i)
    FormatText(service.settings.user[i], kUserEntrySize, "entry %d", static_cast<int>(i));
  line.Answer("set -user", "\r\nOK\r\n>", 20);
  EXPECT_EQ(SetInstInfo(&service, kInstUserList), 1);
  const std::vector<std::string> sent = Commands();
  // One command per entry, kUserEntries in all, in index order.
  ASSERT_EQ(sent.size(), kUserEntries);
  for (size_t i = 0; i < kUserEntries; ++i)
    EXPECT_EQ(sent[i], "set -user " + std::to_string(i) + " entry " + std::to_string(i));
}

TEST_F(RestoreTest, RefusalsAndUnconfirmedAnswers) {
  struct Case {
    uint32_t mask;
    const char* snReply;
    int32_t result;
  };
  // A refused serial number alone gives kSettingRefused; with a second setting that is confirmed,
  // the result is kSomeFailed.
  const Case cases[] = {
      {kInstSerialNumber, "\r\nERROR\r\n>", kSettingRefused},  // the last exchange
      {kInstSerialNumber | kInstTadj, "\r\nERROR\r\n>", kSomeFailed},
      // Neither confirmed nor refused: not counted as a failure, not logged.
      {kInstSerialNumber, "\r\nHm\r\n>", 1},
  };
  FillEverything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Each case reconnects on a fresh line so the serial number's reply can differ.
    line = FakeLine();
    ASSERT_EQ(Connect("SB4"), 1);
    line.Answer("set -sn", c.snReply, 20);
    line.Answer("set -tadj", "\r\nOK\r\n>", 20);
    EXPECT_EQ(SetInstInfo(&service, c.mask), c.result);
  }
  // A refused setting gets no "set ... to" log line, while the summary line is logged once a
  // refusal happens.
  EXPECT_FALSE(Logged("SetInstInfo set device serial number"));
  EXPECT_TRUE(Logged("SetInstInfo could not restore all settings"));
}

TEST_F(RestoreTest, NoAnswerStopsTheRestore) {
  FillEverything();
  line.Answer("set -sn", "\r\nOK\r\n>", 20);
  EXPECT_EQ(SetInstInfo(&service, kInstSerialNumber | kInstLanguage | kInstContrast), kNoAnswer);
  // The unanswered language command is sent three times, then the restore stops before the
  // contrast.
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"set -sn S1", "set -lang 3", "set -lang 3", "set -lang 3"}));
}

}  // namespace
