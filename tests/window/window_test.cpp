// The main window driven as a user drives it, on Qt's offscreen platform: clicks, shortcuts and
// menu items, with every message box and file dialog answered by a watcher that records what
// it saw. A whole update runs through Start against quorbsl-sim on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/QuorBSL_frmMain.h"
#include "platform/user_settings.h"
#include "protocol/device_family.h"
#include "tests/app/small_image.h"
#include "tests/cli/processes.h"
#include "tests/engine/image_in_flash.h"
#include "tests/support/fake_device_list.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// A message box or file dialog as the user saw it.
struct SeenDialog {
  std::string title;
  std::string text;
  // NoIcon for file dialogs, whose entry carries filters instead.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList filters;  // a file dialog's
};

// Answers every modal dialog that opens: message boxes with the next queued button (OK when
// none is queued), file dialogs with the next queued path (Cancel when none is queued).
class DialogWatcher {
 public:
  // Polls every 5 ms because a modal exec blocks the test's code while the event loop still runs
  // timers, so only a timer can answer it.
  DialogWatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
    timer_.start(5);
  }
  // Every dialog answered, in the order answered.
  std::vector<SeenDialog> seen;
  // Taken from the front, one per message box.
  std::deque<QMessageBox::StandardButton> buttons;
  // Taken from the front, one per file dialog.
  std::deque<QString> files;
  // Called with each message box before it is answered.
  std::function<void(QWidget* box, const SeenDialog&)> onDialog;

  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const SeenDialog& d : seen) titles.push_back(d.title);
    return titles;
  }

 private:
  // Each tick handles at most the one active modal widget; no modal widget, or one of another
  // type, is left alone.
  void Answer() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      // A box created but not yet shown is skipped; a later tick records it once it is up.
      if (!box->isVisible()) return;
      seen.push_back(
          {box->windowTitle().toStdString(), box->text().toStdString(), box->icon(), {}});
      // Runs while the box is still on screen, which is when a screenshot can catch it.
      if (onDialog) onDialog(box, seen.back());
      QMessageBox::StandardButton which = QMessageBox::Ok;
      if (!buttons.empty()) {
        which = buttons.front();
        buttons.pop_front();
      }
      QAbstractButton* button = box->button(which);
      // button returns null when the box lacks that standard button; the ASSERT then only leaves
      // Answer, so the box stays open and the test fails.
      ASSERT_NE(button, nullptr) << "no such button on " << seen.back().title;
      button->click();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      if (!dialog->isVisible()) return;
      // A file dialog has no text or icon to record; its filters stand for it.
      seen.push_back(
          {dialog->windowTitle().toStdString(), "", QMessageBox::NoIcon, dialog->nameFilters()});
      if (files.empty()) {
        // No queued path: the dialog is cancelled.
        dialog->reject();
        return;
      }
      dialog->selectFile(files.front());
      files.pop_front();
      // accept is reached by name through the meta-object system, so the dialog takes the selected
      // file as if the user confirmed it.
      QMetaObject::invokeMethod(dialog, "accept");
    }
  }
  // Runs for the watcher's whole life and stops when it is destroyed.
  QTimer timer_;
};

// With QUORBSL_SCREENSHOT_DIR set (scripts/screenshots.sh, under Xvfb), the screen around every
// window shown is saved there as <name>.png; otherwise nothing happens.
void Snapshot(const char* name) {
  const QByteArray folder = qgetenv("QUORBSL_SCREENSHOT_DIR");
  if (folder.isEmpty()) return;
  QRect area;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    // A window that never shows fails the test and leaves Snapshot without a shot.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top));
    // The union of all visible top-level frames, so a dialog beside the window is inside the shot.
    area |= top->frameGeometry();
  }
  QTest::qWait(50);  // let every window paint
  QScreen* screen = QGuiApplication::primaryScreen();
  // Grabs the whole screen, then crops to the area plus an 8-pixel margin on each side.
  const QPixmap shot = screen->grabWindow(0).copy(area.adjusted(-8, -8, 8, 8));
  EXPECT_TRUE(shot.save(QString::fromUtf8(folder) + "/" + name + ".png")) << name;
}

// The window with what the core showed in its status line recorded, in order.
class RecordingWindow : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  // Records only shown texts, and calls onStatus after the base class has updated the window, so a
  // callback sees that status already displayed.
  void SetStatusText(const std::string& text, bool shown) override {
    if (shown) statuses.push_back(text);
    TfrmMain::SetStatusText(text, shown);
    if (shown && onStatus) onStatus(text);
  }
  void SetProgress(int32_t position) override {
    // The base class updates the bar before the hook runs, so the hook sees the new value in
    // place.
    TfrmMain::SetProgress(position);
    if (onProgress) onProgress(position);
  }
  std::vector<std::string> statuses;
  // Filled by the playSound hook that Open installs.
  std::vector<std::string> sounds;
  // Called from inside the window's run, so what it clicks or presses happens mid-update.
  std::function<void(const std::string&)> onStatus;
  std::function<void(int32_t)> onProgress;
};

// findChild searches all descendants; when none has that name and type, the test is marked failed
// but goes on, and null is returned.
template <typename T>
T* Child(QObject& window, const char* name) {
  T* child = window.findChild<T*>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Members are built in order: the folder, then the XDG variables pointing into it, then the port
// list and watcher, so settings start empty before any window reads them; the window is destroyed
// first, before the variables are restored.
class WindowTest : public ::testing::Test {
 protected:
  // The window of `product`, shown, with the sounds it plays recorded.
  RecordingWindow& Open(std::vector<std::string> args = {},
                        const ProductConfiguration& product = kProductConfiguration) {
    // Replacing the pointer destroys any window opened before.
    window = std::make_unique<RecordingWindow>(product, std::move(args));
    // Replaces real playback, so no sound plays and only its name is kept.
    window->playSound = [this](const char* sound) { window->sounds.push_back(sound); };
    window->show();
    window->activateWindow();
    // Keyboard shortcuts only reach an active window.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    return *window;
  }
  QAction* Action(const char* name) { return Child<QAction>(*window, name); }
  QLabel* Label(const char* name) { return Child<QLabel>(*window, name); }
  QPushButton* Button(const char* name) { return Child<QPushButton>(*window, name); }
  QComboBox* Ports() { return Child<QComboBox>(*window, "cbCommPort"); }
  std::string Text(const char* label) { return Label(label)->text().toStdString(); }
  // A key pressed in the window, which a closed dialog may have left inactive.
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Sent to the window handle, so the window's action shortcuts fire as from the keyboard.
    QTest::keyClick(window->windowHandle(), key, modifiers);
  }

  // Waits until the window has no run armed or running.
  void WaitForIdle(int seconds = 120) {
    // qWaitFor processes events while polling; timerStartArmed covers the gap between Start and
    // the run's beginning.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return !window->shell().updateRunning && !window->shell().timerStartArmed; },
        seconds * 1000));
  }

  TempDir dir;
  testing_support::ScopedEnv config{"XDG_CONFIG_HOME", dir.Path("config").c_str()};
  testing_support::ScopedEnv data{"XDG_DATA_HOME", dir.Path("data").c_str()};
  // Ports added here are what the window lists.
  testing_support::FakeDeviceList ports;
  // Polling before the window exists, so a box raised while it opens is answered too.
  DialogWatcher dialogs;
  std::unique_ptr<RecordingWindow> window;
};

// ---- Start-up ----

struct StartUpCase {
  // The test's name suffix.
  const char* name;
  // True: open with the instrument image's configuration instead of the built-in one.
  bool instrument;
  std::vector<std::string> args;
  // Whether Open Firmware File is enabled.
  bool openFile;
  // Whether the factory-only menu items are visible.
  bool factoryItems;
  const char* caption;
  const char* userText1;
  const char* lblConnect;
};

class StartUpTest : public WindowTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpTest, ShowsTheConfigurationsNamesAndItems) {
  const StartUpCase& c = GetParam();
  // Its product configuration is used only when the case asks for the instrument.
  app_test::SmallImage rk20(kKindRk20, "RK20-2.41");
  Open(c.args, c.instrument ? rk20.product : kProductConfiguration);
  EXPECT_EQ(window->windowTitle().toStdString(), c.caption);
  EXPECT_EQ(Text("userText1"), c.userText1);
  EXPECT_EQ(Text("lblConnect"), c.lblConnect);
  EXPECT_EQ(Action("OpenFirmwareFile1")->isEnabled(), c.openFile);
  EXPECT_TRUE(Action("UpdateFirmware1")->isEnabled());
  EXPECT_FALSE(Action("DumpFirmwareImage1")->isVisible());
  EXPECT_EQ(Action("PromptforSerialNumber1")->isVisible(), c.factoryItems);
  EXPECT_EQ(Action("DontEraseData1")->isVisible(), c.factoryItems);
  for (const char* sensorItem : {"N3", "Set1", "NK4M1", "RQLX1"})
    EXPECT_EQ(Action(sensorItem)->isVisible(), c.factoryItems && !c.instrument) << sensorItem;
  // Set1 is never enabled, whatever the case.
  EXPECT_FALSE(Action("Set1")->isEnabled());
  // The sensor configuration starts with RQLX1 checked; the instrument's starts with it clear.
  EXPECT_EQ(Action("RQLX1")->isChecked(), !c.instrument);
  EXPECT_EQ(Action("About1")->text().toStdString(),
            std::string("About ") + (c.instrument ? "Rk20" : "RQ-LX Sensor") + " Firmware Updater");
  EXPECT_EQ(Text("userText2"), c.instrument ? "RK20-2.41" : "RQ-LX 2.12");
  EXPECT_TRUE(Button("btnStart")->isDefault());
  EXPECT_FALSE(Label("statusText")->isVisible());
  // The client area has a fixed size and the window cannot be resized, minimized or maximized.
  EXPECT_EQ(window->centralWidget()->size(), QSize(kClientWidth, kClientHeight));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window has a fixed size";
  EXPECT_FALSE(window->windowFlags() &
               (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  // The Rk20 warns that its data will be erased, unless a switch was given.
  const bool warns = c.instrument && !c.openFile;
  // Longer than the 500 ms erase-warning timer, so the warning would have appeared by now.
  QTest::qWait(700);
  EXPECT_EQ(dialogs.Titles(),
            warns ? std::vector<std::string>{"Data Erase Warning"} : std::vector<std::string>{});
}

const char* const kSensorUserText = "This utility updates RQ-LX Sensor firmware to";
const char* const kSensorConnect = "Connect KVD to computer comm port.";
const char* const kSensorCaption = "RQ-LX Sensor Firmware Updater";

// The case with upper-case switches expects the plain defaults, so switches are recognized only in
// lower case.
INSTANTIATE_TEST_SUITE_P(
    Window, StartUpTest,
    ::testing::Values(
        StartUpCase{
            "Sensor", false, {}, false, false, kSensorCaption, kSensorUserText, kSensorConnect},
        StartUpCase{"SensorRep",
                    false,
                    {"-rep"},
                    true,
                    false,
                    kSensorCaption,
                    kSensorUserText,
                    kSensorConnect},
        StartUpCase{"SensorFactory",
                    false,
                    {"-factory"},
                    true,
                    true,
                    kSensorCaption,
                    kSensorUserText,
                    kSensorConnect},
        StartUpCase{"SensorFactoryInOtherCase",
                    false,
                    {"-Factory", "-REP"},
                    false,
                    false,
                    kSensorCaption,
                    kSensorUserText,
                    kSensorConnect},
        StartUpCase{"Rk20",
                    true,
                    {},
                    false,
                    false,
                    "Rk20 Firmware Updater",
                    "This utility updates Rk20 firmware to",
                    "Connect Rk20 to computer comm port."},
        StartUpCase{"Rk20Rep",
                    true,
                    {"-rep"},
                    true,
                    false,
                    "Rk20 Firmware Updater",
                    "This utility updates Rk20 firmware to",
                    "Connect Rk20 to computer comm port."},
        StartUpCase{"Rk20Factory",
                    true,
                    {"-factory"},
                    true,
                    true,
                    "Rk20 Firmware Updater",
                    "This utility updates Rk20 firmware to",
                    "Connect Rk20 to computer comm port."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, ChoosesTheStoredPortWhereverItIsListed) {
  ports.Add("ttyUSB0", 1, "USB Serial Port (ttyUSB0)");
  ports.Add("ttyUSB1", 2, "USB Serial Port (ttyUSB1)");
  ports.Add("ttyUSB2", 3, "USB Serial Port (ttyUSB2)");
  // Written before Open, so the window reads the stored port when it is built.
  platform::UserSettings stored;
  stored.hasCommPort = true;
  stored.commPort = "ttyUSB2";
  platform::WriteUserSettings(stored);
  Open();
  EXPECT_EQ(Ports()->count(), 3);
  // The stored port is found at index 2, though two other ports are listed before it.
  EXPECT_EQ(Ports()->currentIndex(), 2);
  EXPECT_EQ(window->shell().commPortName, "ttyUSB2");
  // The user picks another one; it is what close stores.
  Ports()->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, which Qt raises only for user picks, so the test
  // emits it as the user's choice.
  Q_EMIT Ports()->activated(0);
  EXPECT_EQ(window->shell().commPortName, "ttyUSB0");
  EXPECT_TRUE(Button("btnStart")->isEnabled());
}

TEST_F(WindowTest, WithoutPortsStartStaysDisabled) {
  Open();
  ASSERT_EQ(Ports()->count(), 1);
  // With no ports the list holds one placeholder entry.
  EXPECT_EQ(Ports()->itemText(0).toStdString(), "No Comm Ports Found");
  EXPECT_FALSE(Button("btnStart")->isEnabled());
  // Picking the placeholder does not enable Start.
  Q_EMIT Ports()->activated(0);
  EXPECT_FALSE(Button("btnStart")->isEnabled());
  // A port plugged in later appears when the list is opened.
  ports.Add("ttyUSB0", 1, "USB Serial Port (ttyUSB0)");
  Ports()->showPopup();
  // Opening and closing the popup is enough for the list to be rebuilt from the port list.
  Ports()->hidePopup();
  EXPECT_NE(Ports()->itemText(0).toStdString(), "No Comm Ports Found");
  Q_EMIT Ports()->activated(0);
  EXPECT_TRUE(Button("btnStart")->isEnabled());
}

TEST_F(WindowTest, ChoosingK4MNamesItButKeepsTheCaption) {
  // The sensor-choice items are shown only with -factory.
  Open({"-factory"});
  Action("NK4M1")->trigger();
  EXPECT_EQ(Text("userText1"), "This utility updates K4M Sensor firmware to");
  // The caption keeps the sensor configuration's name.
  EXPECT_EQ(window->windowTitle().toStdString(), kSensorCaption);
  EXPECT_TRUE(Action("NK4M1")->isChecked());
  EXPECT_FALSE(Action("RQLX1")->isChecked());
  // The two choices exclude each other: checking one clears the other.
  Action("RQLX1")->trigger();
  EXPECT_EQ(Text("userText1"), kSensorUserText);
  EXPECT_FALSE(Action("NK4M1")->isChecked());
}

TEST_F(WindowTest, HelpAndAboutShowTheirTextsWithTheirKindsSounds) {
  Open();
  // F1 opens Help; the watcher answers it with OK, then About opens.
  Press(Qt::Key_F1);
  Action("About1")->trigger();
  ASSERT_EQ(dialogs.Titles(),
            (std::vector<std::string>{"Help", "About RQ-LX Sensor Firmware Updater"}));
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::NoIcon);
  // rfind with a start of 0 equal to 0 means the text begins with that prefix.
  EXPECT_EQ(dialogs.seen[0].text.rfind(
                "The RQ-LX Sensor Firmware Updater replaces the firmware that operates your "
                "RQ-LX Sensor.\n",
                0),
            0u);
  EXPECT_NE(dialogs.seen[0].text.find("Step 3. Click the \"Start\" button."), std::string::npos);
  // Help has no icon, About the information icon.
  EXPECT_EQ(dialogs.seen[1].icon, QMessageBox::Information);
  EXPECT_EQ(dialogs.seen[1].text.rfind("Quorvan Universal Firmware Updater for Windows\n\n"
                                       "QuorBSL Engine version 1.9.0.15\n"
                                       "Communication Protocol version 1.6.6\n\n",
                                       0),
            0u);
  // Plain messages sound the exclamation, information the asterisk.
  EXPECT_EQ(window->sounds, (std::vector<std::string>{"dialog-warning", "dialog-information"}));
}

TEST(WindowSounds, EachKindHasItsDesktopSound) {
  // Plain messages share the warning sound.
  const std::pair<MessageKind, const char*> table[] = {
      {MessageKind::kError, "dialog-error"},
      {MessageKind::kWarning, "dialog-warning"},
      {MessageKind::kInformation, "dialog-information"},
      {MessageKind::kConfirmation, "dialog-question"},
      {MessageKind::kPlain, "dialog-warning"},
  };
  for (const auto& [kind, sound] : table) EXPECT_STREQ(KindSound(kind), sound);
}

TEST_F(WindowTest, ReplaceSerialNumberShowsItsFieldAndFocusesIt) {
  Open({"-factory"});
  Action("PromptforSerialNumber1")->trigger();
  auto* field = Child<QLineEdit>(*window, "newSNstr");
  EXPECT_TRUE(field->isVisible());
  EXPECT_TRUE(Label("newSN")->isVisible());
  // The new serial number is limited to 15 characters.
  EXPECT_EQ(field->maxLength(), 15);
  EXPECT_TRUE(window->shell().replaceSerialNumber);
  // A second trigger unchecks it, hides the field and clears the flag.
  Action("PromptforSerialNumber1")->trigger();
  EXPECT_FALSE(field->isVisible());
  EXPECT_FALSE(window->shell().replaceSerialNumber);
}

TEST_F(WindowTest, ADamagedBuiltInImageIsReportedAndTheWindowCloses) {
  ProductConfiguration damaged = kProductConfiguration;
  // One more on the sum is enough for the built-in image to fail its check.
  damaged.image.sum += 1;
  Open({}, damaged);
  // The window closes itself after the box is answered; up to 2 s is allowed.
  EXPECT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 2000));
  ASSERT_EQ(dialogs.Titles(), std::vector<std::string>{"Application Launch Error"});
  EXPECT_EQ(dialogs.seen[0].text,
            "The internal firware file for this RQ-LX Sensor Firmware Updater is corrupt.\n\n"
            "Please restart this application and try again.");
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Critical);
}

TEST_F(WindowTest, EnterPressesTheFocusedButtonAndStartThenQuitStartsNothing) {
  ports.Add("ttyUSB0", 1, "USB Serial Port (ttyUSB0)");
  Open();
  // Close has the focus: Enter closes the window; it does not start an update.
  Button("btnClose")->setFocus();
  // Enter presses the focused button, Close, not the default Start.
  Press(Qt::Key_Return);
  EXPECT_FALSE(window->isVisible());
  // No run was queued.
  EXPECT_FALSE(window->shell().timerStartArmed);
}

TEST_F(WindowTest, QuittingRightAfterStartStartsNothing) {
  ports.Add("ttyUSB0", 1, "USB Serial Port (ttyUSB0)");
  Open();
  // Start arms the 100 ms start timer instead of running at once.
  Button("btnStart")->click();
  Action("Exit1")->trigger();  // within the 100 ms before the run would begin
  EXPECT_FALSE(window->isVisible());
  // Three times the timer's interval: a run that was going to start would have shown a status by
  // now.
  QTest::qWait(300);
  EXPECT_TRUE(window->statuses.empty());
}

// Every control, menu item and timer by its name: place, text, shortcut and first state.
TEST_F(WindowTest, ControlsMenusAndTimersAreThoseOfTheWindow) {
  Open();
  // Geometry is relative to each control's parent.
  const std::pair<const char*, QRect> places[] = {
      {"Image1", {16, 16, 48, 48}},     {"Panel1", {0, 106, 310, 153}},
      {"statusBar", {12, 80, 288, 17}}, {"btnStart", {225, 120, 75, 25}},
      {"btnClose", {144, 120, 75, 25}},
  };
  for (const auto& [name, place] : places)
    EXPECT_EQ(Child<QWidget>(*window, name)->geometry(), place) << name;
  // Only the corner, since these sizes depend on the font.
  const std::pair<const char*, QPoint> corners[] = {
      {"userText1", {76, 24}}, {"userText2", {76, 40}},  {"lblConnect", {12, 80}},
      {"commLabel", {12, 8}},  {"Label1", {12, 64}},     {"statusText", {56, 64}},
      {"newSN", {12, 104}},    {"cbCommPort", {12, 24}}, {"newSNstr", {12, 120}},
  };
  for (const auto& [name, corner] : corners)
    EXPECT_EQ(Child<QWidget>(*window, name)->pos(), corner) << name;
  EXPECT_EQ(Ports()->width(), 288);
  EXPECT_FALSE(Ports()->isEditable());
  EXPECT_EQ(Ports()->toolTip(), "Pick your comm port from this list.");
  EXPECT_TRUE(Ports()->font().bold());
  EXPECT_EQ(Child<QLineEdit>(*window, "newSNstr")->width(), 93);
  EXPECT_EQ(Child<QProgressBar>(*window, "statusBar")->maximum(), 100);

  struct Item {
    const char* name;
    const char* text;
    const char* shortcut;
    bool enabled, visible, checkable;
  };
  const Item items[] = {
      {"OpenFirmwareFile1", "&Open Firmware File...", "Ctrl+O", false, true, false},
      {"UpdateFirmware1", "&Update Firmware", "Ctrl+F", true, true, false},
      {"DumpFirmwareImage1", "&Dump Firmware Image...", "Ctrl+Alt+D", true, false, false},
      {"Exit1", "&Exit", "Ctrl+Q", true, true, false},
      {"VerboseErrorFile1", "&Verbose Error File", "", true, true, true},
      {"ForceFindAllCommPorts1", "Force Find All &Comm Ports", "", true, true, true},
      {"DontEraseData1", "&Don't Erase Data", "", true, false, true},
      {"PromptforSerialNumber1", "&Replace Serial Number", "", true, false, true},
      {"Set1", "Set Digital Sensor to:", "", false, false, false},
      {"NK4M1", "K4M", "", true, false, true},
      {"RQLX1", "RQ-LX", "", true, false, true},
      {"Help2", "&Help", "F1", true, true, false},
  };
  for (const Item& i : items) {
    QAction* a = Action(i.name);
    EXPECT_EQ(a->text().toStdString(), i.text) << i.name;
    EXPECT_EQ(a->shortcut().toString().toStdString(), i.shortcut) << i.name;
    // A hidden item is also disabled, so enabled is checked only for visible ones.
    if (i.visible) {  // a hidden item is also disabled
      EXPECT_EQ(a->isEnabled(), i.enabled) << i.name;
    }
    EXPECT_EQ(a->isVisible(), i.visible) << i.name;
    EXPECT_EQ(a->isCheckable(), i.checkable) << i.name;
  }
  // Each timer is single-shot and idle when the window opens.
  const std::pair<const char*, int> timers[] = {
      {"timerEraseWarn", 500}, {"timerStart", 100}, {"timerConstructorErrors", 100}};
  for (const auto& [name, interval] : timers) {
    auto* timer = Child<QTimer>(*window, name);
    EXPECT_EQ(timer->interval(), interval) << name;
    EXPECT_TRUE(timer->isSingleShot()) << name;
    EXPECT_FALSE(timer->isActive()) << name;
  }
  QStringList menus;
  for (QAction* menu : window->menuBar()->actions()) menus << menu->text();
  EXPECT_EQ(menus, (QStringList{"&File", "&Settings", "&Help"}));
}

// ---- The firmware file ----

TEST_F(WindowTest, OpenFirmwareFileRetargetsTheWindowAndADumpWritesTheImage) {
  // -rep enables Open Firmware File.
  Open({"-rep"});
  const std::string bad = dir.Path("notes.txt");
  testing_support::WriteWholeFile(bad, "not firmware\n");
  const std::string rk20 = dir.Path("RK20-2-41.txt");
  testing_support::WriteWholeFile(
      rk20, testing_support::ReadWholeFile(QUORBSL_FIRMWARE_DIR "/rk20_stand_in.txt"));
  // Cancelled: nothing changes and nothing more is shown.
  Action("OpenFirmwareFile1")->trigger();
  // No path queued: the dialog is cancelled and nothing else shows.
  ASSERT_EQ(dialogs.Titles(), std::vector<std::string>{"Please select a firmware file"});
  EXPECT_EQ(Text("userText2"), "RQ-LX 2.12");
  dialogs.seen.clear();
  // The bad file first, then the good one for the dialog that opens again after the error.
  dialogs.files = {QString::fromStdString(bad), QString::fromStdString(rk20)};
  Press(Qt::Key_O, Qt::ControlModifier);
  Action("OpenFirmwareFile1")->trigger();
  // One pass: the bad file draws a File Error, the picker returns and takes the second queued
  // path.
  ASSERT_EQ(dialogs.Titles(),
            (std::vector<std::string>{"Please select a firmware file", "File Error",
                                      "Please select a firmware file"}));
  EXPECT_EQ(dialogs.seen[0].filters, (QStringList{"Firmware File (*.txt)", "Any File (*)"}));
  EXPECT_EQ(dialogs.seen[1].text,
            "The file \"notes.txt\" is not a valid firmware file.\n"
            "Please choose a new firmware file to open.");
  EXPECT_EQ(Text("userText2"), "RK20-2.41");
  EXPECT_EQ(Text("userText1"), "This utility updates Rk20 firmware to");
  // The texts follow the new image, but the caption keeps the configuration's name.
  EXPECT_EQ(window->windowTitle().toStdString(), kSensorCaption);
  EXPECT_TRUE(Button("btnStart")->isEnabled());

  // The hidden dump item works through its shortcut.
  const std::string dump = dir.Path("dump.txt");
  dialogs.files = {QString::fromStdString(dump)};
  Press(Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(dialogs.seen.back().title, "Save Firmware Image");
  // The image held is the Rk20 file's, with its sections; the built-in one has no @2A00.
  const std::string dumped = testing_support::ReadWholeFile(dump);
  // The dump begins with the first section's address line.
  EXPECT_EQ(dumped.rfind("@01100\n", 0), 0u);
  EXPECT_NE(dumped.find("@02A00\n"), std::string::npos);
  EXPECT_NE(dumped.find("@0F600\n"), std::string::npos);
}

// ---- The font ----

// Every text the window can show fits its control at the chosen font, and no two controls
// overlap.
TEST_F(WindowTest, EveryTextFitsItsControl) {
  // -factory and Replace Serial Number make the most controls visible.
  Open({"-factory"});
  Action("PromptforSerialNumber1")->trigger();
  // Each text the window can show, with the width and boldness it must fit.
  for (const TfrmMain::SizedText& t : window->TextsToFit()) {
    QFont font = window->centralWidget()->font();
    font.setBold(t.bold);
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(t.text), t.width) << t.text.toStdString();
  }
  QList<QWidget*> controls;
  // Direct children only, of the two holders of the controls.
  for (const char* holder : {"clientArea", "Panel1"})
    controls += Child<QWidget>(*window, holder)
                    ->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* w : controls) {
    const std::string name = w->objectName().toStdString();
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << name;
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      // 12 pixels are left for the button's frame.
      EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 12, button->width());
    }
    if (w->parentWidget()) {
      // Each control lies wholly inside its parent.
      EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << name;
      if (auto* label = qobject_cast<QLabel*>(w); label && name != "Image1") {
        // Labels are at least one line tall, except the image.
        EXPECT_GE(label->height(), label->fontMetrics().height()) << name;
      }
    }
  }
  for (QWidget* a : controls) {
    for (QWidget* b : controls) {
      // The pointer order visits each pair once and never a control with itself; unnamed or hidden
      // widgets are skipped.
      if (a < b && a->parentWidget() == b->parentWidget() && a->isVisible() && b->isVisible() &&
          !a->objectName().isEmpty() && !b->objectName().isEmpty()) {
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->objectName().toStdString() << " and " << b->objectName().toStdString();
      }
    }
  }
}

// ---- Whole runs against the simulator ----

class WindowRunTest : public WindowTest {
 protected:
  // Starts the simulator with `args` and lists its port first; the window is opened by the test.
  void StartSim(std::vector<std::string> args) {
    // The simulator's state, its flash included, goes into the test's folder.
    args.insert(args.end(), {"--state-dir", dir.Path("state")});
    // Start returns an error text; empty means it started.
    ASSERT_EQ(sim.Start(QUORBSL_SIM_PATH, args), "");
    // The simulator's port is the first one listed.
    ports.Add(sim.port(), 1, "Simulated KVD (" + sim.port() + ")");
  }
  // True when the port can be held exclusively, as nobody else holds it.
  bool PortFree() {
    // O_NONBLOCK so the open cannot block on the terminal.
    const int fd = ::open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // A non-blocking exclusive flock fails while another descriptor holds a lock on the port.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  cli_test::SimProcess sim;
};

TEST_F(WindowRunTest, StartUpdatesTheSensorOnceAndTheCloseBoxWaits) {
  StartSim({"--kind", "KVD", "--sensor-version", "2.05", "--address", "3", "--calibration",
            "1.02 0.01"});
  Open({"-rep"});
  ASSERT_TRUE(Button("btnStart")->isEnabled());
  Snapshot("window-idle");
  bool snapped = false;
  // One snapshot once the bar reaches 55.
  window->onProgress = [&](int32_t position) {
    if (position >= 55 && !snapped) {
      snapped = true;
      Snapshot("window-running");
    }
  };
  // Mid-upload the user tries to close the window: refused, the update goes on.
  bool askedToClose = false;
  // Runs inside the update, so its clicks and key presses land mid-run.
  window->onStatus = [&](const std::string& status) {
    if (status == "Connecting to RQ-LX Sensor...") {
      // Start and Update Firmware again while the run begins: nothing more starts.
      Button("btnStart")->click();
      Press(Qt::Key_F, Qt::ControlModifier);
      // The Settings menu stays usable during the run.
      Action("VerboseErrorFile1")->trigger();
      EXPECT_TRUE(window->shell().verboseLog);
    }
    // askedToClose makes this part run only once, though the status may be shown again.
    if (status == "Uploading new firmware code..." && !askedToClose) {
      askedToClose = true;
      EXPECT_FALSE(Button("btnStart")->isEnabled());
      EXPECT_FALSE(Button("btnClose")->isEnabled());
      EXPECT_FALSE(Ports()->isEnabled());
      // The close box and then Ctrl+Q each raise a Don't Quit box.
      window->windowHandle()->close();  // the title bar's close box
      Press(Qt::Key_Q, Qt::ControlModifier);
      // Opening another image is refused while this one is programmed: no dialog.
      Action("OpenFirmwareFile1")->trigger();
    }
  };
  // The window's own events go on during the run: a timer of the window ticks.
  int ticksDuringRun = 0;
  QTimer ticker;
  // Adds one per tick only while updateRunning, so the count measures ticks during the run.
  QObject::connect(&ticker, &QTimer::timeout,
                   [&] { ticksDuringRun += window->shell().updateRunning; });
  ticker.start(20);
  QTest::mouseClick(Button("btnStart"), Qt::LeftButton);
  // Disabled at once, while the start timer is armed.
  EXPECT_FALSE(Action("UpdateFirmware1")->isEnabled());
  Press(Qt::Key_F, Qt::ControlModifier);
  WaitForIdle();
  // More than 20 ticks of 20 ms: the event loop ran for over 400 ms during the run.
  EXPECT_GT(ticksDuringRun, 20);

  EXPECT_TRUE(askedToClose);
  // Two Don't Quit boxes, from the close box and Ctrl+Q; Open Firmware File added none.
  ASSERT_EQ(dialogs.Titles(), (std::vector<std::string>{"Don't Quit Now!", "Don't Quit Now!"}));
  EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(dialogs.seen[0].text,
            "The RQ-LX Sensor Firmware Updater is updating your RQ-LX Sensor!\n"
            "This process should NOT be interrupted.\n\n"
            "Your RQ-LX Sensor may be unusable or have missing settings\n"
            "until you complete the firmware update process.\n\n"
            "Click OK to continue updating your RQ-LX Sensor.\n");
  // Closing was refused; the window is still shown.
  EXPECT_TRUE(window->isVisible());
  const std::vector<std::string> expected{"Connecting to RQ-LX Sensor...",
                                          "Checking KVD battery power...",
                                          "Saving settings for this digital sensor...",
                                          "Starting the firmware loader...",
                                          "Erasing firmware memory...",
                                          "Uploading new firmware code...",
                                          "Checking new firmware...",
                                          "Restoring settings..."};
  std::vector<std::string> seen;
  // Keeps only the expected steps and folds repeats of the same step, so extra statuses do not
  // break the order check.
  for (const std::string& s : window->statuses)
    if (std::find(expected.begin(), expected.end(), s) != expected.end() &&
        (seen.empty() || seen.back() != s))
      seen.push_back(s);
  EXPECT_EQ(seen, expected) << "one run, its steps in order";
  // Connecting appears exactly once: the extra Start and Ctrl+F started no second run.
  EXPECT_EQ(
      std::count(window->statuses.begin(), window->statuses.end(), "Connecting to RQ-LX Sensor..."),
      1);
  EXPECT_EQ(Text("statusText").rfind("Successfully updated firmware in ", 0), 0u);
  EXPECT_EQ(Child<QProgressBar>(*window, "statusBar")->value(), 100);
  EXPECT_EQ(Text("lblConnect"), "You may disconnect your RQ-LX Sensor now.");
  // After success the default button moves to Close.
  EXPECT_TRUE(Button("btnClose")->isDefault());
  EXPECT_FALSE(Button("btnStart")->isDefault());
  EXPECT_TRUE(Button("btnStart")->isEnabled());
  // The window holds no lock on the port any more.
  EXPECT_TRUE(PortFree());
  Snapshot("window-success");
  // The simulator is stopped before its stored flash is read.
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(engine_test::DumpHoldsImage(
      testing_support::ReadWholeFile(dir.Path("state/digital-sensor.flash.txt"))));
}

TEST_F(WindowRunTest, AFailedRunReturnsToIdleWithThePortReleased) {
  // The simulator plays a sensor whose loader does not come up, so the run fails.
  StartSim({"--kind", "KVD", "--sensor-version", "2.05", "--fault", "sensor-no-loader"});
  Open({"-factory"});
  Action("PromptforSerialNumber1")->trigger();
  // Set to check that the field is emptied after the run.
  Child<QLineEdit>(*window, "newSNstr")->setText("SN-77");
  // The snapshot is taken while the error box is on screen.
  dialogs.onDialog = [](QWidget*, const SeenDialog& d) {
    if (d.icon == QMessageBox::Critical) Snapshot("window-failure");
  };
  Button("btnStart")->click();
  WaitForIdle();
  ASSERT_FALSE(dialogs.seen.empty());
  EXPECT_EQ(dialogs.seen.back().icon, QMessageBox::Critical) << dialogs.seen.back().title;
  EXPECT_FALSE(Label("statusText")->isVisible());
  // The bar is back at 0 after the failure.
  EXPECT_EQ(Child<QProgressBar>(*window, "statusBar")->value(), 0);
  EXPECT_EQ(Text("lblConnect"), "Connect RQ-LX Sensor to computer comm port.");
  EXPECT_TRUE(Button("btnStart")->isEnabled());
  EXPECT_TRUE(Button("btnClose")->isEnabled());
  EXPECT_TRUE(Ports()->isEnabled());
  EXPECT_TRUE(Action("UpdateFirmware1")->isEnabled());
  // Replace Serial Number is switched off after any run.
  EXPECT_FALSE(Action("PromptforSerialNumber1")->isChecked());
  EXPECT_TRUE(Child<QLineEdit>(*window, "newSNstr")->text().isEmpty());
  EXPECT_TRUE(PortFree());
  // Now the window closes without asking; Escape presses Close.
  Press(Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowRunTest, SettingsStoredAtCloseAreTheCommandLinesToo) {
  StartSim({"--kind", "KVD", "--sensor-version", "2.05", "--address", "3"});
  Open();
  // Exit stores the settings as the window closes.
  Action("VerboseErrorFile1")->trigger();
  Action("Exit1")->trigger();
  EXPECT_FALSE(window->isVisible());
  const platform::UserSettings stored = platform::ReadUserSettings();
  EXPECT_TRUE(stored.verboseLog);
  // Force Find All Comm Ports was left unchecked.
  EXPECT_FALSE(stored.findAllComms);
  EXPECT_EQ(stored.commPort, sim.port());
  // The command line reads them: with the verbose event log stored, a successful run leaves
  // its detail lines behind.
  const cli_test::Finished run = cli_test::RunProgram(
      QUORBSL_CLI_PATH, {"update", "--port", sim.port(), "--no"},
      {"XDG_CONFIG_HOME=" + dir.Path("config"), "XDG_DATA_HOME=" + dir.Path("data")},
      std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string log = testing_support::ReadWholeFile(
      dir.Path("data/Quorvan/QuorBSL/RQ-LX Sensor Firmware Updater.errors.txt"));
  // The verbose detail line shows the command line used the stored verbose setting.
  EXPECT_NE(log.find("Finished updating device in"), std::string::npos) << log;
}

}  // namespace

// QApplication must exist before any test builds a widget; it takes argc by reference and removes
// the arguments Qt recognizes before Google Test parses the rest.
int main(int argc, char** argv) {
  // Offscreen unless the caller chose a display (the screenshot script runs under Xvfb).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
