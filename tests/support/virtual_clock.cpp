/*
 * Time moves only through Sleep, WaitForMessage and Advance; wall time is derived from it, and
 * posted messages stay queued until DispatchMessages removes those due.
 */
#include "tests/support/virtual_clock.h"

namespace testing_support {

VirtualClock::VirtualClock(uint64_t startMs)
    : previous_(platform::SetClock(this)), now_(startMs), wallBaseMs_(startMs) {}

VirtualClock::~VirtualClock() {
  platform::SetClock(previous_);
}

time_t VirtualClock::WallTime() {
  // Whole seconds since the last SetWallTime: base set when now is 1,000,000, read at 1,002,500,
  // gives base plus 2.
  return wallBase_ + static_cast<time_t>((now_ - wallBaseMs_) / 1000);
}

void VirtualClock::SetWallTime(time_t t) {
  wallBase_ = t;
  wallBaseMs_ = now_;
}

void VirtualClock::Sleep(uint32_t ms) {
  ++sleeps;
  sleptMs += ms;
  now_ += ms;
}

void VirtualClock::WaitForMessage(uint32_t ms) {
  ++messageWaits;
  messageWaitLog.emplace_back(now_, ms);
  const uint64_t until = now_ + ms;
  auto next = messages_.begin();
  // Jumps to the earliest message if it is due before until, never backwards to a past one;
  // otherwise to until.
  now_ = next != messages_.end() && *next < until ? (*next > now_ ? *next : now_) : until;
}

void VirtualClock::DispatchMessages() {
  bool any = false;
  while (!messages_.empty() && *messages_.begin() <= now_) {
    messages_.erase(messages_.begin());
    any = true;
  }
  if (any) {
    ++dispatches;
    if (onDispatch) onDispatch();
  }
}

}  // namespace testing_support
