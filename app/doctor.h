// quorbsl-cli doctor: what on this machine would get in the way of an update over a serial port,
// one finding per check, each with what it found and, when something is wrong, the next step.
//
// The checks read the machine only through the system facts (platform/system_facts.h), the port
// list and the serial opener, so that tests run each of them on a prepared machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Verdict : uint8_t {
  kOk,
  kWarning,  // an update can run, but may be slowed or disturbed
  kProblem,  // an update would fail
  kSkipped,  // nothing to check (no port)
};

struct Finding {
  std::string check;  // "port", "access", "holder", "modemmanager", "brltty", "latency", "adapters"
  Verdict verdict = Verdict::kOk;
  std::string found;  // what the check found
  std::string fix;    // the next step; empty when nothing is wrong
};

struct DoctorReport {
  std::string port;  // the port checked ("ttyUSB0" or a path); empty when there is none
  std::vector<Finding> findings;
  // Whether a finding would stop an update.
  bool Blocks() const;
};

// Runs every check on the port that `selector` names (a port name or path, a stable link, or
// "usb:SERIAL"), or without one on the port an update would use: the stored one, following its
// adapter. A port that no other program holds and this user may use is opened once, as an
// update opens it, to see its latency timer while it is held.
DoctorReport RunDoctor(const std::string& selector);

// "ok", "warning", "PROBLEM", "skipped".
const char* VerdictName(Verdict verdict);
