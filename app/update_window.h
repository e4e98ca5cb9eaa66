// The window as the update's core sees it: what the start-up, the run frame and the two
// workflows show and ask. The Qt window, the command line and the tests each implement it.
#pragma once

#include <cstdint>
#include <string>

// ShowMessageDialog's kinds, with the sound each plays.
enum class MessageKind : int32_t {
  kWarning = 0,       // exclamation
  kError = 1,         // stop
  kInformation = 2,   // asterisk
  kConfirmation = 3,  // question
  kPlain = 4,         // no icon, exclamation sound
};

// The answers of an OK/Cancel question.
inline constexpr int32_t kAnswerOk = 1;
inline constexpr int32_t kAnswerCancel = 2;

// The labels the core writes.
enum class WindowLabel { kUserText1, kUserText2, kCommLabel, kLblConnect };
// The controls the core enables and disables.
enum class WindowControl { kStart, kClose, kUpdateFirmware, kPortList, kOpenFirmwareFile };

class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;

  virtual void SetCaption(const std::string& caption) = 0;
  // statusText: its text and whether it is shown.
  virtual void SetStatusText(const std::string& text, bool shown) = 0;
  // statusBar: the position (0-100).
  virtual void SetProgress(int32_t position) = 0;
  // What the loader host reported, for a window that shows more than the bar (bytes, rate):
  // `operation` 'X' erasing or 'W' writing, `done` of `total`, `stage` 2 once at the end.
  virtual void LoaderProgress(int32_t /*total*/, int32_t /*done*/, int32_t /*stage*/,
                              char /*operation*/) {}
  virtual void SetLabel(WindowLabel label, const std::string& text) = 0;
  virtual void EnableControl(WindowControl control, bool enabled) = 0;
  // Makes Start (true) or Close (false) the default button.
  virtual void SetStartDefault(bool startIsDefault) = 0;
  // The modal message with a single OK button; plays the kind's sound first.
  virtual void ShowMessageDialog(const std::string& text, const std::string& caption,
                                 MessageKind kind) = 0;
  // The OK/Cancel question with the exclamation icon: kAnswerOk or kAnswerCancel.
  virtual int32_t AskOkCancel(const std::string& text, const std::string& caption) = 0;
  // The OK-only box with the exclamation icon (the quit guard's).
  virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;
  // The information (asterisk) beep.
  virtual void Beep() = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  // Repaints and lets pending messages run, so a status is visible before a call blocks.
  virtual void ProcessMessages() = 0;
  // The Replace Serial Number field's text at the moment a step reads it.
  virtual std::string NewSerialNumberText() = 0;
  // Switches Replace Serial Number off: the check mark, the field hidden and emptied.
  virtual void ClearReplaceSerialNumber() = 0;
  // Closes the window (the close path of the shell runs).
  virtual void CloseWindow() = 0;
};
