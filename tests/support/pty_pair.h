// A pseudo-terminal for tests of the real serial backend: the test plays the device on the
// master side, the code under test opens the slave by its path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace testing_support {

// Reads from `fd` until `until` appears or `ms` pass; returns what came.
inline std::string ReadFor(int fd, const std::string& until, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    slavePath_ = name;
    // Keep the slave open once so the pair stays up between opens by the code under test.
    holder_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(holder_, &t);
    cfmakeraw(&t);
    tcsetattr(holder_, TCSANOW, &t);
  }
  ~PtyPair() {
    if (holder_ >= 0) close(holder_);
    close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }
  void Send(const std::string& bytes) const {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("pty write failed");
  }
  // Whatever the host wrote, collected for up to `ms` milliseconds or until `want` bytes.
  std::string Receive(size_t want, int ms = 500) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
    }
    return out;
  }
  // Fills the slave's output queue, so that the next write to the slave cannot go through
  // until the master reads. Returns the bytes queued.
  size_t FillOutput() const {
    const int flags = fcntl(holder_, F_GETFL);
    fcntl(holder_, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    size_t total = 0;
    // The kernel moves queued bytes on towards the master in the background; fill until a
    // pause frees no more room.
    for (int round = 0; round < 20; ++round) {
      size_t added = 0;
      for (ssize_t n; (n = write(holder_, block.data(), block.size())) > 0;)
        added += static_cast<size_t>(n);
      total += added;
      if (round > 0 && added == 0) break;
      usleep(50'000);
    }
    fcntl(holder_, F_SETFL, flags);
    return total;
  }
  // The line settings the slave was given (a pseudo-terminal shares them with its master).
  termios Settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int holder_ = -1;
  std::string slavePath_;
};

}  // namespace testing_support
