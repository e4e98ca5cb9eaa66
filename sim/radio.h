// The radio module that some loggers carry (kind rows say which): it sends what it hears over
// the air (data mode; nothing comes back on the line) until the escape "+++" opens its AT
// command mode.
//
// Guard time: "+++" is an escape only when the module heard nothing for kRadioGuardMs before
// the first '+' and the three '+' come with no other byte between them; otherwise they are data.
// The module answers "OK\r" once the guard time after the last '+' has passed. Bytes that
// arrive within that guard time are thrown away and journaled: a host that does not wait for
// the "OK" loses them, as it would on a module that took them for data.
//
// Command mode: lines "AT<two letters>[<hexadecimal value>]\r", answered at once:
//   ATHP[n]  hopping channel, 0 to 6        with n: "OK\r"; without: the value, "%X\r"
//   ATDT[n]  destination (the subchannel), 0 to FFFF
//   ATVR     firmware version, "<text>\r"
//   ATWR     saves channel and destination in the module's own memory, "OK\r"
//   ATCN     leaves command mode, "OK\r"
// Anything else (a value out of range included) is answered "ERROR\r" and journaled. Without a
// command line for kRadioCommandTimeoutMs the module leaves command mode by itself, so a host
// that vanished leaves a module in data mode.
//
// The module keeps its settings in its own memory: erasing the logger's information memory does
// not touch them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/device_model.h"

namespace sim {

constexpr uint32_t kRadioGuardMs = 1000;
constexpr uint32_t kRadioCommandTimeoutMs = 10000;
constexpr uint32_t kRadioMaxChannel = 6;
constexpr uint32_t kRadioMaxSubchannel = 0xFFFF;
constexpr uint32_t kRadioSaveMs = 100;  // ATWR writes the module's memory

class RadioModule {
 public:
  // `unit` names the logger in the refusal journal.
  RadioModule(std::string unit, SimContext& context);

  // Sets channel, subchannel (saved and in use) and version at set-up.
  void Configure(uint32_t channel, uint32_t subchannel, std::string version);

  // What the module answers a byte heard at `nowMs`.
  struct Reply {
    bool taken = false;  // the byte was the module's (escape, guard time or command mode)
    std::string bytes;   // the answer, if any
    uint32_t afterMs = 0;
  };
  Reply Hear(char c, uint64_t nowMs);
  // Leaves command mode when its time has run out.
  void Tick(uint64_t nowMs);

  // The logger's own radio commands (new firmware): set and save a value in one go.
  void Store(uint32_t channel, uint32_t subchannel);

  bool commandMode() const { return commandMode_; }
  uint32_t channel() const { return channel_; }
  uint32_t subchannel() const { return subchannel_; }
  uint32_t savedChannel() const { return savedChannel_; }
  uint32_t savedSubchannel() const { return savedSubchannel_; }
  const std::string& version() const { return version_; }

 private:
  std::string Command(const std::string& line, uint32_t* afterMs);

  std::string unit_;
  SimContext& context_;
  uint32_t channel_ = 0, subchannel_ = 0;
  uint32_t savedChannel_ = 0, savedSubchannel_ = 0;
  std::string version_;
  bool commandMode_ = false;
  bool heardAnything_ = false;
  uint64_t lastByteMs_ = 0;
  int pluses_ = 0;              // '+' of a possible escape heard so far
  uint64_t guardUntilMs_ = 0;   // after an escape: bytes before this moment are lost
  uint64_t lastCommandMs_ = 0;  // command mode: when the last line was answered
  std::string line_;
};

}  // namespace sim
