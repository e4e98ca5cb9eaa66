// A scripted serial device for tests. The test owns a FakeLine: it says what the device answers
// to what the host writes ("when the host writes X, answer Y after d ms"), injects faults, and
// reads back everything the host wrote. While a ScopedFakeOpener lives, every QSOpen gets a
// port on that line.
//
// Time: the line reads the installed clock. A read with nothing due waits for the next
// scheduled byte if it comes within 100 ms (returning as soon as it arrives), otherwise it
// sleeps 100 ms and returns nothing; on the virtual clock that costs no real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.h"

namespace testing_support {

struct Piece {
  std::string bytes;
  uint32_t afterMs = 0;  // measured from the write that triggered the reply
};

class FakeLine {
 public:
  // Ordered script: the first unmet expectation is met when the host's unmatched output
  // contains `written`; then its pieces are scheduled.
  void Expect(std::string written, std::string reply, uint32_t afterMs = 0);
  void Expect(std::string written, std::vector<Piece> pieces);
  // Standing rule: answered every time the host writes `written`.
  void Answer(std::string written, std::string reply, uint32_t afterMs = 0);
  // Bytes from the device, arriving `afterMs` from now.
  void Deliver(std::string bytes, uint32_t afterMs = 0);
  // A device model's hook: sees every byte the host writes.
  std::function<void(std::string_view)> onHostWrite;

  // What happened.
  std::string written;     // everything the host wrote, in order
  std::string openedPath;  // the path of the last open
  int opens = 0, closes = 0, purges = 0, reads = 0;
  int32_t baud = 0;  // rate applied by the host
  bool dtr = false, rts = false, isOpen = false;
  size_t UnmetExpectations() const { return script_.size(); }
  // Bytes that have arrived and not been read.
  size_t Waiting();

  // Faults: each, when non-zero, is the negated errno the operation returns.
  int32_t openError = 0, readSettingsError = 0, applyError = 0, timeoutsError = 0;
  int32_t readError = 0, writeError = 0, closeError = 0, setBaudError = 0;
  size_t writeLimit = SIZE_MAX;  // a write takes at most this many bytes (its time ran out)
  int32_t handle = 7;
  platform::LowLatencyReport lowLatency;  // what the port reports of its low-latency request

  // Used by the port object.
  int32_t Read(uint8_t* dest, size_t capacity, size_t* got);
  void HostWrote(std::string_view bytes);
  void Purge();

 private:
  struct Rule {
    std::string written;
    std::vector<Piece> pieces;
  };
  struct Scheduled {
    uint64_t at;
    std::string bytes;
  };
  void Schedule(const std::vector<Piece>& pieces);
  void Arrive();

  std::deque<Rule> script_;
  std::vector<Rule> rules_;
  std::deque<Scheduled> scheduled_;  // kept in order of arrival
  std::string unmatched_;
  std::string arrived_;
};

// Installs an opener that hands out ports on `line`; puts back the opener it replaced at the end.
class ScopedFakeOpener {
 public:
  explicit ScopedFakeOpener(FakeLine& line);
  ~ScopedFakeOpener();
  ScopedFakeOpener(const ScopedFakeOpener&) = delete;
  ScopedFakeOpener& operator=(const ScopedFakeOpener&) = delete;

 private:
  platform::SerialOpener previous_;
};

}  // namespace testing_support
