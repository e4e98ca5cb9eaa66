/*
 * Models a USB serial bridge in simulated time. Take collects device bytes into a held packet
 * whose hand-over time is the latency timer's next tick; Hand moves it to a ready queue with a
 * delivery time; Release returns what is due. A caller polls NextReleaseUs to know when to call
 * Release.
 */
#include "sim/usb_bridge.h"

#include <limits>

namespace sim {

UsbBridge::UsbBridge(uint32_t latencyMs, uint64_t startUs)
    : latencyUs_(uint64_t{latencyMs} * 1000), startUs_(startUs) {}

void UsbBridge::Hand(uint64_t atUs) {
  if (held_.empty()) return;
  ready_.push_back({atUs, std::move(held_), heldBaud_});
  held_.clear();
}

void UsbBridge::Take(char c, int32_t baud, uint64_t atUs) {
  if (latencyUs_ == 0) {
    ready_.push_back({atUs, std::string(1, c), baud});
    return;
  }
  // What the timer handed over before this byte came is gone; a change of rate starts a new
  // packet.
  if (!held_.empty() && (heldUntilUs_ <= atUs || baud != heldBaud_)) Hand(heldUntilUs_);
  if (held_.empty()) {
    const uint64_t since = atUs > startUs_ ? atUs - startUs_ : 0;
    // The next tick strictly after atUs: with start 0 and latency 16000, a byte at 20000 or at
    // exactly 16000 waits until 32000.
    heldUntilUs_ = startUs_ + (since / latencyUs_ + 1) * latencyUs_;
    heldBaud_ = baud;
  }
  held_ += c;
  if (held_.size() == kPacketBytes) Hand(atUs);
}

std::vector<UsbBridge::Chunk> UsbBridge::Release(uint64_t nowUs) {
  // What the timer hands over is stamped with its tick, not with nowUs.
  if (!held_.empty() && heldUntilUs_ <= nowUs) Hand(heldUntilUs_);
  std::vector<Chunk> out;
  while (!ready_.empty() && ready_.front().atUs <= nowUs) {
    out.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  return out;
}

uint64_t UsbBridge::NextReleaseUs() const {
  if (!ready_.empty()) return ready_.front().atUs;
  return held_.empty() ? std::numeric_limits<uint64_t>::max() : heldUntilUs_;
}

}  // namespace sim
