// What every simulated device offers its transport: bytes in, bytes out, time passed in.
//
// A transport (the pseudo-terminal of quorbsl-sim, or the fake port of the tests) hands each
// piece the host wrote to Receive() with the time it arrived and the rate the host's side of the
// line was set to. The model answers by appending emissions: bytes that leave the device a given
// number of milliseconds later, at the rate the device talks at when it sends them. Bytes sent
// at a rate other than the receiver's are lost on the line (the model journals what it could
// not hear); the transport drops emissions whose rate differs from the host's.
//
// Timers (a loader giving up waiting, a restart after programming, power coming back) run
// lazily: Tick() brings the model up to a moment, and Receive() ticks first. None of them sends
// anything by itself, so a transport only has to tick before it reads the model's state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class Flash;

struct Emission {
  uint32_t afterMs = 0;  // from the moment of the Receive() that produced it
  std::string bytes;
  int32_t baud = 0;  // the rate the device sends at
};
using Emissions = std::vector<Emission>;

// Shared by all models of one scenario: the record of refused requests, and who to tell when
// a device has been programmed (its loader has started the new firmware).
struct SimContext {
  // One line per refused request: "<unit>: <request> refused: <reason>".
  std::vector<std::string> refused;
  std::function<void(const std::string& unit)> onProgrammed;

  void Refuse(const std::string& unit, std::string_view request, const std::string& reason);
};

// One part of the setup as the state dump shows it: the communication device and its sensor
// are two units.
struct UnitState {
  std::string name;
  const Flash* flash = nullptr;
  std::vector<std::pair<std::string, std::string>> settings;  // in a fixed order
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  // `hostBaud` is the rate the host's port is set to; 0 means "not known" and always matches.
  virtual void Receive(std::string_view bytes, uint64_t nowMs, int32_t hostBaud,
                       Emissions* out) = 0;
  virtual void Tick(uint64_t nowMs) = 0;
  // The rate the device listens and talks at, at the moment of the last Tick or Receive.
  virtual int32_t Baud() const = 0;
  virtual std::vector<UnitState> State() const = 0;
};

}  // namespace sim
