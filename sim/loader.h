// The on-device loader (QuorBSL) shared by the digital sensor and the instruments.
//
// States:
// - off: the device's firmware runs; the loader hears nothing.
// - waiting: started on request by the firmware (the boot line, or the sensor's "?B!"). A lone
//   carriage return is answered with '$', 'P' with '#' (now connected); everything else is
//   ignored. When nothing arrives for kWaitingTimeoutMs and the application is valid, the loader
//   gives up and starts the firmware again, so a host that vanished leaves a working device.
// - connected: reads framed lines (below) and answers each. A line that is not a command (a
//   lone carriage return, the firmware's boot line) is answered "?\r". A line that starts with
//   'g' is answered with the version ("+12+\r") whatever follows, so the firmware's version
//   query "get -ver\r" tells the host that the loader, not the firmware, is listening.
// - down: power lost; nothing is heard until power returns.
// At power-up the application runs when it is valid; otherwise the loader starts connected (it
// has to be programmed, so it needs no handshake).
//
// Framed line: letter, arguments, '.', four upper-case hexadecimal digits of checksum, carriage
// return. The checksum is the sum of the character codes (as signed bytes) of the letter, the
// arguments and the '.', modulo 65535. Replies: "+\r" accepted, "-\r" refused (bad checksum,
// bad arguments, a flash rule), "?\r" not understood.
//   '@' address (4 or 5 digits, the layout's width): where the next 'W' data go.
//   'X' address (same width): erase the segment holding it.
//   'W' hexadecimal words, four digits each, the byte at the higher address first (at most 512
//       digits): program them at the current address, which then moves on.
//   'V' 16 words of four digits: write the vectors, answer "+\r" and restart into the new
//       firmware after kRestartMs.
//
// The application counts as valid once the vectors were written after the last change of main
// flash; erasing or writing main flash makes it invalid.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/device_model.h"
#include "sim/flash.h"

namespace sim {

constexpr uint32_t kWaitingTimeoutMs = 1000;
constexpr uint32_t kRestartMs = 300;
constexpr uint32_t kPowerOffMs = 2000;
constexpr size_t kMaxLoaderLine = 600;  // longer lines are thrown away unread
constexpr size_t kMaxWriteDigits = 512;

// Checksum of a framed line's letter, arguments and '.'.
uint16_t LoaderChecksum(std::string_view text);

// Faults of the loader, each off when negative or false.
struct LoaderFaults {
  bool missing = false;            // the device has no loader
  int32_t silentAfterBlocks = -1;  // stops answering after this many accepted 'W' blocks
  int32_t powerLossAtBlock = -1;   // power fails half-way through this 'W' block (counted from 1)
  uint32_t powerOffMs = kPowerOffMs;  // how long the device then stays dark
};

class Loader {
 public:
  enum class State { kOff, kWaiting, kConnected, kDown };

  // `unit` names the device in the refusal journal.
  Loader(std::string unit, const FlashLayout& layout, SimContext& context);

  Flash& flash() { return flash_; }
  const Flash& flash() const { return flash_; }
  State state() const { return state_; }
  bool Running() const { return state_ != State::kOff; }
  bool applicationValid() const { return applicationValid_; }
  int32_t version = 12;
  LoaderFaults faults;
  // Called when the loader hands over to the firmware (after 'V', or after waiting in vain);
  // `programmed` is true after 'V'.
  std::function<void(bool programmed)> onFirmwareStart;
  // Called when an information segment has been erased (the device's settings live there).
  std::function<void()> onInfoErased;

  // Sets whether the flash holds a valid application (scenario set-up).
  void SetApplicationValid(bool valid) { applicationValid_ = valid; }
  // Power-up: the firmware when the application is valid, else the loader, connected.
  void PowerUp(uint64_t nowMs);
  // The firmware asks for the loader. False when there is none.
  bool Start(uint64_t nowMs);
  void Tick(uint64_t nowMs);
  // Bytes at the loader's rate. Replies are appended to `out` at `baud`.
  void Receive(std::string_view bytes, uint64_t nowMs, int32_t baud, Emissions* out);
  int32_t blocksWritten() const { return blocks_; }

 private:
  void Line(uint64_t nowMs, int32_t baud, Emissions* out);
  std::string Execute(char letter, std::string_view args, const std::string& line, uint64_t nowMs,
                      uint32_t* delayMs);
  std::string Refuse(const std::string& line, const std::string& reason);
  std::string Write(std::string_view args, const std::string& line, uint64_t nowMs);

  std::string unit_;
  Flash flash_;
  SimContext& context_;
  State state_ = State::kOff;
  bool applicationValid_ = false;
  bool silent_ = false;    // a fault made it stop answering
  bool overlong_ = false;  // the line being read was too long and is thrown away
  std::string line_;
  uint32_t address_ = 0;
  int32_t blocks_ = 0;
  uint64_t lastByteMs_ = 0;
  uint64_t restartAtMs_ = 0;  // while off-bound after 'V'
  bool restarting_ = false;
  uint64_t powerBackMs_ = 0;
};

}  // namespace sim
