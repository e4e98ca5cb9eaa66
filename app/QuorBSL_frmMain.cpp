/*
 * Builds the fixed-size main window and ties it to the shell core. Widgets, menu items, keys and
 * timers become Shell operations on shell_, and the UpdateWindow overrides let the core set texts,
 * progress, enabled controls, cursors and dialogs back in the window. Start-up runs once, from the
 * first setVisible(true) through FormShow into ShellStartUp; the font, size and place are then
 * chosen from what the core filled in. The engine's blocking waits go through a QtMessagePump that
 * the constructor installs and the destructor removes, so the window keeps handling events during
 * a run. A close asks the core's quit guard unless closing_ is set, and FormClose stops every
 * timer before ShellClose.
 */
#include "app/QuorBSL_frmMain.h"

#include <canberra.h>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSvgRenderer>
#include <QTimer>
#include <utility>

#include "platform/clock.h"
#include "sdi12/digital_sensor.h"

namespace {

// A label's height: the text's line with room above and below, as the controls are 16 pixels
// apart where two labels stand one above the other.
constexpr int kLabelHeight = 15;
// The room a label leaves to the right edge of what holds it.
constexpr int kRightMargin = 4;
// Fixed heights of the drop-down and the serial-number edit; unlike the labels, ChooseFont leaves
// their geometry as BuildControls set it.
constexpr int kComboHeight = 21;
constexpr int kEditHeight = 21;
// What a button's frame takes from its width.
constexpr int kButtonPadding = 12;
// The smallest size the font is made when the texts do not fit at the desktop's size.
constexpr double kSmallestPointSize = 6.0;

// QString::fromStdString decodes the bytes as UTF-8, so every engine text reaches the widgets
// through this one conversion.
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// The engine's waits let the window's events run: a wait ends when an event arrives or the
// time is up, and dispatching runs every pending event.
class QtMessagePump final : public platform::MessagePump {
 public:
  void WaitForMessage(uint32_t ms) override {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // With no event dispatcher on this thread there is nothing to wait on, and the call returns at
    // once.
    if (!dispatcher) return;
    // The single-shot timer needs no slot: its timer event alone wakes the blocking processEvents,
    // so the wait lasts at most `ms` even when no other event arrives.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(static_cast<int>(ms));
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
  }
  // Runs the events already pending without blocking.
  void DispatchMessages() override { QCoreApplication::processEvents(); }
};

// A function-local static, so the pointer given to platform::SetMessagePump stays valid until the
// destructor passes nullptr.
QtMessagePump& WindowPump() {
  static QtMessagePump pump;
  return pump;
}

// The drop-down that tells before it opens, so that the list is fresh each time.
class PortComboBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Runs just before the list opens; BuildControls points it at cbCommPortDropDown, which refills
  // the items from the core.
  std::function<void()> onDropDown;
  void showPopup() override {
    if (onDropDown) onDropDown();
    QComboBox::showPopup();
  }
};

// The label is placed at (x, y) but gets no size here; ChooseFont later sets every label's width
// and height once the font is known. Plain text keeps a text containing '<' from being read as
// markup.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  if (bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
  label->move(x, y);
  return label;
}

// The product picture, drawn from the program's own drawing.
QPixmap ProductPicture(int size) {
  // A new QPixmap's contents are undefined, so it is cleared first; if the resource is missing or
  // unreadable, the result is an empty transparent square.
  QPixmap picture(size, size);
  picture.fill(Qt::transparent);
  QSvgRenderer drawing(QStringLiteral(":/images/quorbsl.svg"));
  if (drawing.isValid()) {
    QPainter painter(&picture);
    drawing.render(&painter);
  }
  return picture;
}

// kPlain, like any value not listed, gets NoIcon.
QMessageBox::Icon KindIcon(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return QMessageBox::Warning;
    case MessageKind::kError:
      return QMessageBox::Critical;
    case MessageKind::kInformation:
      return QMessageBox::Information;
    case MessageKind::kConfirmation:
      return QMessageBox::Question;
    case MessageKind::kPlain:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

// The names are event ids of the freedesktop sound theme; warnings and plain messages both fall
// through to "dialog-warning".
const char* KindSound(MessageKind kind) {
  switch (kind) {
    case MessageKind::kError:
      return "dialog-error";
    case MessageKind::kInformation:
      return "dialog-information";
    case MessageKind::kConfirmation:
      return "dialog-question";
    case MessageKind::kWarning:
    case MessageKind::kPlain:
      break;
  }
  return "dialog-warning";
}

void PlayEventSound(const char* eventSound) {
  // One context for the program's life; a desktop without a sound server or sound theme
  // refuses it, and then the system beep stands in.
  static ca_context* context = [] {
    ca_context* c = nullptr;
    // A failed create leaves nothing to free, while a failed open destroys the context it created
    // before giving up.
    if (ca_context_create(&c) != CA_SUCCESS) return static_cast<ca_context*>(nullptr);
    if (ca_context_open(c) != CA_SUCCESS) {
      ca_context_destroy(c);
      return static_cast<ca_context*>(nullptr);
    }
    return c;
  }();
  // ca_context_play takes a list of property pairs ended by a null pointer; any failure to play,
  // or no context at all, falls back to QApplication::beep.
  if (!context || ca_context_play(context, 0, CA_PROP_EVENT_ID, eventSound,
                                  static_cast<char*>(nullptr)) != CA_SUCCESS)
    QApplication::beep();
}

// playSound defaults to PlayEventSound here and can be replaced later. Controls and menus are
// built before the timers so the handlers find their widgets, and the pump is installed last, so
// the engine's waits dispatch this window's events from then on.
TfrmMain::TfrmMain(const ProductConfiguration& product, std::vector<std::string> args)
    : product_(product), args_(std::move(args)) {
  playSound = PlayEventSound;
  setObjectName("frmMain");
  // A fixed dialog-like window: a title and the system menu with its close box, nothing else.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowIcon(QIcon(ProductPicture(48)));
  BuildControls();
  BuildMenus();
  // The loop writes through each member's address so each of the three members receives its own
  // single-shot timer, parented to the window and freed with it.
  for (QTimer** timer : {&timerEraseWarn, &timerStart, &timerConstructorErrors}) {
    *timer = new QTimer(this);
    (*timer)->setSingleShot(true);
  }
  timerEraseWarn->setObjectName("timerEraseWarn");
  timerEraseWarn->setInterval(static_cast<int>(kEraseWarnTimerMs));
  connect(timerEraseWarn, &QTimer::timeout, this, &TfrmMain::timerEraseWarnTimer);
  timerStart->setObjectName("timerStart");
  timerStart->setInterval(static_cast<int>(kStartTimerMs));
  connect(timerStart, &QTimer::timeout, this, &TfrmMain::timerStartTimer);
  timerConstructorErrors->setObjectName("timerConstructorErrors");
  timerConstructorErrors->setInterval(static_cast<int>(kConstructorErrorsTimerMs));
  connect(timerConstructorErrors, &QTimer::timeout, this, &TfrmMain::timerConstructorErrorsTimer);
  platform::SetMessagePump(&WindowPump());
}

// The pump is taken back first, so no engine wait dispatches events into a window being destroyed;
// a wait cursor still pushed by SetBusyCursor is popped from the override stack.
TfrmMain::~TfrmMain() {
  platform::SetMessagePump(nullptr);
  if (busyCursor_) QApplication::restoreOverrideCursor();
}

// Every control sits at fixed pixel positions inside a kClientWidth by kClientHeight client area;
// the labels' widths are set later by ChooseFont.
void TfrmMain::BuildControls() {
  client_ = new QWidget(this);
  client_->setObjectName("clientArea");
  client_->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client_);

  Image1 = new QLabel(client_);
  Image1->setObjectName("Image1");
  Image1->setGeometry(16, 16, 48, 48);
  Image1->setPixmap(ProductPicture(48));
  userText1 =
      MakeLabel(client_, "userText1", "This utility updates instrument firmware to", 76, 24, false);
  userText2 = MakeLabel(client_, "userText2", "Instrument x.yy", 76, 40, true);
  lblConnect =
      MakeLabel(client_, "lblConnect", "Connect instrument to computer comm port.", 12, 80, true);

  Panel1 = new QWidget(client_);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(0, 106, 310, 153);
  commLabel = MakeLabel(Panel1, "commLabel", "Use computer comm port:", 12, 8, false);
  Label1 = MakeLabel(Panel1, "Label1", "Status:", 12, 64, true);
  statusText = MakeLabel(Panel1, "statusText", "", 56, 64, false);
  // The status line and the serial-number prompt start hidden; SetStatusText and
  // PromptforSerialNumber1Click show them.
  statusText->hide();
  newSN = MakeLabel(Panel1, "newSN", "New Serial Number", 12, 104, false);
  newSN->hide();

  // A PortComboBox rather than a plain QComboBox, so the core can rescan the ports each time the
  // list is opened.
  auto* ports = new PortComboBox(Panel1);
  ports->onDropDown = [this] { cbCommPortDropDown(); };
  cbCommPort = ports;
  cbCommPort->setObjectName("cbCommPort");
  cbCommPort->setEditable(false);
  cbCommPort->setToolTip("Pick your comm port from this list.");
  QFont bold = cbCommPort->font();
  bold.setBold(true);
  cbCommPort->setFont(bold);
  cbCommPort->setGeometry(12, 24, 288, kComboHeight);
  // activated fires only on a user's choice, not on setCurrentIndex, so FillPortList's own
  // selection never reaches the core as a change.
  connect(cbCommPort, &QComboBox::activated, this, &TfrmMain::cbCommPortChange);

  statusBar = new QProgressBar(Panel1);
  statusBar->setObjectName("statusBar");
  statusBar->setGeometry(12, 80, 288, 17);
  statusBar->setRange(0, 100);
  statusBar->setValue(0);
  statusBar->setTextVisible(false);

  btnStart = new QPushButton("Start", Panel1);
  btnStart->setObjectName("btnStart");
  btnStart->setGeometry(225, 120, 75, 25);
  // Start is the default at first; SetStartDefault can hand that role to Close, and keyPressEvent
  // presses whichever holds it on Enter.
  btnStart->setDefault(true);
  connect(btnStart, &QPushButton::clicked, this, &TfrmMain::btnStartClick);

  newSNstr = new QLineEdit(Panel1);
  newSNstr->setObjectName("newSNstr");
  newSNstr->setGeometry(12, 120, 93, kEditHeight);
  // NewSerialNumberText hands the core the text as typed, at most 15 characters.
  newSNstr->setMaxLength(15);
  newSNstr->hide();

  btnClose = new QPushButton("Close", Panel1);
  btnClose->setObjectName("btnClose");
  btnClose->setGeometry(144, 120, 75, 25);
  connect(btnClose, &QPushButton::clicked, this, &TfrmMain::btnCloseClick);
}

// The item helper adds an action with its objectName and checkable state, and connects triggered
// only when a handler is given, so Set1 and DumpFirmwareImage1 get no handler through it.
void TfrmMain::BuildMenus() {
  auto item = [this](QMenu* menu, const char* name, const char* text, void (TfrmMain::*handler)(),
                     bool checkable) {
    QAction* action = menu->addAction(QString::fromUtf8(text));
    action->setObjectName(name);
    action->setCheckable(checkable);
    if (handler) connect(action, &QAction::triggered, this, handler);
    return action;
  };
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("File1");
  OpenFirmwareFile1 = item(file, "OpenFirmwareFile1", "&Open Firmware File...",
                           &TfrmMain::OpenFirmwareFile1Click, false);
  OpenFirmwareFile1->setShortcut(QKeySequence("Ctrl+O"));
  // Opening a firmware file starts disabled; the core enables it through EnableControl with
  // kOpenFirmwareFile.
  OpenFirmwareFile1->setEnabled(false);
  UpdateFirmware1 =
      item(file, "UpdateFirmware1", "&Update Firmware", &TfrmMain::UpdateFirmware1Click, false);
  UpdateFirmware1->setShortcut(QKeySequence("Ctrl+F"));
  // The dump item stays hidden; its shortcut works through a shortcut of the window's own,
  // since a hidden item's shortcut does not.
  DumpFirmwareImage1 = item(file, "DumpFirmwareImage1", "&Dump Firmware Image...", nullptr, false);
  DumpFirmwareImage1->setShortcut(QKeySequence("Ctrl+Alt+D"));
  DumpFirmwareImage1->setVisible(false);
  auto* dump = new QShortcut(QKeySequence("Ctrl+Alt+D"), this);
  dump->setObjectName("DumpFirmwareImage1Shortcut");
  connect(dump, &QShortcut::activated, this, &TfrmMain::DumpFirmwareImage1Click);
  file->addSeparator();
  Exit1 = item(file, "Exit1", "&Exit", &TfrmMain::Exit1Click, false);
  Exit1->setShortcut(QKeySequence("Ctrl+Q"));

  QMenu* settings = menuBar()->addMenu("&Settings");
  settings->setObjectName("Settings1");
  VerboseErrorFile1 = item(settings, "VerboseErrorFile1", "&Verbose Error File",
                           &TfrmMain::VerboseErrorFile1Click, true);
  ForceFindAllCommPorts1 = item(settings, "ForceFindAllCommPorts1", "Force Find All &Comm Ports",
                                &TfrmMain::ForceFindAllCommPorts1Click, true);
  DontEraseData1 =
      item(settings, "DontEraseData1", "&Don't Erase Data", &TfrmMain::DontEraseData1Click, true);
  PromptforSerialNumber1 = item(settings, "PromptforSerialNumber1", "&Replace Serial Number",
                                &TfrmMain::PromptforSerialNumber1Click, true);
  N3 = settings->addSeparator();
  N3->setObjectName("N3");
  Set1 = item(settings, "Set1", "Set Digital Sensor to:", nullptr, false);
  Set1->setEnabled(false);
  NK4M1 = item(settings, "NK4M1", "K4M", &TfrmMain::NK4M1Click, true);
  RQLX1 = item(settings, "RQLX1", "RQ-LX", &TfrmMain::RQLX1Click, true);
  // These items appear only in factory mode, and the sensor group only in factory and digital
  // mode, as FormShow decides after start-up.
  for (QAction* hidden : {DontEraseData1, PromptforSerialNumber1, N3, Set1, NK4M1, RQLX1})
    hidden->setVisible(false);

  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("Help1");
  Help2 = item(help, "Help2", "&Help", &TfrmMain::Help2Click, false);
  Help2->setShortcut(QKeySequence(Qt::Key_F1));
  help->addSeparator();
  About1 = item(help, "About1", "&About...", &TfrmMain::About1Click, false);
}

// ---- Start-up and close ----

void TfrmMain::setVisible(bool visible) {
  // shown_ keeps a later hide and show from running start-up again, and it also tells closeEvent
  // that the quit guard can be asked.
  if (visible && !shown_) {
    shown_ = true;
    FormShow();
  }
  QMainWindow::setVisible(visible);
}

void TfrmMain::FormShow() {
  // ShellStartUp fills shell_ with the texts, modes, toggles and timer flags that the rest of this
  // method reads back into the window.
  ShellStartUp(&shell_, this, product_, args_);
  setWindowIconText(Q(shell_.applicationTitle));
  About1->setText(Q(shell_.aboutCaption));
  if (shell_.factoryMode) {
    PromptforSerialNumber1->setVisible(true);
    DontEraseData1->setVisible(true);
    if (shell_.digitalMode)
      for (QAction* item : {N3, Set1, NK4M1, RQLX1}) item->setVisible(true);
  }
  VerboseErrorFile1->setChecked(shell_.verboseLog);
  ForceFindAllCommPorts1->setChecked(shell_.findAllComms);
  NK4M1->setChecked(shell_.digitalSensorType == kSensorK4M);
  RQLX1->setChecked(shell_.digitalSensorType == kSensorRqLx);
  // The port list and the font come after start-up, because the item and label texts are the
  // core's.
  FillPortList(shell_.portIndex);
  ChooseFont();
  // adjustSize fits the window around the fixed client area and the menu bar, and setFixedSize
  // then stops any resizing; the window is then centred on the screen's available area.
  adjustSize();
  setFixedSize(size());
  if (const QScreen* screen = this->screen()) {
    QRect area = rect();
    area.moveCenter(screen->availableGeometry().center());
    move(area.topLeft());
  }
  // Only the timers the core asked for are started; each runs once, after its interval, through
  // the event loop.
  if (shell_.timerEraseWarnArmed) timerEraseWarn->start();
  if (shell_.timerConstructorErrorsArmed) {
    // Nothing can be updated with a loader host that failed; the window closes after the report.
    EnableControl(WindowControl::kStart, false);
    EnableControl(WindowControl::kUpdateFirmware, false);
    timerConstructorErrors->start();
  }
}

void TfrmMain::FormClose() {
  // closeEvent can come again after an accepted close; closed_ lets the timers stop and ShellClose
  // run only the first time.
  if (closed_) return;
  closed_ = true;
  // A timer armed before the close must not fire on the destroyed engine objects.
  for (QTimer* timer : {timerEraseWarn, timerStart, timerConstructorErrors}) timer->stop();
  ShellClose(&shell_);
}

// The title-bar close box, Alt+F4 and the window menu's Close ask the quit guard first; a
// close the guard allowed, or Close, goes through.
void TfrmMain::closeEvent(QCloseEvent* event) {
  // Before the first show, the core has not started and there is nothing to confirm. The quit
  // guard agrees by calling CloseWindow, which, while inCloseEvent_ is set, only records
  // acceptClose_; without that, the event is ignored and the window stays open.
  if (!closing_ && shown_) {
    inCloseEvent_ = true;
    acceptClose_ = false;
    ConfirmQuit(&shell_);
    inCloseEvent_ = false;
    if (!acceptClose_) {
      event->ignore();
      return;
    }
  }
  FormClose();
  event->accept();
}

// Called by the core. Inside closeEvent it must not call close() again; it only records the
// answer. Elsewhere it sets closing_ so the closeEvent that close() raises skips the guard.
void TfrmMain::CloseWindow() {
  if (inCloseEvent_) {
    acceptClose_ = true;
    return;
  }
  closing_ = true;
  close();
}

// The Close button skips the quit guard.
void TfrmMain::btnCloseClick() {
  closing_ = true;
  close();
}

// File > Exit leaves closing to the quit guard, which closes the window through CloseWindow when
// it agrees.
void TfrmMain::Exit1Click() {
  ConfirmQuit(&shell_);
}

// Enter presses the default button and Escape the cancel button (Close), as in a dialog.
void TfrmMain::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Only with no modifier, or just the keypad flag, so Enter from either keyboard area counts;
  // other combinations go on to QMainWindow.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // A button with the focus takes Enter itself; otherwise the default button does.
      QPushButton* target = qobject_cast<QPushButton*>(focusWidget());
      // Close is taken whenever Start is not the default, which matches SetStartDefault, since it
      // always makes exactly one of the two the default.
      if (!target) target = btnStart->isDefault() ? btnStart : btnClose;
      // A disabled target swallows the key and nothing happens.
      if (target->isEnabled()) target->click();
      return;
    }
    if (key == Qt::Key_Escape) {
      if (btnClose->isEnabled()) btnClose->click();
      return;
    }
  }
  QMainWindow::keyPressEvent(event);
}

// ---- The font ----

std::vector<TfrmMain::SizedText> TfrmMain::TextsToFit() const {
  // Widths run from each label's left edge to the right margin of the client or of Panel1, the
  // same widths ChooseFont gives the labels; userText1 at x 76 has 313 − 4 − 76 = 233 pixels.
  const int wide = kClientWidth - kRightMargin;
  const int inPanel = Panel1->width() - kRightMargin;
  std::vector<SizedText> texts;
  auto add = [&](const std::string& text, int right, int left, bool bold) {
    texts.push_back({Q(text), right - left, bold});
  };
  // Every name the labels can take: the build's; in the sensor configuration each sensor; and
  // where a firmware file can be opened, every kind a file name can name.
  std::vector<std::string> names{shell_.instrumentName};
  if (shell_.openFileEnabled)
    for (uint8_t kind = 1; kind < kKindCount; ++kind) names.emplace_back(KindDisplayName(kind));
  if (shell_.digitalMode) {
    // SensorTypeName writes the name into this caller's buffer of kSensorTypeNameSize characters.
    char name[kSensorTypeNameSize];
    for (uint8_t type : {kSensorK4M, kSensorRqLx}) {
      SensorTypeName(type, name);
      names.emplace_back(name);
    }
  }
  // Each name is tried in every sentence that embeds it, so the font fits whichever name and
  // message the core shows later.
  for (const std::string& n : names) {
    add("This utility updates " + n + " firmware to", wide, userText1->x(), false);
    add("Do NOT disconnect " + n + " until finished.", wide, lblConnect->x(), true);
    add("You may disconnect your " + n + " now.", wide, lblConnect->x(), true);
    add("Connect " + n + " to computer comm port.", wide, lblConnect->x(), true);
    add("Connecting to " + n + "...", inPanel, statusText->x(), false);
    add("Restarting the " + n + ", please wait...", inPanel, statusText->x(), false);
    add("Saving settings for this " + n + "...", inPanel, statusText->x(), false);
  }
  add(shell_.userText2, wide, userText2->x(), true);
  add(shell_.commLabel, inPanel, commLabel->x(), false);
  add(shell_.lblConnect, wide, lblConnect->x(), true);
  // The fixed status texts; 9999 stands for a four-digit time.
  for (const char* status :
       {"Successfully updated firmware in 9999 seconds.", "Checking KVD battery power...",
        "Uploading new firmware code...", "Saving settings for this digital sensor...",
        "Starting the firmware loader..."})
    add(status, inPanel, statusText->x(), false);
  // "Status:" ends before the status text begins.
  add("Status:", statusText->x() - 2, Label1->x(), true);
  add("New Serial Number", inPanel, newSN->x(), false);
  // Button captions get the button's width less its frame: 75 − 12 = 63 pixels.
  add("Start", btnStart->width() - kButtonPadding, 0, false);
  add("Close", btnClose->width() - kButtonPadding, 0, false);
  return texts;
}

// Steps down from the desktop size in half points, no lower than kSmallestPointSize. The first
// size wins at which both the normal and bold line heights fit kLabelHeight and every text fits
// its width. If none fits, the last size tried stays: from 10 points, 10, 9.5 and so on down to
// 6.0.
void TfrmMain::ChooseFont() {
  const QFont desktop = QApplication::font();
  // pointSizeF is -1 for a font set in pixels, and 9 points is taken then.
  const double desktopSize = desktop.pointSizeF() > 0 ? desktop.pointSizeF() : 9.0;
  const std::vector<SizedText> texts = TextsToFit();
  QFont chosen = desktop;
  for (double size = desktopSize; size >= kSmallestPointSize; size -= 0.5) {
    chosen.setPointSizeF(size);
    QFont bold = chosen;
    bold.setBold(true);
    const QFontMetrics normalMetrics(chosen), boldMetrics(bold);
    bool fits = normalMetrics.height() <= kLabelHeight && boldMetrics.height() <= kLabelHeight;
    for (const SizedText& t : texts) {
      const QFontMetrics& m = t.bold ? boldMetrics : normalMetrics;
      if (m.horizontalAdvance(t.text) > t.width) fits = false;
    }
    if (fits) break;
  }
  // Besides the client's font, each label and the drop-down get the chosen size set directly, bold
  // or not, so the measured fonts are the shown ones.
  client_->setFont(chosen);
  QFont bold = chosen;
  bold.setBold(true);
  for (QWidget* w : {static_cast<QWidget*>(userText2), static_cast<QWidget*>(lblConnect),
                     static_cast<QWidget*>(Label1), static_cast<QWidget*>(cbCommPort)})
    w->setFont(bold);
  for (QWidget* w : {userText1, commLabel, statusText, newSN}) w->setFont(chosen);
  // Labels reach to the right edge of what holds them, except the two that stand before
  // another control on their line, which are as wide as their text.
  for (QLabel* label : {userText1, userText2, lblConnect})
    label->setGeometry(label->x(), label->y(), kClientWidth - kRightMargin - label->x(),
                       kLabelHeight);
  for (QLabel* label : {commLabel, statusText})
    label->setGeometry(label->x(), label->y(), Panel1->width() - kRightMargin - label->x(),
                       kLabelHeight);
  for (QLabel* label : {Label1, newSN})
    label->setGeometry(label->x(), label->y(),
                       label->fontMetrics().horizontalAdvance(label->text()), kLabelHeight);
  // The texts are shown again after the resize, because ShowLabelText cut them to the widths the
  // labels had before.
  ShowStatusText();
  ShowLabelText(userText1, shell_.userText1);
  ShowLabelText(userText2, shell_.userText2);
  ShowLabelText(commLabel, shell_.commLabel);
  ShowLabelText(lblConnect, shell_.lblConnect);
}

// ---- The port list ----

void TfrmMain::FillPortList(uint32_t index) {
  // The blocker keeps clear and setCurrentIndex from emitting signals while it lives. An index
  // past the end, such as 5 with three ports, selects item 0.
  const QSignalBlocker quiet(cbCommPort);
  cbCommPort->clear();
  for (const std::string& item : shell_.portItems) cbCommPort->addItem(Q(item));
  cbCommPort->setCurrentIndex(index < static_cast<uint32_t>(cbCommPort->count()) ? index : 0);
}

void TfrmMain::cbCommPortDropDown() {
  // The core rescans before the list opens; the refill then selects the core's portIndex, which
  // the rescan can change.
  PortListDropDown(&shell_);
  FillPortList(shell_.portIndex);
}

void TfrmMain::cbCommPortChange(int index) {
  // A negative index means no item, and it is not passed on.
  if (index >= 0) PortListChange(&shell_, static_cast<uint32_t>(index));
}

// ---- The run ----

void TfrmMain::btnStartClick() {
  // StartClick decides whether a run begins; the run itself starts later in timerStartTimer, from
  // the event loop rather than inside this click.
  if (StartClick(&shell_)) timerStart->start();
}

void TfrmMain::UpdateFirmware1Click() {
  btnStartClick();
}

// Each timer handler calls into the core once per firing; of the core's timer flags, FormShow
// reads the erase-warning and constructor-error ones and OpenFirmwareFile1Click reads
// timerStartArmed.
void TfrmMain::timerStartTimer() {
  timerStart->stop();
  StartTimer(&shell_);
}

void TfrmMain::timerEraseWarnTimer() {
  timerEraseWarn->stop();
  EraseWarnTimer(&shell_);
}

void TfrmMain::timerConstructorErrorsTimer() {
  timerConstructorErrors->stop();
  ConstructorErrorsTimer(&shell_);
}

// ---- The firmware file ----

void TfrmMain::OpenFirmwareFile1Click() {
  // The menu stays open during a run, but the image being programmed is not replaced under it.
  if (shell_.updateRunning || shell_.timerStartArmed) {
    QApplication::beep();
    return;
  }
  QFileDialog dialog(this, "Please select a firmware file", QDir::currentPath(),
                     "Firmware File (*.txt);;Any File (*)");
  dialog.setObjectName("OpenDialog1");
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDefaultSuffix("txt");
  // Cancelling, or accepting with no file selected, changes nothing.
  if (RunModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // encodeName gives the path in the local 8-bit file-name encoding that the file system expects.
  OpenFirmwareFile(&shell_, QFile::encodeName(dialog.selectedFiles().first()).toStdString());
}

// Reached only through the Ctrl+Alt+D shortcut, because the menu item is hidden; ".txt" is added
// to a name given without a suffix.
void TfrmMain::DumpFirmwareImage1Click() {
  QFileDialog dialog(this, "Save Firmware Image");
  dialog.setObjectName("SaveDialog1");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("txt");
  if (RunModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  DumpFirmwareImage(&shell_, QFile::encodeName(dialog.selectedFiles().first()).toStdString());
}

// ---- Settings and Help ----

void TfrmMain::VerboseErrorFile1Click() {
  // Each toggle passes its new checked state; triggered fires after Qt has flipped the check.
  SetVerboseLog(&shell_, VerboseErrorFile1->isChecked());
}

void TfrmMain::ForceFindAllCommPorts1Click() {
  SetFindAllComms(&shell_, ForceFindAllCommPorts1->isChecked());
}

void TfrmMain::DontEraseData1Click() {
  SetDontEraseData(&shell_, DontEraseData1->isChecked());
}

// Turning the prompt on shows the edit and its label and focuses the edit. Turning it off hides
// nothing and keeps the typed text, which ClearReplaceSerialNumber clears.
void TfrmMain::PromptforSerialNumber1Click() {
  const bool on = PromptforSerialNumber1->isChecked();
  SetReplaceSerialNumber(&shell_, on);
  newSNstr->setVisible(on);
  newSN->setVisible(on);
  if (on) newSNstr->setFocus();
}

// Both sensor items are re-checked from the core's digitalSensorType, so they act as a pair and
// follow the core's value even if it stays on the other type.
void TfrmMain::NK4M1Click() {
  SetDigitalSensorType(&shell_, kSensorK4M);
  NK4M1->setChecked(shell_.digitalSensorType == kSensorK4M);
  RQLX1->setChecked(shell_.digitalSensorType == kSensorRqLx);
}

void TfrmMain::RQLX1Click() {
  SetDigitalSensorType(&shell_, kSensorRqLx);
  NK4M1->setChecked(shell_.digitalSensorType == kSensorK4M);
  RQLX1->setChecked(shell_.digitalSensorType == kSensorRqLx);
}

void TfrmMain::Help2Click() {
  ShowHelp(&shell_);
}

void TfrmMain::About1Click() {
  ShowAbout(&shell_);
}

// ---- The window the core talks to ----

void TfrmMain::SetCaption(const std::string& caption) {
  setWindowTitle(Q(caption));
}

void TfrmMain::SetStatusText(const std::string& text, bool shown) {
  // The whole text is kept so ChooseFont can cut it again for a new width.
  statusFullText_ = text;
  ShowStatusText();
  statusText->setVisible(shown);
}

void TfrmMain::ShowStatusText() {
  ShowLabelText(statusText, statusFullText_);
}

void TfrmMain::ShowLabelText(QLabel* label, const std::string& text) {
  const QString full = Q(text);
  // elidedText cuts to the label's current width, so a 300-pixel text in the 250-pixel status
  // label ends in an ellipsis; the tooltip holds the whole text only when something was cut.
  const QString shown = label->fontMetrics().elidedText(full, Qt::ElideRight, label->width());
  label->setText(shown);
  label->setToolTip(shown == full ? QString() : full);
}

void TfrmMain::SetProgress(int32_t position) {
  // Positions are on the 0 to 100 scale set in BuildControls; Qt leaves the bar unchanged for a
  // value outside it.
  statusBar->setValue(position);
}

void TfrmMain::SetLabel(WindowLabel label, const std::string& text) {
  switch (label) {
    case WindowLabel::kUserText1:
      ShowLabelText(userText1, text);
      break;
    case WindowLabel::kUserText2:
      ShowLabelText(userText2, text);
      break;
    case WindowLabel::kCommLabel:
      ShowLabelText(commLabel, text);
      break;
    case WindowLabel::kLblConnect:
      ShowLabelText(lblConnect, text);
      break;
  }
}

void TfrmMain::EnableControl(WindowControl control, bool enabled) {
  switch (control) {
    case WindowControl::kStart:
      btnStart->setEnabled(enabled);
      break;
    case WindowControl::kClose:
      btnClose->setEnabled(enabled);
      break;
    case WindowControl::kUpdateFirmware:
      UpdateFirmware1->setEnabled(enabled);
      break;
    case WindowControl::kPortList:
      cbCommPort->setEnabled(enabled);
      break;
    case WindowControl::kOpenFirmwareFile:
      OpenFirmwareFile1->setEnabled(enabled);
      break;
  }
}

void TfrmMain::SetStartDefault(bool startIsDefault) {
  // Exactly one of the two buttons is the default at a time.
  btnStart->setDefault(startIsDefault);
  btnClose->setDefault(!startIsDefault);
}

void TfrmMain::PlayKindSound(MessageKind kind) {
  // playSound can be left empty, and then no sound plays.
  if (playSound) playSound(KindSound(kind));
}

void TfrmMain::ShowMessageDialog(const std::string& text, const std::string& caption,
                                 MessageKind kind) {
  PlayKindSound(kind);
  QMessageBox box(KindIcon(kind), Q(caption), Q(text), QMessageBox::Ok, this);
  box.setObjectName("MessageDialog");
  box.setTextFormat(Qt::PlainText);  // device texts are shown as they are, never as markup
  box.setDefaultButton(QMessageBox::Ok);
  RunModal(box);
}

int32_t TfrmMain::AskOkCancel(const std::string& text, const std::string& caption) {
  PlayKindSound(MessageKind::kWarning);
  QMessageBox box(QMessageBox::Warning, Q(caption), Q(text), QMessageBox::Ok | QMessageBox::Cancel);
  box.setObjectName("MessageBox");
  box.setTextFormat(Qt::PlainText);
  // Any answer but Ok, including Escape or closing the box, counts as Cancel.
  return RunModal(box) == QMessageBox::Ok ? kAnswerOk : kAnswerCancel;
}

void TfrmMain::ShowMessageBox(const std::string& text, const std::string& caption) {
  PlayKindSound(MessageKind::kWarning);
  QMessageBox box(QMessageBox::Warning, Q(caption), Q(text), QMessageBox::Ok);
  box.setObjectName("MessageBox");
  box.setTextFormat(Qt::PlainText);
  RunModal(box);
}

// While the wait cursor is on, an arrow is pushed over it for the dialog and popped afterwards, so
// the wait cursor comes back and the override stack stays balanced.
int TfrmMain::RunModal(QDialog& dialog) {
  if (busyCursor_) QApplication::setOverrideCursor(Qt::ArrowCursor);
  const int result = dialog.exec();
  if (busyCursor_) QApplication::restoreOverrideCursor();
  return result;
}

void TfrmMain::Beep() {
  // The core's beep plays the information sound rather than the system beep, falling back to it
  // only where PlayEventSound does.
  if (playSound) playSound(KindSound(MessageKind::kInformation));
}

void TfrmMain::SetBusyCursor(bool busy) {
  // A call with the current state returns at once, so this method keeps at most one wait cursor on
  // the override stack, and the destructor pops at most one.
  if (busy == busyCursor_) return;
  busyCursor_ = busy;
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TfrmMain::ProcessMessages() {
  // repaint paints the client at once, before the pending events run, so a new status or progress
  // shows even while the core keeps the thread busy between calls.
  client_->repaint();
  QCoreApplication::processEvents();
}

std::string TfrmMain::NewSerialNumberText() {
  // toStdString encodes the text as UTF-8.
  return newSNstr->text().toStdString();
}

void TfrmMain::ClearReplaceSerialNumber() {
  // setChecked does not emit triggered, so PromptforSerialNumber1Click does not run and the
  // widgets are hidden here.
  PromptforSerialNumber1->setChecked(false);
  newSNstr->hide();
  newSN->hide();
  newSNstr->clear();
}
