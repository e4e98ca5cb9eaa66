/*
 * Tests the settings file and the save and restore built on it. WriteInfoFile turns the service's
 * held settings into a header plus key="value" lines picked by device kind. ReadInfoFile, through
 * ParseInfoText, reads such text back, setting settings.settingsMask bits for instruments and
 * savedMask bits for loggers for each setting found. File tests check error codes, replacement
 * with dated backups, and leftovers of interrupted writes. QPSaveInfo captures and then writes;
 * QPRestoreInfo restores from memory when settings are held, and otherwise from the file, with an
 * optional new serial number.
 */
#include "service/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/device_settings.h"
#include "serial/fixed_text.h"
#include "serial/result_codes.h"
#include "service/settings_kinds.h"
#include "service/settings_text.h"
#include "tests/service/service_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/failing_files.h"
#include "tests/support/scoped_tz.h"

namespace {

using service_testing::ServiceTest;
using testing_support::FakeLine;
using testing_support::ReadWholeFile;

// Written in binary so the "\r\n" line ends reach the file as given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Every file WriteInfoFile writes begins with kSettingsHeader; hand-written test files start with
// it too, so they look like written ones.
std::string Header() {
  return kSettingsHeader;
}

class SettingsFileTest : public ServiceTest {
 protected:
  // Each test's file sits in the fixture's temporary folder, next to the service's log.txt.
  std::string path = dir.Path("FIELD1.settings.txt");
  // The names in the folder other than the log, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.dir()))
      if (e.path().filename() != "log.txt") names.push_back(e.path().filename().string());
    // Sorted, so the dated backups follow the settings file in time order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---- The bodies ------------------------------------------------------------------------------

TEST_F(SettingsFileTest, InstrumentBodyWritesTheHeldNumbersAndTheKindsList) {
  service.deviceKind = kKindVantor;
  InstrumentSettings& r = service.settings;
  CopyText(r.name, "VANTOR1");
  CopyText(r.serialNumber, "VR-77");
  r.contrast = 8;
  r.settingsMask |= kInstContrast;  // language, units and tau were not read: no lines
  CopyText(r.calibration[0], "RQ-LX 1.02");
  CopyText(r.calibration[1], "K4M 0.98");
  CopyText(r.calibration[2], "c2");
  // Entry 3 is empty, so entry 4 lies past the list's end and is not written.
  CopyText(r.calibration[4], "after the end");
  ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
  // Text settings get a line even when empty, while the calibration list stops at cal02.
  EXPECT_EQ(ReadWholeFile(path),
            Header() +
                "type=\"VR\"\r\nname=\"VANTOR1\"\r\nsn=\"VR-77\"\r\nQuorBuild=\"\"\r\n"
                "contr=\"8\"\r\nconfig=\"\"\r\nfvals=\"\"\r\nuvals=\"\"\r\n"
                "adc=\"\"\r\nadccal=\"\"\r\ncalprefs=\"\"\r\nVRUnits=\"\"\r\nsensorlist=\"\"\r\n"
                "adc15=\"\"\r\nadc30=\"\"\r\nlocation=\"\"\r\nchai=\"\"\r\nextCal=\"\"\r\n"
                "tadj=\"\"\r\nhadj=\"\"\r\n"
                "cal00=\"RQ-LX 1.02\"\r\ncal01=\"K4M 0.98\"\r\ncal02=\"c2\"\r\n");
  // The write leaves no temporary or backup file beside the settings file.
  EXPECT_EQ(Files(), std::vector<std::string>{"FIELD1.settings.txt"});
}

TEST_F(SettingsFileTest, SensorBody) {
  service.deviceKind = kKindDigitalSensor;
  // The address is written both as its character and as that character's code: '3' is 51.
  service.sensor.address = '3';
  CopyText(service.sensor.identification, "QUORVAN RQ-LX 212SN00001");
  CopyText(service.sensor.calibration, "1.021 -0.004 25.0");
  ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(path),
            Header() +
                "type=\"ZELQO-LV\"\r\nidentity=\"QUORVAN RQ-LX 212SN00001\"\r\n"
                "address=\"3\"\r\naddressInt=\"51\"\r\n"
                "calibration=\"1.021 -0.004 25.0\"\r\n");

  // A fresh service of the same kind takes the address and calibration back from the file.
  InstrumentService fresh(nullptr);
  fresh.deviceKind = kKindDigitalSensor;
  EXPECT_EQ(ReadInfoFile(&fresh, path.c_str()), 1);
  EXPECT_EQ(fresh.sensor.address, '3');
  EXPECT_STREQ(fresh.sensor.calibration, "1.021 -0.004 25.0");
}

TEST_F(SettingsFileTest, LoggerAdcPairsFollowTheHaveMaskAndTheirFirstBytes) {
  struct Case {
    uint32_t have;
    uint8_t firstOffset15;
    bool adc15Lines, adc30Lines;
    uint32_t readBack;  // of the two ADC bits
  };
  // The have bits decide which pairs get lines; the read-back also looks at the first offset byte.
  const Case cases[] = {
      {kSetAdc15, 15, true, false, kSetAdc15},
      {kSetAdc15 | kSetAdc30, 15, true, true, kSetAdc15 | kSetAdc30},
      {kSetAdc15 | kSetAdc30, 255, true, true, kSetAdc30},  // offsets starting with 255
      {0, 15, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.have);
    InstrumentService s(nullptr);
    s.deviceKind = kKindRk20;
    DeviceRecord& d = s.device;
    d.haveMask = c.have;
    CopyText(d.deviceName, "FIELD1");
    // Only the first ADC15 offset byte changes between cases.
    const uint8_t a15[5] = {60, 61, 62, 63, 64}, b15[5] = {c.firstOffset15, 16, 17, 18, 19};
    const uint8_t a30[5] = {120, 121, 122, 123, 124}, b30[5] = {30, 31, 32, 33, 34};
    std::memcpy(d.adc15A, a15, 5);
    std::memcpy(d.adc15B, b15, 5);
    std::memcpy(d.adc30A, a30, 5);
    std::memcpy(d.adc30B, b30, 5);
    ASSERT_EQ(WriteInfoFile(&s, path.c_str()), 1);
    const std::string text = ReadWholeFile(path);
    // Only the slopes line and the start of the offsets line are matched, since the first offset
    // byte varies.
    EXPECT_EQ(text.find("ADC15 slopes=\"60 61 62 63 64\"\r\nADC15 offsets=") != std::string::npos,
              c.adc15Lines);
    EXPECT_EQ(text.find("ADC30 slopes=\"120 121 122 123 124\"\r\nADC30 offsets=\"30 31 32 33 "
                        "34\"\r\n") != std::string::npos,
              c.adc30Lines);

    InstrumentService fresh(nullptr);
    fresh.deviceKind = kKindRk20;
    EXPECT_EQ(ReadInfoFile(&fresh, path.c_str()), 1);
    // Offsets starting with 255 are written but not taken back, so in that case only kSetAdc30
    // survives.
    EXPECT_EQ(fresh.savedMask & (kSetAdc15 | kSetAdc30), c.readBack);
    // Reading the file sets the kind's capability word, the same in every case.
    EXPECT_EQ(fresh.device.capabilities, 0x7FFF7u);
    if (c.readBack & kSetAdc30) {
      EXPECT_EQ(std::memcmp(fresh.device.adc30B, b30, 5), 0);
    }
  }
}

TEST_F(SettingsFileTest, LoggerNumbersNotReadAreNotRestoredAsZero) {
  InstrumentService s(nullptr);
  s.deviceKind = kKindRk20;
  s.device.haveMask = kSetName | kSetWake;  // the radio, ports and the rest were not read
  CopyText(s.device.deviceName, "FIELD1");
  s.device.measurementInterval = 600;
  ASSERT_EQ(WriteInfoFile(&s, path.c_str()), 1);
  const std::string text = ReadWholeFile(path);
  // No key of an unread number appears, so a restore from this file cannot send those settings as
  // zeros.
  for (const char* key : {"padc=", "ports=", "rmode=", "rch=", "rsch=", "data="})
    EXPECT_EQ(text.find(key), std::string::npos) << key;

  InstrumentService fresh(nullptr);
  fresh.deviceKind = kKindRk20;
  ASSERT_EQ(ReadInfoFile(&fresh, path.c_str()), 1);
  // The reader sets bits only for the two keys present.
  EXPECT_EQ(fresh.savedMask, kSetName | kSetWake);
  EXPECT_EQ(fresh.device.measurementInterval, 600u);
}

// ---- The readers -----------------------------------------------------------------------------

TEST_F(SettingsFileTest, ReadersNeedTheirKindsTypeLine) {
  struct Case {
    uint8_t kind;
    const char* text;
    int32_t result;
  };
  // Each kind takes one type token, compared whole: "SG" and "ZELQO" fail where "GX" and
  // "ZELQO-LV" pass, and an RK20 needs "Rk20". The RK2 and Linkhold kinds have no reader and give
  // kKindNotSupported.
  const Case cases[] = {
      {kKindSorbexLite, "type=\"TK\"\r\nsn=\"SL-1\"\r\n", kUnrecognised},
      {kKindSorbexLite, "type=\"SLITE\"\r\nsn=\"SL-1\"\r\n", 1},
      {kKindStomatalGauge, "type=\"GX\"\r\nsn=\"GX-1\"\r\n", 1},
      {kKindStomatalGauge, "type=\"SG\"\r\nsn=\"GX-1\"\r\n", kUnrecognised},
      {kKindRk20, "type=\"RK20\"\r\nsn=\"R-1\"\r\n", kUnrecognised},
      {kKindDigitalSensor, "type=\"ZELQO\"\r\naddressInt=\"51\"\r\n", kUnrecognised},
      {kKindRk2, "type=\"RK2\"\r\nsn=\"R-1\"\r\n", kKindNotSupported},
      {kKindLinkhold, "type=\"LH\"\r\n", kKindNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InstrumentService s(nullptr);
    s.deviceKind = c.kind;
    EXPECT_EQ(ParseInfoText(&s, c.text), c.result);
    // A refused text leaves the service untouched: no bit and no serial number.
    if (c.result < 0) {
      EXPECT_EQ(s.settings.settingsMask, 0u);
      EXPECT_EQ(s.savedMask, 0u);
      EXPECT_STREQ(s.settings.serialNumber, "");
    }
  }
}

TEST_F(SettingsFileTest, ValuesEndAtAQuoteOrALineEnd) {
  struct Case {
    const char* text;
    const char* serial;
  };
  // A value ends at the next quote or line end, is cut to 15 characters, and runs to the end of
  // the text when never closed. Keys count only at a line start, so an "sn" inside another value
  // is not taken.
  const Case cases[] = {
      {"type=\"KVD\"\r\nsn=\"AB\"CD\"\r\n", "AB"},
      // A crafted value must not smuggle a second command line to the device.
      {"type=\"KVD\"\r\nsn=\"AB\r\nset -erase \"\r\n", "AB"},
      {"type=\"KVD\"\r\nsn=\"0123456789ABCDEFGHIJ\"\r\n", "0123456789ABCDE"},  // 15 characters
      {"type=\"KVD\"\r\nsn=\"unterminated", "unterminated"},
      // A device named after a key: the key is the one at a line start.
      {"type=\"KVD\"\r\nname=\"snowpk\"\r\nsn=\"KVD-1\"\r\n", "KVD-1"},
      {"type=\"KVD\"\r\nname=\"xsn=\"\r\nsn=\"KVD-2\"\r\n", "KVD-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InstrumentService s(nullptr);
    s.deviceKind = kKindKvd;
    ASSERT_EQ(ParseInfoText(&s, c.text), 1);
    EXPECT_STREQ(s.settings.serialNumber, c.serial);
    // Each case also sets the serial number's bit.
    EXPECT_EQ(s.settings.settingsMask & kInstSerialNumber, kInstSerialNumber);
  }
}

TEST_F(SettingsFileTest, InstrumentReaderBits) {
  struct Case {
    uint8_t kind;
    const char* text;
    uint32_t mask;
  };
  const Case cases[] = {
      // Numbers are found whenever their key is; texts only when not empty.
      {kKindTk7Pro, "type=\"TK\"\nsn=\"\"\ncontr=\"\"\nunits=\"x\"\nadc=\"A\"\n",
       kInstKindKnown | kInstContrast | kInstUnits | kInstAdc},
      // A list ends at its first missing entry.
      {kKindVantor, "type=\"VR\"\ncal00=\"a\"\ncal01=\"b\"\ncal03=\"d\"\n",
       kInstKindKnown | kInstCalibrationList},
      // hadj counts only with tau, and tau only with hadj.
      {kKindSorbex4, "type=\"SB4\"\nhadj=\"0.7\"\n", kInstKindKnown},
      {kKindSorbex4, "type=\"SB4\"\ntau=\"30\"\nhadj=\"\"\n", kInstKindKnown},
      {kKindSorbex4, "type=\"SB4\"\ntau=\"30\"\nhadj=\"0.7\"\nsn=\"S\"\n",
       kInstKindKnown | kInstHadjTau | kInstSerialNumber},
      // Keys of other kinds are not read.
      {kKindSorbexSeries3, "type=\"V3C\"\nsn=\"S\"\nconfig=\"4242\"\nQuorBuild=\"B\"\n",
       kInstKindKnown | kInstConfig | kInstBuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InstrumentService s(nullptr);
    s.deviceKind = c.kind;
    ASSERT_EQ(ParseInfoText(&s, c.text), 1);
    EXPECT_EQ(s.settings.settingsMask, c.mask);
    // The reader records the service's kind as the settings' kind.
    EXPECT_EQ(s.settings.kind, c.kind);
  }
  // Reading a list also clears stale entries past its end: cal02 is missing, so the list stops
  // after cal01 and entry 2 is emptied.
  InstrumentService s(nullptr);
  s.deviceKind = kKindVantor;
  CopyText(s.settings.calibration[2], "stale");
  ASSERT_EQ(ParseInfoText(&s, "type=\"VR\"\ncal00=\"a\"\ncal01=\"b\"\ncal03=\"d\"\n"), 1);
  EXPECT_STREQ(s.settings.calibration[1], "b");
  EXPECT_STREQ(s.settings.calibration[2], "");
}

TEST_F(SettingsFileTest, Rk2bPortsFromTheWritersLineOrFromOlderPortKeys) {
  struct Case {
    const char* ports;
    uint8_t expected[5];
    bool bit;
  };
  // Older files give Port elements instead of a ports line; a port without its own element takes
  // the nearest listed value before it, so port 1 = 4 and port 3 = 6 give {4, 4, 6, 6, 6}. A lone
  // value of 0 gives all zeros and no ports bit.
  const Case cases[] = {
      {"ports=\"1 2 3 0 0\"\r\n", {1, 2, 3, 0, 0}, true},
      {"<Port number=\"1\" value=\"4\"/><Port number=\"3\" value=\"6\"/>", {4, 4, 6, 6, 6}, true},
      {"<Port number=\"2\" value=\"0\"/>", {0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    InstrumentService s(nullptr);
    s.deviceKind = kKindRk2b;
    // This kind's type line is "Rk2b".
    const std::string text = "type=\"Rk2b\"\r\nname=\"F2\"\r\n" + std::string(c.ports);
    ASSERT_EQ(ParseInfoText(&s, text.c_str()), 1);
    EXPECT_EQ(std::memcmp(s.device.ports, c.expected, 5), 0);
    EXPECT_EQ((s.savedMask & kSetPorts) != 0, c.bit);
    // The name is read in every case.
    EXPECT_EQ(s.savedMask & kSetName, kSetName);
  }
}

TEST_F(SettingsFileTest, LoggerReaderRadioAndTraits) {
  InstrumentService s(nullptr);
  s.deviceKind = kKindGatehold;
  ASSERT_EQ(ParseInfoText(&s,
                          "type=\"Gatehold\"\r\nname=\"GATE1\"\r\nsn=\"GH-7\"\r\nwake=\"5\"\r\n"
                          "rch=\"2\"\r\nrsch=\"85\"\r\ndata=\"1\"\r\nQuorBuild=\"G1101\"\r\n"),
            1);
  // A Gatehold has neither a wake interval nor a build text.
  EXPECT_EQ(s.savedMask, kSetName | kSetSerialNumber | kSetRadioChannel | kSetRadioSubchannel |
                             kSetTraits | kSetDataParameter);
  EXPECT_EQ(s.device.traitWord, 0x4001);
  // The subchannel keeps its full value, 85.
  EXPECT_EQ(s.device.radioSubchannel, 85);
  EXPECT_EQ(s.device.measurementInterval, 0u);
  // Reading the file also sets this kind's capability word.
  EXPECT_EQ(s.device.capabilities, 0x24583u);
}

// ---- Files -----------------------------------------------------------------------------------

TEST_F(SettingsFileTest, ReadErrors) {
  service.deviceKind = kKindKvd;
  // A null or empty path is refused before any file is touched.
  EXPECT_EQ(ReadInfoFile(&service, nullptr), kBadArgument);
  EXPECT_EQ(ReadInfoFile(&service, ""), kBadArgument);
  // Nothing at the path yet gives the not-found code.
  EXPECT_EQ(ReadInfoFile(&service, path.c_str()), kSettingsFileNotFound);
  // The folder itself in place of a file gives the bad-handle code.
  EXPECT_EQ(ReadInfoFile(&service, dir.Path("").c_str()), kSettingsFileBadHandle);
  // A pipe (or a device) in the file's place is refused at once instead of waiting for a writer.
  const std::string pipe = testing_support::MakeNonFile(dir.Path("pipe.settings.txt"));
  EXPECT_EQ(ReadInfoFile(&service, pipe.c_str()), kSettingsFileBadHandle);

  // Content over kSettingsFileMaxSize is refused as kOutOfMemory and logged as too large.
  WriteFile(path, "type=\"KVD\"\r\n" + std::string(kSettingsFileMaxSize, ' '));
  EXPECT_EQ(ReadInfoFile(&service, path.c_str()), kOutOfMemory);
  EXPECT_TRUE(Logged("is too large"));

  WriteFile(path, "type=\"KVD\"\r\nsn=\"K-1\"\r\n");
  if (testing_support::DenyReading(path)) {  // root reads whatever the permissions say
    EXPECT_EQ(ReadInfoFile(&service, path.c_str()), kSettingsFileDenied);
    testing_support::RestoreReading(path);
  }
  // With reading allowed again, the same file loads.
  EXPECT_EQ(ReadInfoFile(&service, path.c_str()), 1);
  EXPECT_STREQ(service.settings.serialNumber, "K-1");
}

// A file error comes back in the files' own range, never as a code that a caller would take
// for a device's answer or the user's choice (as -21 "no answer" for EISDIR, -40 "cancelled"
// for ELOOP); the reader's callers get the three codes they tell the user about.
TEST_F(SettingsFileTest, FileErrorsAreNeverDeviceOrUserOutcomes) {
  using testing_support::FailingFiles;
  struct Case {
    int error;
    int32_t read;  // ReadInfoFile's result
  };
  // ENOENT, EACCES, EPERM, EISDIR and EBADF map to the three codes callers report; every other
  // errno comes back as platform::FileError of itself, whatever result code its plain number would
  // look like.
  const Case cases[] = {
      {ENOENT, kSettingsFileNotFound},
      {EACCES, kSettingsFileDenied},
      {EPERM, kSettingsFileDenied},
      {EISDIR, kSettingsFileBadHandle},  // 21
      {EBADF, kSettingsFileBadHandle},
      {EINTR, platform::FileError(EINTR)},
      {EIO, platform::FileError(EIO)},                    // 5, "port in use"
      {15, platform::FileError(15)},                      // ENOTBLK on Linux
      {EROFS, platform::FileError(EROFS)},                // 30, "not recognised"
      {ENAMETOOLONG, platform::FileError(ENAMETOOLONG)},  // 36, "not initialised"
      {ELOOP, platform::FileError(ELOOP)},                // 40, "cancelled"
      {ECANCELED, platform::FileError(ECANCELED)},
  };
  service.deviceKind = kKindKvd;
  // A held serial number gives the writer something to write.
  CopyText(service.settings.serialNumber, "K-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    {
      // FailingFiles makes the read fail with the case's errno.
      FailingFiles files(FailingFiles::kRead, c.error);
      EXPECT_EQ(ReadInfoFile(&service, path.c_str()), c.read);
      // Exactly one attempt, EINTR included.
      EXPECT_EQ(files.calls, 1);
    }
    {
      FailingFiles files(FailingFiles::kReplace, c.error);
      const int32_t rc = WriteInfoFile(&service, path.c_str());
      // Write errors never get the reader's three codes, ENOENT and EACCES included; each one is
      // FileError of its errno.
      EXPECT_EQ(rc, platform::FileError(c.error));
      EXPECT_TRUE(platform::IsFileError(rc));
      EXPECT_EQ(files.calls, 1);
      // The log line carries the plain errno, not the returned code.
      EXPECT_TRUE(Logged("WriteInfoFile got error " + std::to_string(c.error) +
                         " trying to open settings file " + path));
    }
  }
  // Neither the failing reads nor the failing writes leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsFileTest, WriteErrorsLeaveNoFile) {
  service.deviceKind = kKindKvd;
  EXPECT_EQ(WriteInfoFile(&service, ""), kBadArgument);
  const std::string missing = dir.Path("no/such/folder.settings.txt");
  // A folder that does not exist gives FileError(ENOENT), logged with errno 2.
  EXPECT_EQ(WriteInfoFile(&service, missing.c_str()), platform::FileError(ENOENT));
  EXPECT_TRUE(Logged("WriteInfoFile got error 2 trying to open settings file " + missing));
}

TEST_F(SettingsFileTest, AFailedWriteKeepsTheEarlierFileWhole) {
  service.deviceKind = kKindVantor;
  CopyText(service.settings.serialNumber, "VR-1");
  ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
  const std::string earlier = ReadWholeFile(path);
  // Filling every calibration entry makes the new file larger than the earlier one.
  for (size_t i = 0; i < kCalibrationEntries; ++i)
    FormatText(service.settings.calibration[i], kCalibrationEntrySize, "entry %d",
               static_cast<int>(i));
  int32_t rc;
  {
    // The limit sits 64 bytes above the earlier file's size, so the larger write fails with EFBIG,
    // logged as 27.
    testing_support::ScopedFileSizeLimit limit(earlier.size() + 64);
    if (!limit.Active()) GTEST_SKIP() << "this system limits no file's size for a process";
    rc = WriteInfoFile(&service, path.c_str());
  }
  EXPECT_EQ(rc, platform::FileError(EFBIG));
  // The earlier file is left byte for byte.
  EXPECT_EQ(ReadWholeFile(path), earlier);
  EXPECT_EQ(Files(), std::vector<std::string>{"FIELD1.settings.txt"});  // nothing half-written
  EXPECT_TRUE(Logged("WriteInfoFile got error 27 trying to open settings file " + path));
  EXPECT_TRUE(Logged("an earlier settings file is left as it was"));
}

TEST_F(SettingsFileTest, ALeftoverOfACrashedWriteIsNeitherReadNorKept) {
  service.deviceKind = kKindKvd;
  CopyText(service.settings.serialNumber, "K-1");
  ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
  WriteFile(path + ".new", "type=\"KVD\"\r\nsn=\"HALF");  // a run that died mid-write
  InstrumentService reader(nullptr);
  reader.deviceKind = kKindKvd;
  // The reader takes the settings file, not the leftover.
  ASSERT_EQ(ReadInfoFile(&reader, path.c_str()), 1);
  EXPECT_STREQ(reader.settings.serialNumber, "K-1");

  CopyText(service.settings.serialNumber, "K-2");
  ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
  EXPECT_NE(ReadWholeFile(path).find("sn=\"K-2\"\r\n"), std::string::npos);
  // The next successful write leaves no .new file.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST_F(SettingsFileTest, ReplacingAFileKeepsDatedBackupsTheNewestFive) {
  testing_support::ScopedTimeZone tz("UTC0");
  // A fixed UTC wall time makes the backup names known in advance; each carries the time of the
  // write that replaced its file.
  clock.SetWallTime(testing_support::UtcTime(2026, 12, 7, 10, 5, 3));
  service.deviceKind = kKindKvd;
  std::vector<std::string> written;
  for (int run = 0; run < 8; ++run) {
    FormatText(service.settings.serialNumber, kInstSerialSize, "K-%d", run);
    ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
    written.push_back(ReadWholeFile(path));
    // Writing the same settings again keeps no copy of them.
    ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
    // Advance(1000) moves the wall clock one second, as the names show. Run 1 writes at 10:05:04,
    // runs 2 and 3 both at 10:05:05, and run 7 at 10:05:09. Run 3's backup of run 2's file gets
    // "-2" because 100505.bak already holds run 1's. The seven backups are pruned to the newest
    // five, so 100504 and 100505 are gone.
    if (run != 2) clock.Advance(1000);  // runs 2 and 3 fall in the same second
  }
  const std::string base = "FIELD1.settings.txt";
  const std::vector<std::string> expected = {
      base,
      base + ".20261207-100505-2.bak",  // run 2's file, replaced by run 3 in the same second
      base + ".20261207-100506.bak",    // run 3's, replaced by run 4
      base + ".20261207-100507.bak",
      base + ".20261207-100508.bak",
      base + ".20261207-100509.bak",
  };
  EXPECT_EQ(Files(), expected);
  // The settings file holds the last run, and each backup holds the file it replaced.
  EXPECT_EQ(ReadWholeFile(path), written[7]);
  EXPECT_EQ(ReadWholeFile(dir.Path(base + ".20261207-100505-2.bak")), written[2]);
  EXPECT_EQ(ReadWholeFile(dir.Path(base + ".20261207-100509.bak")), written[6]);
}

// ---- Save and restore ------------------------------------------------------------------------

class SaveRestoreTest : public SettingsFileTest {};

TEST_F(SaveRestoreTest, RestoreRightAfterASaveUsesMemory) {
  ASSERT_EQ(Connect("KVD"), 1);
  line.Answer("get -sn\r", "\r\nKVD-311\r\n>", 20);
  line.Answer("get -i\r", "\r\nKVD1\r\n>", 20);
  // The capture asks for the serial number and the name, writes the file, and keeps the settings
  // in memory.
  ASSERT_EQ(QPSaveInfo(&service, path.c_str()), 1);
  EXPECT_EQ(service.settingsHeld, 1);
  EXPECT_EQ(service.savedMask, kInstName | kInstSerialNumber);
  EXPECT_TRUE(Logged("QPSaveInfo successfully retreived and saved device settings to a temp file"));
  // With the file gone, the restore can only use what memory holds.
  ASSERT_EQ(std::filesystem::remove(path), true);

  line.written.clear();
  line.Answer("set -", "\r\nOK\r\n>", 20);
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), nullptr), 1);
  // The held KVD settings go out serial number first, then name.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"set -sn KVD-311", "set -i KVD1"}));
  EXPECT_TRUE(Logged("QPRestoreInfo successfully restored device setting"));
}

TEST_F(SaveRestoreTest, RestoreWithoutHeldSettingsOrFile) {
  ASSERT_EQ(Connect("KVD"), 1);
  // Nothing held and no file: the not-found code comes back, logged as -102, and nothing reaches
  // the device.
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), nullptr), kSettingsFileNotFound);
  EXPECT_TRUE(
      Logged("QPRestoreInfo received error -102 trying to read device settings from " + path));
  EXPECT_EQ(line.written, "");
  EXPECT_EQ(service.settingsHeld, 0);
}

TEST_F(SaveRestoreTest, UninitialisedLoggerSavesNothing) {
  // This logger replies with bare CRs.
  line.Expect("get -ver\r", "\rRK20 1.19\r>", 20);
  ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
  // Earlier held settings, to show that a refused save clears them.
  service.settingsHeld = 1;
  service.savedMask = 0x3;
  // An empty name gives kNotInitialised, and no file is written.
  line.Answer("get -i\r", "\r\r>", 20);
  EXPECT_EQ(QPSaveInfo(&service, path.c_str()), kNotInitialised);
  EXPECT_EQ(service.settingsHeld, 0);
  EXPECT_EQ(service.savedMask, 0u);
  EXPECT_TRUE(Logged("QPSaveInfo does not save data for an uninitialized device"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SaveRestoreTest, KindsWithoutSettingsAndFailedCaptures) {
  line.Expect("get -ver\r", "LH 9.99\r\n>", 20);
  QPConnect(&service, "ttyUSB0", 2, 3, &identity);
  // A Linkhold capture is refused with kKindNotSupported, logged as -13.
  service.deviceKind = kKindLinkhold;
  EXPECT_EQ(QPSaveInfo(&service, path.c_str()), kKindNotSupported);
  EXPECT_TRUE(Logged("QPSaveInfo received error -13 trying to collect device settings"));
  QPDisconnect(&service);

  line = FakeLine();
  ASSERT_EQ(Connect("KVD"), 1);
  // A KVD with nothing scripted gives kNoAnswer, holds nothing and writes no file.
  EXPECT_EQ(QPSaveInfo(&service, path.c_str()), kNoAnswer);
  EXPECT_EQ(service.settingsHeld, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SaveRestoreTest, PartialCaptureIsSavedAndAFailedWriteKeepsTheSettings) {
  ASSERT_EQ(Connect("TK"), 1);
  line.Answer("get -contr\r", "\r\nERROR\r\n>", 20);
  // Every other query answers 7, so the serial number is "7".
  line.Answer("get -", "\r\n7\r\n>", 20);
  EXPECT_EQ(QPSaveInfo(&service, path.c_str()), 1);
  EXPECT_EQ(service.savedMask, 0x8192u & ~kInstContrast);
  EXPECT_EQ(service.missedMask, kInstContrast);
  EXPECT_TRUE(Logged("QPSaveInfo could not collect: contrast"));
  EXPECT_NE(ReadWholeFile(path).find("sn=\"7\"\r\n"), std::string::npos);

  // Held state is cleared so the next call shows that a failed write still leaves the new capture
  // held.
  service.settingsHeld = 0;
  const std::string missing = dir.Path("gone/x.settings.txt");
  // FileError(ENOENT) is the -10002 in the log line.
  EXPECT_EQ(QPSaveInfo(&service, missing.c_str()), platform::FileError(ENOENT));
  EXPECT_EQ(service.settingsHeld, 1);
  EXPECT_TRUE(
      Logged("QPSaveInfo received error -10002 trying to save device settings to a temp file"));
}

// GetInstInfo gives the code of its last query when only that one failed: with the other
// settings read, the capture is a partial one all the same, saved with what it got.
TEST_F(SaveRestoreTest, ACaptureWhoseLastSettingFailedIsPartial) {
  ASSERT_EQ(Connect("VR"), 1);
  line.Answer("get -cal 0\r", "\r\n\r\n>", 20);
  line.Answer("get -", "\r\n5\r\n>", 20);
  // Only the calibration list failed, so the save succeeds and records the list as missed.
  EXPECT_EQ(QPSaveInfo(&service, path.c_str()), 1);
  EXPECT_EQ(service.missedMask, kInstCalibrationList);
  // SettingNames gives the readable name of the missed bits.
  EXPECT_EQ(SettingNames(kKindVantor, service.missedMask), "calibration list");
  EXPECT_EQ(service.settingsHeld, 1);
  EXPECT_NE(ReadWholeFile(path).find("sn=\"5\"\r\n"), std::string::npos);

  // A device that stopped answering is no partial capture.
  line = FakeLine();
  service.settings = InstrumentSettings{};
  service.settingsHeld = 0;
  ASSERT_EQ(Connect("VR"), 1);
  line.Answer("get -sn\r", "\r\nVR-1\r\n>", 20);
  // Only the serial number answers: the capture stops at the next query, nothing is held, and
  // every other bit counts as missed.
  EXPECT_EQ(QPSaveInfo(&service, dir.Path("other.settings.txt").c_str()), kNoAnswer);
  EXPECT_EQ(service.settingsHeld, 0);
  EXPECT_EQ(service.missedMask, 0xFC8013u & ~kInstSerialNumber);
}

TEST_F(SaveRestoreTest, Sorbex4ConfigFollowsTheNewSerialNumber) {
  struct Case {
    const char* config;
    const char* oldSerial;
    const char* newSerial;
    const char* sentSerial;
    const char* sentConfig;
  };
  // The config moves by the difference of the two serials' character sums, modulo 2^32. "AB" to
  // "AC" adds 1 to 1000. " -5" reads as -5, and "A" to "B" makes it -4, written 4294967292. For
  // "\xE9", 10 plus -23 gives -13, written 4294967283.
  const Case cases[] = {
      {"1000", "AB", "AC", "AC", "1001"},
      {" -5", "A", "B", "B", "4294967292"},      // -4, written unsigned
      {"x7", "", "Z", "Z", "90"},                // no digits: 0
      {"10", "", "\xE9", "\xE9", "4294967283"},  // characters count as signed bytes: 10 - 23
      // Only the 15 characters kept count: 'A' to 'O' sum to 1080.
      {"0", "", "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNO", "1080"},
      // The config is an unsigned 32-bit number: values of 2^31 and above are read as they are.
      {"4294967000", "A", "B", "B", "4294967001"},
      {"2147483648", "B", "A", "A", "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newSerial);
    line = FakeLine();
    ASSERT_EQ(Connect("SB4"), 1);
    // Reset, then held with only the config bit: memory is used, and the serial number goes out
    // because a new one is given.
    service.settings = InstrumentSettings{};
    CopyText(service.settings.config, c.config);
    CopyText(service.settings.serialNumber, c.oldSerial);
    service.settings.settingsMask = kInstKindKnown | kInstConfig;
    service.settingsHeld = 1;
    line.Answer("set -", "\r\nOK\r\n>", 20);
    EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), c.newSerial), 1);
    EXPECT_EQ(Commands(), (std::vector<std::string>{std::string("set -sn ") + c.sentSerial,
                                                    std::string("set -config ") + c.sentConfig}));
    QPDisconnect(&service);
  }
}

// The same number read from the settings file.
TEST_F(SaveRestoreTest, Sorbex4ConfigFromTheFileIsUnsigned) {
  // From the file, 3000000000 plus 'C' minus 'A', which is 2, gives 3000000002, past the signed
  // 32-bit range.
  WriteFile(path, Header() + "type=\"SB4\"\r\nsn=\"A\"\r\nconfig=\"3000000000\"\r\n");
  ASSERT_EQ(Connect("SB4"), 1);
  line.Answer("set -", "\r\nOK\r\n>", 20);
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), "C"), 1);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"set -sn C", "set -config 3000000002"}));
}

// A restore of the serial number alone (the capture failed and the user went on) has no config
// to adjust: the device keeps its own.
TEST_F(SaveRestoreTest, Sorbex4SerialNumberOnlyLeavesTheConfigAlone) {
  ASSERT_EQ(Connect("SB4"), 1);
  service.settings.settingsMask = kInstSerialNumber;
  service.settingsHeld = 1;
  line.Answer("set -", "\r\nOK\r\n>", 20);
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), "SB4-9"), 1);
  // Only the serial number goes out, with no config command.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"set -sn SB4-9"}));
}

// An empty new serial number is no new serial number: the held one is restored as it is.
TEST_F(SaveRestoreTest, AnEmptyNewSerialNumberIsNone) {
  struct Case {
    const char* token;
    const char* file;
    std::vector<std::string> sent;
  };
  // With an empty new serial, KVD and RK20 send only their names, and SB4 sends its file's "AB"
  // with the config unchanged.
  const Case cases[] = {
      {"KVD", "type=\"KVD\"\r\nname=\"KVD1\"\r\n", {"set -i KVD1"}},
      {"SB4",
       "type=\"SB4\"\r\nconfig=\"1000\"\r\nsn=\"AB\"\r\n",
       {"set -sn AB", "set -config 1000"}},
      {"RK20", "type=\"Rk20\"\r\nname=\"FIELD1\"\r\n", {"set -i FIELD1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    line = FakeLine();
    service.settings = InstrumentSettings{};
    service.device = DeviceRecord{};
    WriteFile(path, Header() + c.file);
    ASSERT_EQ(Connect(c.token), 1);
    // Nothing held, so each restore reads the file.
    service.settingsHeld = 0;
    line.Answer("set -", "\r\nOK\r\n>", 20);
    EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), ""), 1);
    EXPECT_EQ(Commands(), c.sent);
    QPDisconnect(&service);
  }
  EXPECT_TRUE(Logged("QPRestoreInfo: the new serial number is empty; none is sent"));
}

TEST_F(SaveRestoreTest, LoggerRestoreFromTheFileWithANewSerialNumber) {
  WriteFile(path,
            Header() + "type=\"Rk20\"\r\nname=\"FIELD1\"\r\nsn=\"RK20-1\"\r\nwake=\"300\"\r\n");
  line.Expect("get -ver\r", "\rRK20 1.19\r>", 20);
  ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
  line.written.clear();
  line.Answer("set -", "\rOK\r>", 20);
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), "RK20-NEW"), 1);
  // The logger restore sends name, serial number, then wake interval; the new serial number takes
  // the place of the file's RK20-1.
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"set -i FIELD1", "set -sn RK20-NEW", "set -w 300"}));
  // A restore from the file leaves the settings held.
  EXPECT_EQ(service.settingsHeld, 1);
  EXPECT_TRUE(Logged("QPRestoreInfo successfully restored device setting"));

  // A file that names nothing the logger can take writes nothing: not a success.
  WriteFile(path, Header() + "type=\"Rk20\"\r\n");
  service.settingsHeld = 0;
  line.written.clear();
  // Nothing to send gives kNotSupported, logged as -1.
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), nullptr), kNotSupported);
  EXPECT_TRUE(Logged("QPRestoreInfo received error -1 trying to upload device settings"));
}

TEST_F(SaveRestoreTest, LoggerRestoreLeavesTheSettingsWrittenInTheHaveMask) {
  struct Case {
    const char* wakeReply;
    int32_t result;
    uint32_t have;
  };
  const Case cases[] = {
      {"\rOK\r>", 1, kSetName | kSetSerialNumber | kSetWake},
      // A refused setting is not claimed as restored; the others still count as a restore.
      {"\rERROR\r>", kSomeFailed, kSetName | kSetSerialNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wakeReply);
    line = FakeLine();
    WriteFile(path,
              Header() + "type=\"Rk20\"\r\nname=\"FIELD1\"\r\nsn=\"RK20-1\"\r\nwake=\"300\"\r\n");
    line.Expect("get -ver\r", "\rRK20 1.19\r>", 20);
    ASSERT_EQ(QPConnect(&service, "ttyUSB0", 2, 3, &identity), 1);
    service.settingsHeld = 0;
    // The specific wake answer is registered before the catch-all.
    line.Answer("set -w", c.wakeReply, 20);
    line.Answer("set -", "\rOK\r>", 20);
    EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), nullptr), c.result);
    // haveMask ends up holding the settings the device confirmed.
    EXPECT_EQ(service.device.haveMask, c.have);
    QPDisconnect(&service);
  }
  // A partial restore is not logged as an upload error.
  EXPECT_FALSE(Logged("trying to upload device settings"));
}

TEST_F(SaveRestoreTest, SensorRestoreSetsAddressThenCalibration) {
  WriteFile(path, Header() + "type=\"ZELQO-LV\"\r\naddressInt=\"51\"\r\ncalibration=\"1.5 2\"\r\n");
  ASSERT_EQ(Connect("KVD"), 1);
  service.deviceKind = kKindDigitalSensor;
  line.Answer("?A3!", "3\r\n", 50);
  line.Answer("?X51.5 2!", "3OK\r\n", 50);
  EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), nullptr), 1);
  const size_t address = line.written.find("?A3!");
  ASSERT_NE(address, std::string::npos);
  // The calibration command is written after the address command.
  EXPECT_GT(line.written.find("?X51.5 2!"), address);
}

TEST_F(SaveRestoreTest, SensorFileWithoutAUsableAddressLeavesTheAddressAlone) {
  // No address line, a code of 0, or 34: in none of these is an address sent.
  for (const char* address : {"", "addressInt=\"0\"\r\n", "addressInt=\"34\"\r\n"}) {
    SCOPED_TRACE(address);
    line = FakeLine();
    WriteFile(path, Header() + "type=\"ZELQO-LV\"\r\n" + address + "calibration=\"1.5 2\"\r\n");
    ASSERT_EQ(Connect("KVD"), 1);
    service.deviceKind = kKindDigitalSensor;
    service.settingsHeld = 0;
    // Only the calibration is answered, and the restore still succeeds.
    line.Answer("?X51.5 2!", "0OK\r\n", 50);
    EXPECT_EQ(QPRestoreInfo(&service, path.c_str(), nullptr), 1);
    EXPECT_EQ(line.written.find("?A"), std::string::npos);
    EXPECT_TRUE(Logged("QPRestoreInfo has no valid sensor address to restore"));
    // Written again, the file holds no NUL or quote for the address.
    ASSERT_EQ(WriteInfoFile(&service, path.c_str()), 1);
    // An unusable address is written back empty, with addressInt 0.
    EXPECT_NE(ReadWholeFile(path).find("address=\"\"\r\naddressInt=\"0\"\r\n"), std::string::npos);
    QPDisconnect(&service);
  }
}

}  // namespace
