/*
 * Models the radio module byte by byte. Hear runs Tick to end a timed-out command mode, then
 * handles the byte in one of three ways: it drops a byte that falls inside the guard window, adds
 * it to a command line, or passes it on as data while counting a possible "+++" escape. A finished
 * line goes to Command, whose answer and delay come back in Reply. ATHP and ATDT change only the
 * live channel pair until ATWR copies it to the saved pair.
 */
#include "sim/radio.h"

#include <utility>

#include "sim/sim_text.h"

namespace sim {
namespace {

// Characters past this length are dropped, and the line is still answered at '\r' on what was
// kept.
constexpr size_t kMaxAtLine = 64;
const char kOk[] = "OK\r";

}  // namespace

RadioModule::RadioModule(std::string unit, SimContext& context)
    : unit_(std::move(unit) + " radio"), context_(context) {}

void RadioModule::Configure(uint32_t channel, uint32_t subchannel, std::string version) {
  channel_ = savedChannel_ = channel;
  subchannel_ = savedSubchannel_ = subchannel;
  version_ = std::move(version);
}

void RadioModule::Store(uint32_t channel, uint32_t subchannel) {
  channel_ = savedChannel_ = channel;
  subchannel_ = savedSubchannel_ = subchannel;
}

void RadioModule::Tick(uint64_t nowMs) {
  // The escape sets lastCommandMs_ to the end of its guard, so an escape at 5000 ms with no line
  // after it ends command mode at 16000 ms.
  if (commandMode_ && nowMs >= lastCommandMs_ + kRadioCommandTimeoutMs) {
    commandMode_ = false;
    line_.clear();
  }
}

RadioModule::Reply RadioModule::Hear(char c, uint64_t nowMs) {
  Tick(nowMs);
  Reply reply;
  // Worked out before lastByteMs_ moves on; the first byte ever counts as following silence.
  const bool silentBefore = !heardAnything_ || nowMs - lastByteMs_ >= kRadioGuardMs;
  heardAnything_ = true;
  lastByteMs_ = nowMs;
  if (nowMs < guardUntilMs_) {
    context_.Refuse(unit_, std::string(1, c), "sent within the guard time after \"+++\"");
    reply.taken = true;
    return reply;
  }
  if (commandMode_) {
    reply.taken = true;
    // A '\n' after the '\r' is swallowed, so a host ending lines with "\r\n" gets one answer per
    // line.
    if (c == '\n') return reply;
    if (c != '\r') {
      if (line_.size() < kMaxAtLine) line_ += c;
      return reply;
    }
    std::string line;
    line.swap(line_);
    lastCommandMs_ = nowMs;
    reply.bytes = Command(line, &reply.afterMs);
    return reply;
  }
  // Only the first '+' needs the silence, and any other byte resets the count. With "a+++" sent
  // without a pause, the first '+' is data, and since the count stays at zero, the other two are
  // data as well.
  if (c != '+' || (pluses_ == 0 && !silentBefore)) {
    pluses_ = 0;
    return reply;  // data: sent over the air
  }
  if (++pluses_ < 3) return reply;
  pluses_ = 0;
  commandMode_ = true;
  line_.clear();
  guardUntilMs_ = nowMs + kRadioGuardMs;
  lastCommandMs_ = guardUntilMs_;
  reply.taken = true;
  reply.bytes = kOk;
  reply.afterMs = kRadioGuardMs;
  return reply;
}

std::string RadioModule::Command(const std::string& line, uint32_t* afterMs) {
  auto refuse = [&](const char* reason) {
    context_.Refuse(unit_, line, reason);
    return std::string("ERROR\r");
  };
  if (line.size() < 4 || line.compare(0, 2, "AT") != 0) return refuse("not an AT command");
  const std::string op = line.substr(2, 2);
  const std::string value = line.substr(4);
  if (op == "HP" || op == "DT") {
    uint32_t& field = op == "HP" ? channel_ : subchannel_;
    const uint32_t limit = op == "HP" ? kRadioMaxChannel : kRadioMaxSubchannel;
    // An empty value reports the live setting in hex, so a subchannel of 4660 answers "1234\r".
    if (value.empty()) return Format("%X\r", field);
    const auto n = ParseHex(value);
    if (!n || *n > limit) return refuse("value out of range");
    field = *n;
    return kOk;
  }
  // The remaining commands take no value, so "ATVR1" is refused.
  if (!value.empty()) return refuse("unexpected value");
  if (op == "VR") return version_ + "\r";
  if (op == "WR") {
    savedChannel_ = channel_;
    savedSubchannel_ = subchannel_;
    *afterMs = kRadioSaveMs;
    return kOk;
  }
  if (op == "CN") {
    commandMode_ = false;
    return kOk;
  }
  return refuse("unknown AT command");
}

}  // namespace sim
