// Whole updates through quorbsl-cli against the simulated devices with the line rate emulated
// (every byte takes 10 bits at the rate the host set: 9600 baud here), and where their time
// goes:
//
//   total    from starting quorbsl-cli to its exit
//   line     the bytes in both directions, 10 bits each at the rate they crossed at
//   pauses   the waits that the workflow and the protocols prescribe for this run (kPauses)
//   device   the simulated devices' answer delays
//   host     the host's own time: from each answer (or from its own write when no answer is
//            due) to its next write, less the prescribed pauses; as a share of the total
//   lag      what remains: the line emulation's own timing
//
// and quorbsl-cli's peak resident memory; then the number of host-device turnarounds and the
// same update's total with the device behind a USB bridge whose latency timer is 16 ms (as such
// bridges come) and 1 ms (the driver's low-latency mode, which QuorBSL asks for), as
// quorbsl-sim --adapter-latency plays it. The devices are the simulator's models, played here on
// a pseudo-terminal by a transport of the benchmark's own that notes the moment each byte is
// read from and written to the terminal; quorbsl-cli is a child process, measured with wait4.
// Goals: host overhead under 2 % of the total, peak memory under 16 MiB.
//
//   cli_update_bench [--sensor-cli PATH] [--rk20-cli PATH] [--gaps] [--no-bridge]
//
// Each build serves one device kind, so each update needs the quorbsl-cli of its build: this
// build's own for its kind, another named by its option (README, "Benchmarks"). --gaps lists the
// host's silences over 20 ms with the pause found in each; --no-bridge leaves out the runs behind
// a USB bridge.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_host.h"
#include "sim/scenario.h"
#include "sim/usb_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSensorBuild = 10;
constexpr uint8_t kRk20Build = 3;
constexpr double kBitsPerByte = 10;
constexpr double kOverheadGoal = 0.02;               // of the total
constexpr long kMemoryGoalKiB = 16 * 1024;           // peak resident set
constexpr double kGapShownMs = 20;                   // --gaps lists silences longer than this
constexpr auto kRunLimit = std::chrono::minutes(5);  // a run that takes longer is stopped
constexpr double kIdleWaitMs = 50;                   // the transport's longest sleep
constexpr size_t kReadChunk = 4096;
constexpr uint32_t kDefaultLatencyMs = 16;  // a USB bridge's latency timer as it comes
constexpr uint32_t kLowLatencyMs = 1;       // in the driver's low-latency mode

// A pause the workflow or a protocol prescribes: the host waits with nothing on the line (a
// pause, or a read that times out because no answer is due). Each is found in the run in the
// silence before the host's next bytes, which begin with `next` ("" for the silence before the
// program ends). A pause that starts at the host's write (`fromWrite`) overlaps the bytes
// crossing and any answer, and only its rest is silent; the others start once the answer is in.
struct Pause {
  const char* what;
  double ms;
  const char* next;
  bool fromWrite;
};

// The sensor through a KVD, with the sensor's firmware running and nothing failing.
const std::vector<Pause> kSensorPauses = {
    {"probe: 500 ms after ']', then BSLCheck's 1000 ms before its carriage return", 1500, "\r",
     true},
    {"probe: BSLCheck's 100 ms after it, then a read that hears nothing (100 ms)", 200, "[", true},
    {"save settings: 500 ms after '['", 500, "|", true},
    {"SDI-12 attention: 175 ms after '|' (identification)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (address)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (calibration)", 175, "?", true},
    // The settings are read a second time; a capture counts once two readings agree.
    {"SDI-12 attention: 175 ms after '|' (identification, read again)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (address, read again)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (calibration, read again)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (start the loader)", 175, "?", true},
    {"BSLAttach: 100 ms after the carriage return", 100, "P", true},
    {"BSLAttach: 175 ms after 'P'", 175, "X", true},
    {"upload: 100 ms before the image", 100, "@", false},
    {"vectors: 50 ms before sending them", 50, "V", false},
    {"check: 1000 ms after releasing the loader", 1000, "|", true},
    {"SDI-12 attention: 175 ms after '|' (firmware check)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (set the address)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (set the calibration)", 175, "?", true},
    // The restored settings are read back, to be sure the sensor holds them.
    {"SDI-12 attention: 175 ms after '|' (identification, read back)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (address, read back)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (calibration, read back)", 175, "?", true},
    {"SDI-12 attention: 175 ms after '|' (set the sensor type)", 175, "?", true},
    {"QPDisconnect: 100 ms after closing the port", 100, "", true},
};

// The Rk20 with its firmware running and nothing failing.
const std::vector<Pause> kRk20Pauses = {
    {"QPDisconnect's 100 ms, then BSLConnect's 1000 ms after opening the port", 1100, "b", false},
    {"BSLInvocation: 750 ms after the boot line", 750, "\r", true},
    {"BSLInvocation: 100 ms after the carriage return", 100, "P", true},
    {"BSLInvocation: 100 ms after 'P'", 100, "g", true},
    {"vectors: 50 ms before sending them", 50, "V", false},
    {"BSLDisconnect's 100 ms, then the Rk20's restart delay (6000 ms)", 6100, "g", false},
    {"QPDisconnect: 100 ms after closing the port", 100, "", false},
};

double LineMs(size_t bytes, int32_t baud) {
  return baud > 0 ? static_cast<double>(bytes) * kBitsPerByte * 1000.0 / baud : 0;
}

// What the host wrote, as the transport read it from the terminal.
struct HostWrite {
  double atMs;  // from the start of the run
  double lineMs;
  std::string bytes;
};

// Plays a device model on a pseudo-terminal with the line rate emulated, like quorbsl-sim's
// transport, and notes when each write of the host was read and each answer byte written.
class TimedPty {
 public:
  // `adapterLatencyMs`: a USB bridge with that latency timer between device and host (0: none).
  explicit TimedPty(uint32_t adapterLatencyMs = 0) : bridge_(adapterLatencyMs) {}
  ~TimedPty() {
    if (holder_ >= 0) close(holder_);
    if (master_ >= 0) close(master_);
  }
  bool Open() { return sim::OpenDevicePty(&master_, &holder_, &path_).empty(); }
  const std::string& path() const { return path_; }

  void Run(sim::DeviceModel& model, Clock::time_point start, const std::atomic<bool>& stop) {
    start_ = start;
    while (!stop) {
      double now = Now();
      double due = now + kIdleWaitMs;
      if (!in_.empty()) due = std::min(due, in_.front().atMs);
      if (!out_.empty()) due = std::min(due, out_.front().atMs);
      if (const uint64_t handOver = bridge_.NextReleaseUs(); handOver != UINT64_MAX)
        due = std::min(due, static_cast<double>(handOver) / 1000.0);
      const double waitMs = std::max(0.0, due - now);
      const timespec timeout{static_cast<time_t>(waitMs / 1000),
                             static_cast<long>(std::fmod(waitMs, 1000.0) * 1e6)};
      pollfd p{master_, POLLIN, 0};
      const int ready = ppoll(&p, 1, &timeout, nullptr);
      now = Now();
      if (ready > 0 && (p.revents & POLLIN)) Read(now);
      Deliver(model, Now());
      Send(Now());
      model.Tick(NowMs());
    }
  }

  // Host-device turnarounds: the host's writes after which the device answered before the
  // host wrote again. Each waits once for the answer's last bytes to leave a USB bridge.
  size_t Turnarounds() const {
    size_t n = 0, a = 0;
    for (size_t w = 0; w < writes.size(); ++w) {
      const double next = w + 1 < writes.size() ? writes[w + 1].atMs : 1e300;
      while (a < answerBytesAtMs.size() && answerBytesAtMs[a] < writes[w].atMs) ++a;
      if (a < answerBytesAtMs.size() && answerBytesAtMs[a] < next) ++n;
    }
    return n;
  }

  std::vector<HostWrite> writes;
  std::vector<double> answerBytesAtMs;  // when each answer byte was written to the host
  double lineMs = 0, deviceMs = 0;
  uint64_t hostBytes = 0, deviceBytes = 0, answers = 0;

 private:
  struct Byte {
    double atMs;  // when it has crossed the line
    char c;
    int32_t baud;
  };

  double Now() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }
  uint64_t NowMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }
  int32_t HostBaud() const {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return 0;
    static constexpr std::pair<speed_t, int32_t> kRates[] = {
        {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto& [speed, baud] : kRates)
      if (cfgetospeed(&t) == speed) return baud;
    return 0;
  }

  void Read(double now) {
    char buf[kReadChunk];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;
    const int32_t baud = HostBaud();
    const std::string bytes(buf, static_cast<size_t>(n));
    writes.push_back({now, LineMs(bytes.size(), baud), bytes});
    hostBytes += bytes.size();
    lineMs += LineMs(bytes.size(), baud);
    for (char c : bytes) {
      inFree_ = std::max(inFree_, now) + LineMs(1, baud);
      in_.push_back({inFree_, c, baud});
    }
  }

  // Host bytes that have crossed go to the model together while their rate agrees.
  void Deliver(sim::DeviceModel& model, double now) {
    while (!in_.empty() && in_.front().atMs <= now) {
      std::string bytes;
      const int32_t baud = in_.front().baud;
      while (!in_.empty() && in_.front().atMs <= now && in_.front().baud == baud) {
        bytes += in_.front().c;
        in_.pop_front();
      }
      sim::Emissions replies;
      model.Receive(bytes, NowMs(), baud, &replies);
      double delay = 0;
      for (const sim::Emission& e : replies) {
        delay = std::max(delay, static_cast<double>(e.afterMs));
        for (char c : e.bytes) {
          outFree_ = std::max(outFree_, now + e.afterMs) + LineMs(1, e.baud);
          out_.push_back({outFree_, c, e.baud});
        }
      }
      if (!replies.empty()) {
        ++answers;
        deviceMs += delay;
      }
    }
  }

  // Answer bytes that have crossed reach the host, unless it listens at another rate, through
  // the USB bridge when there is one.
  void Send(double now) {
    const int32_t hostBaud = HostBaud();
    while (!out_.empty() && out_.front().atMs <= now) {
      const Byte b = out_.front();
      out_.pop_front();
      if (b.baud != hostBaud && hostBaud != 0) continue;
      lineMs += LineMs(1, b.baud);
      if (bridge_.latencyMs() == 0) {
        Write(std::string(1, b.c));
      } else {
        bridge_.Take(b.c, b.baud, static_cast<uint64_t>(b.atMs * 1000.0));
      }
    }
    for (const sim::UsbBridge::Chunk& chunk : bridge_.Release(static_cast<uint64_t>(now * 1000.0)))
      Write(chunk.bytes);
  }

  void Write(const std::string& bytes) {
    for (char c : bytes) {
      for (int tries = 0; tries < 20; ++tries) {
        if (write(master_, &c, 1) == 1) break;
        if (errno != EAGAIN && errno != EINTR) break;
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
      answerBytesAtMs.push_back(Now());
      ++deviceBytes;
    }
  }

  int master_ = -1, holder_ = -1;
  std::string path_;
  Clock::time_point start_;
  std::deque<Byte> in_, out_;
  double inFree_ = 0, outFree_ = 0;
  sim::UsbBridge bridge_;
};

// The host's own time before one of its writes (or before its exit): from the moment it had
// all it waited for (the answer's last byte, or its own bytes crossing) to the write.
struct Silence {
  double startMs = 0, ms = 0;
  double busyMs = 0;  // since the host's previous write: its bytes crossing, the answer
  std::string after, next;
  const Pause* pause = nullptr;  // the prescribed pause found in it
  double pauseMs = 0;            // the part of the pause that is silent
};

std::vector<Silence> FindSilences(const TimedPty& pty, double totalMs) {
  std::vector<Silence> out;
  const std::vector<double>& answers = pty.answerBytesAtMs;
  size_t a = 0;
  double previous = 0, crossedAt = 0;
  std::string after = "(start)";
  auto add = [&](double at, const std::string& next) {
    double lastAnswer = 0;
    for (; a < answers.size() && answers[a] <= at; ++a) lastAnswer = answers[a];
    const double ready = std::max({previous, crossedAt, lastAnswer});
    Silence s;
    s.startMs = ready;
    s.ms = std::max(0.0, at - ready);
    s.busyMs = ready - previous;
    s.after = after;
    s.next = next;
    out.push_back(s);
  };
  for (const HostWrite& w : pty.writes) {
    add(w.atMs, w.bytes);
    previous = w.atMs;
    crossedAt = std::max(crossedAt, w.atMs) + w.lineMs;
    after = w.bytes;
  }
  add(totalMs, "");
  return out;
}

// Finds each prescribed pause, in order, in the silence before the bytes it precedes. Returns
// how many were not found.
size_t MatchPauses(const std::vector<Pause>& pauses, std::vector<Silence>* silences) {
  size_t next = 0;
  for (size_t k = 0; k < silences->size() && next < pauses.size(); ++k) {
    Silence& s = (*silences)[k];
    const Pause& p = pauses[next];
    const bool atEnd = k + 1 == silences->size();
    const bool before = p.next[0] ? s.next.rfind(p.next, 0) == 0 : atEnd;
    if (!before || s.busyMs + s.ms < p.ms / 2) continue;
    s.pause = &p;
    s.pauseMs = std::clamp(p.fromWrite ? p.ms - s.busyMs : p.ms, 0.0, s.ms);
    ++next;
  }
  return pauses.size() - next;
}

struct Outcome {
  int status = -1;
  long maxRssKiB = 0;
  double cpuMs = 0;
  double ms = 0;
  std::string output;
};

// Runs quorbsl-cli update on `port` with settings and data folders of its own; collects its
// output and its resource use.
Outcome RunCli(const std::string& cli, const std::string& port, const std::string& home,
               Clock::time_point start) {
  Outcome o;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return o;
  const std::string config = home + "/config", data = home + "/data";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execl(cli.c_str(), cli.c_str(), "update", "--port", port.c_str(), "--no",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return o;
  }
  char buf[kReadChunk];
  for (;;) {
    if (Clock::now() - start > kRunLimit) kill(pid, SIGKILL);
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    o.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.maxRssKiB = ru.ru_maxrss;
  o.cpuMs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  return o;
}

std::string Printable(const std::string& bytes) {
  std::string s;
  for (char c : bytes.substr(0, 24)) {
    if (c == '\r')
      s += "\\r";
    else if (c == '\n')
      s += "\\n";
    else
      s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return bytes.size() > 24 ? s + "..." : s;
}

// One whole update through quorbsl-cli, the simulated device behind a USB bridge with latency
// timer `latencyMs` (0: no bridge). False, having said why, when it could not run or failed.
bool Play(const std::string& cli, const sim::Scenario& scenario, uint32_t latencyMs,
          std::unique_ptr<TimedPty>* pty, Outcome* o) {
  sim::SimContext context;
  sim::Setup setup;
  const std::string why = sim::BuildSetup(scenario, context, &setup);
  *pty = std::make_unique<TimedPty>(latencyMs);
  if (!why.empty() || !(*pty)->Open()) {
    std::printf("  cannot set up the simulated device: %s\n", why.c_str());
    return false;
  }
  char home[] = "/tmp/quorbsl-bench-XXXXXX";
  if (!mkdtemp(home)) {
    std::printf("  no temporary folder\n");
    return false;
  }
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  TimedPty* line = pty->get();
  std::thread device([&] { line->Run(*setup.line, start, stop); });
  *o = RunCli(cli, line->path(), home, start);
  stop = true;
  device.join();
  std::filesystem::remove_all(home);
  if (o->status != 0) {
    std::printf("  the update failed (exit status %d):\n%s\n", o->status, o->output.c_str());
    return false;
  }
  return true;
}

bool Run(const char* name, const std::string& cli, const sim::Scenario& scenario,
         const std::vector<Pause>& pauses, bool gaps, bool bridges) {
  std::printf("\n== %s (%s)\n", name, cli.c_str());
  std::unique_ptr<TimedPty> played;
  Outcome o;
  if (!Play(cli, scenario, 0, &played, &o)) return false;
  const TimedPty& pty = *played;

  std::vector<Silence> silences = FindSilences(pty, o.ms);
  const size_t missing = MatchPauses(pauses, &silences);
  double prescribedMs = 0, pauseMs = 0, hostMs = 0;
  for (const Pause& p : pauses) prescribedMs += p.ms;
  for (const Silence& s : silences) {
    pauseMs += s.pauseMs;
    hostMs += s.ms - s.pauseMs;
  }
  const double startMs = silences.front().ms;
  const double closeMs = silences.back().ms - silences.back().pauseMs;
  const double lagMs = o.ms - pty.lineMs - pty.deviceMs - pauseMs - hostMs;
  const double share = hostMs / o.ms;
  const bool overheadMet = share < kOverheadGoal && missing == 0;
  const bool memoryMet = o.maxRssKiB < kMemoryGoalKiB;
  std::printf("  total           %8.2f s\n", o.ms / 1000);
  std::printf("  line            %8.2f s   %llu bytes to the device, %llu back, 10 bits each\n",
              pty.lineMs / 1000, static_cast<unsigned long long>(pty.hostBytes),
              static_cast<unsigned long long>(pty.deviceBytes));
  std::printf("  pauses          %8.2f s   silent, of %.2f s prescribed:\n", pauseMs / 1000,
              prescribedMs / 1000);
  for (const Silence& s : silences)
    if (s.pause)
      std::printf("      %6.0f ms (%4.0f silent)  %s\n", s.pause->ms, s.pauseMs, s.pause->what);
  if (missing)
    std::printf("      %zu prescribed pauses NOT found in the run: the figures are off\n", missing);
  std::printf("  device delays   %8.2f s   in %llu answers\n", pty.deviceMs / 1000,
              static_cast<unsigned long long>(pty.answers));
  std::printf("  host overhead   %8.2f s   %.2f %% of the total (goal under %.0f %%: %s)\n",
              hostMs / 1000, share * 100, kOverheadGoal * 100, overheadMet ? "met" : "NOT met");
  std::printf("      %6.0f ms start-up, to the first byte\n", startMs);
  std::printf("      %6.0f ms in %zu exchanges\n", hostMs - startMs - closeMs, silences.size() - 2);
  std::printf("      %6.0f ms close, after the last pause\n", closeMs);
  std::printf("      (quorbsl-cli used %.0f ms of processor time)\n", o.cpuMs);
  std::printf("  emulation lag   %8.2f s   the simulated line's own timing\n", lagMs / 1000);
  std::printf("  peak memory     %8.2f MiB (goal under %ld MiB: %s)\n", o.maxRssKiB / 1024.0,
              kMemoryGoalKiB / 1024, memoryMet ? "met" : "NOT met");
  if (gaps) {
    std::printf("  silences over %.0f ms:\n", kGapShownMs);
    for (const Silence& s : silences)
      if (s.ms > kGapShownMs)
        std::printf("    %7.0f ms at %8.0f ms after \"%s\", before \"%s\"%s\n", s.ms, s.startMs,
                    Printable(s.after).c_str(), Printable(s.next).c_str(),
                    s.pause ? "" : "  (no pause prescribed)");
  }
  const size_t turnarounds = pty.Turnarounds();
  std::printf("  turnarounds     %8zu     host writes that the device answered\n", turnarounds);
  bool ran = true;
  if (bridges) {
    // The same update behind a USB bridge: at its default latency timer, and at the 1 ms of
    // the driver's low-latency mode that QuorBSL asks for.
    double totalMs[2] = {0, 0};
    const uint32_t latencies[2] = {kDefaultLatencyMs, kLowLatencyMs};
    for (int i = 0; i < 2 && ran; ++i) {
      std::unique_ptr<TimedPty> bridged;
      Outcome b;
      ran = Play(cli, scenario, latencies[i], &bridged, &b);
      totalMs[i] = b.ms;
      if (ran)
        std::printf("  behind a bridge %8.2f s   latency timer %2u ms, %zu turnarounds\n",
                    b.ms / 1000, latencies[i], bridged->Turnarounds());
    }
    if (ran)
      std::printf("      the %u ms timer costs %.2f s over %u ms: %.1f ms per turnaround\n",
                  kDefaultLatencyMs, (totalMs[0] - totalMs[1]) / 1000, kLowLatencyMs,
                  turnarounds ? (totalMs[0] - totalMs[1]) / static_cast<double>(turnarounds) : 0.0);
  }
  return overheadMet && memoryMet && ran;
}

sim::Scenario SensorScenario() {
  sim::Scenario s;
  s.device.kind = 13;  // KVD
  sim::SensorSetup sensor;
  sensor.version = 205;
  sensor.address = '3';
  sensor.calibration = "1.02 0.01";
  s.device.sensor = sensor;
  return s;
}

sim::Scenario Rk20Scenario() {
  sim::Scenario s;
  s.device.kind = 3;  // Rk20
  s.device.sensor.reset();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sensorCli, rk20Cli;
  bool gaps = false, bridges = true;
  if (QUORBSL_BUILD_TYPE == kSensorBuild) sensorCli = QUORBSL_CLI_PATH;
  if (QUORBSL_BUILD_TYPE == kRk20Build) rk20Cli = QUORBSL_CLI_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sensor-cli" && i + 1 < argc) {
      sensorCli = argv[++i];
    } else if (a == "--rk20-cli" && i + 1 < argc) {
      rk20Cli = argv[++i];
    } else if (a == "--gaps") {
      gaps = true;
    } else if (a == "--no-bridge") {
      bridges = false;
    } else {
      std::fprintf(stderr,
                   "usage: cli_update_bench [--sensor-cli PATH] [--rk20-cli PATH] [--gaps] "
                   "[--no-bridge]\n");
      return 2;
    }
  }
  bool ok = true;
  if (!sensorCli.empty())
    ok &= Run("sensor through a KVD", sensorCli, SensorScenario(), kSensorPauses, gaps, bridges);
  else
    std::printf("\n== sensor through a KVD: skipped (--sensor-cli names the default build's)\n");
  if (!rk20Cli.empty())
    ok &= Run("Rk20", rk20Cli, Rk20Scenario(), kRk20Pauses, gaps, bridges);
  else
    std::printf("\n== Rk20: skipped (--rk20-cli names the Rk20 build's quorbsl-cli)\n");
  return ok ? 0 : 1;
}
