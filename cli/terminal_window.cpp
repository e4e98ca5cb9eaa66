/*
 * Presents an update to a terminal, a log file or a script: statuses, loader progress, messages,
 * questions, port holders and the final result each go out either as one JSON object per line on
 * standard output or as text. Text output depends on whether standard output is a terminal; only
 * on a terminal is progress redrawn in place with a carriage return. `progressLine_` records that
 * such a line is still open, and every other text output first ends it through `EndProgressLine`.
 * Port holders are collected as they are reported and listed again in the JSON result.
 */
#include "cli/terminal_window.h"

#include <unistd.h>

#include <cstdarg>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/printable.h"
#include "platform/clock.h"

namespace {

// Gives the lowercase kind used both as the JSON "kind" and as the prefix of a text message; a
// value outside the enum also falls back to "plain".
const char* KindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
    case MessageKind::kInformation:
      return "information";
    case MessageKind::kConfirmation:
      return "confirmation";
    case MessageKind::kPlain:
      return "plain";
  }
  return "plain";
}

// A title on one line.
std::string Title(const std::string& caption) {
  return Printable(caption, LineEnds::kSpaces);
}

void Emit(const nlohmann::json& j) {
  // Device texts may hold any byte: replace what is not UTF-8 rather than fail.
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
            << std::flush;
}

}  // namespace

// `terminal_` is false under JSON, so the terminal-only layouts below only ever apply to text
// output on a terminal.
TerminalWindow::TerminalWindow(bool json, Unattended answers, std::string newSerial)
    : json_(json),
      terminal_(!json && isatty(STDOUT_FILENO)),
      answers_(answers),
      newSerial_(std::move(newSerial)) {}

void TerminalWindow::Plain(const char* format, ...) {
  // Ending an open progress line first keeps this text from being written over the end of a line
  // redrawn with '\r'.
  EndProgressLine();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string TerminalWindow::Shown(const std::string& text) const {
  // Output that is not a terminal gets one line per status and message.
  return Printable(text, json_ || terminal_ ? LineEnds::kKept : LineEnds::kSpaces);
}

void TerminalWindow::ProblemLine(const char* text) {
  EndProgressLine();
  // Flushing standard output before writing to standard error keeps the two in order when both
  // reach the same screen.
  std::fflush(stdout);
  std::fprintf(stderr, "quorbsl-cli: %s\n", text);
}

void TerminalWindow::EndProgressLine() {
  if (progressLine_) std::fputc('\n', stdout);
  progressLine_ = false;
}

void TerminalWindow::SetStatusText(const std::string& text, bool shown) {
  // A hidden status returns without touching `lastStatus_`, so only a repeat of the last shown
  // text is dropped.
  if (!shown || text == lastStatus_) return;
  lastStatus_ = text;
  if (json_)
    Emit({{"status", Shown(text)}});
  else
    Plain("%s\n", Shown(text).c_str());
}

void TerminalWindow::SetProgress(int32_t position) {
  // Text output prints nothing here; the stored position is what `LoaderProgress` shows as its
  // percentage.
  position_ = position;
  if (json_) Emit({{"progress", position}});
}

void TerminalWindow::LoaderProgress(int32_t total, int32_t done, int32_t stage, char operation) {
  const uint64_t now = platform::CurrentClock().NowMs();
  // The phase clock restarts whenever the operation letter changes, so each rate covers only the
  // current operation.
  if (operation != phase_) {
    phase_ = operation;
    phaseStartMs_ = now;
  }
  if (json_) {
    Emit({{"progress", position_},
          {"operation", std::string(1, operation)},
          {"done", done},
          {"total", total}});
    return;
  }
  if (!terminal_) return;  // a log file gets the status lines only
  const double seconds = static_cast<double>(now - phaseStartMs_) / 1000.0;
  if (operation == 'W') {
    // Two image characters are one byte.
    const double bytes = done / 2.0, all = total / 2.0;
    const double rate = seconds > 0 ? bytes / seconds : 0;
    const double left = rate > 0 ? (all - bytes) / rate : 0;
    std::printf("\r  [%3d%%] writing %6.0f of %6.0f bytes, %5.0f B/s, %3.0f s left ", position_,
                bytes, all, rate, left);
  } else {
    // The segments erased so far set the pace of the rest.
    const double rate = seconds > 0 ? done / seconds : 0;
    // For example, 4 of 12 segments in 2 s gives 2 per second and (12 - 4) / 2 = 4 s left.
    const double left = rate > 0 ? (total - done) / rate : 0;
    std::printf("\r  [%3d%%] erasing segment %d of %d, %3.0f s left ", position_, done, total,
                left);
  }
  // Stage 2 closes the line at once; any other stage leaves it open for the next redraw or for
  // `EndProgressLine`.
  progressLine_ = stage != 2;
  if (stage == 2) std::fputc('\n', stdout);
  std::fflush(stdout);
}

void TerminalWindow::ShowMessageDialog(const std::string& text, const std::string& caption,
                                       MessageKind kind) {
  if (json_) {
    Emit({{"message",
           {{"title", Title(caption)}, {"kind", KindName(kind)}, {"text", Shown(text)}}}});
    return;
  }
  if (terminal_) {
    Plain("\n%s: %s\n%s\n\n", KindName(kind), Title(caption).c_str(), Shown(text).c_str());
  } else {
    Plain("%s: %s: %s\n", KindName(kind), Title(caption).c_str(), Shown(text).c_str());
  }
}

int32_t TerminalWindow::AskOkCancel(const std::string& text, const std::string& caption) {
  int32_t answer = kAnswerCancel;
  std::string how;
  if (answers_ == Unattended::kYes) {
    answer = kAnswerOk;
    how = "--yes";
  } else if (answers_ == Unattended::kNo) {
    how = "--no";
  } else if (!json_ && isatty(STDIN_FILENO) && terminal_) {
    Plain("\n%s\n%s\nGo on? [y/N] ", Title(caption).c_str(), Shown(text).c_str());
    std::string line;
    std::getline(std::cin, line);
    answer = !line.empty() && (line[0] == 'y' || line[0] == 'Y') ? kAnswerOk : kAnswerCancel;
    how = "terminal";
  } else {
    how = "unattended";
  }
  if (json_) {
    nlohmann::json question = {{"title", Title(caption)},
                               {"text", Shown(text)},
                               {"answer", answer == kAnswerOk ? "ok" : "cancel"}};
    if (how == "unattended") question["unattended"] = "no one to ask: answer with --yes or --no";
    Emit({{"question", question}});
  } else if (how != "terminal") {
    Plain("question: %s: %s -> %s%s\n", Title(caption).c_str(), Shown(text).c_str(),
          answer == kAnswerOk ? "OK" : "Cancel",
          how == "unattended" ? " (no one to ask: answer with --yes or --no)" : "");
  }
  return answer;
}

void TerminalWindow::ShowMessageBox(const std::string& text, const std::string& caption) {
  ShowMessageDialog(text, caption, MessageKind::kWarning);
}

void TerminalWindow::ProcessMessages() {
  if (onInterrupt) onInterrupt(interruptContext);
}

void TerminalWindow::PortHolder(const std::string& port, const std::string& program, int32_t pid) {
  // A program names itself: its name is no more to be trusted than a device's answer.
  holders_.emplace_back(Title(program), pid);
  if (!json_)
    Plain("%s is held by %s (process %d)\n", Title(port).c_str(), Title(program).c_str(),
          static_cast<int>(pid));
}

void TerminalWindow::Problem(const std::string& title, const std::string& text) {
  if (json_)
    Emit({{"message",
           {{"title", Title(title)},
            {"kind", KindName(MessageKind::kError)},
            {"text", Shown(text)}}}});
  else
    ProblemLine(Title(text).c_str());
}

void TerminalWindow::Result(int32_t code, double seconds, bool settingsRestored) {
  if (json_) {
    nlohmann::json result = {{"code", code}, {"seconds", seconds}};
    // The field appears only when the settings were not restored.
    if (!settingsRestored) result["settings_restored"] = false;
    for (const auto& [program, pid] : holders_)
      result["port_holders"].push_back({{"program", program}, {"pid", pid}});
    Emit({{"result", result}});
  } else {
    // A negative code reads as a failure whatever `settingsRestored` says.
    const char* outcome = code < 0            ? "Update failed"
                          : !settingsRestored ? "Update finished, but the settings were not "
                                                "restored: run it again to restore them"
                                              : "Update succeeded";
    Plain("%s (code %d, %.1f s)\n", outcome, static_cast<int>(code), seconds);
  }
}
