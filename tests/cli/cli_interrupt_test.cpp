// Ctrl-C during an update, against quorbsl-sim on a pseudo-terminal: the first shows the quit
// guard and the update goes on; a second soon after stops it at the loader's next report, the
// port is released, the settings file kept, and the next run finishes the update.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "protocol/device_family.h"
#include "tests/cli/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using cli_test::Finished;
using cli_test::RunProgram;
using cli_test::SimProcess;
using cli_test::TimedSignal;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr char kUploading[] = "Uploading new firmware code...";

class CliInterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QUORBSL_BUILD_TYPE != kKindDigitalSensor) GTEST_SKIP() << "a sensor build's test";
    ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, {"--kind", "KVD", "--address", "3", "--calibration",
                                           "1.02 0.01", "--state-dir", dir.Path("state")}),
              "");
  }
  Finished Update(const std::vector<std::string>& flags, const std::vector<TimedSignal>& signals) {
    std::vector<std::string> args = {"update", "--port", sim.port()};
    args.insert(args.end(), flags.begin(), flags.end());
    return RunProgram(QUORBSL_CLI_PATH, args, cli_test::OwnFolders(dir), kLimit, signals);
  }
  std::string SettingsFile() { return dir.Path("data/Quorvan/QuorBSL/RQ-LX Sensor.settings.txt"); }

  testing_support::TempDir dir;
  SimProcess sim;
};

TEST_F(CliInterruptTest, OneCtrlCShowsTheQuitGuardAndTheUpdateGoesOn) {
  const Finished f = Update({"--no"}, {{kUploading, SIGINT}});
  const std::string said = f.out + f.err;
  EXPECT_EQ(f.status, 0) << said;
  EXPECT_NE(f.out.find("warning: Don't Quit Now!: The RQ-LX Sensor Firmware Updater is updating "
                       "your RQ-LX Sensor!"),
            std::string::npos)
      << said;
  EXPECT_NE(f.err.find("press Ctrl-C again within 5 seconds to stop"), std::string::npos);
  EXPECT_NE(f.out.find("Update succeeded (code 1,"), std::string::npos) << said;
}

TEST_F(CliInterruptTest, ASecondCtrlCStopsTheRunKeepsTheSettingsAndTheNextRunFinishes) {
  const Finished stopped =
      Update({"--no"}, {{kUploading, SIGINT}, {"press Ctrl-C again", SIGINT, 200}});
  const std::string said = stopped.out + stopped.err;
  EXPECT_EQ(stopped.status, 3) << said;  // cancelled
  EXPECT_NE(stopped.out.find("Update failed (code -40,"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(SettingsFile()));
  // The port was let go, and the sensor waits in its loader: the next run finds it there and
  // restores the settings kept.
  const Finished resumed = Update({"--yes"}, {});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("Settings For A Device In Its Loader"), std::string::npos);
  ASSERT_EQ(sim.Stop(), 0);
  const std::string state = testing_support::ReadWholeFile(dir.Path("state/settings.txt"));
  EXPECT_NE(state.find("calibration=\"1.02 0.01\""), std::string::npos) << state;
  EXPECT_NE(state.find("address=\"3\""), std::string::npos) << state;
}

}  // namespace
