// The steps that keep a device's settings safe, through quorbsl-cli against quorbsl-sim on
// pseudo-terminals: an image that does not fit is refused before anything is erased, two runs
// for one device name cannot share a settings file, a finished run keeps its file as a dated
// backup, and a capture that missed a setting says which.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"
#include "protocol/device_family.h"
#include "tests/cli/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using cli_test::Finished;
using cli_test::RunProgram;
using cli_test::SimProcess;

constexpr auto kLimit = std::chrono::seconds(120);

class CliSafetyTest : public ::testing::Test {
 protected:
  Finished Update(const std::string& port, std::vector<std::string> flags) {
    std::vector<std::string> args = {"update", "--port", port};
    args.insert(args.end(), flags.begin(), flags.end());
    return RunProgram(QUORBSL_CLI_PATH, args, cli_test::OwnFolders(dir), kLimit);
  }
  std::string Data(const std::string& name) { return dir.Path("data/Quorvan/QuorBSL/" + name); }
  std::string State(const std::string& folder) {
    return testing_support::ReadWholeFile(dir.Path(folder + "/settings.txt"));
  }

  testing_support::TempDir dir;
};

class CliSensorSafetyTest : public CliSafetyTest {
 protected:
  void SetUp() override {
    if (QUORBSL_BUILD_TYPE != kKindDigitalSensor) GTEST_SKIP() << "a sensor build's test";
  }
  std::vector<std::string> Kvd(const std::string& state) {
    return {"--kind",        "KVD",       "--address",   "3",
            "--calibration", "1.02 0.01", "--state-dir", dir.Path(state)};
  }
};

TEST_F(CliSensorSafetyTest, AnImageThatDoesNotFitIsRefusedBeforeAnythingIsErased) {
  SimProcess sim;
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, Kvd("state")), "");
  const std::string before = State("state");
  const std::string image = dir.Path("RQ-LX 2.12.txt");
  ASSERT_EQ(platform::CurrentFiles().ReplaceFile(
                image.c_str(), "@0200\n01 02\n@1100\n31 40 00 0A\n@FFFE\n00 11\nq\n", 0, nullptr),
            1);
  const Finished f = Update(sim.port(), {"--rep", "--firmware", image, "--no"});
  EXPECT_EQ(f.status, 1) << f.out << f.err;
  EXPECT_NE(f.out.find("error: Firmware Image Error: The firmware image \"RQ-LX 2.12\" does not "
                       "fit your Digital Sensor: it holds data at address 0x00200"),
            std::string::npos)
      << f.out;
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(State("state"), before);
}

TEST_F(CliSensorSafetyTest, TwoRunsForOneDeviceNameDoNotShareASettingsFile) {
  SimProcess first, second;
  ASSERT_EQ(first.Start(QUORBSL_SIM_PATH, Kvd("first")), "");
  ASSERT_EQ(second.Start(QUORBSL_SIM_PATH, Kvd("second")), "");
  Finished firstRun;
  std::thread running([&] { firstRun = Update(first.port(), {"--no"}); });
  // The first run holds its settings file from its start and takes seconds more.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Finished refused = Update(second.port(), {"--no"});
  const Finished sideBySide =
      Update(second.port(), {"--no", "--settings-file", dir.Path("second.settings.txt")});
  running.join();
  EXPECT_EQ(firstRun.status, 0) << firstRun.out << firstRun.err;
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("error: Settings File In Use: Another update is using the settings "
                             "file"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("Checking KVD battery power..."), std::string::npos);
  EXPECT_EQ(sideBySide.status, 0) << sideBySide.out << sideBySide.err;
  ASSERT_EQ(first.Stop(), 0);
  ASSERT_EQ(second.Stop(), 0);
  EXPECT_NE(State("second").find("calibration=\"1.02 0.01\""), std::string::npos);
}

TEST_F(CliSensorSafetyTest, AFinishedRunKeepsItsSettingsAsADatedBackup) {
  SimProcess sim;
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, Kvd("state")), "");
  const Finished f = Update(sim.port(), {"--no"});
  ASSERT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_FALSE(std::filesystem::exists(Data("RQ-LX Sensor.settings.txt")));
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("data/Quorvan/QuorBSL"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("RQ-LX Sensor.settings.txt.2", 0) == 0 && name.ends_with(".bak")) {
      ++backups;
      EXPECT_NE(testing_support::ReadWholeFile(e.path()).find("calibration=\"1.02 0.01\""),
                std::string::npos);
    }
  }
  EXPECT_EQ(backups, 1);
}

// A run fails once the new firmware runs (its check reports corrupt code): the sensor is left
// with factory settings. The next run must not capture those over the first run's file.
TEST_F(CliSensorSafetyTest, TheNextRunAfterAFailureOnTheNewFirmwareRestoresTheFileItLeft) {
  {
    SimProcess sim;
    ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH,
                        [&] {
                          std::vector<std::string> a = Kvd("first");
                          a.insert(a.end(), {"--fault", "sensor-corrupt-check"});
                          return a;
                        }()),
              "");
    const Finished failed = Update(sim.port(), {"--no"});
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find("error: Firmware Error:"), std::string::npos) << failed.out;
  }
  // The same sensor, its firmware now good, holding its factory address and no calibration.
  SimProcess sim;
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, {"--kind", "KVD", "--state-dir", dir.Path("second")}), "");
  const Finished f = Update(sim.port(), {"--yes"});
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_NE(f.out.find("question: Settings From An Unfinished Update: A settings file saved by "
                       "an earlier update was found:"),
            std::string::npos)
      << f.out;
  ASSERT_EQ(sim.Stop(), 0);
  const std::string after = State("second");
  EXPECT_NE(after.find("address=\"3\""), std::string::npos) << after;
  EXPECT_NE(after.find("calibration=\"1.02 0.01\""), std::string::npos) << after;
}

TEST_F(CliSafetyTest, ACaptureThatMissedASettingSaysWhichBeforeErasing) {
  if (QUORBSL_BUILD_TYPE != kKindRk20) GTEST_SKIP() << "an Rk20 build's test";
  SimProcess sim;
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH,
                      {"--kind", "RK20", "--set", "w=x", "--state-dir", dir.Path("state")}),
            "");
  const Finished f = Update(sim.port(), {"--no"});
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  const size_t warned = f.out.find(
      "warning: Settings Not Read: The Rk20 Firmware Updater could "
      "not read these settings from your Rk20: measurement interval.");
  ASSERT_NE(warned, std::string::npos) << f.out;
  EXPECT_LT(warned, f.out.find("Erasing firmware memory..."));
}

}  // namespace

namespace {

// The new firmware cannot take the calibration back (a sensor that comes back as version 1.10
// has none): the firmware is updated but the settings are not restored. That is not a success
// to a script: the run ends with status 1, says so, and keeps the settings file.
TEST_F(CliSensorSafetyTest, ARunWhoseSettingsWereNotRestoredIsNoSuccess) {
  SimProcess sim;
  std::vector<std::string> args = Kvd("state");
  args.insert(args.end(), {"--sensor-version", "2.05", "--sensor-version-after", "1.10"});
  ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, args), "");
  const Finished f = Update(sim.port(), {"--no"});
  EXPECT_EQ(f.status, 1) << f.out << f.err;
  EXPECT_NE(f.out.find("error: Settings Error:"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("Update finished, but the settings were not restored"), std::string::npos)
      << f.out;
  EXPECT_TRUE(std::filesystem::exists(Data("RQ-LX Sensor.settings.txt")));
}

}  // namespace
