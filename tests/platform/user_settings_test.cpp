/*
 * Exercises the user settings file under a temporary config folder. When the file is absent the
 * defaults apply; a write puts every key under [General] in name order; a read takes files left by
 * other programs or by hand, quoted values included; a rewrite is stable; a failed write keeps the
 * earlier file. The data folder falls back from XDG_DATA_HOME to HOME to the program's folder.
 * Each test gets a fresh TempDir, with XDG_CONFIG_HOME and XDG_DATA_HOME pointed into it.
 */
#include "platform/user_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "tests/support/failing_files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Members are initialized in declaration order, so dir exists before its paths are handed to the
// ScopedEnv members and to file.
class UserSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", dir.Path("config").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", dir.Path("data").c_str()};
  // The path the settings must live at, which the first test checks UserSettingsPath against.
  std::string file = dir.Path("config/Quorvan Devices, Inc/QuorBSL.conf");

  // Creates the parent folders and writes the text exactly as given, bypassing WriteUserSettings,
  // so a test can plant any file contents.
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_EQ(platform::CurrentFiles().ReplaceFile(file.c_str(), text, 0, nullptr), 1);
  }
};

TEST_F(UserSettingsTest, AbsentFileGivesTheDefaultsAndAWriteReadsBack) {
  EXPECT_EQ(platform::UserSettingsPath(), file);
  platform::UserSettings s = platform::ReadUserSettings();
  EXPECT_FALSE(s.findAllComms);
  EXPECT_FALSE(s.verboseLog);
  EXPECT_FALSE(s.hasCommPort);
  EXPECT_EQ(s.commPort, "");

  s.findAllComms = true;
  s.commPort = "pts/3";
  ASSERT_EQ(platform::WriteUserSettings(s), 1);
  // All three keys are written sorted under [General], with their booleans spelled out as true and
  // false.
  EXPECT_EQ(ReadWholeFile(file),
            "[General]\nCommPort=pts/3\nFindAllComms=true\nVerboseLog=false\n");
  const platform::UserSettings back = platform::ReadUserSettings();
  EXPECT_TRUE(back.findAllComms);
  EXPECT_FALSE(back.verboseLog);
  EXPECT_TRUE(back.hasCommPort);
  EXPECT_EQ(back.commPort, "pts/3");
}

TEST_F(UserSettingsTest, ReadsWhatAQtProgramOrAHandEditLeaves) {
  struct Case {
    const char* text;
    bool findAll, verbose, hasPort;
    const char* port;
  };
  // In order: CRLF ends and "1" count as true. Only [General] is read, blanks around keys and
  // values are trimmed, and an empty CommPort still counts as set. A quoted value loses its quotes
  // and escapes. "yes" is not true. Keys before any section and lines without '=' are skipped.
  // Stray control and high bytes with an unclosed header give the defaults.
  const Case cases[] = {
      {"[General]\r\nFindAllComms=true\r\nVerboseLog=1\r\nCommPort=ttyUSB0\r\n", true, true, true,
       "ttyUSB0"},
      {"; note\n[Other]\nCommPort=ttyS0\n[General]\n VerboseLog = false \nCommPort=\n", false,
       false, true, ""},
      {"[General]\nCommPort=\"/tmp/a, \\\"b\\\"\"\nFindAllComms=yes\n", false, false, true,
       "/tmp/a, \"b\""},
      {"CommPort=ttyUSB1\n[General]\nno equals sign\n=\n", false, false, false, ""},
      {"\x01\xff[General\nFindAllComms\n", false, false, false, ""},
  };
  for (const Case& c : cases) {
    WriteFile(c.text);
    const platform::UserSettings s = platform::ReadUserSettings();
    EXPECT_EQ(s.findAllComms, c.findAll) << c.text;
    EXPECT_EQ(s.verboseLog, c.verbose) << c.text;
    EXPECT_EQ(s.hasCommPort, c.hasPort) << c.text;
    EXPECT_EQ(s.commPort, c.port) << c.text;
  }
}

TEST_F(UserSettingsTest, APortNameWithSpecialCharactersSurvivesAWrite) {
  platform::UserSettings s;
  // A comma, quotes, a backslash and an equals sign must all round-trip through the quoting.
  s.commPort = "/dev/serial/by-id/usb-Quorvan_PTH, \"A\\B\"=1";
  ASSERT_EQ(platform::WriteUserSettings(s), 1);
  EXPECT_EQ(platform::ReadUserSettings().commPort, s.commPort);
}

// A value is kept on one line: its line ends are left out, and what is left is written as a
// value without them would be, so that writing what was read gives the same file again.
TEST_F(UserSettingsTest, ALineEndInAPortNameIsLeftOutAndTheWriteIsStable) {
  platform::UserSettings s;
  // The carriage return is dropped on write, giving the expected "ttyUSB0".
  s.commPort = "tty\rUSB0";
  ASSERT_EQ(platform::WriteUserSettings(s), 1);
  const std::string first = ReadWholeFile(file);
  EXPECT_EQ(first, "[General]\nCommPort=ttyUSB0\nFindAllComms=false\nVerboseLog=false\n");
  ASSERT_EQ(platform::WriteUserSettings(platform::ReadUserSettings()), 1);
  EXPECT_EQ(ReadWholeFile(file), first);
}

TEST_F(UserSettingsTest, AFailedWriteIsAFileErrorAndKeepsTheEarlierFile) {
  WriteFile("[General]\nCommPort=ttyUSB0\n");
  // While this object lives, a file replacement fails with ENOSPC, and WriteUserSettings hands
  // that error back unchanged.
  testing_support::FailingFiles full(testing_support::FailingFiles::kReplace);
  EXPECT_EQ(platform::WriteUserSettings(platform::UserSettings{}), platform::FileError(ENOSPC));
  EXPECT_EQ(ReadWholeFile(file), "[General]\nCommPort=ttyUSB0\n");
}

TEST_F(UserSettingsTest, TheDataFolderIsMadeOrFallsBackToTheProgramsFolder) {
  EXPECT_EQ(platform::DataFolder(), dir.Path("data/Quorvan/QuorBSL"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("data/Quorvan/QuorBSL")));
  const std::string program = platform::ProgramFolder();
  // The program folder is the one holding the platform_tests binary.
  EXPECT_TRUE(std::filesystem::exists(program + "/platform_tests")) << program;
  {
    // A file where the folder should be: it cannot be made.
    WriteFile("x");
    // Points XDG_DATA_HOME at a plain file, so no folder can be made there and the program's
    // folder is used.
    ScopedEnv blocked("XDG_DATA_HOME", file.c_str());
    EXPECT_EQ(platform::DataFolder(), program);
  }
  {
    // No XDG_DATA_HOME: under HOME; neither: the program's folder.
    ScopedEnv unset("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", dir.Path("home").c_str());
    EXPECT_EQ(platform::DataFolder(), dir.Path("home/.local/share/Quorvan/QuorBSL"));
    // With HOME unset as well, the fallback is the program's folder.
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(platform::DataFolder(), program);
  }
}

}  // namespace
