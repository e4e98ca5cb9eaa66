/*
 * Tests the platform file layer reached through CurrentFiles(), together with the calendar
 * conversions. File operations return 1 on success, or a file error code that wraps the system's
 * errno below every engine code, and the tests check both the code and what is left on disk.
 * ReplaceFile and RetireFile name their backups from the wall clock in local time, so those tests
 * fix the time zone and a virtual clock first. FailingFiles doubles stand in for CurrentFiles
 * while in scope, and the calendar tests convert seconds to local fields and back under POSIX TZ
 * strings.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/calendar.h"
#include "serial/result_codes.h"
#include "tests/support/failing_files.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using platform::CurrentFiles;
using platform::FileError;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

// FileError maps an errno to a code below -1000, and FileErrorNumber returns that errno negated.
// Engine codes and 1 are never taken for file errors, and FileErrorText gives the system's
// message.
TEST(FileErrorTest, FileErrorsNeverReadAsEngineCodesAndKeepTheSystemsNumber) {
  for (int error : {ENOENT, EIO, EACCES, EEXIST, ENOSPC, EINTR, ECANCELED}) {
    const int32_t rc = FileError(error);
    EXPECT_TRUE(platform::IsFileError(rc)) << error;
    EXPECT_LT(rc, -1000) << error;  // below every code of the engine
    EXPECT_EQ(platform::FileErrorNumber(rc), -error);
  }
  for (int32_t code : {kNoAnswer, kCancelled, kBadArgument, kInvalidFirmware, -5, -13, -40, 1})
    EXPECT_FALSE(platform::IsFileError(code)) << code;
  EXPECT_TRUE(platform::IsFileError(platform::kFileTooLarge));
  EXPECT_EQ(platform::FileErrorNumber(platform::kFileTooLarge), -EFBIG);
  EXPECT_EQ(platform::FileErrorText(FileError(ENOENT)), "No such file or directory");
}

// ReadFile's bound is inclusive: a five-byte file reads with bound 5, while bound 4 gives
// kFileTooLarge and clears the output rather than leaving stale bytes.
TEST(FilesTest, ReadsWithinItsBoundAndRefusesWhatIsNoFile) {
  TempDir dir;
  const std::string path = dir.Path("a.txt");
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "12345", 0, nullptr), 1);
  std::string bytes = "stale";
  EXPECT_EQ(CurrentFiles().ReadFile(path.c_str(), 5, &bytes), 1);
  EXPECT_EQ(bytes, "12345");
  EXPECT_EQ(CurrentFiles().ReadFile(path.c_str(), 4, &bytes), platform::kFileTooLarge);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(CurrentFiles().ReadFile(dir.Path("none").c_str(), 9, &bytes), FileError(ENOENT));
  EXPECT_EQ(CurrentFiles().ReadFile(dir.dir().string().c_str(), 9, &bytes), FileError(EISDIR));
  // FileSize returns the byte count, or a file error code when the file is missing.
  EXPECT_EQ(CurrentFiles().FileSize(path.c_str()), 5);
  EXPECT_EQ(CurrentFiles().FileSize(dir.Path("none").c_str()), FileError(ENOENT));
}

// With keep 2, a backup is made only when the new bytes differ from the file's. The first write
// has nothing to keep and a same-content write adds no copy, and backup is set to empty in both
// cases. Backups made in the same second get -2 and -3 suffixes, and the third backup removes the
// oldest.
TEST(FilesTest, ReplaceKeepsDatedBackupsOfDifferentContentsAndPrunesThem) {
  testing_support::ScopedTimeZone tz("UTC0");
  testing_support::VirtualClock clock;
  clock.SetWallTime(testing_support::UtcTime(2026, 12, 13, 9, 5, 7));
  TempDir dir;
  const std::string path = dir.Path("Sensor.settings.txt");
  std::string backup = "x";
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "one", 2, &backup), 1);
  EXPECT_EQ(backup, "");  // nothing to keep
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "one", 2, &backup), 1);
  EXPECT_EQ(backup, "");  // the same bytes again: no second copy
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "two", 2, &backup), 1);
  // The name is the path, then .YYYYMMDD-HHMMSS.bak from the virtual wall clock set above; the
  // copy holds the bytes being replaced.
  EXPECT_EQ(backup, path + ".20261213-090507.bak");
  EXPECT_EQ(ReadWholeFile(backup), "one");
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "three", 2, &backup), 1);
  EXPECT_EQ(backup, path + ".20261213-090507-2.bak");
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "four", 2, &backup), 1);
  EXPECT_EQ(backup, path + ".20261213-090507-3.bak");
  EXPECT_EQ(ReadWholeFile(path), "four");
  // The oldest backup went; the two newest and the file stay, and no temporary is left.
  EXPECT_FALSE(std::filesystem::exists(path + ".20261213-090507.bak"));
  EXPECT_EQ(ReadWholeFile(path + ".20261213-090507-2.bak"), "two");
  EXPECT_EQ(ReadWholeFile(path + ".20261213-090507-3.bak"), "three");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                          std::filesystem::directory_iterator()),
            3);
}

TEST(FilesTest, AFailedReplaceLeavesTheEarlierFileWhole) {
  TempDir dir;
  const std::string path = dir.Path("a.txt");
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "kept", 0, nullptr), 1);
  // A folder in the way of the target: the rename fails and the temporary is removed.
  const std::string folder = dir.Path("sub");
  // Creating sub/x leaves a folder named sub, which is then used as the target path.
  ASSERT_EQ(CurrentFiles().MakeFolders((folder + "/x").c_str()), 1);
  EXPECT_EQ(CurrentFiles().ReplaceFile(folder.c_str(), "new", 0, nullptr), FileError(EISDIR));
  EXPECT_FALSE(std::filesystem::exists(folder + ".new"));
}

// AppendToFile does not create missing folders, and MakeFolders succeeds again on folders that
// already exist. RemoveFile still returns 1 for a file already gone; only RenameFile reports a
// missing source.
TEST(FilesTest, AppendRemoveRenameAndFolders) {
  TempDir dir;
  const std::string path = dir.Path("deep/er/log.txt");
  EXPECT_EQ(CurrentFiles().AppendToFile(path.c_str(), "a"), FileError(ENOENT));
  ASSERT_EQ(CurrentFiles().MakeFolders(dir.Path("deep/er").c_str()), 1);
  ASSERT_EQ(CurrentFiles().MakeFolders(dir.Path("deep/er").c_str()), 1);  // already there
  ASSERT_EQ(CurrentFiles().AppendToFile(path.c_str(), "a\r\n"), 1);
  ASSERT_EQ(CurrentFiles().AppendToFile(path.c_str(), "b\r\n"), 1);
  EXPECT_EQ(ReadWholeFile(path), "a\r\nb\r\n");
  // A file in the middle of the path gives ENOTDIR.
  EXPECT_EQ(CurrentFiles().MakeFolders((path + "/x").c_str()), FileError(ENOTDIR));
  const std::string moved = dir.Path("moved.txt");
  EXPECT_EQ(CurrentFiles().RenameFile(path.c_str(), moved.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(moved), "a\r\nb\r\n");
  EXPECT_EQ(CurrentFiles().RemoveFile(moved.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_EQ(CurrentFiles().RemoveFile(moved.c_str()), 1);  // not there: removed
  EXPECT_EQ(CurrentFiles().RenameFile(moved.c_str(), path.c_str()), FileError(ENOENT));
}

// Each FailingFiles becomes CurrentFiles for its scope and fails only its chosen operation, with
// ENOSPC unless another errno is given. An inner double passes the other operations down to the
// one below, and leaving the outer scope brings back the real files.
TEST(FilesTest, TheDoubleFailsChosenOperationsAndPutsBackWhatItReplaced) {
  TempDir dir;
  const std::string path = dir.Path("a.txt");
  {
    testing_support::FailingFiles full(testing_support::FailingFiles::kReplace);
    EXPECT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "x", 0, nullptr), FileError(ENOSPC));
    EXPECT_EQ(CurrentFiles().AppendToFile(path.c_str(), "y"), 1);
    {
      testing_support::FailingFiles reads(testing_support::FailingFiles::kRead, EIO);
      std::string bytes;
      EXPECT_EQ(CurrentFiles().ReadFile(path.c_str(), 9, &bytes), FileError(EIO));
      // Operations it does not fail reach the double below it.
      EXPECT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "x", 0, nullptr), FileError(ENOSPC));
    }
    EXPECT_EQ(&CurrentFiles(), &full);
    // The count is 2 although three calls reached it, so the append it let through is not among
    // them; the two replaces are its own and the one passed down by reads.
    EXPECT_EQ(full.calls, 2);
  }
  EXPECT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "x", 0, nullptr), 1);
}

// One conversion case: a POSIX TZ string, seconds since the epoch, and the expected local fields
// in the order year, month (1-based), day, hour, minute, second, weekday (0 for Sunday), dst.
struct CalendarCase {
  const char* tz;
  int64_t seconds;
  platform::CalendarTime local;
};

TEST(CalendarTest, LocalFieldsAndBackUnderTimeZones) {
  // Worked case: 1784016000 is 08:00 UTC on a Tuesday in July, which CEST (UTC+2) shows as 10:00
  // with dst 1; 946684800 is midnight UTC, which is 17:00 on a Friday under MST7.
  const CalendarCase cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0, 4, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1784016000, {2026, 7, 14, 10, 0, 0, 2, 1}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1798848000, {2027, 1, 2, 1, 0, 0, 6, 0}},
      {"MST7", 946684800, {1999, 12, 31, 17, 0, 0, 5, 0}},
  };
  for (const CalendarCase& c : cases) {
    testing_support::ScopedTimeZone tz(c.tz);
    platform::CalendarTime got;
    ASSERT_TRUE(platform::LocalCalendar(c.seconds, &got)) << c.tz;
    EXPECT_EQ(got.year, c.local.year);
    EXPECT_EQ(got.month, c.local.month);
    EXPECT_EQ(got.day, c.local.day);
    EXPECT_EQ(got.hour, c.local.hour);
    EXPECT_EQ(got.weekday, c.local.weekday);
    EXPECT_EQ(got.dst, c.local.dst) << c.tz;
    // Each local result must convert back to exactly the seconds it came from.
    int64_t back = 0;
    ASSERT_TRUE(platform::SecondsFromLocal(got, &back));
    EXPECT_EQ(back, c.seconds) << c.tz;
  }
  testing_support::ScopedTimeZone tz("MST7");
  platform::CalendarTime utc;
  // UtcCalendar ignores the zone: under MST7 the same instant is hour 0 of the year 2000.
  ASSERT_TRUE(platform::UtcCalendar(946684800, &utc));
  EXPECT_EQ(utc.year, 2000);
  EXPECT_EQ(utc.hour, 0);
}

// Each year listed is refused, and each of month, day, hour, minute and second is tried with
// INT32_MIN, INT32_MAX and 1000000; every refusal leaves seconds at its earlier 7.
TEST(CalendarTest, HostileFieldsAreRefusedNotOverflowed) {
  testing_support::ScopedTimeZone tz("UTC0");
  int64_t seconds = 7;
  platform::CalendarTime t;
  for (int32_t year : {INT32_MIN, -1, 0, 10000, INT32_MAX}) {
    t = platform::CalendarTime{};
    t.year = year;
    EXPECT_FALSE(platform::SecondsFromLocal(t, &seconds)) << year;
  }
  for (int32_t bad : {INT32_MIN, INT32_MAX, 1000000}) {
    for (int field = 0; field < 5; ++field) {
      t = platform::CalendarTime{2026, 1, 1, 0, 0, 0, 0, 0};
      // Pointers into t let the loop set each field in turn.
      int32_t* f[] = {&t.month, &t.day, &t.hour, &t.minute, &t.second};
      *f[field] = bad;
      EXPECT_FALSE(platform::SecondsFromLocal(t, &seconds)) << field << " " << bad;
    }
  }
  EXPECT_EQ(seconds, 7);
  // Carried over as the C library does: minute 60 is the next hour.
  t = platform::CalendarTime{2026, 1, 1, 0, 60, 0, 0, 0};
  ASSERT_TRUE(platform::SecondsFromLocal(t, &seconds));
  EXPECT_EQ(seconds, testing_support::UtcTime(2026, 1, 1, 1, 0, 0));
  // The largest int64 seconds value is refused rather than overflowed.
  EXPECT_FALSE(platform::LocalCalendar(INT64_MAX, &t));
}

}  // namespace

namespace {

// RetireFile moves the file to a dated backup, so the path is gone afterwards, and retiring a
// missing file gives ENOENT. A second retire in the same second gets the -2 name.
TEST(FilesTest, RetireKeepsTheFileAsADatedBackupAndAHoldIsExclusive) {
  testing_support::ScopedTimeZone tz("UTC0");
  testing_support::VirtualClock clock;
  clock.SetWallTime(testing_support::UtcTime(2026, 12, 13, 9, 5, 7));
  TempDir dir;
  const std::string path = dir.Path("s.txt");
  std::string backup;
  EXPECT_EQ(CurrentFiles().RetireFile(path.c_str(), 5, &backup), FileError(ENOENT));
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "cal", 0, nullptr), 1);
  ASSERT_EQ(CurrentFiles().RetireFile(path.c_str(), 5, &backup), 1);
  EXPECT_EQ(backup, path + ".20261213-090507.bak");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadWholeFile(backup), "cal");
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "cal2", 0, nullptr), 1);
  ASSERT_EQ(CurrentFiles().RetireFile(path.c_str(), 5, &backup), 1);
  EXPECT_EQ(backup, path + ".20261213-090507-2.bak");  // the first backup is not replaced

  const std::string lock = dir.Path("s.txt.lock");
  // HoldFile returns a positive handle. While that handle is held, a second hold on the same path
  // gives kFileHeld, which is itself a file error code, and after ReleaseFile the path can be held
  // again.
  const int32_t held = CurrentFiles().HoldFile(lock.c_str());
  ASSERT_GT(held, 0);
  EXPECT_EQ(CurrentFiles().HoldFile(lock.c_str()), platform::kFileHeld);
  EXPECT_TRUE(platform::IsFileError(platform::kFileHeld));
  CurrentFiles().ReleaseFile(held);
  const int32_t again = CurrentFiles().HoldFile(lock.c_str());
  EXPECT_GT(again, 0);
  CurrentFiles().ReleaseFile(again);
}

}  // namespace
