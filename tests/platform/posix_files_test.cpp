// The POSIX files backend where it meets what only POSIX systems have: pipes and folder modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::CurrentFiles;
using platform::FileError;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

TEST(PosixFilesTest, APipeIsRefusedAtOnce) {
  TempDir dir;
  // A pipe with no writer would block a plain open for reading: it is refused at once.
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  EXPECT_EQ(CurrentFiles().ReadFile(fifo.c_str(), 9, &bytes), FileError(EINVAL));
}

TEST(PosixFilesTest, AFolderThatIsNotWritableKeepsTheEarlierFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  TempDir dir;
  const std::string path = dir.Path("a.txt");
  ASSERT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "kept", 0, nullptr), 1);
  // The new name cannot be made.
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0500), 0);
  EXPECT_EQ(CurrentFiles().ReplaceFile(path.c_str(), "new", 0, nullptr), FileError(EACCES));
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0700), 0);
  EXPECT_EQ(ReadWholeFile(path), "kept");
}

}  // namespace
