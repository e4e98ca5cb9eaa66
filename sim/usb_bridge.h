// A USB serial bridge between a device and the host, as FTDI's chips behave: what the device
// sends collects in the bridge, which hands it to the host when a USB packet's worth has
// collected or when its latency timer runs out. The timer runs free, every `latencyMs` from the
// bridge's start, so a short answer reaches the host up to `latencyMs` after its last byte left
// the device (16 ms by default on FTDI bridges, 1 ms in the driver's low-latency mode).
// A latency of 0 is no bridge: every byte goes on at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

class UsbBridge {
 public:
  // Payload bytes of one USB packet of an FTDI bridge (64 bytes less 2 of modem status).
  static constexpr size_t kPacketBytes = 62;

  explicit UsbBridge(uint32_t latencyMs, uint64_t startUs = 0);

  uint32_t latencyMs() const { return static_cast<uint32_t>(latencyUs_ / 1000); }

  // A byte from the device reached the bridge at `atUs`, sent at `baud`. Bytes come in the
  // order they reach it.
  void Take(char c, int32_t baud, uint64_t atUs);

  struct Chunk {
    uint64_t atUs;  // when the host gets it
    std::string bytes;
    int32_t baud;
  };
  // What reaches the host by `nowUs`, in order.
  std::vector<Chunk> Release(uint64_t nowUs);
  // When the bridge next hands something over; UINT64_MAX while it holds nothing.
  uint64_t NextReleaseUs() const;

 private:
  void Hand(uint64_t atUs);

  uint64_t latencyUs_;
  uint64_t startUs_;
  std::string held_;
  int32_t heldBaud_ = 0;
  uint64_t heldUntilUs_ = 0;  // the timer's tick that hands over what is held
  std::deque<Chunk> ready_;
};

}  // namespace sim
