/*
 * Serves a device model on the master side of a pseudo-terminal in one polling loop. Host bytes
 * read from the master, optionally held back per byte by the line rate, go to the model with the
 * rate read from the terminal settings. The model's replies are queued by leaving time in a deque
 * and written when due, but only if their rate matches the host's. With an adapter latency, due
 * bytes pass through a UsbBridge that decides when chunks reach the host. Each pass also ticks the
 * model and calls afterStep.
 */
#include "sim/pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "sim/sim_text.h"
#include "sim/usb_bridge.h"

namespace sim {
namespace {

constexpr int kIdlePollMs = 50;
// A byte on the line is 10 bits; at 9600 baud ByteUs gives 10 000 000 / 9600 = 1041 µs, and a zero
// rate gives no delay.
constexpr uint64_t kBitsPerByte = 10;
constexpr size_t kReadChunk = 1024;
constexpr int kWriteTries = 20;
constexpr int kWriteWaitMs = 10;

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Rate {
  speed_t speed;
  int32_t baud;
};
// Rates not listed here make HostBaud answer 0.
constexpr Rate kRates[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},
                           {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                           {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};

uint64_t ByteUs(int32_t baud) {
  return baud > 0 ? kBitsPerByte * 1'000'000 / static_cast<uint64_t>(baud) : 0;
}

struct Pending {
  uint64_t atUs;
  std::string bytes;
  int32_t baud;
};

}  // namespace

// The link is removed only if Open made it.
PtyHost::~PtyHost() {
  if (!link_.empty()) unlink(link_.c_str());
  if (holder_ >= 0) close(holder_);
  if (master_ >= 0) close(master_);
}

std::string OpenDevicePty(int* master, int* holder, std::string* path) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0)
    return Format("no pseudo-terminal: %s", std::strerror(errno));
  char name[128];
  if (ptsname_r(*master, name, sizeof name) != 0)
    return Format("no pseudo-terminal name: %s", std::strerror(errno));
  *path = name;
  *holder = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*holder < 0) return Format("cannot open %s: %s", name, std::strerror(errno));
  termios t{};
  tcgetattr(*holder, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(*holder, TCSANOW, &t);
  // The master is non-blocking, so Run's reads and writes return at once and poll does all the
  // waiting.
  if (fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK) != 0)
    return Format("cannot make %s non-blocking: %s", name, std::strerror(errno));
  return {};
}

std::string PtyHost::Open(const std::string& link) {
  if (std::string failed = OpenDevicePty(&master_, &holder_, &path_); !failed.empty())
    return failed;
  if (!link.empty()) {
    // A stale link at that path is removed first, so that symlink can succeed.
    unlink(link.c_str());
    if (symlink(path_.c_str(), link.c_str()) != 0)
      return Format("cannot make the link %s: %s", link.c_str(), std::strerror(errno));
    link_ = link;
  }
  return {};
}

int32_t PtyHost::HostBaud() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  const speed_t s = cfgetospeed(&t);
  for (const Rate& r : kRates)
    if (r.speed == s) return r.baud;
  return 0;
}

void PtyHost::Run(DeviceModel& model, bool lineRate, volatile std::sig_atomic_t* stop,
                  const std::function<void()>& afterStep) {
  std::deque<Pending> out;               // replies in order of leaving
  std::deque<Pending> in;                // host bytes still on the line (line-rate emulation)
  uint64_t inFreeUs = 0, outFreeUs = 0;  // when each direction of the line is free again
  UsbBridge bridge(adapterLatencyMs_, NowUs());

  // With line rate, each reply byte leaves once the previous one is done: two bytes due at t at
  // 9600 baud leave at t+1041 and t+2082 µs, or later if the line is still busy. Otherwise the
  // reply goes after every entry due at the same time or earlier, so equal times keep their order.
  auto schedule = [&](uint64_t atUs, std::string bytes, int32_t baud) {
    if (lineRate) {
      for (char c : bytes) {
        const uint64_t t = std::max(atUs, outFreeUs);
        outFreeUs = t + ByteUs(baud);
        out.push_back({outFreeUs, std::string(1, c), baud});
      }
      return;
    }
    auto at = std::upper_bound(out.begin(), out.end(), atUs,
                               [](uint64_t t, const Pending& p) { return t < p.atUs; });
    out.insert(at, Pending{atUs, std::move(bytes), baud});
  };
  // The model works in milliseconds, and each reply's afterMs is an offset from this delivery.
  auto deliver = [&](const std::string& bytes, uint64_t nowUs, int32_t baud) {
    Emissions replies;
    model.Receive(bytes, nowUs / 1000, baud, &replies);
    for (Emission& e : replies)
      schedule(nowUs + uint64_t{e.afterMs} * 1000, std::move(e.bytes), e.baud);
  };

  while (!*stop) {
    uint64_t now = NowUs();
    int timeoutMs = kIdlePollMs;
    // The wait is cut to the earliest due reply, host byte or bridge release, truncated to whole
    // milliseconds, so a remainder under 1 ms polls without waiting.
    if (!out.empty())
      timeoutMs = std::min<int>(
          timeoutMs,
          static_cast<int>((out.front().atUs > now ? out.front().atUs - now : 0) / 1000));
    if (!in.empty())
      timeoutMs = std::min<int>(
          timeoutMs, static_cast<int>((in.front().atUs > now ? in.front().atUs - now : 0) / 1000));
    if (const uint64_t handOver = bridge.NextReleaseUs(); handOver != UINT64_MAX)
      timeoutMs =
          std::min<int>(timeoutMs, static_cast<int>((handOver > now ? handOver - now : 0) / 1000));
    pollfd p{master_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    now = NowUs();
    if (ready > 0 && (p.revents & POLLIN)) {
      char buf[kReadChunk];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        // The rate is read when the bytes arrive, so a host that changes rate affects only later
        // bytes.
        const int32_t baud = HostBaud();
        const std::string bytes(buf, static_cast<size_t>(n));
        if (lineRate) {
          for (char c : bytes) {
            inFreeUs = std::max(inFreeUs, now) + ByteUs(baud);
            in.push_back({inFreeUs, std::string(1, c), baud});
          }
        } else {
          deliver(bytes, now, baud);
        }
      }
    }
    now = NowUs();
    // Host bytes that have crossed the line, handed over together while their rate agrees.
    while (!in.empty() && in.front().atUs <= now) {
      std::string bytes;
      const int32_t baud = in.front().baud;
      while (!in.empty() && in.front().atUs <= now && in.front().baud == baud) {
        bytes += in.front().bytes;
        in.pop_front();
      }
      deliver(bytes, now, baud);
    }
    const int32_t hostBaud = HostBaud();
    // A host that does not read fills the terminal's queue: wait a little, then let the rest go
    // as a line would.
    auto send = [&](const std::string& bytes) {
      size_t done = 0;
      // Makes at most 20 tries with waits of up to 10 ms for room; whatever is still unwritten
      // then is dropped, and an error other than EAGAIN or EINTR stops at once.
      for (int tries = 0; done < bytes.size() && tries < kWriteTries; ++tries) {
        const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        } else {
          pollfd wp{master_, POLLOUT, 0};
          poll(&wp, 1, kWriteWaitMs);
        }
      }
    };
    while (!out.empty() && out.front().atUs <= now) {
      const Pending& p = out.front();
      // A reply at another rate than the host's is popped without being sent; a rate of 0,
      // unknown, lets everything through.
      if (p.baud == hostBaud || hostBaud == 0) {
        if (adapterLatencyMs_ == 0) {
          send(p.bytes);
        } else {
          // Each byte goes to the bridge with its rate and due time, and the bridge then decides
          // when chunks are released.
          for (char c : p.bytes) bridge.Take(c, p.baud, p.atUs);
        }
      }
      out.pop_front();
    }
    for (const UsbBridge::Chunk& chunk : bridge.Release(now)) send(chunk.bytes);
    // Ticked on every pass, so the model's timers advance even when no bytes arrive.
    model.Tick(now / 1000);
    if (afterStep) afterStep();
  }
}

}  // namespace sim
