// quorbsl-cli and the port on a real machine: doctor names the programs that hold a
// pseudo-terminal (their names made printable, as an update's are), and an update without
// --port refuses to guess when the stored adapter is gone, keeping the stored choice for the
// next run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/user_settings.h"
#include "tests/cli/processes.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using cli_test::Finished;
using cli_test::PortHolder;
using cli_test::RunProgram;

constexpr auto kLimit = std::chrono::seconds(30);
using cli_test::kExitPort;

class CliPortTest : public ::testing::Test {
 protected:
  Finished Cli(const std::vector<std::string>& args) {
    return RunProgram(QUORBSL_CLI_PATH, args, cli_test::OwnFolders(dir), kLimit);
  }
  std::string Settings() { return cli_test::StoredSettings(dir); }
  testing_support::TempDir dir;
};

// Any program that has the port open would take bytes meant for an update; one that locks it
// keeps the update out altogether, and is the one named.
TEST_F(CliPortTest, DoctorNamesTheProgramThatHoldsABusyPort) {
  testing_support::PtyPair pty;  // this test keeps the terminal open, without a lock
  Finished f = Cli({"doctor", "--port", pty.slavePath()});
  ASSERT_FALSE(f.timedOut);
  EXPECT_EQ(f.status, kExitPort) << f.out << f.err;
  const std::string self = "(process " + std::to_string(getpid()) + ")";
  EXPECT_NE(f.out.find("holder        PROBLEM  held by cli_tests " + self), std::string::npos)
      << f.out;
  EXPECT_NE(f.out.find("Something above would stop an update (PROBLEM)."), std::string::npos)
      << f.out;

  PortHolder holder(pty.slavePath());
  ASSERT_TRUE(holder.holds());
  f = Cli({"doctor", "--port", pty.slavePath(), "--json"});
  EXPECT_EQ(f.status, kExitPort) << f.out << f.err;
  std::istringstream lines(f.out);
  std::string line;
  bool named = false;
  while (std::getline(lines, line)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    if (j["check"] != "holder") continue;
    named = true;
    const std::string pid = std::to_string(holder.pid());
    EXPECT_EQ(j["verdict"], "PROBLEM");
    // This test holds no lock: the helper alone is named.
    EXPECT_EQ(j["found"], "held by port-holder (process " + pid + ")");
    EXPECT_EQ(j["fix"], "close port-holder (or end it: kill " + pid + ")");
  }
  EXPECT_TRUE(named) << f.out;
}

// A program names itself, and its name may hold an escape sequence: neither doctor nor an
// update that finds the port held prints it as one.
TEST_F(CliPortTest, AHoldersNameReachesNoOutputAsControlCharacters) {
  testing_support::PtyPair pty;
  PortHolder holder(pty.slavePath(), "held\x1b[2J\x07");
  ASSERT_TRUE(holder.holds());
  const std::string shown = "held?[2J? (process " + std::to_string(holder.pid()) + ")";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    std::vector<std::string> doctor = {"doctor", "--port", pty.slavePath()};
    std::vector<std::string> update = {"update", "--port", pty.slavePath(), "--no"};
    if (json) {
      doctor.push_back("--json");
      update.push_back("--json");
    }
    for (const Finished& f : {Cli(doctor), Cli(update)}) {
      EXPECT_EQ(f.status, kExitPort) << f.out << f.err;
      EXPECT_EQ((f.out + f.err).find_first_of("\x1b\x07"), std::string::npos) << f.out << f.err;
      EXPECT_NE(f.out.find(json ? "held?[2J?" : shown), std::string::npos) << f.out;
    }
  }
}

TEST_F(CliPortTest, WithoutPortAGoneAdapterIsNoGuessAndTheStoredChoiceStays) {
  platform::UserSettings stored;
  stored.hasCommPort = true;
  stored.commPort = "ttyUSB7";
  stored.commPortAdapter = "0403:6001:QUORBSL-TEST-NONE";
  {
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", dir.Path("config").c_str());
    ASSERT_EQ(platform::WriteUserSettings(stored), 1);
  }
  const std::string before = Settings();
  ASSERT_NE(before, "");

  Finished f = Cli({"update", "--no"});
  EXPECT_EQ(f.status, kExitPort) << f.out << f.err;
  EXPECT_NE(f.err.find("the adapter of the last update (0403:6001:QUORBSL-TEST-NONE, then "
                       "ttyUSB7) is not plugged in: plug it in, or name a port with --port"),
            std::string::npos)
      << f.err;
  EXPECT_EQ(Settings(), before);

  f = Cli({"update", "--no", "--port", "usb:QUORBSL-TEST-NONE"});
  EXPECT_EQ(f.status, kExitPort) << f.out << f.err;
  EXPECT_NE(f.err.find("--port no USB adapter with serial number \"QUORBSL-TEST-NONE\" is "
                       "plugged in"),
            std::string::npos)
      << f.err;
  EXPECT_EQ(Settings(), before);
}

}  // namespace
