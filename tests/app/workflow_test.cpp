// The run frame and the two workflows on the fake line against the simulator's device models,
// in virtual time, with a scripted window that records what the user would see.
#include <gtest/gtest.h>

#include <algorithm>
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
 public:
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
  EXPECT_GT(window.eraseReports, 0);
  EXPECT_GT(window.writeReports, 0);
  EXPECT_EQ(window.reports.find_last_of('X') + 1, window.reports.find('W'));  // erase, then write
  EXPECT_FLOAT_EQ(shell.uploadProgressStep, 35328.0f / static_cast<float>(shell.host->imageLength));
  EXPECT_EQ(window.progress, app_test::ExpectedBar({0, 2, 4, 6, 8}, window.reports,
                                                   shell.uploadProgressStep, {92, 94, 96, 98, 100}))
      << ::testing::PrintToString(window.progress);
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

constexpr const char* kSensorDevice =
    "The RQ-LX Sensor Firmware Updater encountered an error working with your RQ-LX Sensor.\n\n"
    "Please try again.\n\n[Error ";
constexpr const char* kSensorLoaderUnreachable =
    "The RQ-LX Sensor Firmware Updater is unable to connect to the firmware loader in your RQ-LX "
    "Sensor.\n\nPlease try again.";

// A failure of the sensor workflow: the device or line as `arrange` leaves them (and the shell
// as `ready` leaves it after start-up), the result, the one message, whole, and whether the
// communication device was reached, so that the clean-up's '`' puts it back in its normal mode.
struct FailureCase {
  const char* name;
  void (*arrange)(WorkflowTest*);
  void (*ready)(Shell*);
  int32_t result;
  const char* title;
  std::string text;
  bool reached;
};

class WorkflowFailureTest : public WorkflowTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkflowFailureTest, ShowsOneMessageAndReleasesThePort) {
  const FailureCase& c = GetParam();
  c.arrange(this);
  Start();
  if (c.ready) c.ready(&shell);
  EXPECT_EQ(Run(), c.result);
  ASSERT_EQ(window.messages.size(), 1u) << ::testing::PrintToString(window.Titles());
  EXPECT_EQ(window.messages[0].title, c.title);
  EXPECT_EQ(window.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(window.messages[0].text, c.text);
  EXPECT_TRUE(window.questions.empty());
  EXPECT_EQ(window.progress.back(), 0);
  EXPECT_FALSE(window.statusShown);
  EXPECT_FALSE(line.isOpen);
  EXPECT_FALSE(shell.host->connected);
  EXPECT_FALSE(shell.updateRunning);
  EXPECT_EQ(window.Label(WindowLabel::kLblConnect), "Connect RQ-LX Sensor to computer comm port.");
  // The clean-up's last word to the communication device: back to its normal mode.
  if (c.reached) {
    ASSERT_FALSE(line.written.empty());
    EXPECT_EQ(line.written.back(), '`');
  } else {
    EXPECT_EQ(line.written.find('`'), std::string::npos);
  }
}

void Untouched(WorkflowTest*) {}

std::string SensorDeviceText(int32_t rc) {
  return kSensorDevice + std::to_string(rc) + "]";
}

const FailureCase kFailures[] = {
    {"PortInUse", [](WorkflowTest* t) { t->line.openError = kPortInUse; }, nullptr,
     kWorkflowConnectionFailed, "Connection Error",
     "Comm Port \"ttyUSB0 USB Serial Port\" is already in use by another application.\nPlease "
     "choose a new Comm Port to use or quit the application using this port.\n\n"
     "Another program is using the port. Close that program (or its connection), then try "
     "again.",
     false},
    {"PortMissing", [](WorkflowTest* t) { t->line.openError = kPortNotFound; }, nullptr,
     kWorkflowConnectionFailed, "Connection Error",
     "Comm Port \"ttyUSB0 USB Serial Port\" isn't available.\nPlease choose a new Comm Port to "
     "use.\n\nThe port does not exist. Check that the device is plugged in, then pick the port "
     "again from the list.",
     false},
    {"NothingAnswers", [](WorkflowTest* t) { t->Deafen(); }, nullptr, kWorkflowConnectionFailed,
     "Connection Error",
     "The RQ-LX Sensor Firmware Updater is unable to connect to your communication device\n on "
     "Comm Port \"ttyUSB0 USB Serial Port\".\n\nPlease check your serial cable and Comm Port "
     "choice.",
     false},
    {"WrongDevice", [](WorkflowTest* t) { t->scenario.device.kind = kKindRk20; }, nullptr,
     kWorkflowWrongDevice, "Wrong Device",
     "The RQ-LX Sensor Firmware Updater expected to find an Zelqo Comm Device (KVD or Vantor);\n"
     "however, it found a Rk20.\n\nThis updater can not work with a Rk20.",
     true},
    {"OldVantor",
     [](WorkflowTest* t) {
       t->scenario.device.kind = kKindVantor;
       t->scenario.device.version = 122;
     },
     nullptr, kWorkflowWrongVersion, "Wrong Device Version",
     "Your Vantor version 1.22 with hardware revision 'B' doesn't\nsupport bootstrapping digital "
     "sensors.\n\nPlease use a supported Zelqo Comm Device (KVD or Vantor)",
     true},
    {"VantorRevisionA",
     [](WorkflowTest* t) {
       t->scenario.device.kind = kKindVantor;
       t->scenario.device.version = 123;
       t->scenario.device.hardwareRevision = "A";
     },
     nullptr, kWorkflowWrongVersion, "Wrong Device Version",
     "Your Vantor version 1.23 with hardware revision 'A' doesn't\nsupport bootstrapping digital "
     "sensors.\n\nPlease use a supported Zelqo Comm Device (KVD or Vantor)",
     true},
    {"VantorHardwareUnread",
     [](WorkflowTest* t) {
       t->scenario.device.kind = kKindVantor;
       t->scenario.device.version = 123;
       t->Deafen("get -hver");
     },
     nullptr, kWorkflowWrongVersion, "Wrong Device Version",
     "Your Vantor version 1.23 with hardware revision ' ' doesn't\nsupport bootstrapping digital "
     "sensors.\n\nPlease use a supported Zelqo Comm Device (KVD or Vantor)",
     true},
    {"LowBattery", [](WorkflowTest* t) { t->scenario.device.battery = 9; }, nullptr,
     kWorkflowBatteryLow, "Batteries Too Low",
     "The battery power in the KVD is too low!\n\nPlease replace the batteries before running "
     "this updater.",
     true},
    {"HandOffFails",
     [](WorkflowTest* t) {
       // The connection's port is gone when the loader host is to borrow it.
       t->window.onStatus = [t](const std::string& text) {
         if (text == "Checking KVD battery power...")
           QSClose(&t->shell.service->connection.channel);
       };
     },
     nullptr, kLoaderBadRequest, "Firmware Loader Error",
     "The RQ-LX Sensor Firmware Updater is unable to start the QuorBSL engine.\n\nPlease try "
     "again.",
     false},
    {"CaptureFails",
     [](WorkflowTest* t) { t->Deafen("", "Saving settings for this digital sensor..."); }, nullptr,
     kNoAnswer, "Settings Error",
     "This RQ-LX Sensor Firmware Updater could not retrieve the settings from your RQ-LX Sensor.\n"
     "Please try again or contact Quorvan for help.",
     true},
    {"NoLoader", [](WorkflowTest* t) { t->scenario.device.sensor->loader.missing = true; }, nullptr,
     kSensorNoLoader, "Firmware Loader Error",
     "This digital sensor does not have a working firmware loader..\n\nPlease contact Quorvan for "
     "help.",
     true},
    {"LoaderNotInvoked",
     [](WorkflowTest* t) { t->Deafen("B!", "Starting the firmware loader..."); }, nullptr,
     kWorkflowLoaderUnreachable, "Firmware Loader Error", kSensorLoaderUnreachable, true},
    {"LoaderNotAttached",
     [](WorkflowTest* t) { t->Deafen("P", "Starting the firmware loader...").whole = true; },
     nullptr, kWorkflowLoaderUnreachable, "Firmware Loader Error", kSensorLoaderUnreachable, true},
    {"InfoEraseFails", [](WorkflowTest* t) { t->Deafen("", "Erasing firmware memory..."); },
     nullptr, kNoAnswer, "INFO Memory Erase Error", SensorDeviceText(kNoAnswer), true},
    {"FlashEraseFails",
     [](WorkflowTest* t) {
       const DeviceIdentity id = t->SensorIdentity();
       char erase[16];
       std::snprintf(erase, sizeof erase, "X%04X.", id.mainFlashStart);
       t->Deafen(erase, "Erasing firmware memory...");
     },
     nullptr, kNoAnswer, "Firmware Erase Error", SensorDeviceText(kNoAnswer), true},
    {"UploadFails",
     [](WorkflowTest* t) { t->scenario.device.sensor->loader.silentAfterBlocks = 2; }, nullptr,
     kNoAnswer, "Firmware Upload Error", SensorDeviceText(kNoAnswer), true},
    {"VectorsDoNotFit", Untouched, [](Shell* s) { s->host->vectors[15] = 0x10000; },
     kLoaderBadRequest, "Firmware Upload Error", SensorDeviceText(kLoaderBadRequest), true},
    {"CorruptCheck", [](WorkflowTest* t) { t->scenario.device.sensor->faults.corruptCheck = true; },
     nullptr, kSensorCodeCorrupt, "Firmware Error",
     "The new firmware for your RQ-LX Sensor is corrupt!\n\nPlease try again or contact Quorvan.",
     true},
    {"CheckUnanswerable",
     [](WorkflowTest* t) { t->Deafen("post!", "Checking new firmware...", "3?\r\n"); }, nullptr,
     kNotSupported, "Firmware Error",
     "The RQ-LX Sensor Firmware Updater was unable to verify the new firmware in your RQ-LX "
     "Sensor.\n\nPlease try again or contact Quorvan.\n\n[Error " +
         std::to_string(kNotSupported) + "]",
     true},
};

INSTANTIATE_TEST_SUITE_P(Sensor, WorkflowFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures after the new firmware runs are reported, and the update still succeeds.
struct ReportedCase {
  const char* name;
  bool resumed;  // the sensor found in its loader, where a failed run left it
  void (*arrange)(WorkflowTest*);
  std::string text;
};

class SensorReportedTest : public WorkflowTest,
                           public ::testing::WithParamInterface<ReportedCase> {};

TEST_P(SensorReportedTest, IsShownOnceAndTheRunSucceeds) {
  const ReportedCase& c = GetParam();
  if (c.resumed) {
    scenario.device.sensor->loader.powerLossAtBlock = 5;
    scenario.device.sensor->loader.powerOffMs = 30000;
  }
  Start();
  if (c.resumed) {
    ASSERT_LT(Run(), 0);
    PumpWait(30000);
    window.messages.clear();
    window.answers = {kAnswerOk};
  }
  c.arrange(this);
  EXPECT_EQ(Run(), 1);
  ASSERT_EQ(window.messages.size(), 1u) << ::testing::PrintToString(window.Titles());
  EXPECT_EQ(window.messages[0].title, "Settings Error");
  EXPECT_EQ(window.messages[0].kind, MessageKind::kError);
  std::string text = c.text;
  if (const size_t at = text.find("$KEPT"); at != std::string::npos)
    text.replace(at, 5, "\n\nThe saved settings are kept in \"" + shell.settingsFilePath + "\".");
  EXPECT_EQ(window.messages[0].text, text);
  EXPECT_EQ(window.progress.back(), 100);
  EXPECT_EQ(line.written.back(), '`');
  EXPECT_FALSE(line.isOpen);
}

const ReportedCase kReported[] = {
    {"SettingsFileGone", true,
     [](WorkflowTest* t) {
       t->window.onStatus = [t](const std::string& text) {
         if (text == "Restoring settings...") std::filesystem::remove(t->shell.settingsFilePath);
       };
     },
     "The RQ-LX Sensor Firmware Updater failed to restore the calibration and address\nfor your "
     "RQ-LX Sensor.\n\nPlease calibrate this sensor and check the address.\n\n[Error -102]"},
    {"CalibrationNotTaken", false,
     [](WorkflowTest* t) { t->Deafen("X5", "Restoring settings...", "3OK\r\n"); },
     "The RQ-LX Sensor Firmware Updater failed to restore the calibration and address\nfor your "
     "RQ-LX Sensor.\n\nPlease calibrate this sensor and check the address.\n\n[Error -35]$KEPT"},
    {"SensorTypeRefused", false,
     [](WorkflowTest* t) { t->Deafen("X9", "Restoring settings...", "3ERR\r\n"); },
     "The RQ-LX Sensor Firmware Updater failed to set the sensor type for your RQ-LX Sensor.\n\n"
     "The sensor type will be auto-determined by the firmware.\n\n[Error " +
         std::to_string(kUnrecognised) + "]"},
};

INSTANTIATE_TEST_SUITE_P(Sensor, SensorReportedTest, ::testing::ValuesIn(kReported),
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
  void (*arrange)(WorkflowTest*);
  std::vector<std::string> args;
  const char* title;
  const char* text;
  int32_t answer;
  int32_t result;
  bool restored;  // the sensor ends with the calibration it had
};

class SensorQuestionTest : public WorkflowTest,
                           public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(SensorQuestionTest, CancelEndsTheRunQuietlyAndOkGoesOn) {
  const QuestionCase& c = GetParam();
  c.arrange(this);
  Start(c.args);
  window.answers = {c.answer};
  EXPECT_EQ(Run(), c.result);
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, c.title);
  EXPECT_EQ(window.questions[0].text, c.text);
  EXPECT_TRUE(window.messages.empty()) << ::testing::PrintToString(window.Titles());
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  // Cancel leaves the sensor untouched; OK updates it.
  EXPECT_EQ(setup.sensor->loader().applicationValid(), true);
  EXPECT_EQ(setup.sensor->loader().blocksWritten() > 0, c.result == 1);
  EXPECT_EQ(setup.sensor->calibration() == kCalibration, c.restored);
  if (c.result == kCancelled) {
    EXPECT_EQ(window.progress.back(), 0);
    EXPECT_FALSE(line.isOpen);
    EXPECT_EQ(line.written.back(), '`');
  }
}

constexpr const char* kSensorNewer =
    "The firmware in your RQ-LX Sensor\nis newer than the version in this updater.\n\nAre you "
    "sure you want to load older firmware.";
constexpr const char* kSensorWrongType =
    "The attached sensor is claiming to be a \"K4M Sensor\"\n\nThis firmware updater is for a "
    "\"RQ-LX Sensor\".\n\nAre you sure you want to load the firmware for a RQ-LX Sensor?\n";
constexpr const char* kSensorRetrieveFailed =
    "The RQ-LX Sensor Firmware Updater could not retrieve the settings from your RQ-LX Sensor.\n"
    "This can happen when an intrument is new or doesn't have a serial number set yet.\n\nClick "
    "OK to continue loading new firmware.\nClick CANCEL to try retrieving the settings again.";

void NewerSensor(WorkflowTest* t) {
  t->scenario.device.sensor->version = 213;
}
void K4MSensor(WorkflowTest* t) {
  t->scenario.device.sensor->version = 209;  // reads its type from "?X8!"
  t->scenario.device.sensor->type = kSensorK4M;
}
// The sensor hears no command during the capture; it does again once its loader is to start.
void SensorCaptureFails(WorkflowTest* t) {
  t->Deafen("!", "Saving settings for this digital sensor...").untilStatus =
      "Starting the firmware loader...";
}

const QuestionCase kQuestions[] = {
    {"NewerFirmwareCancel",
     NewerSensor,
     {},
     "Newer Firmware",
     kSensorNewer,
     kAnswerCancel,
     kCancelled,
     true},
    {"NewerFirmwareOk", NewerSensor, {}, "Newer Firmware", kSensorNewer, kAnswerOk, 1, true},
    {"WrongTypeCancel",
     K4MSensor,
     {},
     "Wrong Sensor Type",
     kSensorWrongType,
     kAnswerCancel,
     kCancelled,
     true},
    {"WrongTypeOk", K4MSensor, {}, "Wrong Sensor Type", kSensorWrongType, kAnswerOk, 1, true},
    {"SettingsRetrieveCancel",
     SensorCaptureFails,
     {"-rep"},
     "Settings Retrieve Error",
     kSensorRetrieveFailed,
     kAnswerCancel,
     kCancelled,
     true},
    // Going on without the settings: the sensor keeps the new firmware's own calibration.
    {"SettingsRetrieveOk",
     SensorCaptureFails,
     {"-factory"},
     "Settings Retrieve Error",
     kSensorRetrieveFailed,
     kAnswerOk,
     1,
     false},
};

INSTANTIATE_TEST_SUITE_P(Sensor, SensorQuestionTest, ::testing::ValuesIn(kQuestions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What the host wrote, each piece with its time.
struct TimedWrite {
  uint64_t at;
  std::string bytes;
};

// Runs once, and gives each lone control character written with the time until the next write
// (and, in `all`, every piece written).
std::vector<std::pair<std::string, uint64_t>> RunTimed(WorkflowTest* t, int32_t* rc,
                                                       std::vector<TimedWrite>* all = nullptr) {
  std::vector<TimedWrite> writes;
  auto wired = t->line.onHostWrite;
  t->line.onHostWrite = [&](std::string_view bytes) {
    writes.push_back({platform::CurrentClock().NowMs(), std::string(bytes)});
    wired(bytes);
  };
  *rc = t->Run();
  t->line.onHostWrite = wired;
  std::vector<std::pair<std::string, uint64_t>> gaps;
  for (size_t i = 0; i + 1 < writes.size(); ++i)
    if (writes[i].bytes == "]" || writes[i].bytes == "[" || writes[i].bytes == "`")
      gaps.emplace_back(writes[i].bytes, writes[i + 1].at - writes[i].at);
  if (all) *all = std::move(writes);
  return gaps;
}

// The pauses around the control characters: 500 ms after ']' before the probe, 500 ms after '['
// before the capture, 1000 ms after the loader let go before the firmware check; and 100 ms
// before the upload.
TEST_F(WorkflowTest, ThePausesAroundTheControlCharactersHold) {
  Start();
  uint64_t uploadShown = 0;
  window.onStatus = [&uploadShown](const std::string& text) {
    if (text == "Uploading new firmware code...") uploadShown = platform::CurrentClock().NowMs();
  };
  int32_t rc = 0;
  std::vector<TimedWrite> writes;
  const auto gaps = RunTimed(this, &rc, &writes);
  ASSERT_EQ(rc, 1);
  // The upload begins 100 ms after its status.
  const auto upload = std::find_if(writes.begin(), writes.end(), [&](const TimedWrite& w) {
    return uploadShown && w.at >= uploadShown;
  });
  ASSERT_NE(upload, writes.end());
  EXPECT_EQ(upload->at - uploadShown, 100u);
  EXPECT_EQ(upload->bytes[0], '@') << upload->bytes;
  ASSERT_EQ(gaps.size(), 4u);  // the last '`' ends the run
  // The pause, then the probe, which listens 1000 ms before it writes.
  EXPECT_EQ(gaps[0], std::make_pair(std::string("]"), uint64_t{500 + 1000}));
  EXPECT_EQ(gaps[1], std::make_pair(std::string("["), uint64_t{500}));
  EXPECT_EQ(gaps[2].first, "]");  // the loader attaches at once
  EXPECT_EQ(gaps[3], std::make_pair(std::string("["), uint64_t{1000}));
}

// A probe answered with '$' (a loader waiting for a connection): the communication device is
// put back in its normal mode, a second passes, and the sensor's firmware is taken as running.
TEST_F(WorkflowTest, AProbeAnsweredByAWaitingLoaderPutsTheDeviceBackAndWaitsASecond) {
  Start();
  LineFault& probe = Deafen("\r", "Checking KVD battery power...", "$");
  probe.whole = true;
  probe.times = 1;
  int32_t rc = 0;
  const auto gaps = RunTimed(this, &rc);
  ASSERT_EQ(rc, 1) << ::testing::PrintToString(window.Titles());
  EXPECT_EQ(lineFaults[0].times, 0);  // the probe was answered with '$'
  EXPECT_EQ(ControlCharacters(line.written), "]`[][`");
  ASSERT_EQ(gaps.size(), 5u);
  EXPECT_EQ(gaps[0], std::make_pair(std::string("]"), uint64_t{500 + 1000}));
  EXPECT_EQ(gaps[1], std::make_pair(std::string("`"), uint64_t{1000}));
  EXPECT_EQ(gaps[2], std::make_pair(std::string("["), uint64_t{500}));
  // The settings were captured and restored as with a probe that heard nothing.
  EXPECT_TRUE(window.questions.empty());
  setup.sensor->Tick(platform::CurrentClock().NowMs());
  EXPECT_EQ(setup.sensor->calibration(), kCalibration);
  EXPECT_EQ(setup.sensor->address(), kAddress);
}

}  // namespace
