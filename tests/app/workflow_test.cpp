// The run frame and the two workflows on the fake line against the simulator's device models,
// in virtual time, with a scripted window that records what the user would see.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/run_safety.h"
#include "app/shell.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/user_settings.h"
#include "sdi12/digital_sensor.h"
#include "serial/serial_channel.h"
#include "sim/scenario.h"
#include "tests/app/scripted_window.h"
#include "tests/app/shell_bench.h"
#include "tests/engine/image_in_flash.h"
#include "tests/support/failing_files.h"
#include "tests/support/fake_device_list.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using app_test::ScriptedWindow;
using testing_support::ScopedEnv;

constexpr char kAddress = '3';
constexpr const char* kCalibration = "1.02 0.01";

class WorkflowTest : public app_test::ShellBench {
 protected:
  WorkflowTest() {
    scenario.device.kind = kKindKvd;
    sim::SensorSetup sensor;
    sensor.address = kAddress;
    sensor.calibration = kCalibration;
    sensor.version = 205;
    sensor.versionAfter = 212;
    scenario.device.sensor = sensor;
  }

  // Builds the models and starts the shell in the build's configuration.
  void Start(std::vector<std::string> args = {}) { StartShell(kProductConfiguration, args); }

  DeviceIdentity SensorIdentity() {
    DeviceIdentity id{};
    FillDeviceIdentity(kKindDigitalSensor, kAnyVersion, &id);
    return id;
  }
};

TEST_F(WorkflowTest, StartUpNamesTheSensorConfigurationAndChoosesThePort) {
  Start();
  EXPECT_TRUE(shell.digitalMode);
  EXPECT_EQ(window.caption, "RQ-LX Sensor Firmware Updater");
  EXPECT_EQ(shell.applicationTitle, "RQ-LX Sensor Updater");
  EXPECT_EQ(window.Label(WindowLabel::kUserText1), "This utility updates RQ-LX Sensor firmware to");
  EXPECT_EQ(window.Label(WindowLabel::kUserText2), "RQ-LX 2.12");
  EXPECT_EQ(window.Label(WindowLabel::kCommLabel),
            "Connect to KVD and Digital Sensor with Comm Port");
  EXPECT_EQ(window.Label(WindowLabel::kLblConnect), "Connect KVD to computer comm port.");
  EXPECT_EQ(shell.updaterFirmwareVersion, 212u);
  EXPECT_EQ(shell.commPortName, "ttyUSB0");
  EXPECT_EQ(shell.portItems, std::vector<std::string>{"ttyUSB0 USB Serial Port"});
  EXPECT_EQ(testing_support::SamePath(shell.errorsFilePath),
            testing_support::SamePath(
                dir.Path("data/Quorvan/QuorBSL/RQ-LX Sensor Firmware Updater.errors.txt")));
  EXPECT_FALSE(shell.timerEraseWarnArmed);
  EXPECT_FALSE(shell.timerConstructorErrorsArmed);
  EXPECT_FALSE(window.Enabled(WindowControl::kOpenFirmwareFile));
}

TEST_F(WorkflowTest, UpdatesTheSensorAndRestoresItsSettings) {
  Start();
  ASSERT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_TRUE(window.questions.empty());
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  EXPECT_TRUE(engine_test::FlashHoldsImage(setup.sensor->loader().flash(), SensorIdentity()));
  EXPECT_EQ(setup.sensor->address(), kAddress);
  EXPECT_EQ(setup.sensor->calibration(), kCalibration);
  EXPECT_EQ(setup.sensor->type(), kSensorRqLx);
  // The bar: battery, hand-off, loader start, erase, erase reports, upload from 21, release at
  // 92, check, restore, finish, and 100 from the frame.
  ASSERT_GE(window.progress.size(), 8u);
  EXPECT_EQ(window.progress[0], 0);
  EXPECT_EQ(window.progress[1], 2);
  EXPECT_EQ(window.progress[2], 4);
  EXPECT_EQ(window.progress[3], 6);
  EXPECT_EQ(window.progress[4], 8);
  EXPECT_EQ(std::vector<int32_t>(window.progress.end() - 5, window.progress.end()),
            (std::vector<int32_t>{92, 94, 96, 98, 100}));
  EXPECT_GT(window.eraseReports, 0);
  EXPECT_GT(window.writeReports, 0);
  EXPECT_EQ(window.statuses.front(), kStandInNotice);
  EXPECT_EQ(window.statuses[1], "Connecting to RQ-LX Sensor...");
  EXPECT_EQ(window.status.rfind("Successfully updated firmware in ", 0), 0u) << window.status;
  EXPECT_EQ(window.Label(WindowLabel::kLblConnect), "You may disconnect your RQ-LX Sensor now.");
  EXPECT_FALSE(window.startDefault);
  EXPECT_FALSE(shell.updateRunning);
  EXPECT_FALSE(line.isOpen);
  // The control characters around the loader steps, and the last one at the end.
  EXPECT_EQ(line.written.back(), '`');
}

struct FailureCase {
  const char* name;
  void (*arrange)(sim::Scenario*, testing_support::FakeLine*);
  int32_t result;
  const char* title;
  const char* textStart;
};

class WorkflowFailureTest : public WorkflowTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkflowFailureTest, ShowsOneMessageAndReleasesThePort) {
  const FailureCase& c = GetParam();
  c.arrange(&scenario, &line);
  Start();
  EXPECT_EQ(Run(), c.result);
  ASSERT_EQ(window.messages.size(), 1u) << window.messages[0].text;
  EXPECT_EQ(window.messages[0].title, c.title);
  EXPECT_EQ(window.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(window.messages[0].text.rfind(c.textStart, 0), 0u) << window.messages[0].text;
  EXPECT_EQ(window.progress.back(), 0);
  EXPECT_FALSE(window.statusShown);
  EXPECT_FALSE(line.isOpen);
  EXPECT_FALSE(shell.updateRunning);
  EXPECT_EQ(window.Label(WindowLabel::kLblConnect), "Connect RQ-LX Sensor to computer comm port.");
}

const FailureCase kFailures[] = {
    {"PortInUse", [](sim::Scenario*, testing_support::FakeLine* l) { l->openError = kPortInUse; },
     -20, "Connection Error",
     "Comm Port \"ttyUSB0 USB Serial Port\" is already in use by another application.\n"},
    {"PortMissing",
     [](sim::Scenario*, testing_support::FakeLine* l) { l->openError = kPortNotFound; }, -20,
     "Connection Error", "Comm Port \"ttyUSB0 USB Serial Port\" isn't available."},
    {"WrongDevice",
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.kind = kKindRk20; }, -121,
     "Wrong Device",
     "The RQ-LX Sensor Firmware Updater expected to find an Zelqo Comm Device (KVD or Vantor);\n"
     "however, it found a "},
    {"OldVantor",
     [](sim::Scenario* s, testing_support::FakeLine*) {
       s->device.kind = kKindVantor;
       s->device.version = 122;
     },
     -120, "Wrong Device Version", "Your "},
    {"VantorRevisionA",
     [](sim::Scenario* s, testing_support::FakeLine*) {
       s->device.kind = kKindVantor;
       s->device.version = 123;
       s->device.hardwareRevision = "A";
     },
     -120, "Wrong Device Version", "Your "},
    {"LowBattery", [](sim::Scenario* s, testing_support::FakeLine*) { s->device.battery = 9; },
     -130, "Batteries Too Low", "The battery power in the KVD is too low!"},
    {"NoLoader",
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.sensor->loader.missing = true; },
     kSensorNoLoader, "Firmware Loader Error",
     "This digital sensor does not have a working firmware loader..\n\n"},
    {"CorruptCheck",
     [](sim::Scenario* s, testing_support::FakeLine*) {
       s->device.sensor->faults.corruptCheck = true;
     },
     kSensorCodeCorrupt, "Firmware Error", "The new firmware for your RQ-LX Sensor is corrupt!"},
};

INSTANTIATE_TEST_SUITE_P(Sensor, WorkflowFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkflowTest, AFailedRunKeepsTheSettingsFileAndTheNextRunResumesFromIt) {
  // Power fails while writing and stays off longer than the host's retries last.
  scenario.device.sensor->loader.powerLossAtBlock = 5;
  scenario.device.sensor->loader.powerOffMs = 30000;
  Start();
  EXPECT_LT(Run(), 0);
  EXPECT_EQ(window.Titles(), std::vector<std::string>{"Firmware Upload Error"});
  EXPECT_TRUE(std::filesystem::exists(shell.settingsFilePath));
  // Power came back: the sensor waits in its loader; the next run finds it there, skips the
  // capture and restores from the file the failed run left.
  PumpWait(30000);
  window.messages.clear();
  window.answers = {kAnswerOk};
  EXPECT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  // The file it restores is named with the sensor it came from before anything is erased.
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, "Settings For A Device In Its Loader");
  EXPECT_NE(window.questions[0].text.find("RQ-LX Sensor \"QUORVAN RQ-LX 205SN00001\", "
                                          "address 3, on ttyUSB0, saved "),
            std::string::npos)
      << window.questions[0].text;
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  EXPECT_TRUE(engine_test::FlashHoldsImage(setup.sensor->loader().flash(), SensorIdentity()));
  EXPECT_EQ(setup.sensor->address(), kAddress);
  EXPECT_EQ(setup.sensor->calibration(), kCalibration);
}

}  // namespace

namespace {

TEST_F(WorkflowTest, NoPortsDisableStartAndPickingTheirPlaceholderDoesNotEnableIt) {
  ports.devices.clear();
  Start({"-factory", "-REP"});
  EXPECT_EQ(shell.portItems, std::vector<std::string>{kNoPortsText});
  EXPECT_EQ(shell.commPortName, "");
  EXPECT_FALSE(window.Enabled(WindowControl::kStart));
  PortListChange(&shell, 0);
  EXPECT_FALSE(window.Enabled(WindowControl::kStart));
  EXPECT_TRUE(shell.factoryMode);
  EXPECT_TRUE(window.Enabled(WindowControl::kOpenFirmwareFile));
  // K4M names the sensor in the label, not in the caption.
  SetDigitalSensorType(&shell, kSensorK4M);
  EXPECT_EQ(window.Label(WindowLabel::kUserText1), "This utility updates K4M Sensor firmware to");
  EXPECT_EQ(window.caption, "RQ-LX Sensor Firmware Updater");
}

TEST_F(WorkflowTest, TheQuitGuardHoldsDuringARunAndCloseKeepsOnlyALogWithLines) {
  Start();
  shell.updateRunning = true;
  shell.continueUpdate = true;
  EXPECT_FALSE(ConfirmQuit(&shell));
  EXPECT_TRUE(shell.continueUpdate);  // a refused quit lets the update go on
  ASSERT_EQ(window.boxes.size(), 1u);
  EXPECT_EQ(window.boxes[0].title, "Don't Quit Now!");
  EXPECT_EQ(window.boxes[0].text.rfind("The RQ-LX Sensor Firmware Updater is updating your RQ-LX "
                                       "Sensor!\nThis process should NOT be interrupted.",
                                       0),
            0u);
  EXPECT_FALSE(window.closed);
  shell.updateRunning = false;
  EXPECT_TRUE(ConfirmQuit(&shell));
  EXPECT_TRUE(window.closed);
  EXPECT_FALSE(shell.continueUpdate);
  // Nothing was logged: the empty event log goes; the port is persisted.
  LogMessage(shell.log.get(), kLogDetail, "t", "%s", "below the level: not written");
  const std::string log = shell.errorsFilePath;
  ShellClose(&shell);
  EXPECT_FALSE(std::filesystem::exists(log));
  // (How each system stores them is the settings backends' own test.)
  const platform::UserSettings stored = platform::ReadUserSettings();
  EXPECT_TRUE(stored.hasCommPort);
  EXPECT_EQ(stored.commPort, "ttyUSB0");
  EXPECT_FALSE(stored.findAllComms);
  EXPECT_FALSE(stored.verboseLog);
}

}  // namespace

namespace {

TEST_F(WorkflowTest, AnImageThatDoesNotFitIsRefusedBeforeAnythingIsErased) {
  // A valid TI-TXT file with a byte in RAM, which no sensor flash can hold.
  const std::string file = dir.Path("RQ-LX 2.12.txt");
  ASSERT_EQ(platform::CurrentFiles().ReplaceFile(
                file.c_str(), "@0200\n01 02\n@1100\n31 40 00 0A\n@FFFE\n00 11\nq\n", 0, nullptr),
            1);
  Start({"-rep"});
  ASSERT_EQ(OpenFirmwareFile(&shell, file), 1);
  EXPECT_EQ(Run(), kImageDoesNotFit);
  ASSERT_EQ(window.Titles(), std::vector<std::string>{"Firmware Image Error"});
  EXPECT_NE(window.messages[0].text.find("at address 0x00200"), std::string::npos);
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  EXPECT_FALSE(setup.sensor->loader().Running());
  EXPECT_EQ(setup.sensor->calibration(), kCalibration);
  EXPECT_FALSE(std::filesystem::exists(shell.settingsFilePath));  // no capture either
}

TEST_F(WorkflowTest, ASecondRunOnTheSameSettingsFileIsRefusedBeforeItTouchesItsDevice) {
  Start();
  const std::string lock = dir.Path("data/Quorvan/QuorBSL/RQ-LX Sensor.settings.txt.lock");
  const int32_t other = platform::CurrentFiles().HoldFile(lock.c_str());
  ASSERT_GT(other, 0);
  EXPECT_EQ(Run(), kSettingsFileBusy);
  EXPECT_EQ(window.Titles(), std::vector<std::string>{"Settings File In Use"});
  EXPECT_EQ(line.opens, 0);
  // Another settings file runs side by side.
  shell.settingsFileOverride = dir.Path("other.settings.txt");
  window.messages.clear();
  EXPECT_EQ(Run(), 1);
  platform::CurrentFiles().ReleaseFile(other);
}

TEST_F(WorkflowTest, ASuccessfulRunRetiresItsSettingsFileAsADatedBackup) {
  Start();
  ASSERT_EQ(Run(), 1);
  EXPECT_FALSE(std::filesystem::exists(shell.settingsFilePath));
  EXPECT_FALSE(std::filesystem::exists(OriginPath(shell.settingsFilePath)));
  // The file and its record of the device, each kept as a dated backup.
  int backups = 0, origins = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("data/Quorvan/QuorBSL"))) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".bak") continue;
    if (name.rfind("RQ-LX Sensor.settings.txt.origin.", 0) == 0) {
      ++origins;
    } else if (name.rfind("RQ-LX Sensor.settings.txt.", 0) == 0) {
      ++backups;
      EXPECT_NE(testing_support::ReadWholeFile(e.path().string()).find("calibration=\"1.02 0.01\""),
                std::string::npos);
    }
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(origins, 1);
  // After a failed restore the file stays where the message says.
  ASSERT_EQ(platform::CurrentFiles().ReplaceFile(shell.settingsFilePath.c_str(), "x", 0, nullptr),
            1);
  shell.restoreFailed = true;
  RetireSettingsFile(&shell);
  EXPECT_TRUE(std::filesystem::exists(shell.settingsFilePath));
}

// A run failed once the new firmware was running: the sensor now holds its factory settings.
// The next run must not capture those over the file of the first.
class LeftSettingsTest : public WorkflowTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(LeftSettingsTest, TheFileOfAnUnfinishedRunIsNamedAndRestoredOrReplaced) {
  scenario.device.sensor->faults.corruptCheck = true;
  Start();
  ASSERT_EQ(Run(), kSensorCodeCorrupt);
  EXPECT_EQ(setup.sensor->calibration(), "");  // factory values
  setup.sensor->faults().corruptCheck = false;
  window.messages.clear();
  window.answers = {GetParam()};
  ASSERT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, "Settings From An Unfinished Update");
  EXPECT_NE(window.questions[0].text.find("address 3, on ttyUSB0"), std::string::npos);
  if (GetParam() == kAnswerOk) {
    EXPECT_EQ(setup.sensor->address(), kAddress);
    EXPECT_EQ(setup.sensor->calibration(), kCalibration);
  } else {
    // Read afresh: the factory values; the first run's file is kept as a backup.
    EXPECT_EQ(setup.sensor->calibration(), "");
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path("data/Quorvan/QuorBSL")))
      kept |=
          testing_support::ReadWholeFile(e.path().string()).find("1.02 0.01") != std::string::npos;
    EXPECT_TRUE(kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, LeftSettingsTest, ::testing::Values(kAnswerOk, kAnswerCancel),
                         [](const auto& info) {
                           return std::string(info.param == kAnswerOk ? "Restore" : "Afresh");
                         });

TEST_F(WorkflowTest, CancelForADeviceInItsLoaderKeepsTheFileAndStops) {
  scenario.device.sensor->loader.powerLossAtBlock = 5;
  scenario.device.sensor->loader.powerOffMs = 30000;
  Start();
  EXPECT_LT(Run(), 0);
  PumpWait(30000);
  window.messages.clear();
  EXPECT_EQ(Run(), kCancelled);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_TRUE(std::filesystem::exists(shell.settingsFilePath));
}

}  // namespace

namespace {

TEST_F(WorkflowTest, AboutAndHelpNameTheProgramItsVersionAndItsImage) {
  Start();
  const std::string about = AboutText(shell);
  EXPECT_EQ(about.rfind("Quorvan Universal Firmware Updater for Windows\n\nQuorBSL Engine version "
                        "1.9.0.15\nCommunication Protocol version 1.6.6\n\n",
                        0),
            0u)
      << about;
  EXPECT_NE(about.find(kStandInNotice), std::string::npos);
  ShowAbout(&shell);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].title, "About RQ-LX Sensor Firmware Updater");
  EXPECT_EQ(window.messages[0].kind, MessageKind::kInformation);
  // The sensor build erases no stored data: its Help has no such warning.
  const std::string help = HelpText(shell);
  EXPECT_EQ(help.rfind("The RQ-LX Sensor Firmware Updater replaces the firmware that operates "
                       "your RQ-LX Sensor.\n",
                       0),
            0u);
  EXPECT_EQ(help.find("will erase any stored measurement data"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(WorkflowTest, SettingsThatCannotBeSavedStopTheRunBeforeAnythingIsErased) {
  Start();
  int32_t rc = 0;
  {
    testing_support::FailingFiles full(testing_support::FailingFiles::kReplace, ENOSPC);
    rc = Run();
  }
  EXPECT_EQ(rc, platform::FileError(ENOSPC));
  ASSERT_EQ(window.Titles(), std::vector<std::string>{"Settings File Error"});
  EXPECT_NE(window.messages[0].text.find("No space left on device"), std::string::npos);
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  EXPECT_FALSE(setup.sensor->loader().Running());
  EXPECT_EQ(setup.sensor->calibration(), kCalibration);
}

TEST_F(WorkflowTest, AStopAskedForDuringTheCaptureEndsTheRunBeforeTheLoaderStarts) {
  Start();
  window.onStatus = [this](const std::string& text) {
    if (text == "Saving settings for this digital sensor...") shell.continueUpdate = false;
  };
  EXPECT_EQ(Run(), kCancelled);
  EXPECT_TRUE(window.messages.empty());
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  EXPECT_FALSE(setup.sensor->loader().Running());
  EXPECT_TRUE(std::filesystem::exists(shell.settingsFilePath));
  EXPECT_FALSE(line.isOpen);
}

}  // namespace

namespace {

// The control characters the sensor workflow writes to the communication device, in order.
std::string ControlCharacters(const std::string& written) {
  std::string controls;
  for (char c : written)
    if (c == ']' || c == '[' || c == '`') controls += c;
  return controls;
}

TEST_F(WorkflowTest, TheCommunicationDeviceGetsItsControlCharactersInOrder) {
  Start();
  ASSERT_EQ(Run(), 1);
  // Loader mode for the probe, relay for the capture, loader mode once the loader started,
  // relay after the loader let go, normal mode at the end.
  EXPECT_EQ(ControlCharacters(line.written), "][][`");
}

struct QuestionCase {
  const char* name;
  void (*arrange)(sim::Scenario*);
  const char* title;
  int32_t answer;
  int32_t result;
};

class SensorQuestionTest : public WorkflowTest,
                           public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(SensorQuestionTest, CancelEndsTheRunQuietlyAndOkGoesOn) {
  const QuestionCase& c = GetParam();
  c.arrange(&scenario);
  Start();
  window.answers = {c.answer};
  EXPECT_EQ(Run(), c.result);
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, c.title);
  EXPECT_TRUE(window.messages.empty());
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  // Cancel leaves the sensor untouched; OK updates it.
  EXPECT_EQ(setup.sensor->loader().applicationValid(), true);
  EXPECT_EQ(setup.sensor->calibration(), kCalibration);
}

const QuestionCase kQuestions[] = {
    {"NewerFirmwareCancel", [](sim::Scenario* s) { s->device.sensor->version = 213; },
     "Newer Firmware", kAnswerCancel, kCancelled},
    {"NewerFirmwareOk", [](sim::Scenario* s) { s->device.sensor->version = 213; }, "Newer Firmware",
     kAnswerOk, 1},
    {"WrongTypeCancel",
     [](sim::Scenario* s) {
       s->device.sensor->version = 209;  // reads its type from "?X8!"
       s->device.sensor->type = kSensorK4M;
     },
     "Wrong Sensor Type", kAnswerCancel, kCancelled},
    {"WrongTypeOk",
     [](sim::Scenario* s) {
       s->device.sensor->version = 209;  // reads its type from "?X8!"
       s->device.sensor->type = kSensorK4M;
     },
     "Wrong Sensor Type", kAnswerOk, 1},
};

INSTANTIATE_TEST_SUITE_P(Sensor, SensorQuestionTest, ::testing::ValuesIn(kQuestions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The pauses around the control characters: 500 ms after ']' before the probe, 500 ms after '['
// before the capture, 1000 ms after the loader let go before the firmware check.
TEST_F(WorkflowTest, ThePausesAroundTheControlCharactersHold) {
  Start();
  struct Write {
    uint64_t at;
    std::string bytes;
  };
  std::vector<Write> writes;
  auto wired = line.onHostWrite;
  line.onHostWrite = [&](std::string_view bytes) {
    writes.push_back({platform::CurrentClock().NowMs(), std::string(bytes)});
    wired(bytes);
  };
  ASSERT_EQ(Run(), 1);
  line.onHostWrite = wired;
  // The gap after each lone control character before the next write.
  std::vector<std::pair<std::string, uint64_t>> gaps;
  for (size_t i = 0; i + 1 < writes.size(); ++i)
    if (writes[i].bytes == "]" || writes[i].bytes == "[" || writes[i].bytes == "`")
      gaps.emplace_back(writes[i].bytes, writes[i + 1].at - writes[i].at);
  ASSERT_EQ(gaps.size(), 4u);  // the last '`' ends the run
  // The pause, then the probe, which listens 1000 ms before it writes.
  EXPECT_EQ(gaps[0], std::make_pair(std::string("]"), uint64_t{500 + 1000}));
  EXPECT_EQ(gaps[1], std::make_pair(std::string("["), uint64_t{500}));
  EXPECT_EQ(gaps[2].first, "]");  // the loader attaches at once
  EXPECT_EQ(gaps[3], std::make_pair(std::string("["), uint64_t{1000}));
}

}  // namespace
