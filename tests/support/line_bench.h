// What most engine tests stand on: a temporary log file, the virtual clock, and a scripted fake
// line that every QSOpen of the test reaches. Tests derive from it (after ::testing::Test).
#pragma once

#include <cstdint>
#include <string>

#include "serial/event_log.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace testing_support {

class LineBench {
 protected:
  explicit LineBench(uint32_t logLevel = kLogTraffic) : log(logPath.c_str(), logLevel, false) {}

  std::string Log() const { return ReadWholeFile(logPath); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // How many times the host wrote `bytes`.
  size_t Sent(const std::string& bytes) const {
    size_t n = 0;
    for (size_t at = line.written.find(bytes); at != std::string::npos;
         at = line.written.find(bytes, at + bytes.size()))
      ++n;
    return n;
  }

  TempDir dir;
  std::string logPath = dir.Path("log.txt");
  EventLog log;
  VirtualClock clock;
  FakeLine line;
  ScopedFakeOpener opener{line};
};

}  // namespace testing_support
