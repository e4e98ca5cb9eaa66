/*
 * Checks the text event log: each LogMessage that passes the level filter appends one line of
 * local date and time, tag and formatted message ended by CR LF, and the file is created only
 * then. The fixture supplies a temporary folder, a virtual clock that sets the stamp and a UTC
 * zone that single tests override; EventLog objects are built per test from a path, a level and a
 * flag that deletes an existing file at once. GetSize gives the file's length, or a negative
 * number when there is no file.
 */
#include "serial/event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::ScopedTimeZone;
using testing_support::TempDir;
using testing_support::UtcTime;
using testing_support::VirtualClock;

class EventLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  VirtualClock clock;
  // UTC by default, so the stamps match the UTC times the tests set.
  ScopedTimeZone tz{"UTC0"};
  std::string path = dir.Path("quorbsl.log");
};

TEST_F(EventLogTest, WritesStampTagMessageAndCrLf) {
  clock.SetWallTime(UtcTime(2026, 12, 7, 9, 5, 3));
  EventLog log(path.c_str(), kLogDetail, false);
  int32_t n =
      LogMessage(&log, kLogMilestone, "QuorBSL", "BSLSendAddress (%05X) successful", 0x1100);
  // 61 000 ms on the virtual clock moves 9:05:03 to 9:06:04.
  clock.Advance(61'000);
  LogMessage(&log, kLogError, "ttyUSB0", "QSClose failed to close comm port (error %d)", 5);

  // Day and hour unpadded, minutes and seconds padded, then " - ", the tag, ": " and the message;
  // the call returns the bytes written.
  const std::string first = "7 Dec 2026 9:05:03 - QuorBSL: BSLSendAddress (01100) successful\r\n";
  EXPECT_EQ(n, static_cast<int32_t>(first.size()));
  EXPECT_EQ(
      ReadWholeFile(path),
      first + "7 Dec 2026 9:06:04 - ttyUSB0: QSClose failed to close comm port (error 5)\r\n");
  EXPECT_EQ(GetSize(&log), static_cast<int64_t>(ReadWholeFile(path).size()));
}

TEST_F(EventLogTest, StampUsesLocalTime) {
  ScopedTimeZone eastern("EST5EDT,M3.2.0,M11.1.0");
  // Daylight time is four hours behind UTC, putting the stamp on the previous day.
  clock.SetWallTime(UtcTime(2026, 5, 1, 3, 0, 9));  // 23:00:09 on 30 April, daylight time
  EventLog log(path.c_str(), kLogError, false);
  LogMessage(&log, kLogError, "T", "x");
  EXPECT_EQ(ReadWholeFile(path), "30 Apr 2026 23:00:09 - T: x\r\n");
}

TEST_F(EventLogTest, LevelFiltersMessages) {
  struct Case {
    uint32_t logLevel;
    uint32_t messageLevel;
    bool written;
  };
  // A message is written only when its level is no higher than the log's: level 1 takes 0 and 1,
  // level 30 takes up to 30, and level 0 refuses 1.
  const Case cases[] = {{1, 0, true},    {1, 1, true},   {1, 10, false}, {1, 30, false},
                        {1, 40, false},  {30, 0, true},  {30, 10, true}, {30, 30, true},
                        {30, 40, false}, {40, 40, true}, {0, 1, false}};
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    EventLog log(path.c_str(), c.logLevel, false);
    int32_t n = LogMessage(&log, c.messageLevel, "T", "m");
    EXPECT_EQ(n > 0, c.written) << "log " << c.logLevel << " message " << c.messageLevel;
    EXPECT_EQ(std::filesystem::exists(path), c.written)
        << "log " << c.logLevel << " message " << c.messageLevel;
  }
}

TEST_F(EventLogTest, OnlyKnownLevelsAreAccepted) {
  // An unknown level at construction falls back to kLogError.
  EventLog log(path.c_str(), 5, false);
  EXPECT_EQ(log.level, kLogError);
  EXPECT_FALSE(SetLevel(&log, 5));
  EXPECT_EQ(log.level, kLogError);
  for (uint32_t level : {0u, 1u, 10u, 30u, 40u}) {
    EXPECT_TRUE(SetLevel(&log, level));
    EXPECT_EQ(log.level, level);
  }
  // 31 is refused, and the 40 set last in the loop stays.
  EXPECT_FALSE(SetLevel(&log, 31));
  EXPECT_EQ(log.level, 40u);
  EXPECT_FALSE(SetLevel(nullptr, 1));
}

TEST_F(EventLogTest, FileIsCreatedOnlyByAWrittenMessage) {
  EventLog log(path.c_str(), kLogError, false);
  EXPECT_FALSE(std::filesystem::exists(path));
  // With no file yet, GetSize is negative.
  EXPECT_LT(GetSize(&log), 0);
  EXPECT_EQ(LogMessage(&log, kLogDetail, "T", "filtered"), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_LT(GetSize(&log), 0);
}

TEST_F(EventLogTest, MissingFolderLosesTheEventQuietly) {
  const std::string missing = dir.Path("no/such/folder/log.txt");
  // No folder is made for the path; the call returns 0 and the size stays negative.
  EventLog log(missing.c_str(), kLogTraffic, true);
  EXPECT_EQ(LogMessage(&log, kLogError, "T", "lost %d", 1), 0);
  EXPECT_LT(GetSize(&log), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("no")));
}

TEST_F(EventLogTest, AppendsOrDeletesExistingFile) {
  {
    EventLog log(path.c_str(), kLogError, false);
    LogMessage(&log, kLogError, "T", "one");
  }
  {
    // false keeps the existing file and appends to it.
    EventLog log(path.c_str(), kLogError, false);  // appends
    LogMessage(&log, kLogError, "T", "two");
  }
  std::string both = ReadWholeFile(path);
  EXPECT_NE(both.find("T: one\r\n"), std::string::npos);
  EXPECT_NE(both.find("T: two\r\n"), std::string::npos);

  // true removes the file at construction, before any message is logged.
  EventLog fresh(path.c_str(), kLogError, true);  // deletes at once
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EventLogTest, NullNameMeansErrorTxtInCurrentFolder) {
  const auto old = std::filesystem::current_path();
  // The working folder is switched so that the relative error.txt lands in the temp folder, and
  // restored right after the write so later tests run in the old folder.
  std::filesystem::current_path(dir.dir());
  EventLog log(nullptr, kLogError, false);
  LogMessage(&log, kLogError, "T", "here");
  std::filesystem::current_path(old);
  EXPECT_EQ(log.fileName, "error.txt");
  EXPECT_TRUE(std::filesystem::exists(dir.Path("error.txt")));
}

TEST_F(EventLogTest, NullLogAndDeviceTextAreSafe) {
  EXPECT_EQ(LogMessage(nullptr, kLogError, "T", "nothing"), 0);
  EXPECT_LT(GetSize(nullptr), 0);
  EventLog log(path.c_str(), kLogError, false);
  // Passed as an argument, the device text's % sequences are printed as they stand, not expanded.
  const char* deviceText = "%s%n%x";  // text read from a device goes in as an argument
  // A null tag prints as empty, leaving " - : ".
  LogMessage(&log, kLogError, nullptr, "answer \"%s\"", deviceText);
  EXPECT_EQ(ReadWholeFile(path).substr(ReadWholeFile(path).find(" - ")),
            " - : answer \"%s%n%x\"\r\n");
}

// One line per event: control characters inside a message (a device's raw answer, a version
// text) are written escaped, never raw, so they cannot break or rewrite a line.
TEST_F(EventLogTest, ControlCharactersInAMessageAreEscaped) {
  struct Case {
    std::string text;
    std::string written;
  };
  // CR, LF and tab become \r, \n and \t; other control bytes and DEL become \x followed by two
  // uppercase hex digits.
  const Case cases[] = {
      {"\r\nKVD 1.30\r\n>", "\\r\\nKVD 1.30\\r\\n>"},
      {"a\tb\x01"
       "c\x1b[2Jd\x7f",
       "a\\tb\\x01c\\x1B[2Jd\\x7F"},
      {"caf\xe9 \\ ok", "caf\xe9 \\ ok"},  // other bytes and the backslash stay as they are
  };
  clock.SetWallTime(UtcTime(2026, 12, 7, 9, 5, 3));
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    EventLog log(path.c_str(), kLogError, false);
    const int32_t n = LogMessage(&log, kLogError, "ttyUSB0", "heard \"%s\"", c.text.c_str());
    const std::string line = "7 Dec 2026 9:05:03 - ttyUSB0: heard \"" + c.written + "\"\r\n";
    EXPECT_EQ(ReadWholeFile(path), line) << c.written;
    // The return counts the escaped bytes, not the raw ones.
    EXPECT_EQ(n, static_cast<int32_t>(line.size())) << c.written;
  }
  std::filesystem::remove(path);
  EventLog log(path.c_str(), kLogError, false);
  // Control characters in the tag and in the format text are escaped as well.
  LogMessage(&log, kLogError, "pts/\n3", "two\rlines\n");  // in the format and the tag too
  EXPECT_EQ(ReadWholeFile(path), "7 Dec 2026 9:05:03 - pts/\\n3: two\\rlines\\n\r\n");
}

}  // namespace
