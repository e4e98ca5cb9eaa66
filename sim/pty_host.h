// Plays a device model on a pseudo-terminal in real time: the host opens the slave side as if
// it were a serial port; the simulator reads and writes the master side.
//
// The rate the host set on its side is read from the terminal settings (the slave's settings
// are visible through the master) before each piece is handed to the model, and again before
// each reply leaves: a reply sent at another rate than the host's is lost, as on a real line.
// With line-rate emulation every byte takes 10 bits at that rate in each direction; with an
// adapter latency the device's bytes then wait in a USB bridge before they reach the host.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/device_model.h"

namespace sim {

// Opens a pseudo-terminal for a device: `*master` (non-blocking) is the device's side,
// `*holder` an opening of the slave side, raw at 9600 baud, that keeps the pair alive between
// the host's openings, `*path` the slave's name. Returns an empty text or what went wrong.
std::string OpenDevicePty(int* master, int* holder, std::string* path);

class PtyHost {
 public:
  PtyHost() = default;
  ~PtyHost();
  PtyHost(const PtyHost&) = delete;
  PtyHost& operator=(const PtyHost&) = delete;

  // Opens the pseudo-terminal, and makes `link` (when not empty) a symbolic link to it.
  // Returns an empty text or what went wrong.
  std::string Open(const std::string& link);
  const std::string& path() const { return path_; }
  // The rate the host's side is set to (0 when unknown).
  int32_t HostBaud() const;
  // Puts a USB bridge with latency timer `ms` between the device and the host (sim/usb_bridge.h);
  // 0, the default, is none.
  void SetAdapterLatency(uint32_t ms) { adapterLatencyMs_ = ms; }
  // Serves the model until `*stop` becomes non-zero. `afterStep` runs after every pass of the
  // loop (at least every 50 ms).
  void Run(DeviceModel& model, bool lineRate, volatile std::sig_atomic_t* stop,
           const std::function<void()>& afterStep);

 private:
  int master_ = -1;
  int holder_ = -1;  // our own opening of the slave, so the pair survives the host's closes
  std::string path_;
  std::string link_;
  uint32_t adapterLatencyMs_ = 0;
};

}  // namespace sim
