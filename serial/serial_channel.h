// The serial channel: the program's only transport, and the timing primitives every layer
// uses (PumpWait, GetMilliseconds, GetUtcOffset).
//
// An exchange is QSPurge, QSWrite of the request, QSWait for the answer's last character, then
// QSRead into the caller's buffer. A QSWait that times out is not an error: the caller reads
// what did arrive and judges it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "serial/event_log.h"
#include "serial/result_codes.h"

inline constexpr size_t kReadBufferSize = 2048;  // gReadBuffer: 2047 bytes and a NUL
inline constexpr size_t kPortNameSize = platform::kMaxPortName + 1;
inline constexpr int32_t kDefaultBaud = 9600;
inline constexpr int32_t kChannelNeverOpened = -6;  // QSHostBaud on a channel never opened
inline constexpr const char* kSerialTag = "QuorSerial";

// The channel owns the port that QSOpen opened and the receive buffer that QSOpen allocated:
// QSClose releases them, and so does the end of the channel when it is still open. A port and
// buffer lent to the channel (BSLHandOff) are used through `port` and `gReadBuffer` and stay
// their owner's. A channel is neither copied nor moved: it is the head of its record.
struct SerialChannel {
  ~SerialChannel();  // closes a port of its own that is still open

  EventLog* log = nullptr;               // may be null: nothing is logged
  platform::SerialPort* port = nullptr;  // the open device, own or lent; null when closed
  int32_t baudRate = 0;                  // the host's rate, set by QSOpen or QSHostBaud
  char portName[kPortNameSize] = {};     // as given to QSOpen; the tag of the channel's log lines
  char* gReadBuffer = nullptr;           // text collected by QSWait, NUL-terminated; own or lent
  size_t readLength = 0;                 // bytes held in gReadBuffer (they may include NULs)
  uint8_t pending = 0;                   // QSWait found its character: QSRead skips the port
  uint8_t ownsBuffer = 0;                // gReadBuffer is the channel's own (ownBuffer)
  uint8_t lowLatencyNoted = 0;           // a missing low-latency mode was logged for this port name
  std::unique_ptr<platform::SerialPort> ownPort{};  // what QSOpen opened, until QSClose
  std::unique_ptr<char[]> ownBuffer{};  // what QSOpen allocated (once per open), until QSClose
};

// Opens `portName` (a name under /dev such as "ttyUSB0" or "pts/3", or an absolute path; "COM3"
// on Windows) at `baud` (0 means 9600), raw 8N1 without flow control, DTR and RTS raised, the
// driver asked for low-latency mode (logged once per port name when the adapter still answers
// slowly). An open channel is closed first. A port in use is logged with the programs that hold
// it. Returns 1; kBadArgument for a missing or over-long name; kPortNotFound, kPortInUse,
// kPortNoPermission or another negated system error number when the device cannot be opened or
// configured (a configured-but-failed handle stays in the channel for QSClose); kOutOfMemory
// when the receive buffer cannot be allocated.
int32_t QSOpen(SerialChannel* ch, const char* portName, int32_t baud);

// Lowers DTR and closes the port; frees gReadBuffer only when this channel allocated it.
// Returns 1, 0 when nothing was open, or the negated errno of a failed close. A lent port is
// not closed but forgotten (0): its owner closes it.
int32_t QSClose(SerialChannel* ch);

// Writes `length` bytes in one call. Returns the count written (short when the write bound of
// 100 ms + 10 ms per byte ran out), or kNoAnswer when the port is closed or the write fails.
int32_t QSWrite(SerialChannel* ch, const char* data, uint32_t length, uint32_t* written);

// Collects received text into gReadBuffer, from its start, until `c` (its low byte) is among
// it or `msTimeout` ms have passed. The limit is judged after every read (a read waits up to
// 100 ms for a first byte), so a wait ends at the first read that finishes past it; a wait
// longer than 400 ms lets the window's messages run for 200 ms between reads once 600 ms have
// passed, so it may end up to about 300 ms late. Returns c when found (and sets the pending
// flag), 0 on timeout (what arrived stays for QSRead), kNoAnswer when the port is closed or a
// read fails, kOutOfMemory without a receive buffer.
int32_t QSWait(SerialChannel* ch, uint32_t msTimeout, int32_t c);

// Where the awaited character ends a wait.
enum class QSFraming : uint8_t {
  kAnywhere,  // wherever it arrives (QSWait)
  // Only as the first byte collected or right after a line end ('\r' or '\n'): a prompt. A
  // value that holds the same character ("SB4>77", "y=(x>0)*x") then does not end an answer
  // framed "\r\n<value>\r\n>", "\r<value>\r>" or "\r\r>", however the line splits it.
  // A value line that itself begins with the character stays ambiguous.
  kLineStart,
};

// QSWait, with the character counted only where `framing` lets it end the wait; everything
// else (the limit, the pumping, the buffer, the results and the log lines) is QSWait's.
int32_t QSWaitFramed(SerialChannel* ch, uint32_t msTimeout, int32_t c, QSFraming framing);

// Delivers gReadBuffer's text first (at most `capacity` bytes; the rest is discarded), then,
// unless the pending flag was set, one read of the port into the room left. The destination
// is not NUL-terminated. Returns the count (also in `*count`), kNoAnswer when the port is
// closed or the read fails, kOutOfMemory without a receive buffer.
int32_t QSRead(SerialChannel* ch, char* dest, uint32_t capacity, uint32_t* count);

// Discards what the driver holds and empties gReadBuffer. Returns 0.
int32_t QSPurge(SerialChannel* ch);

// Changes the host's rate on the open port. Returns 0 when it is already `baud`, 1 when
// changed, kChannelNeverOpened when the channel has no port name (or no open port), or the
// negated errno when the driver refuses the rate (the old rate stays in the channel).
int32_t QSHostBaud(SerialChannel* ch, int32_t baud);

// Waits `ms` milliseconds. Below 170 ms it sleeps; from 170 ms on it dispatches the window's
// messages while it waits, so the window stays alive. Returns 0.
int32_t PumpWait(uint32_t ms);

// Milliseconds from an arbitrary origin; differences modulo 2^32 are elapsed times.
uint32_t GetMilliseconds();

// The local time's offset from UTC in seconds, east positive, daylight saving included.
int32_t GetUtcOffset();

// The device a port name means: names under /dev are given without the folder ("ttyUSB0",
// "pts/3"); absolute paths are taken as they are; on Windows "COM3" means "\\.\COM3"
// (platform::SerialDevicePath).
std::string PortDevicePath(const std::string& portName);

// What the user should do about an open failure: one sentence for a port that is missing,
// busy or not permitted (the last is the system's own: a Linux user hears of the dialout group),
// else null.
const char* PortOpenAdvice(int32_t rc);
