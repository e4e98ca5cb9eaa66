/*
 * Simulates a serial line for tests. Bytes the host writes are matched first against a queue of
 * one-shot expectations, then against standing rules. Each match schedules reply pieces at the
 * current clock time plus their delay, kept sorted by due time. Reads move pieces that are due
 * into the arrived buffer and copy from it. ScopedFakeOpener installs an opener that hands out
 * FakePort objects, all forwarding to one shared FakeLine, so the line must outlive them.
 */
#include "tests/support/fake_serial_port.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/clock.h"

namespace testing_support {
namespace {

// Longest sleep of a read that finds nothing waiting.
constexpr uint32_t kEmptyReadMs = 100;

uint64_t Now() {
  return platform::CurrentClock().NowMs();
}

// Each setting call returns the error configured on the line, or 0 after recording the new state
// there.
class FakePort final : public platform::SerialPort {
 public:
  explicit FakePort(FakeLine& line) : line_(line) {}
  int32_t Handle() const override { return line_.handle; }
  int32_t ReadLineSettings() override { return line_.readSettingsError; }
  int32_t ApplyLineSettings(int32_t baud) override {
    if (line_.applyError) return line_.applyError;
    line_.baud = baud;
    return 0;
  }
  int32_t SetTimeouts() override { return line_.timeoutsError; }
  int32_t RaiseModemLines() override {
    line_.dtr = line_.rts = true;
    return 0;
  }
  int32_t LowerDtr() override {
    line_.dtr = false;
    return 0;
  }
  int32_t Read(uint8_t* dest, size_t capacity, size_t* got) override {
    return line_.Read(dest, capacity, got);
  }
  int32_t Write(const uint8_t* src, size_t length, size_t* written) override {
    *written = 0;
    if (line_.writeError) return line_.writeError;
    // writeLimit models short writes: the line sees only the first n bytes.
    size_t n = std::min(length, line_.writeLimit);
    *written = n;
    line_.HostWrote(std::string_view(reinterpret_cast<const char*>(src), n));
    return 0;
  }
  int32_t Purge() override {
    line_.Purge();
    return 0;
  }
  int32_t SetBaud(int32_t baud) override {
    if (line_.setBaudError) return line_.setBaudError;
    line_.baud = baud;
    return 0;
  }
  int32_t Close() override {
    line_.isOpen = false;
    ++line_.closes;
    return line_.closeError;
  }
  platform::LowLatencyReport LowLatencyState() const override { return line_.lowLatency; }

 private:
  FakeLine& line_;
};

}  // namespace

void FakeLine::Expect(std::string w, std::string reply, uint32_t afterMs) {
  Expect(std::move(w), std::vector<Piece>{{std::move(reply), afterMs}});
}

void FakeLine::Expect(std::string w, std::vector<Piece> pieces) {
  script_.push_back({std::move(w), std::move(pieces)});
}

void FakeLine::Answer(std::string w, std::string reply, uint32_t afterMs) {
  rules_.push_back({std::move(w), {{std::move(reply), afterMs}}});
}

void FakeLine::Deliver(std::string bytes, uint32_t afterMs) {
  Schedule({{std::move(bytes), afterMs}});
}

void FakeLine::Schedule(const std::vector<Piece>& pieces) {
  const uint64_t now = Now();
  for (const Piece& p : pieces) {
    Scheduled s{now + p.afterMs, p.bytes};
    // upper_bound puts a piece after others due at the same millisecond, so they arrive in the
    // order they were scheduled.
    auto at = std::upper_bound(scheduled_.begin(), scheduled_.end(), s.at,
                               [](uint64_t t, const Scheduled& x) { return t < x.at; });
    scheduled_.insert(at, std::move(s));
  }
}

void FakeLine::Arrive() {
  const uint64_t now = Now();
  while (!scheduled_.empty() && scheduled_.front().at <= now) {
    arrived_ += scheduled_.front().bytes;
    scheduled_.pop_front();
  }
}

size_t FakeLine::Waiting() {
  Arrive();
  return arrived_.size();
}

void FakeLine::HostWrote(std::string_view bytes) {
  written.append(bytes);
  unmatched_.append(bytes);
  // Loops because one write can satisfy several matches. A match drops the matched text and
  // everything before it, so "xxAB" matched against "AB" leaves nothing unmatched. Rules are never
  // consumed, and the first rule in order wins.
  for (bool matched = true; matched;) {
    matched = false;
    if (!script_.empty()) {
      size_t at = unmatched_.find(script_.front().written);
      if (at != std::string::npos) {
        unmatched_.erase(0, at + script_.front().written.size());
        Schedule(script_.front().pieces);
        script_.pop_front();
        matched = true;
        continue;
      }
    }
    for (const Rule& r : rules_) {
      size_t at = unmatched_.find(r.written);
      if (at != std::string::npos) {
        unmatched_.erase(0, at + r.written.size());
        Schedule(r.pieces);
        matched = true;
        break;
      }
    }
  }
  // The callback sees only this write's bytes, after any replies are scheduled.
  if (onHostWrite) onHostWrite(bytes);
}

int32_t FakeLine::Read(uint8_t* dest, size_t capacity, size_t* got) {
  ++reads;
  *got = 0;
  if (readError) return readError;
  Arrive();
  if (arrived_.empty()) {
    // Nothing yet: a real read waits up to 100 ms and returns with the first byte.
    const uint64_t now = Now();
    // Arrive has just taken every due piece, so next is later than now and next - now cannot
    // underflow. With a piece due in 30 ms the read sleeps 30 ms; with none it sleeps 100.
    const uint64_t next = scheduled_.empty() ? UINT64_MAX : scheduled_.front().at;
    const uint64_t wait = next - now <= kEmptyReadMs ? next - now : kEmptyReadMs;
    platform::CurrentClock().Sleep(static_cast<uint32_t>(wait));
    Arrive();
  }
  // Bytes beyond capacity stay in arrived_ for the next read.
  size_t n = std::min(capacity, arrived_.size());
  if (n) std::memcpy(dest, arrived_.data(), n);
  arrived_.erase(0, n);
  *got = n;
  return 0;
}

void FakeLine::Purge() {
  ++purges;
  // Drops bytes already due but keeps pieces scheduled for later.
  Arrive();
  arrived_.clear();
}

ScopedFakeOpener::ScopedFakeOpener(FakeLine& line) {
  previous_ = platform::SetSerialOpener(
      [&line](const char* path, std::unique_ptr<platform::SerialPort>* port) {
        // The path is recorded even when the open fails; opens counts only successes.
        line.openedPath = path;
        if (line.openError) return line.openError;
        ++line.opens;
        line.isOpen = true;
        *port = std::make_unique<FakePort>(line);
        return platform::kOpenOk;
      });
}

ScopedFakeOpener::~ScopedFakeOpener() {
  platform::SetSerialOpener(std::move(previous_));
}

}  // namespace testing_support
