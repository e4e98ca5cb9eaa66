/*
 * Simulates a device's serial loader as a byte-driven state machine over its own Flash. Receive
 * first runs Tick, then takes each byte. While waiting, it answers the handshake. While connected,
 * it gathers a line up to a carriage return, checks framing and checksum, and passes the letter
 * and arguments to Execute, which erases and sets vectors itself and programs through Write.
 * Replies carry cumulative delays, and Tick ends the down state, a pending restart and a fruitless
 * wait, by the clock it is given.
 */
#include "sim/loader.h"

#include <array>
#include <vector>

#include "sim/sim_text.h"

namespace sim {
namespace {

// Reply delays in milliseconds; Receive adds each to the delay of the reply before it, so a 'W'
// after an '@' in one chunk is answered at 5 and then 25 ms.
constexpr uint32_t kQuickReplyMs = 5;
constexpr uint32_t kEraseMs = 25;
constexpr uint32_t kWriteMs = 20;
constexpr size_t kChecksumDigits = 4;
constexpr size_t kVectorDigits = kVectorCount * 4;

const char kAccepted[] = "+\r";
const char kRefused[] = "-\r";
const char kUnknown[] = "?\r";

// Four hexadecimal digits, the byte at the higher address first, to the two bytes in address
// order.
bool DecodeWords(std::string_view digits, std::vector<uint8_t>* bytes) {
  // Only whole four-digit groups are taken: "1234" becomes 0x34 then 0x12, the low byte at the
  // lower address; an empty or ragged argument or a non-hexadecimal group fails.
  if (digits.empty() || digits.size() % 4 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 4) {
    const auto word = ParseHex(digits.substr(i, 4));
    if (!word) return false;
    bytes->push_back(static_cast<uint8_t>(*word & 0xFF));
    bytes->push_back(static_cast<uint8_t>(*word >> 8));
  }
  return true;
}

}  // namespace

uint16_t LoaderChecksum(std::string_view text) {
  int64_t sum = 0;
  for (char c : text) sum += static_cast<signed char>(c);
  // Each character counts as a signed byte, and adding 0xFFFF before the second modulo keeps a
  // negative sum in 0..65534. For "@F000." the codes 64+70+48+48+48+46 give 324, so the checksum
  // is 0x0144.
  return static_cast<uint16_t>(((sum % 0xFFFF) + 0xFFFF) % 0xFFFF);
}

Loader::Loader(std::string unit, const FlashLayout& layout, SimContext& context)
    : unit_(std::move(unit)), flash_(layout), context_(context) {}

// Clears the silent, overlong and restart flags and the partial line, so no half-read line or
// pending restart survives the power-up.
void Loader::PowerUp(uint64_t nowMs) {
  silent_ = overlong_ = restarting_ = false;
  line_.clear();
  lastByteMs_ = nowMs;
  if (applicationValid_) {
    state_ = State::kOff;
    if (onFirmwareStart) onFirmwareStart(false);
  } else {
    state_ = State::kConnected;
  }
}

bool Loader::Start(uint64_t nowMs) {
  if (faults.missing) return false;
  state_ = State::kWaiting;
  line_.clear();
  overlong_ = false;
  lastByteMs_ = nowMs;
  return true;
}

void Loader::Tick(uint64_t nowMs) {
  // Makes at most one transition per call, checked in this order; power returns stamped at
  // powerBackMs_, not at the later nowMs.
  if (state_ == State::kDown && nowMs >= powerBackMs_) {
    PowerUp(powerBackMs_);
  } else if (restarting_ && nowMs >= restartAtMs_) {
    restarting_ = false;
    state_ = State::kOff;
    if (onFirmwareStart) onFirmwareStart(true);
  } else if (state_ == State::kWaiting && applicationValid_ &&
             nowMs - lastByteMs_ >= kWaitingTimeoutMs) {
    state_ = State::kOff;
    if (onFirmwareStart) onFirmwareStart(false);
  }
}

void Loader::Receive(std::string_view bytes, uint64_t nowMs, int32_t baud, Emissions* out) {
  Tick(nowMs);
  uint32_t replyAfter = 0;  // replies leave in order, each after the one before
  for (char c : bytes) {
    // Checked before each byte, so once a line turns the loader off, down or silent, the rest of
    // the chunk is dropped.
    if (state_ == State::kOff || state_ == State::kDown || restarting_ || silent_) return;
    // Every byte, even one ignored while waiting, refreshes the clock of the waiting timeout.
    lastByteMs_ = nowMs;
    if (state_ == State::kWaiting) {
      if (c == '\r') {
        out->push_back({replyAfter += kQuickReplyMs, "$", baud});
      } else if (c == 'P') {
        out->push_back({replyAfter += kQuickReplyMs, "#", baud});
        state_ = State::kConnected;
      }
      continue;
    }
    if (c != '\r') {
      // From kMaxLoaderLine characters on, the rest is discarded until the carriage return, which
      // then draws a refusal.
      if (line_.size() >= kMaxLoaderLine) overlong_ = true;
      if (!overlong_) line_ += c;
      continue;
    }
    std::string line;
    line.swap(line_);
    uint32_t delay = kQuickReplyMs;
    std::string reply;
    if (overlong_) {
      overlong_ = false;
      reply = Refuse(line, "line too long");
    } else if (!line.empty() && line[0] == 'g') {
      reply = Format("+%d+\r", version);
    } else {
      const size_t dot = line.rfind('.');
      // The last dot needs a letter before it and exactly four digits after: "@F000.0144" has its
      // dot at 5, arguments "F000" and checksum "0144".
      if (line.empty() || dot == std::string::npos || dot == 0 ||
          line.size() - dot - 1 != kChecksumDigits) {
        context_.Refuse(unit_, line, "not a loader command");
        reply = kUnknown;
      } else {
        const auto given = ParseHex(std::string_view(line).substr(dot + 1));
        const uint16_t sum = LoaderChecksum(std::string_view(line).substr(0, dot + 1));
        if (!given || *given != sum) {
          reply = Refuse(line, Format("checksum %04X expected", sum));
        } else {
          reply = Execute(line[0], std::string_view(line).substr(1, dot - 1), line, nowMs, &delay);
        }
      }
    }
    if (state_ == State::kDown) return;  // power failed while writing: no reply
    out->push_back({replyAfter += delay, reply, baud});
    // Timed from when this reply leaves: at nowMs 1000 with a 5 ms reply, the restart falls at
    // 1305.
    if (restarting_) restartAtMs_ = nowMs + replyAfter + kRestartMs;
    // Checked after queuing, so the block that reaches the count is still acknowledged.
    if (faults.silentAfterBlocks >= 0 && blocks_ >= faults.silentAfterBlocks) silent_ = true;
  }
}

std::string Loader::Refuse(const std::string& line, const std::string& reason) {
  context_.Refuse(unit_, line, reason);
  return kRefused;
}

std::string Loader::Execute(char letter, std::string_view args, const std::string& line,
                            uint64_t nowMs, uint32_t* delayMs) {
  const size_t width = static_cast<size_t>(flash_.layout().addressDigits);
  switch (letter) {
    case '@':
    case 'X': {
      const auto address = args.size() == width ? ParseHex(args) : std::nullopt;
      if (!address) return Refuse(line, Format("address must be %zu hexadecimal digits", width));
      if (letter == '@') {
        address_ = *address;
        return kAccepted;
      }
      *delayMs = kEraseMs;
      uint32_t start = 0, size = 0;
      const std::string why = flash_.EraseSegment(*address, &start, &size);
      if (!why.empty()) return Refuse(line, why);
      // Erasing an information segment keeps the application valid; erasing any other segment
      // invalidates it.
      if (flash_.AreaOf(start) == Area::kInfo) {
        if (onInfoErased) onInfoErased();
      } else {
        applicationValid_ = false;
      }
      return kAccepted;
    }
    case 'W':
      *delayMs = kWriteMs;
      return Write(args, line, nowMs);
    case 'V': {
      std::vector<uint8_t> bytes;
      if (args.size() != kVectorDigits || !DecodeWords(args, &bytes))
        return Refuse(line, "vectors must be 16 words of four hexadecimal digits");
      std::array<uint16_t, kVectorCount> vectors{};
      for (size_t i = 0; i < kVectorCount; ++i)
        vectors[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      flash_.SetVectors(vectors);
      // Receive times the hand-over from restarting_, and Tick performs it with
      // onFirmwareStart(true).
      applicationValid_ = true;
      restarting_ = true;
      return kAccepted;
    }
    default:
      context_.Refuse(unit_, line, "unknown loader command");
      return kUnknown;
  }
}

std::string Loader::Write(std::string_view args, const std::string& line, uint64_t nowMs) {
  std::vector<uint8_t> bytes;
  if (args.size() > kMaxWriteDigits || !DecodeWords(args, &bytes))
    return Refuse(line, "data must be at most 512 hexadecimal digits, four per word");
  // Fires once, on the block counted from 1: the fault is disarmed, and the empty reply is never
  // sent because Receive sees the down state.
  if (faults.powerLossAtBlock > 0 && blocks_ + 1 == faults.powerLossAtBlock) {
    // Half the block reaches the flash, then the device is dark for a while.
    bytes.resize(bytes.size() / 2);
    flash_.Program(address_, bytes);
    applicationValid_ = false;
    faults.powerLossAtBlock = -1;
    state_ = State::kDown;
    powerBackMs_ = nowMs + faults.powerOffMs;
    context_.Refuse(unit_, line, "power lost while writing");
    return {};
  }
  const std::string why = flash_.Program(address_, bytes);
  if (!why.empty()) return Refuse(line, why);
  if (flash_.AreaOf(address_) == Area::kMain) applicationValid_ = false;
  // 512 digits are 256 bytes, which moves the address on by 0x100.
  address_ += static_cast<uint32_t>(bytes.size());
  ++blocks_;
  return kAccepted;
}

}  // namespace sim
