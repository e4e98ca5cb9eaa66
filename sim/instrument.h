// An instrument, data logger or communication device running its firmware: the text command
// protocol (command line ending in a carriage return, answer ending in the prompt '>'), its
// settings table, battery, clock, stored data, firmware check, baud change, and the boot line
// that hands the line to its loader.
//
// Answers are "<lead><text><eol>>": loggers use "\r" for both, the other kinds "\r\n"; the
// version answer of the other kinds has no lead. An empty answer is "<lead><eol>>" (a logger
// without a name answers "get -i" with "\r\r>"). A refused command is answered "ERROR".
//
// Loggers with old firmware refuse every "get" and have the "show" status page, "time",
// "hertz" and "set -p" instead.
//
// A logger that carries a radio module (sim/radio.h) reaches it two ways. New firmware watches
// its line for the module's escape "+++" (with the module's guard times) and hands the line to
// the module while the module is in command mode; a partial command line before the escape is
// dropped. Its own "get -rch", "get -rsch", "get -rver" read the module, "set -rch" and
// "set -rsch" set and save a value in it, confirmed with the kind's radio-set reply. Old
// firmware has "term": the logger answers nothing and passes every byte on to the module, the
// module's answers back to the host, until a line "term" (which the module hears too, as data
// or as a bad command), answered with the prompt "\r>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_model.h"
#include "sim/kinds.h"
#include "sim/loader.h"
#include "sim/radio.h"
#include "sim/setup.h"

namespace sim {

constexpr int32_t kDefaultBaud = 9600;
constexpr uint32_t kAnswerMs = 20;
constexpr size_t kMaxCommandLine = 512;
constexpr char kBootArgument[] = "TZRK";

// The rate of a "set -baud" code, or 0 for an unknown code.
int32_t BaudOfCode(int64_t code);

class InstrumentModel : public DeviceModel {
 public:
  InstrumentModel(const KindRow& row, const DeviceSetup& setup, SimContext& context);

  void Receive(std::string_view bytes, uint64_t nowMs, int32_t hostBaud, Emissions* out) override;
  void Tick(uint64_t nowMs) override;
  int32_t Baud() const override;
  std::vector<UnitState> State() const override;

  Loader& loader() { return loader_; }
  const KindRow& row() const { return row_; }
  int32_t version() const { return version_; }
  // The settings the device holds, the radio module's "rch", "rsch" and "rver" included.
  std::map<std::string, std::string> settings() const;
  // The radio module, or null when the kind carries none.
  const RadioModule* radio() const { return radio_ ? &*radio_ : nullptr; }
  bool loggedIn() const { return loggedIn_; }
  // The faults go away (the battery is changed, the firmware and loader mended); the device keeps
  // its state. A loader that already fell silent stays so until power returns.
  virtual void ClearFaults();
  int32_t dataErasures() const { return dataErasures_; }

 protected:
  // A byte of the firmware's input that a subclass takes before the command interpreter does
  // (the communication device's control characters and relay). True when taken.
  virtual bool Intercept(char, uint64_t, int32_t, Emissions*) { return false; }
  // The firmware (re)starts: after power-up, a programming, or a loader that waited in vain.
  virtual void FirmwareStarted(bool programmed);
  // Appends `bytes` to `out`, after what this Receive already answered.
  void Send(Emissions* out, std::string bytes, uint32_t delayMs = kAnswerMs);
  UnitState FirmwareState() const;

  const KindRow& row_;
  DeviceSetup setup_;
  SimContext& context_;
  Loader loader_;
  std::string unit_;

 private:
  void Line(const std::string& line, uint64_t nowMs, Emissions* out);
  // A byte for the radio module: the old firmware's pass-through, the escape and the module's
  // command mode. True when the firmware's interpreter does not see it.
  bool RadioByte(char c, uint64_t nowMs, Emissions* out);
  void NewFirmwareLine(const std::string& line, uint64_t nowMs, Emissions* out);
  void OldFirmwareLine(const std::string& line, uint64_t nowMs, Emissions* out);
  std::string Answer(std::string_view text) const;
  std::string Refused(const std::string& line, const std::string& reason);
  std::string GetSetting(std::string_view word, std::string_view rest, const std::string& line);
  std::string SetSetting(std::string_view word, std::string_view rest, const std::string& line);
  std::string Boot(std::string_view argument, const std::string& line, uint64_t nowMs,
                   Emissions* out, bool* started);
  bool HasSetting(std::string_view word) const;
  int64_t ClockNow(uint64_t nowMs) const;
  void SetClock(int64_t seconds, uint64_t nowMs);
  std::string DateTimeText(uint64_t nowMs) const;
  bool SetTimeOfDay(std::string_view text, uint64_t nowMs);
  bool SetDate(std::string_view text, uint64_t nowMs);

  int32_t baud_ = kDefaultBaud;
  int32_t version_;
  bool loggedIn_ = false;
  bool overlong_ = false;
  std::string line_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> factory_;
  int64_t clockBase_ = 0;
  uint64_t clockSetAtMs_ = 0;
  bool clockStarted_ = false;
  int32_t dataErasures_ = 0;
  uint32_t replyAfter_ = 0;  // within one Receive: answers leave in order
  std::optional<RadioModule> radio_;
  bool passThrough_ = false;  // old firmware: "term" hands the line to the radio module
  std::string passLine_;      // the line being passed on, to find the closing "term"
};

}  // namespace sim
