// A window for the core's tests: records every status, progress position, label, message and
// question in order, and answers questions from a script (Cancel when the script runs out).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/update_window.h"

namespace app_test {

struct Shown {
  std::string title;
  std::string text;
  MessageKind kind;
};

class ScriptedWindow final : public UpdateWindow {
 public:
  void SetCaption(const std::string& c) override { caption = c; }
  void SetStatusText(const std::string& text, bool shown) override {
    status = text;
    statusShown = shown;
    if (shown) statuses.push_back(text);
    if (shown) events.push_back("status: " + text);
    if (shown && onStatus) onStatus(text);
  }
  void SetProgress(int32_t position) override {
    if (progress.empty() || progress.back() != position) progress.push_back(position);
  }
  void LoaderProgress(int32_t, int32_t, int32_t, char operation) override {
    ++(operation == 'X' ? eraseReports : writeReports);
    reports += operation;
  }
  void SetLabel(WindowLabel label, const std::string& text) override {
    labels[static_cast<int>(label)] = text;
  }
  void EnableControl(WindowControl control, bool enabled) override {
    enabledControls[static_cast<int>(control)] = enabled;
  }
  void SetStartDefault(bool start) override { startDefault = start; }
  void ShowMessageDialog(const std::string& text, const std::string& title,
                         MessageKind kind) override {
    messages.push_back({title, text, kind});
    events.push_back("message: " + title);
  }
  int32_t AskOkCancel(const std::string& text, const std::string& title) override {
    questions.push_back({title, text, MessageKind::kWarning});
    events.push_back("question: " + title);
    if (answers.empty()) return kAnswerCancel;
    const int32_t a = answers.front();
    answers.pop_front();
    return a;
  }
  void ShowMessageBox(const std::string& text, const std::string& title) override {
    boxes.push_back({title, text, MessageKind::kWarning});
  }
  void Beep() override { ++beeps; }
  void SetBusyCursor(bool b) override { busy = b; }
  void ProcessMessages() override { ++pumps; }
  std::string NewSerialNumberText() override { return newSerialNumber; }
  void ClearReplaceSerialNumber() override {
    newSerialNumber.clear();
    ++serialCleared;
  }
  void CloseWindow() override { closed = true; }

  const std::string& Label(WindowLabel l) const { return labels[static_cast<int>(l)]; }
  bool Enabled(WindowControl c) const { return enabledControls[static_cast<int>(c)]; }
  // The titles of the messages shown, in order.
  std::vector<std::string> Titles() const {
    std::vector<std::string> t;
    for (const Shown& m : messages) t.push_back(m.title);
    return t;
  }

  std::string caption, status, newSerialNumber;
  bool statusShown = false, startDefault = true, busy = false, closed = false;
  std::vector<std::string> statuses;
  std::vector<std::string> events;  // statuses, messages and questions in the order they came
  // Where `event` came first among the events; the count of events when it never came.
  size_t IndexOf(const std::string& event) const {
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }
  std::vector<int32_t> progress;
  std::vector<Shown> messages, questions, boxes;
  std::deque<int32_t> answers;
  std::function<void(const std::string&)> onStatus;  // called with each status shown
  std::string labels[4];
  bool enabledControls[5] = {true, true, true, true, false};
  int beeps = 0, pumps = 0, serialCleared = 0, eraseReports = 0, writeReports = 0;
  std::string reports;  // the loader host's reports, in order ('X' erase, 'W' write)
};

}  // namespace app_test
