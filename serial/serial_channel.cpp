#include "serial/serial_channel.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/system_facts.h"
#include "serial/fixed_text.h"

// Log lines keep their historical wording, odd spellings included ("btyes"), because log readers
// search for them as they are.

namespace {

constexpr uint32_t kPumpThresholdMs = 170;
constexpr uint32_t kReopenPauseMs = 100;
constexpr uint32_t kEmptyReadMs = 100;      // what a read that brings nothing has waited
constexpr uint32_t kWaitPumpAfterMs = 400;  // waits longer than this pump between reads,
// ... once six reads' worth of time has passed (on a silent line: from the sixth empty read on;
// a device that trickles bytes without the awaited character cannot put it off)
constexpr uint32_t kWaitPumpFromMs = 6 * kEmptyReadMs;
constexpr uint32_t kWaitPumpMs = 200;
constexpr size_t kHoldersLogged = 4;  // programs named when a port is in use
constexpr int32_t kLowLatencyTimerMs = 1;

const char* Tag(const SerialChannel* ch) {
  return ch->portName[0] ? ch->portName : kSerialTag;
}

// The low-latency request the port made at open. A refusal, or an adapter whose latency timer
// still reads above 1 ms, costs every answer up to that timer: it is logged once per channel and
// port name, not at every reopening.
void NoteLowLatency(SerialChannel* ch) {
  const platform::LowLatencyReport r = ch->port->LowLatencyState();
  if (r.state == platform::LowLatency::kOn)
    LogMessage(ch->log, kLogDetail, Tag(ch), "QSOpen switched the driver to low-latency mode");
  if (ch->lowLatencyNoted) return;
  if (r.state == platform::LowLatency::kRefused) {
    LogMessage(ch->log, kLogError, Tag(ch),
               "QSOpen: the driver refused low-latency mode (error %d); going on without it",
               static_cast<int>(-r.error));
    ch->lowLatencyNoted = 1;
  }
  if (r.latencyTimerMs > kLowLatencyTimerMs) {
    LogMessage(ch->log, kLogError, Tag(ch),
               "QSOpen found the adapter's latency timer at %d ms: every answer may wait that "
               "long (quorbsl-cli doctor names the fix)",
               static_cast<int>(r.latencyTimerMs));
    ch->lowLatencyNoted = 1;
  }
}

// The programs that hold a port that is in use, by name and process id.
void NoteHolders(SerialChannel* ch) {
  for (const platform::ProcessFacts& p :
       platform::DeviceHolders(PortDevicePath(ch->portName), kHoldersLogged))
    LogMessage(ch->log, kLogError, Tag(ch), "QSOpen found the port held by %s (process %d)",
               p.program.c_str(), static_cast<int>(p.pid));
}

}  // namespace

int32_t QSOpen(SerialChannel* ch, const char* portName, int32_t baud) {
  if (!ch) return kBadArgument;
  if (ch->port) {
    LogMessage(ch->log, kLogTraffic, kSerialTag, "QSOpen found port \"%d\" already open",
               ch->port->Handle());
    QSClose(ch);
    platform::CurrentClock().Sleep(kReopenPauseMs);
  }
  if (!portName || !portName[0]) {
    LogMessage(ch->log, kLogError, kSerialTag, "QSOpen was given no port name");
    return kBadArgument;
  }
  if (std::strlen(portName) > platform::kMaxPortName) {
    // Cutting would name another port; refuse instead.
    LogMessage(ch->log, kLogError, kSerialTag,
               "QSOpen refused a port name longer than %zu characters", platform::kMaxPortName);
    return kBadArgument;
  }
  if (std::strcmp(ch->portName, portName) != 0) ch->lowLatencyNoted = 0;
  std::memset(ch->portName, 0, sizeof ch->portName);
  CopyText(ch->portName, portName);

  std::unique_ptr<platform::SerialPort> port;
  int32_t rc = platform::OpenSerialPort(PortDevicePath(ch->portName).c_str(), &port);
  if (rc < 0 || !port) {
    if (rc >= 0) rc = kPortNotFound;
    LogMessage(ch->log, kLogError, Tag(ch), "QSOpen failed to open comm port (error %d)", -rc);
    if (rc == kPortInUse) NoteHolders(ch);
    return rc;
  }
  ch->ownPort = std::move(port);
  ch->port = ch->ownPort.get();

  ch->baudRate = baud == 0 ? kDefaultBaud : baud;
  if ((rc = ch->port->ReadLineSettings()) < 0) {
    LogMessage(ch->log, kLogError, Tag(ch), "QSOpen failed to retreive DCB on comm port (error %d)",
               -rc);
    return rc;
  }
  if ((rc = ch->port->ApplyLineSettings(ch->baudRate)) < 0) {
    LogMessage(ch->log, kLogError, Tag(ch), "QSOpen failed to apply DCB on comm port (error %d)",
               -rc);
    return rc;
  }
  if ((rc = ch->port->SetTimeouts()) < 0) {
    LogMessage(ch->log, kLogError, Tag(ch), "QSOpen failed to set timeouts on comm port (error %d)",
               -rc);
    return rc;
  }
  ch->port->RaiseModemLines();
  NoteLowLatency(ch);

  if (!ch->gReadBuffer) {
    ch->ownBuffer.reset(new (std::nothrow) char[kReadBufferSize]);
    if (!ch->ownBuffer) return kOutOfMemory;
    ch->gReadBuffer = ch->ownBuffer.get();
  }
  ch->ownsBuffer = ch->gReadBuffer == ch->ownBuffer.get() ? 1 : 0;
  std::memset(ch->gReadBuffer, 0, kReadBufferSize);
  ch->readLength = 0;
  ch->pending = 0;
  LogMessage(ch->log, kLogDetail, Tag(ch),
             "QSOpen successfully opened and configured comm port at %d baud", ch->baudRate);
  return 1;
}

SerialChannel::~SerialChannel() {
  QSClose(this);
}

int32_t QSClose(SerialChannel* ch) {
  if (!ch || !ch->port) return 0;
  if (ch->port != ch->ownPort.get()) {
    // Lent by another record, which closes it; the lent buffer stays too.
    ch->port = nullptr;
    ch->readLength = 0;
    ch->pending = 0;
    return 0;
  }
  ch->port->LowerDtr();
  const int32_t rc = ch->port->Close();
  ch->port = nullptr;
  ch->ownPort.reset();
  if (ch->ownsBuffer) {
    ch->gReadBuffer = nullptr;
    ch->ownBuffer.reset();
    ch->ownsBuffer = 0;
  }
  ch->readLength = 0;
  ch->pending = 0;
  if (rc < 0) {
    LogMessage(ch->log, kLogError, Tag(ch), "QSClose failed to close comm port (error %d)", -rc);
    return rc;
  }
  LogMessage(ch->log, kLogDetail, Tag(ch), "QSClose closed comm port");
  return 1;
}

int32_t QSWrite(SerialChannel* ch, const char* data, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  if (!ch) return kNoAnswer;
  if (!ch->port) {
    LogMessage(ch->log, kLogError, kSerialTag, "QSWrite tried to write to a closed port");
    return kNoAnswer;
  }
  if (!data && length) return kBadArgument;
  size_t n = 0;
  int32_t rc = ch->port->Write(reinterpret_cast<const uint8_t*>(data), length, &n);
  if (rc < 0) {
    LogMessage(ch->log, kLogError, Tag(ch), "QSWrite WriteFile failed (error %d)", -rc);
    return kNoAnswer;
  }
  if (written) *written = static_cast<uint32_t>(n);
  LogMessage(ch->log, kLogTraffic, Tag(ch), "QSWrite wrote %d bytes", static_cast<int>(n));
  return static_cast<int32_t>(n);
}

int32_t QSRead(SerialChannel* ch, char* dest, uint32_t capacity, uint32_t* count) {
  if (count) *count = 0;
  if (!ch) return kNoAnswer;
  if (!ch->gReadBuffer) return kOutOfMemory;
  if (!dest && capacity) return kBadArgument;
  uint32_t total = 0;
  if (ch->readLength > 0) {
    size_t take = ch->readLength;
    if (take > capacity) {
      take = capacity;
      ch->pending = 1;
    }
    if (take) std::memcpy(dest, ch->gReadBuffer, take);
    total = static_cast<uint32_t>(take);
    if (count) *count = total;
    ch->gReadBuffer[0] = '\0';
    ch->readLength = 0;
    LogMessage(ch->log, kLogTraffic, Tag(ch), "QSRead read %d bytes from gReadBuffer",
               static_cast<int>(total));
  }
  if (ch->pending) {
    ch->pending = 0;
    return static_cast<int32_t>(total);
  }
  if (!ch->port) {
    LogMessage(ch->log, kLogError, kSerialTag, "QSRead tried to read from a closed port");
    return kNoAnswer;
  }
  if (total < capacity) {
    size_t got = 0;
    int32_t rc = ch->port->Read(reinterpret_cast<uint8_t*>(dest) + total, capacity - total, &got);
    if (rc < 0) {
      LogMessage(ch->log, kLogError, Tag(ch), "QSRead ReadFile failed (error %d)", -rc);
      return kNoAnswer;
    }
    total += static_cast<uint32_t>(got);
  }
  if (count) *count = total;
  LogMessage(ch->log, kLogTraffic, Tag(ch), "QSRead read %d btyes", static_cast<int>(total));
  return static_cast<int32_t>(total);
}

namespace {

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// Whether the text collected so far, whose bytes from `from` on are new, holds `c` where the
// framing lets it end the wait.
bool Holds(const char* text, size_t from, size_t length, unsigned char c, QSFraming framing) {
  if (framing == QSFraming::kAnywhere) return std::memchr(text + from, c, length - from) != nullptr;
  for (size_t i = from; i < length; ++i) {
    // The byte before the first new one came with an earlier read: a prompt that arrives
    // alone right after a line end still counts.
    if (static_cast<unsigned char>(text[i]) == c && (i == 0 || IsLineEnd(text[i - 1]))) return true;
  }
  return false;
}

}  // namespace

int32_t QSWait(SerialChannel* ch, uint32_t msTimeout, int32_t c) {
  return QSWaitFramed(ch, msTimeout, c, QSFraming::kAnywhere);
}

int32_t QSWaitFramed(SerialChannel* ch, uint32_t msTimeout, int32_t c, QSFraming framing) {
  if (!ch) return kNoAnswer;
  if (!ch->port) {
    LogMessage(ch->log, kLogError, kSerialTag, "QSWait tried to operate on a closed port");
    return kNoAnswer;
  }
  if (!ch->gReadBuffer) return kOutOfMemory;
  const unsigned char wanted = static_cast<unsigned char>(c);
  const uint32_t start = GetMilliseconds();
  size_t collected = 0;
  ch->gReadBuffer[0] = '\0';
  ch->readLength = 0;
  for (;;) {
    const size_t room = kReadBufferSize - 1 - collected;
    size_t got = 0;
    if (room > 0) {
      int32_t rc =
          ch->port->Read(reinterpret_cast<uint8_t*>(ch->gReadBuffer) + collected, room, &got);
      if (rc < 0) {
        LogMessage(ch->log, kLogError, Tag(ch), "QSWait ReadFile failed (error %d)", -rc);
        return kNoAnswer;
      }
    } else {
      // A full buffer cannot take more; pass the time a read would have waited.
      platform::CurrentClock().Sleep(kEmptyReadMs);
    }
    if (got > 0) {
      const size_t searchFrom = collected;
      collected += got;
      ch->gReadBuffer[collected] = '\0';
      ch->readLength = collected;
      // Earlier bytes were searched already; only the new ones can hold the character.
      if (Holds(ch->gReadBuffer, searchFrom, collected, wanted, framing)) {
        ch->pending = 1;
        LogMessage(ch->log, kLogTraffic, Tag(ch), "QSWait found '%c' in %d ms", wanted,
                   static_cast<int>(GetMilliseconds() - start));
        return wanted;
      }
    }
    // The limit is judged after every read, not only after empty ones: bytes that keep coming
    // without the character must not hold the wait (and the window) past it.
    const uint32_t elapsed = GetMilliseconds() - start;
    if (elapsed > msTimeout) {
      LogMessage(ch->log, kLogTraffic, Tag(ch),
                 "QSWait read %d bytes, but never found '%c' in %d ms", static_cast<int>(collected),
                 wanted, static_cast<int>(elapsed));
      return 0;
    }
    if (msTimeout > kWaitPumpAfterMs && elapsed >= kWaitPumpFromMs) PumpWait(kWaitPumpMs);
  }
}

int32_t QSPurge(SerialChannel* ch) {
  if (!ch) return 0;
  if (ch->port) ch->port->Purge();
  if (ch->gReadBuffer) ch->gReadBuffer[0] = '\0';
  ch->readLength = 0;
  // The buffered text the flag pointed at is gone.
  ch->pending = 0;
  return 0;
}

int32_t QSHostBaud(SerialChannel* ch, int32_t baud) {
  if (!ch) return kBadArgument;
  if (baud == ch->baudRate) return 0;
  if (!ch->portName[0]) return kChannelNeverOpened;
  int32_t rc = ch->port ? ch->port->SetBaud(baud) : kChannelNeverOpened;
  if (rc < 0) {
    LogMessage(ch->log, kLogError, Tag(ch),
               "QSHostBaud failed to apply new baud rate \"%d\" (error %d)", baud, -rc);
    return rc;
  }
  ch->baudRate = baud;
  return 1;
}

int32_t PumpWait(uint32_t ms) {
  platform::Clock& clock = platform::CurrentClock();
  if (ms < kPumpThresholdMs) {
    clock.Sleep(ms);
    return 0;
  }
  uint32_t start = GetMilliseconds();
  uint32_t remaining = ms;
  for (;;) {
    clock.WaitForMessage(remaining);
    const uint32_t now = GetMilliseconds();
    const uint32_t passed = now - start;  // modulo 2^32, so a wrap-around needs no care
    if (passed >= remaining) return 0;
    remaining -= passed;
    start = now;
    clock.DispatchMessages();
  }
}

uint32_t GetMilliseconds() {
  return static_cast<uint32_t>(platform::CurrentClock().NowMs());
}

int32_t GetUtcOffset() {
  // The local fields of now read as if they were UTC, less now: the zone's offset with daylight
  // saving time counted as one hour.
  const int64_t t = static_cast<int64_t>(platform::CurrentClock().WallTime());
  platform::CalendarTime local;
  if (!platform::LocalCalendar(t, &local)) return 0;
  const int32_t dst = local.dst > 0 ? 3600 : 0;
  platform::CalendarTime utc;
  if (!platform::UtcCalendar(t, &utc)) return 0;
  utc.dst = 0;
  int64_t u = 0;
  if (!platform::SecondsFromLocal(utc, &u)) return 0;
  return static_cast<int32_t>(t + dst - u);
}

std::string PortDevicePath(const std::string& portName) {
  return platform::SerialDevicePath(portName.c_str());
}

const char* PortOpenAdvice(int32_t rc) {
  switch (rc) {
    case kPortNotFound:
      return "The port does not exist. Check that the device is plugged in, then pick the port "
             "again from the list.";
    case kPortInUse:
      return "Another program is using the port. Close that program (or its connection), then "
             "try again.";
    case kPortNoPermission:
      return platform::NoPermissionAdvice();
    default:
      return nullptr;
  }
}
