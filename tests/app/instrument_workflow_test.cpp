// The instrument workflow in the instrument configuration: the shell built for a kind with a
// small image of its own, against the simulator's instrument models in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "app/run_safety.h"
#include "app/shell.h"
#include "platform/clock.h"
#include "serial/serial_channel.h"
#include "sim/scenario.h"
#include "tests/app/scripted_window.h"
#include "tests/app/shell_bench.h"
#include "tests/app/small_image.h"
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

using app_test::SmallImage;

class InstrumentBench : public app_test::ShellBench {
 public:
  // Starts the shell built for `buildKind`, with a device of that kind unless the test chose one.
  void Start(uint8_t buildKind, std::vector<std::string> args = {}) {
    if (scenario.device.kind == kKindKvd) scenario.device.kind = buildKind;
    image = std::make_unique<SmallImage>(buildKind, imageLabel, imageText);
    StartShell(image->product, args);
  }
  // A run that ends with its settings file kept says where.
  std::string KeptText() const {
    return "\n\nThe saved settings are kept in \"" + shell.settingsFilePath + "\".";
  }
  sim::Flash& Flash() {
    setup.device->Tick(platform::CurrentClock().NowMs());
    return setup.device->loader().flash();
  }

  std::unique_ptr<SmallImage> image;
  // A version above every model's, so that no update asks "Newer Firmware".
  std::string imageLabel = "TEST 9.99";
  std::string imageText;  // empty: two words at the start of the main flash
  std::unique_ptr<testing_support::FailingFiles> failing;
};

class InstrumentWorkflowTest : public InstrumentBench,
                               public ::testing::WithParamInterface<uint8_t> {};

TEST_P(InstrumentWorkflowTest, UpdatesAndKeepsEverySetting) {
  const uint8_t kind = GetParam();
  Start(kind);
  EXPECT_FALSE(shell.digitalMode);
  EXPECT_EQ(window.caption, std::string(KindDisplayName(kind)) + " Firmware Updater");
  const std::map<std::string, std::string> before = setup.device->settings();
  ASSERT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(Flash().Read(image->start), 0x31);
  EXPECT_EQ(Flash().Read(image->start + 3), 0x0A);
  EXPECT_TRUE(setup.device->loader().applicationValid());
  const std::map<std::string, std::string> after = setup.device->settings();
  for (const auto& [word, value] : before) {
    if (word == "t" || word == "d" || word == "sec") continue;  // the clock is set anew
    EXPECT_EQ(after.count(word) ? after.at(word) : "(none)", value) << word;
  }
  // The bar: connected, checks, loader start, erase, the erase reports, the upload from 21, 92,
  // check, restore, erase data, 100.
  EXPECT_GT(window.eraseReports, 0);
  EXPECT_GT(window.writeReports, 0);
  EXPECT_EQ(window.progress, app_test::ExpectedBar({0, 2, 4, 6, 8}, window.reports,
                                                   shell.uploadProgressStep, {92, 94, 96, 98, 100}))
      << ::testing::PrintToString(window.progress);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InstrumentWorkflowTest,
                         ::testing::Values(kKindRk20, kKindSorbex4, kKindSorbexSeries3),
                         [](const auto& info) { return std::to_string(info.param); });

constexpr const char* kRk20Device =
    "The Rk20 Firmware Updater encountered an error working with your Rk20.\n\nPlease try "
    "again.\n\n[Error ";
constexpr const char* kRk20NotConnected =
    "The Rk20 Firmware Updater is unable to connect to your Rk20\n on Comm Port \"ttyUSB0 USB "
    "Serial Port\".\n\nPlease check your serial cable and Comm Port choice.";

// A failure of the instrument workflow: the device or line as `arrange` leaves them (and the
// shell as `ready` leaves it after start-up), the result, and the one message, whole.
struct InstrumentFailure {
  const char* name;
  uint8_t kind;
  void (*arrange)(InstrumentBench*);
  void (*ready)(Shell*);
  int32_t result;
  const char* title;
  std::string text;
};

class InstrumentFailureTest : public InstrumentBench,
                              public ::testing::WithParamInterface<InstrumentFailure> {};

TEST_P(InstrumentFailureTest, ShowsOneMessageAndCleansUp) {
  const InstrumentFailure& c = GetParam();
  c.arrange(this);
  Start(c.kind);
  if (c.ready) c.ready(&shell);
  EXPECT_EQ(Run(), c.result);
  ASSERT_EQ(window.messages.size(), 1u) << ::testing::PrintToString(window.Titles());
  EXPECT_EQ(window.messages[0].title, c.title);
  EXPECT_EQ(window.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(window.messages[0].text, c.text);
  EXPECT_TRUE(window.questions.empty());
  // The frame's clean-up: the bar back at 0, the status hidden, the port and the loader's
  // port released, the window idle.
  EXPECT_EQ(window.progress.back(), 0);
  EXPECT_FALSE(window.statusShown);
  EXPECT_FALSE(line.isOpen);
  EXPECT_FALSE(shell.host->connected);
  EXPECT_FALSE(shell.updateRunning);
  EXPECT_TRUE(window.Enabled(WindowControl::kStart));
  EXPECT_EQ(window.Label(WindowLabel::kLblConnect),
            "Connect " + shell.instrumentName + " to computer comm port.");
}

void Nothing(InstrumentBench*) {}

const InstrumentFailure kInstrumentFailures[] = {
    {"PortInUse", kKindRk20, [](InstrumentBench* b) { b->line.openError = kPortInUse; }, nullptr,
     kWorkflowConnectionFailed, "Connection Error",
     "Comm Port \"ttyUSB0 USB Serial Port\" is already in use by another application.\nPlease "
     "choose a new Comm Port to use or quit the application using this port.\n\n"
     "Another program is using the port. Close that program (or its connection), then try "
     "again."},
    {"PortMissing", kKindRk20, [](InstrumentBench* b) { b->line.openError = kPortNotFound; },
     nullptr, kWorkflowConnectionFailed, "Connection Error",
     "Comm Port \"ttyUSB0 USB Serial Port\" isn't available.\nPlease choose a new Comm Port to "
     "use.\n\nThe port does not exist. Check that the device is plugged in, then pick the port "
     "again from the list."},
    {"NothingAnswers", kKindRk20, [](InstrumentBench* b) { b->Deafen(); }, nullptr,
     kWorkflowConnectionFailed, "Connection Error", kRk20NotConnected},
    {"UnsupportedVersion", kKindRk20, [](InstrumentBench* b) { b->scenario.device.version = 102; },
     nullptr, kWorkflowConnectionFailed, "Connection Error",
     "The Rk20 Firmware Updater does not support your Rk20\nrunning version 102."},
    {"UnknownDevice", kKindRk20, [](InstrumentBench* b) { b->scenario.device.faults.echo = true; },
     nullptr, kWorkflowConnectionFailed, "Connection Error",
     "The Rk20 Firmware Updater is unable to connect to your unknown device\n on Comm Port "
     "\"ttyUSB0 USB Serial Port\".\n\nPlease check your serial cable and Comm Port choice.\n\n"
     "Please verify the device connected is a \"Rk20\" and has a version of\nfirmware that "
     "supports updates."},
    {"WrongDevice", kKindRk20, [](InstrumentBench* b) { b->scenario.device.kind = kKindGatehold; },
     nullptr, kWorkflowWrongDevice, "Wrong Device",
     "The Rk20 Firmware Updater expected to find a Rk20;\nhowever, it found a Gatehold.\n\nThis "
     "updater can not update a Gatehold."},
    {"LowBattery", kKindRk20, [](InstrumentBench* b) { b->scenario.device.battery = 9; }, nullptr,
     kWorkflowBatteryLow, "Batteries Too Low",
     "The battery power is too low!\n\nPlease replace the batteries before running this "
     "updater."},
    {"CaptureFails", kKindRk20,
     [](InstrumentBench* b) { b->Deafen("", "Saving settings for this Rk20..."); }, nullptr,
     kNoAnswer, "Settings Error",
     "This Rk20 Firmware Updater could not retrieve the settings from your Rk20.\nPlease try "
     "again or contact Quorvan for help."},
    {"NoLoader", kKindRk20, [](InstrumentBench* b) { b->scenario.device.loader.missing = true; },
     nullptr, kLoaderMissing, "Firmware Loader Error",
     "This Rk20 does not have a working firmware loader.\n\nPlease contact Quorvan for help."},
    {"LoaderDoesNotConnect", kKindRk20,
     [](InstrumentBench* b) { b->Deafen("P", "Starting the firmware loader...").whole = true; },
     nullptr, kWorkflowLoaderUnreachable, "Firmware Loader Error",
     "The Rk20 Firmware Updater is unable to connect to the firmware loader in your Rk20.\n\n"
     "Please try again."},
    {"InfoEraseFails", kKindRk20,
     [](InstrumentBench* b) { b->Deafen("", "Erasing firmware memory..."); }, nullptr, kNoAnswer,
     "INFO Memory Erase Error", kRk20Device + std::to_string(kNoAnswer) + "]"},
    {"FlashEraseFails", kKindRk20,
     [](InstrumentBench* b) {
       DeviceIdentity id{};
       FillDeviceIdentity(kKindRk20, kAnyVersion, &id);
       char erase[16];
       std::snprintf(erase, sizeof erase, "X%04X.", id.mainFlashStart);
       b->Deafen(erase, "Erasing firmware memory...");
     },
     nullptr, kNoAnswer, "Firmware Erase Error", kRk20Device + std::to_string(kNoAnswer) + "]"},
    {"UploadFails", kKindRk20,
     [](InstrumentBench* b) {
       b->scenario.device.loader.powerLossAtBlock = 1;
       b->scenario.device.loader.powerOffMs = 30000;
     },
     nullptr, kNoAnswer, "Firmware Upload Error", kRk20Device + std::to_string(kNoAnswer) + "]"},
    {"VectorsDoNotFit", kKindRk20, Nothing, [](Shell* s) { s->host->vectors[15] = 0x10000; },
     kLoaderBadRequest, "Firmware Upload Error",
     kRk20Device + std::to_string(kLoaderBadRequest) + "]"},
    {"NoReconnect", kKindRk20,
     [](InstrumentBench* b) { b->Deafen("", "Restarting the Rk20, please wait..."); }, nullptr,
     kWorkflowConnectionFailed, "Connection Error",
     kRk20Device + std::to_string(kWorkflowConnectionFailed) + "]"},
    {"CorruptCheck", kKindSorbex4,
     [](InstrumentBench* b) { b->scenario.device.faults.corruptCheck = true; }, nullptr,
     kFirmwareCorrupt, "Firmware Error",
     "The new firmware for your Sorbex 4 is corrupt!\n\nPlease try again or contact Quorvan."},
    {"DataFlashBroken", kKindRk20,
     [](InstrumentBench* b) { b->scenario.device.faults.dataFlashFail = true; }, nullptr,
     kDataFlashBroken, "Data Erase Error",
     "The Rk20 Firmware Updater was unable to erase the data in your Rk20 because the data "
     "storage chip is reporting errors.\n\nPlease contact Quorvan for help."},
    {"DataEraseFails", kKindRk20,
     [](InstrumentBench* b) { b->Deafen("yes\r", "Erasing old data...", "huh\r\n>"); }, nullptr,
     kUnrecognised, "Data Erase Error",
     "The Rk20 Firmware Updater was unable to erase the data in your Rk20.\nPlease try again.\n"
     "[Error: " +
         std::to_string(kUnrecognised) + "]"},
};

INSTANTIATE_TEST_SUITE_P(Instrument, InstrumentFailureTest,
                         ::testing::ValuesIn(kInstrumentFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// An image that does not fit the device is refused before anything is erased, for both flash
// layouts, whether the device answers its firmware or waits in its loader.
struct Misfit {
  const char* name;
  uint8_t kind;
  const char* image;
  const char* address;
};

class MisfitTest : public InstrumentBench, public ::testing::WithParamInterface<Misfit> {};

TEST_P(MisfitTest, IsRefusedBeforeAnythingIsErased) {
  const Misfit& c = GetParam();
  imageText = c.image;
  Start(c.kind);
  const std::string name = KindDisplayName(c.kind);
  EXPECT_EQ(Run(), kImageDoesNotFit);
  ASSERT_EQ(window.Titles(), std::vector<std::string>{"Firmware Image Error"});
  EXPECT_EQ(window.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(window.messages[0].text,
            "The firmware image \"TEST 9.99\" does not fit your " + name +
                ": it holds data at address " + c.address +
                ", which this device's flash memory cannot take.\n\nNothing was erased and the "
                "settings file was kept.\nPlease choose the firmware file made for this device.");
  // Nothing erased: no erase report, the loader never started, the firmware still runs.
  EXPECT_TRUE(window.reports.empty());
  setup.device->Tick(platform::CurrentClock().NowMs());
  EXPECT_FALSE(setup.device->loader().Running());
  EXPECT_TRUE(setup.device->loader().applicationValid());
  EXPECT_EQ(window.IndexOf("status: Erasing firmware memory..."), window.events.size());
  EXPECT_FALSE(line.isOpen);
}

const Misfit kMisfits[] = {
    {"StandardBelowInfoMemory", kKindRk20, "@00FFFAA", "0x00FFF"},
    {"StandardPastMainFlash", kKindRk20, "@0F9FEAABBCC", "0x0FA00"},
    {"StandardBetweenLoaderAndVectors", kKindRk20, "@0FE00AA", "0x0FE00"},
    {"StandardVectors", kKindRk20, "@0FFE0AABB", "0x0FFE0"},
    {"StandardBeyondFourDigits", kKindRk20, "@01100AA@10000AA", "0x10000"},
    {"LargePastInfoMemory", kKindSorbex4, "@010BFAABB", "0x010C0"},
    {"LargeBelowMainFlash", kKindSorbex4, "@020FFAA", "0x020FF"},
    {"LargeLoaderArea", kKindSorbex4, "@0FA00AA", "0x0FA00"},
    {"LargeBetweenLoaderAndVectors", kKindSorbex4, "@02100AA@0FE00AA", "0x0FE00"},
    {"LargeVectors", kKindSorbex4, "@0FFFEAABB", "0x0FFFE"},
    {"LargePastMainFlash", kKindSorbex4, "@1FF00AABB", "0x1FF01"},
};

INSTANTIATE_TEST_SUITE_P(Instrument, MisfitTest, ::testing::ValuesIn(kMisfits),
                         [](const auto& info) { return std::string(info.param.name); });

// A restore that fails is reported in one message and the update still succeeds; the settings
// file stays, and the message says where, unless there was none. The settings file is read only
// by a run that did not capture the settings itself: one that found its Sorbex 4 in the loader
// where a failed run left it.
struct RestoreFailure {
  const char* name;
  bool resumed;  // a Sorbex 4 resumed in its loader; else an Rk20 updated whole
  void (*arrange)(InstrumentBench*);
  std::string text;
  bool kept;
};

class RestoreFailureTest : public InstrumentBench,
                           public ::testing::WithParamInterface<RestoreFailure> {};

TEST_P(RestoreFailureTest, IsReportedOnceAndTheRunSucceeds) {
  const RestoreFailure& c = GetParam();
  if (c.resumed) {
    scenario.device.kind = kKindSorbex4;
    scenario.device.loader.powerLossAtBlock = 1;
    scenario.device.loader.powerOffMs = 30000;
    Start(kKindSorbex4);
    ASSERT_LT(Run(), 0);
    PumpWait(30000);
    window.messages.clear();
    window.answers = {kAnswerOk};
  } else {
    Start(kKindRk20);
  }
  c.arrange(this);
  EXPECT_EQ(Run(), 1);
  failing.reset();
  ASSERT_EQ(window.messages.size(), 1u) << ::testing::PrintToString(window.Titles());
  EXPECT_EQ(window.messages[0].title, "Settings Error");
  EXPECT_EQ(window.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(window.messages[0].text, c.text + (c.kept ? KeptText() : ""));
  EXPECT_EQ(std::filesystem::is_regular_file(shell.settingsFilePath), c.kept);
  EXPECT_EQ(window.progress.back(), 100);
  EXPECT_FALSE(line.isOpen);
}

// At the restore, the file is taken away or refused to the reader.
void AtRestore(InstrumentBench* b, void (*what)(InstrumentBench*)) {
  b->window.onStatus = [b, what](const std::string& text) {
    if (text == "Restoring settings...") what(b);
  };
}

void FailReads(InstrumentBench* b, int error) {
  b->failing =
      std::make_unique<testing_support::FailingFiles>(testing_support::FailingFiles::kRead, error);
}

const RestoreFailure kRestoreFailures[] = {
    {"FileGone", true,
     [](InstrumentBench* b) {
       AtRestore(b, [](InstrumentBench* t) { std::filesystem::remove(t->shell.settingsFilePath); });
     },
     "The Sorbex 4 Firmware Updater couldn't find the settings file for your Sorbex 4.\n\nPlease "
     "try again or contact Quorvan for help.",
     false},
    {"FileDenied", true,
     [](InstrumentBench* b) { AtRestore(b, [](InstrumentBench* t) { FailReads(t, EACCES); }); },
     "The Sorbex 4 Firmware Updater failed to read the settings file for your Sorbex 4.\n\nPlease "
     "try again or contact Quorvan for help.\n\nError: -105",
     true},
    {"FileIsAFolder", true,
     [](InstrumentBench* b) { AtRestore(b, [](InstrumentBench* t) { FailReads(t, EISDIR); }); },
     "The Sorbex 4 Firmware Updater failed to read the settings file for your Sorbex 4.\n\nPlease "
     "try again or contact Quorvan for help.\n\nError: -106",
     true},
    {"SomeNotRestored", false,
     [](InstrumentBench* b) { b->Deafen("set -w ", "Restoring settings...", "OK\r\n>"); },
     "The Rk20 Firmware Updater failed to restore some of the settings for your Rk20.\n\nPlease "
     "check the settings after this updater is finished.",
     true},
    {"DeviceStopsAnswering", false,
     [](InstrumentBench* b) {
       b->Deafen("", "Restoring settings...");
       b->shell.dontEraseData = true;  // (a silent device could not erase either)
     },
     "The Rk20 Firmware Updater failed to restore the settings for your Rk20.\n\nPlease try "
     "again.\n\n[Error " +
         std::to_string(kNoAnswer) + "]",
     true},
};

INSTANTIATE_TEST_SUITE_P(Instrument, RestoreFailureTest, ::testing::ValuesIn(kRestoreFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Each question of the instrument workflow: the answer given, the result, and a device that
// Cancel leaves untouched.
struct InstrumentQuestion {
  const char* name;
  void (*arrange)(InstrumentBench*);
  std::vector<std::string> args;
  int32_t answer;
  int32_t result;
  const char* title;  // "" when no question is to be asked
  const char* text;
};

class InstrumentQuestionTest : public InstrumentBench,
                               public ::testing::WithParamInterface<InstrumentQuestion> {};

TEST_P(InstrumentQuestionTest, CancelEndsTheRunQuietlyAndOkGoesOn) {
  const InstrumentQuestion& c = GetParam();
  c.arrange(this);
  Start(kKindRk20, c.args);
  window.answers = {c.answer};
  EXPECT_EQ(Run(), c.result);
  EXPECT_TRUE(window.messages.empty()) << ::testing::PrintToString(window.Titles());
  if (c.title[0]) {
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_EQ(window.questions[0].title, c.title);
    EXPECT_EQ(window.questions[0].text, c.text);
  } else {
    EXPECT_TRUE(window.questions.empty());
  }
  EXPECT_EQ(setup.device->loader().blocksWritten() > 0, c.result == 1);
  if (c.result == kCancelled) {
    EXPECT_FALSE(setup.device->loader().Running());
    EXPECT_EQ(window.progress.back(), 0);
    EXPECT_FALSE(line.isOpen);
    EXPECT_EQ(window.Label(WindowLabel::kLblConnect), "Connect Rk20 to computer comm port.");
  }
}

constexpr const char* kRk20Newer =
    "The firmware in your Rk20\nis newer than the version in this updater.\n\nAre you sure you "
    "want to load older firmware.";
constexpr const char* kRk20RetrieveFailed =
    "The Rk20 Firmware Updater could not retrieve the settings from your Rk20.\nThis can happen "
    "when an intrument is new or doesn't have a serial number set yet.\n\nClick OK to continue "
    "loading new firmware.\nClick CANCEL to try retrieving the settings again.";

// The Rk20's version is 1.19.
void OlderImage(InstrumentBench* b) {
  b->imageLabel = "TEST 1.18";
}
// The capture hears nothing; the device answers again once the loader starts.
void CaptureFails(InstrumentBench* b) {
  b->Deafen("", "Saving settings for this Rk20...").untilStatus = "Starting the firmware loader...";
}

const InstrumentQuestion kInstrumentQuestions[] = {
    {"NewerFirmwareCancel",
     OlderImage,
     {},
     kAnswerCancel,
     kCancelled,
     "Newer Firmware",
     kRk20Newer},
    {"NewerFirmwareOk", OlderImage, {}, kAnswerOk, 1, "Newer Firmware", kRk20Newer},
    {"SameVersionAsksNothing",
     [](InstrumentBench* b) { b->imageLabel = "TEST 1.19"; },
     {},
     kAnswerCancel,
     1,
     "",
     ""},
    {"SettingsRetrieveCancel",
     CaptureFails,
     {"-rep"},
     kAnswerCancel,
     kCancelled,
     "Settings Retrieve Error",
     kRk20RetrieveFailed},
    {"SettingsRetrieveOk",
     CaptureFails,
     {"-factory"},
     kAnswerOk,
     1,
     "Settings Retrieve Error",
     kRk20RetrieveFailed},
};

INSTANTIATE_TEST_SUITE_P(Instrument, InstrumentQuestionTest,
                         ::testing::ValuesIn(kInstrumentQuestions),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps that go on: a battery at exactly 10 %, a battery query that fails, Don't Erase Data, and
// the serial number alone written when the settings could not be captured.
TEST_F(InstrumentBench, ABatteryAtTenPercentOrAFailingBatteryQueryLetTheUpdateGoOn) {
  scenario.device.battery = 10;
  Start(kKindRk20);
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_LT(window.IndexOf("status: Checking battery power..."), window.events.size());
  // The battery query goes unanswered.
  Deafen("get -batt");
  const size_t before = line.written.size();
  window.events.clear();
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_NE(line.written.find("get -batt\r", before), std::string::npos);
  EXPECT_LT(window.IndexOf("status: Checking battery power..."),
            window.IndexOf("status: Erasing firmware memory..."));
}

TEST_F(InstrumentBench, DontEraseDataSkipsTheDataErase) {
  Start(kKindRk20, {"-factory"});
  shell.dontEraseData = true;
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(window.IndexOf("status: Erasing old data..."), window.events.size());
  EXPECT_EQ(line.written.find("yes\r"), std::string::npos);
  // The same run without it erases.
  shell.dontEraseData = false;
  EXPECT_EQ(Run(), 1);
  EXPECT_LT(window.IndexOf("status: Erasing old data..."), window.events.size());
  EXPECT_NE(line.written.find("yes\r"), std::string::npos);
}

TEST_F(InstrumentBench, WithoutCapturedSettingsOnlyTheNewSerialNumberIsWritten) {
  CaptureFails(this);
  Start(kKindRk20, {"-rep"});
  shell.replaceSerialNumber = true;
  window.newSerialNumber = "RK20-77777";
  window.answers = {kAnswerOk};
  ASSERT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  EXPECT_EQ(window.Titles(), std::vector<std::string>{});
  EXPECT_EQ(setup.device->settings().at("sn"), "RK20-77777");
  // Of the settings, the serial number alone was written.
  const size_t restore = line.written.rfind("post");
  ASSERT_NE(restore, std::string::npos);
  EXPECT_NE(line.written.find("set -sn RK20-77777\r", restore), std::string::npos);
  EXPECT_EQ(line.written.find("set -w ", restore), std::string::npos);
  EXPECT_EQ(line.written.find("set -i ", restore), std::string::npos);
}

// The same without a new serial number: nothing is restored.
TEST_F(InstrumentBench, WithoutCapturedSettingsNothingIsRestored) {
  CaptureFails(this);
  Start(kKindRk20, {"-rep"});
  window.answers = {kAnswerOk};
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(window.messages.empty());
  const size_t restore = line.written.rfind("post");
  ASSERT_NE(restore, std::string::npos);
  EXPECT_EQ(line.written.find("set -sn", restore), std::string::npos);
  EXPECT_EQ(line.written.find("set -w ", restore), std::string::npos);
}

// A Sorbex 4 that a failed run left in its loader does not answer its firmware's wake-up; the
// probe at the loader's rate finds it, and the run resumes with the file the first run left.
TEST_F(InstrumentBench, ASorbex4LeftInItsLoaderIsFoundByTheProbeAndResumed) {
  scenario.device.kind = kKindSorbex4;
  scenario.device.loader.powerLossAtBlock = 1;
  scenario.device.loader.powerOffMs = 30000;
  Start(kKindSorbex4);
  const std::map<std::string, std::string> before = setup.device->settings();
  EXPECT_LT(Run(), 0);
  PumpWait(30000);
  // Cancel at the question about the file it would restore: nothing more happens; the file
  // stays and the device waits in its loader.
  window.messages.clear();
  window.questions.clear();
  window.answers = {kAnswerCancel};
  EXPECT_EQ(Run(), kCancelled);
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, "Settings For A Device In Its Loader");
  EXPECT_TRUE(window.messages.empty()) << ::testing::PrintToString(window.Titles());
  EXPECT_TRUE(std::filesystem::exists(shell.settingsFilePath));
  EXPECT_FALSE(Flash().Read(image->start) == 0x31 && setup.device->loader().applicationValid());
  EXPECT_EQ(window.progress.back(), 0);
  EXPECT_FALSE(line.isOpen);
  // OK: the run resumes at the loader start, the bar at 2, and restores the file.
  window.questions.clear();
  window.progress.clear();
  window.reports.clear();
  window.events.clear();
  window.answers = {kAnswerOk};
  ASSERT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, "Settings For A Device In Its Loader");
  EXPECT_EQ(window.IndexOf("status: Saving settings for this Sorbex 4..."), window.events.size());
  EXPECT_EQ(window.progress, app_test::ExpectedBar({0, 2, 6, 8}, window.reports,
                                                   shell.uploadProgressStep, {92, 94, 96, 98, 100}))
      << ::testing::PrintToString(window.progress);
  const std::map<std::string, std::string> after = setup.device->settings();
  for (const auto& [word, value] : before) {
    if (word == "t" || word == "d" || word == "sec") continue;
    EXPECT_EQ(after.count(word) ? after.at(word) : "(none)", value) << word;
  }
}

}  // namespace

namespace {

// A capture that missed a setting is shown, with the setting's name, before anything is erased;
// the rest is restored.
TEST_F(InstrumentBench, APartialCaptureIsShownBeforeTheErase) {
  scenario.device.kind = kKindRk20;
  scenario.device.settings = {{"w", "x"}};  // an interval the capture cannot read
  Start(kKindRk20);
  ASSERT_EQ(Run(), 1);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].title, "Settings Not Read");
  EXPECT_EQ(window.messages[0].kind, MessageKind::kWarning);
  EXPECT_NE(window.messages[0].text.find("could not read these settings from your Rk20: "
                                         "measurement interval."),
            std::string::npos)
      << window.messages[0].text;
  // Shown while the erase was still to come.
  EXPECT_LT(window.IndexOf("message: Settings Not Read"),
            window.IndexOf("status: Erasing firmware memory..."));
  EXPECT_LT(window.IndexOf("status: Erasing firmware memory..."), window.events.size());
}

}  // namespace

namespace {

TEST_F(InstrumentBench, AnInstrumentThatLosesItsDataIsWarnedOfUnlessASwitchWasGiven) {
  Start(kKindRk20);
  EXPECT_TRUE(shell.timerEraseWarnArmed);
  EraseWarnTimer(&shell);
  EXPECT_FALSE(shell.timerEraseWarnArmed);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].title, "Data Erase Warning");
  EXPECT_EQ(window.messages[0].text,
            "WARNING: The Rk20 Firmware Updater will erase all measurment data\n stored in your "
            "Rk20.\n\n Please download any data you want to save before continuing.");
  EXPECT_NE(HelpText(shell).find("WARNING: Updating the firmware in your Rk20 will erase any "
                                 "stored measurement data.\nPlease download any measurement data "
                                 "stored in your Rk20 that you want to save.\n\n"),
            std::string::npos);
  Shell withRep;
  ShellStartUp(&withRep, &window, image->product, {"-rep"});
  EXPECT_FALSE(withRep.timerEraseWarnArmed);
}

}  // namespace

namespace {

TEST_F(InstrumentBench, TheLightMeterAloneGetsTheCalibrationReminderBeforeTheBarIsFull) {
  Start(kKindLumiraLx60);
  ASSERT_EQ(Run(), 1);
  ASSERT_EQ(window.Titles(), std::vector<std::string>{"Please Calibrate Your LX-60"});
  EXPECT_EQ(window.messages[0].kind, MessageKind::kWarning);
  EXPECT_EQ(window.messages[0].text.rfind("Updating the firmware in your Lumira LX-60 requires "
                                          "you to calibrate\n",
                                          0),
            0u);
  // Any other kind shows nothing, even with the flag set.
  window.messages.clear();
  ShowCalibrationReminder(&shell, kKindRk20);
  EXPECT_TRUE(window.messages.empty());
}

}  // namespace
