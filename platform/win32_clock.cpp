// The real clock on Windows: the performance counter (the tick count where there is none), the
// system's calendar time, and a message pump that lets the thread's window messages run.
#include <windows.h>

#include <ctime>
#include <utility>

#include "platform/clock.h"

namespace platform {
namespace {

// Wakes on keyboard, mouse, posted, timer, paint, hot-key and sent messages.
constexpr DWORD kWakeMask = QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER |
                            QS_PAINT | QS_SENDMESSAGE | QS_HOTKEY;

// The thread's own message queue: whatever windows the thread has get their messages while the
// engine waits. A program without windows just waits.
class ThreadMessagePump final : public MessagePump {
 public:
  void WaitForMessage(uint32_t ms) override {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, kWakeMask);
  }
  void DispatchMessages() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The program's own message loop ends on it: leave it to that loop.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
};

class RealClock final : public Clock {
 public:
  RealClock() {
    LARGE_INTEGER f;
    if (QueryPerformanceFrequency(&f) && f.QuadPart >= 1000) ticksPerMs_ = f.QuadPart / 1000;
  }

  uint64_t NowMs() override {
    LARGE_INTEGER c;
    if (ticksPerMs_ > 0 && QueryPerformanceCounter(&c))
      return static_cast<uint64_t>(c.QuadPart / ticksPerMs_);
    return GetTickCount64();
  }
  time_t WallTime() override { return time(nullptr); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
  void WaitForMessage(uint32_t ms) override { Pump().WaitForMessage(ms); }
  void DispatchMessages() override { Pump().DispatchMessages(); }

  MessagePump* pump = nullptr;

 private:
  MessagePump& Pump() {
    static ThreadMessagePump thread;
    return pump ? *pump : thread;
  }

  LONGLONG ticksPerMs_ = 0;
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
