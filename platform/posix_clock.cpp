// The real clock: steady_clock, the system's calendar time and a replaceable message pump.
#include <chrono>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace platform {
namespace {

// Until the window installs its own pump there are no messages: waiting is sleeping.
class SleepingPump final : public MessagePump {
 public:
  void WaitForMessage(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  void DispatchMessages() override {}
};

class RealClock final : public Clock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  time_t WallTime() override { return time(nullptr); }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void WaitForMessage(uint32_t ms) override { Pump().WaitForMessage(ms); }
  void DispatchMessages() override { Pump().DispatchMessages(); }

  MessagePump* pump = nullptr;

 private:
  MessagePump& Pump() {
    static SleepingPump sleeping;
    return pump ? *pump : sleeping;
  }
};

RealClock& Real() {
  static RealClock clock;
  return clock;
}

Clock* gInstalled = nullptr;

}  // namespace

Clock& CurrentClock() {
  return gInstalled ? *gInstalled : Real();
}
Clock* SetClock(Clock* clock) {
  return std::exchange(gInstalled, clock);
}
MessagePump* SetMessagePump(MessagePump* pump) {
  return std::exchange(Real().pump, pump);
}

}  // namespace platform
