// The update's window on a terminal: status lines, a progress line while erasing and writing,
// every message with its title and kind, and questions asked as "[y/N]" or answered by a flag.
// With JSON output every event is one JSON object on its own line and nothing else is printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/update_window.h"

enum class Unattended { kAsk, kYes, kNo };

class TerminalWindow final : public UpdateWindow {
 public:
  TerminalWindow(bool json, Unattended answers, std::string newSerial);

  void SetCaption(const std::string& caption) override { caption_ = caption; }
  void SetStatusText(const std::string& text, bool shown) override;
  void SetProgress(int32_t position) override;
  void LoaderProgress(int32_t total, int32_t done, int32_t stage, char operation) override;
  void SetLabel(WindowLabel, const std::string&) override {}
  void EnableControl(WindowControl, bool) override {}
  void SetStartDefault(bool) override {}
  void ShowMessageDialog(const std::string& text, const std::string& caption,
                         MessageKind kind) override;
  int32_t AskOkCancel(const std::string& text, const std::string& caption) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  void Beep() override {}
  void SetBusyCursor(bool) override {}
  void ProcessMessages() override;
  std::string NewSerialNumberText() override { return newSerial_; }
  void ClearReplaceSerialNumber() override {}
  void CloseWindow() override {}

  // A program that held the port when the run found it in use (shown with the result).
  void PortHolder(const std::string& port, const std::string& program, int32_t pid);
  // A problem found before the update could start (a port that cannot be chosen): on standard
  // error, or with JSON output a message of kind "error" titled `title`.
  void Problem(const std::string& title, const std::string& text);
  // The final outcome: "result" with the code and the seconds (and the port's holders), and
  // "settings_restored": false for a run that updated the firmware but could not restore the
  // settings.
  void Result(int32_t code, double seconds, bool settingsRestored = true);
  // Called between pumps: a pending Ctrl-C is acted on here.
  void (*onInterrupt)(void* context) = nullptr;
  void* interruptContext = nullptr;

 private:
  void EndProgressLine();
  void ProblemLine(const char* text);
  // Untrusted text as shown: without control characters, and on one line off a terminal.
  std::string Shown(const std::string& text) const;
  void Plain(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool json_;
  bool terminal_;
  Unattended answers_;
  std::string newSerial_;
  std::string caption_;
  std::string lastStatus_;
  bool progressLine_ = false;
  int32_t position_ = 0;
  uint64_t phaseStartMs_ = 0;
  char phase_ = 0;
  std::vector<std::pair<std::string, int32_t>> holders_;
};
