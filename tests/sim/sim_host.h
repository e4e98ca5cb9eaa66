// A scripted host for the simulator's own tests: sends bytes to a device model at a virtual
// time and collects what comes back at the host's rate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/device_model.h"

namespace sim_testing {

class Host {
 public:
  explicit Host(sim::DeviceModel& model) : model_(model) {}

  // Sends `bytes` now and returns every answer sent at the host's rate; time moves on past the
  // last answer.
  std::string Send(std::string_view bytes) {
    sim::Emissions out;
    model_.Receive(bytes, now, baud, &out);
    std::string heard;
    lastAfterMs = 0;
    for (const sim::Emission& e : out) {
      lastAfterMs = std::max(lastAfterMs, e.afterMs);
      if (e.baud == baud) heard += e.bytes;
    }
    now += lastAfterMs + 1;
    return heard;
  }
  void Wait(uint64_t ms) {
    now += ms;
    model_.Tick(now);
  }

  uint64_t now = 1'000'000;
  int32_t baud = 9600;
  uint32_t lastAfterMs = 0;

 private:
  sim::DeviceModel& model_;
};

// A loader command line: body, '.', checksum, carriage return. The checksum is worked out here
// from its definition (signed character codes summed modulo 65535), not by the simulator.
inline std::string Framed(const std::string& body) {
  long sum = 0;
  for (char c : body + ".") sum += static_cast<signed char>(c);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%04lX\r", ((sum % 65535) + 65535) % 65535);
  return body + tail;
}

}  // namespace sim_testing
