// The main window: the shell's core (app/shell.h) shown as a Qt Widgets window.
//
// Every control, menu item and timer carries its name as its objectName. The window only
// presents: start-up, the port list, the toggles, the run and its messages are the core's; the
// window turns clicks, shortcuts and timers into the core's operations and implements the
// UpdateWindow the core talks to.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "app/update_window.h"

class QAction;
class QComboBox;
class QFont;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

// The client area and the places of the controls, in pixels.
inline constexpr int kClientWidth = 313;
inline constexpr int kClientHeight = 262;

class TfrmMain : public QMainWindow, public UpdateWindow {
  Q_OBJECT

 public:
  // `args` are the program's arguments after its name.
  TfrmMain(const ProductConfiguration& product, std::vector<std::string> args);
  ~TfrmMain() override;

  Shell& shell() { return shell_; }
  // Plays a desktop event sound by name ("dialog-error"); replaced by tests to hear the sounds.
  std::function<void(const char* eventSound)> playSound;

  // The texts the chosen font has to fit, each with the width it has and whether it is bold.
  struct SizedText {
    QString text;
    int width;
    bool bold;
  };
  std::vector<SizedText> TextsToFit() const;

  // UpdateWindow.
  void SetCaption(const std::string& caption) override;
  void SetStatusText(const std::string& text, bool shown) override;
  void SetProgress(int32_t position) override;
  void SetLabel(WindowLabel label, const std::string& text) override;
  void EnableControl(WindowControl control, bool enabled) override;
  void SetStartDefault(bool startIsDefault) override;
  void ShowMessageDialog(const std::string& text, const std::string& caption,
                         MessageKind kind) override;
  int32_t AskOkCancel(const std::string& text, const std::string& caption) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  void Beep() override;
  void SetBusyCursor(bool busy) override;
  void ProcessMessages() override;
  std::string NewSerialNumberText() override;
  void ClearReplaceSerialNumber() override;
  void CloseWindow() override;

 protected:
  // Start-up runs before the window first appears, so that it appears at its size and place.
  void setVisible(bool visible) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The handlers, by the names of the events they serve.
  void FormShow();
  void FormClose();
  void cbCommPortDropDown();
  void cbCommPortChange(int index);
  void btnStartClick();
  void UpdateFirmware1Click();
  void timerStartTimer();
  void timerEraseWarnTimer();
  void timerConstructorErrorsTimer();
  void OpenFirmwareFile1Click();
  void DumpFirmwareImage1Click();
  void btnCloseClick();
  void Exit1Click();
  void VerboseErrorFile1Click();
  void ForceFindAllCommPorts1Click();
  void DontEraseData1Click();
  void PromptforSerialNumber1Click();
  void NK4M1Click();
  void RQLX1Click();
  void Help2Click();
  void About1Click();

  void BuildControls();
  void BuildMenus();
  // The drop-down's items from the core's port list, with `index` selected.
  void FillPortList(uint32_t index);
  // The desktop's UI font at the largest size, not above its own, at which every text fits.
  void ChooseFont();
  void ShowStatusText();
  // Shows `text` in `label`, cut with an ellipsis (the whole text its tooltip) where it is wider.
  void ShowLabelText(QLabel* label, const std::string& text);
  // Runs a modal box with the normal cursor over it, also during a run.
  int RunModal(class QDialog& dialog);
  void PlayKindSound(MessageKind kind);

  Shell shell_;
  ProductConfiguration product_;
  std::vector<std::string> args_;
  bool shown_ = false;
  bool closed_ = false;        // FormClose has run
  bool closing_ = false;       // the window closes without asking
  bool inCloseEvent_ = false;  // a close request is being asked about
  bool acceptClose_ = false;   // ... and the quit guard let it close
  bool busyCursor_ = false;
  std::string statusFullText_;  // statusText's whole text; the label may show it cut

  QWidget* client_ = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* userText1 = nullptr;
  QLabel* userText2 = nullptr;
  QLabel* lblConnect = nullptr;
  QWidget* Panel1 = nullptr;
  QLabel* commLabel = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* statusText = nullptr;
  QLabel* newSN = nullptr;
  QComboBox* cbCommPort = nullptr;
  QProgressBar* statusBar = nullptr;
  QPushButton* btnStart = nullptr;
  QLineEdit* newSNstr = nullptr;
  QPushButton* btnClose = nullptr;

  QAction* OpenFirmwareFile1 = nullptr;
  QAction* UpdateFirmware1 = nullptr;
  QAction* DumpFirmwareImage1 = nullptr;
  QAction* Exit1 = nullptr;
  QAction* VerboseErrorFile1 = nullptr;
  QAction* ForceFindAllCommPorts1 = nullptr;
  QAction* DontEraseData1 = nullptr;
  QAction* PromptforSerialNumber1 = nullptr;
  QAction* N3 = nullptr;
  QAction* Set1 = nullptr;
  QAction* NK4M1 = nullptr;
  QAction* RQLX1 = nullptr;
  QAction* Help2 = nullptr;
  QAction* About1 = nullptr;

  QTimer* timerEraseWarn = nullptr;
  QTimer* timerStart = nullptr;
  QTimer* timerConstructorErrors = nullptr;
};

// The desktop event sound of a message kind ("dialog-error" for an error).
const char* KindSound(MessageKind kind);
// Plays a desktop event sound; the system beep where the desktop has no such sound.
void PlayEventSound(const char* eventSound);
