// Time and the message pump: every wait and every clock reading of the engine goes through here.
//
// The real clock reads steady_clock and the system's calendar time; its message pump just
// sleeps until the window installs one that dispatches the window's events. On Windows the real
// clock reads the performance counter and its pump dispatches the thread's window messages.
// Tests install a virtual clock (tests/support/virtual_clock.h) on which sleeps advance time at
// once.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Waiting for and dispatching the window's messages.
class MessagePump {
 public:
  virtual ~MessagePump() = default;
  // Returns when a message has arrived or `ms` milliseconds have passed.
  virtual void WaitForMessage(uint32_t ms) = 0;
  // Removes and dispatches every message in the queue.
  virtual void DispatchMessages() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds from an arbitrary origin; never goes backwards.
  virtual uint64_t NowMs() = 0;
  // Calendar time: seconds since 1970-01-01 00:00:00 UTC.
  virtual time_t WallTime() = 0;
  // A plain sleep: no messages are dispatched.
  virtual void Sleep(uint32_t ms) = 0;
  // See MessagePump.
  virtual void WaitForMessage(uint32_t ms) = 0;
  virtual void DispatchMessages() = 0;
};

// The clock in force: the real clock unless a test installed another.
Clock& CurrentClock();
// Installs `clock` (not owned); null restores the real clock. Returns the clock it replaces
// (null for the real one), so that whoever installs one can put the previous one back.
Clock* SetClock(Clock* clock);
// Installs the real clock's message pump (not owned); null restores the system's own pump (the
// sleeping one, or on Windows the thread's message queue). Returns the pump it replaces (null
// for the system's own).
MessagePump* SetMessagePump(MessagePump* pump);

}  // namespace platform
