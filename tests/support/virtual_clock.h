// A clock on which time passes only when the code under test waits: a sleep advances it at
// once, so a 50-second wake sequence runs in microseconds and its timing can still be checked.
// Constructing one installs it; destroying it puts back the clock it replaced.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace testing_support {

class VirtualClock final : public platform::Clock {
 public:
  // `startMs` lets a test start near the 32-bit wrap of GetMilliseconds.
  explicit VirtualClock(uint64_t startMs = 1'000'000);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  uint64_t NowMs() override { return now_; }
  time_t WallTime() override;
  void Sleep(uint32_t ms) override;
  // Returns at the next posted message, or after `ms`.
  void WaitForMessage(uint32_t ms) override;
  void DispatchMessages() override;

  void Advance(uint64_t ms) { now_ += ms; }
  // The calendar time at this moment; it moves on with the clock.
  void SetWallTime(time_t t);
  // A window message that arrives `inMs` from now.
  void PostMessage(uint64_t inMs) { messages_.insert(now_ + inMs); }

  uint64_t sleptMs = 0;                                       // total of plain sleeps
  int sleeps = 0;                                             // number of plain sleeps
  int messageWaits = 0;                                       // calls of WaitForMessage
  std::vector<std::pair<uint64_t, uint32_t>> messageWaitLog;  // (when, ms) of each of them
  int dispatches = 0;                // calls of DispatchMessages that found a message
  std::function<void()> onDispatch;  // what a window handler would do

 private:
  platform::Clock* previous_;  // put back when this clock ends
  uint64_t now_;
  uint64_t wallBaseMs_ = 0;
  time_t wallBase_ = 1'796'000'000;  // late 2026
  std::multiset<uint64_t> messages_;
};

}  // namespace testing_support
