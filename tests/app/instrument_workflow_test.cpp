// The instrument workflow in the instrument configuration: the shell built for a kind with a
// small image of its own, against the simulator's instrument models in virtual time.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/run_safety.h"
#include "app/shell.h"
#include "platform/clock.h"
#include "serial/serial_channel.h"
#include "sim/scenario.h"
#include "tests/app/scripted_window.h"
#include "tests/app/shell_bench.h"
#include "tests/support/fake_device_list.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace {

using app_test::ScriptedWindow;
using testing_support::ScopedEnv;

// Two words at the start of the kind's main flash, and every vector pointing there.
struct SmallImage {
  explicit SmallImage(uint8_t kind) {
    DeviceIdentity id{};
    FillDeviceIdentity(kind, kAnyVersion, &id);
    char marker[8];
    std::snprintf(marker, sizeof marker, "@%05X", id.mainFlashStart);
    text = std::string(marker) + "40310A00";
    int64_t sum = 0;
    for (char ch : text) sum += static_cast<signed char>(ch);
    product.buildType = kind;
    // A label whose version is above every model's, so that no update asks "Newer Firmware".
    product.image = {"TEST 9.99", text.c_str(), static_cast<uint32_t>(text.size()), sum, {}};
    for (uint32_t& v : product.image.vectors) v = id.mainFlashStart & 0xFFFF;
    start = id.mainFlashStart;
  }
  std::string text;
  ProductConfiguration product{};
  uint32_t start = 0;
};

class InstrumentBench : public app_test::ShellBench {
 protected:
  // Starts the shell built for `buildKind`, with a device of that kind unless the test chose one.
  void Start(uint8_t buildKind, std::vector<std::string> args = {}) {
    if (scenario.device.kind == kKindKvd) scenario.device.kind = buildKind;
    image = std::make_unique<SmallImage>(buildKind);
    StartShell(image->product, args);
  }
  sim::Flash& Flash() {
    setup.device->Tick(platform::CurrentClock().NowMs());
    return setup.device->loader().flash();
  }

  std::unique_ptr<SmallImage> image;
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
  // The bar: connected, checks, loader start, erase ... 92, check, restore, erase data, 100.
  ASSERT_GE(window.progress.size(), 6u);
  EXPECT_EQ(std::vector<int32_t>(window.progress.begin(), window.progress.begin() + 5),
            (std::vector<int32_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(std::vector<int32_t>(window.progress.end() - 5, window.progress.end()),
            (std::vector<int32_t>{92, 94, 96, 98, 100}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, InstrumentWorkflowTest,
                         ::testing::Values(kKindRk20, kKindSorbex4, kKindSorbexSeries3),
                         [](const auto& info) { return std::to_string(info.param); });

struct InstrumentFailure {
  const char* name;
  uint8_t kind;
  void (*arrange)(sim::Scenario*, testing_support::FakeLine*);
  int32_t result;
  const char* title;
  const char* textStart;
};

class InstrumentFailureTest : public InstrumentBench,
                              public ::testing::WithParamInterface<InstrumentFailure> {};

TEST_P(InstrumentFailureTest, ShowsOneMessage) {
  const InstrumentFailure& c = GetParam();
  c.arrange(&scenario, &line);
  Start(c.kind);
  EXPECT_EQ(Run(), c.result);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].title, c.title);
  EXPECT_EQ(window.messages[0].text.rfind(c.textStart, 0), 0u) << window.messages[0].text;
  EXPECT_FALSE(line.isOpen);
  EXPECT_EQ(window.progress.back(), 0);
}

const InstrumentFailure kInstrumentFailures[] = {
    {"PortInUse", kKindRk20,
     [](sim::Scenario*, testing_support::FakeLine* l) { l->openError = kPortInUse; }, -20,
     "Connection Error", "Comm Port \"ttyUSB0 USB Serial Port\" is already in use"},
    {"WrongDevice", kKindRk20,
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.kind = kKindGatehold; }, -121,
     "Wrong Device", "The Rk20 Firmware Updater expected to find a Rk20;\nhowever, it found a "},
    {"LowBattery", kKindRk20,
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.battery = 9; }, -130,
     "Batteries Too Low", "The battery power is too low!"},
    {"NoLoader", kKindRk20,
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.loader.missing = true; }, -112,
     "Firmware Loader Error", "This Rk20 does not have a working firmware loader."},
    {"DataFlashBroken", kKindRk20,
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.faults.dataFlashFail = true; },
     -65, "Data Erase Error",
     "The Rk20 Firmware Updater was unable to erase the data in your Rk20 because the data "
     "storage chip is reporting errors."},
    {"CorruptCheck", kKindSorbex4,
     [](sim::Scenario* s, testing_support::FakeLine*) { s->device.faults.corruptCheck = true; },
     kFirmwareCorrupt, "Firmware Error", "The new firmware for your Sorbex 4 is corrupt!"},
};

INSTANTIATE_TEST_SUITE_P(Instrument, InstrumentFailureTest,
                         ::testing::ValuesIn(kInstrumentFailures),
                         [](const auto& info) { return std::string(info.param.name); });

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
  window.messages.clear();
  window.answers = {kAnswerOk};
  ASSERT_EQ(Run(), 1) << (window.messages.empty() ? "" : window.messages[0].text);
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0].title, "Settings For A Device In Its Loader");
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
