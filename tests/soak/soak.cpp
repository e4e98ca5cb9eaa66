// quorbsl-soak: many whole updates of quorbsl-cli against quorbsl-sim, each simulated device with
// one fault chosen from a seed, run again with the fault gone until it succeeds or three re-runs
// have failed. For every device it checks the updater's promises:
//   - no false success: every run reported as a success left the device's flash equal to the
//     image and its firmware check good;
//   - nothing lost: after its final success the device holds the settings it had before its
//     first run;
//   - recovered: at most three re-runs;
//   - no hang: every run ends within a bound computed from its work, and releases the port.
// It prints a table and, for a device that broke a promise, the command that replays it.
//
// The devices are independent (a simulator, a data folder and a settings folder each), so several
// run at once: most of an update is waiting on the device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/flash.h"
#include "sim/state_dump.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxReruns = 3;
constexpr int kPollMs = 50;
constexpr auto kSimStartLimit = std::chrono::seconds(10);
constexpr auto kSimStopLimit = std::chrono::seconds(10);
constexpr auto kStateLimit = std::chrono::seconds(5);

// quorbsl-cli's exit statuses.
constexpr int kExitOk = 0;

// ---- What is soaked -------------------------------------------------------------------------

enum class SetupKind { kKvd, kVantor, kRk20, kSorbex4 };

struct SetupInfo {
  SetupKind kind;
  const char* name;
  const char* unit;  // the unit the update is for, in the simulator's state
  int cli;           // which quorbsl-cli serves it: 0 sensor, 1 Rk20, 2 Sorbex 4
  bool sensor;       // the faults of the loader and the firmware check go to the sensor
  // Main flash and information memory, for the bound of a run's work.
  uint32_t mainSegments, infoSegments;
};

constexpr SetupInfo kSetups[] = {
    {SetupKind::kKvd, "KVD + sensor", "Digital Sensor", 0, true, (0x10000 - 0x1100) / 512, 2},
    {SetupKind::kVantor, "Vantor + sensor", "Digital Sensor", 0, true, (0x10000 - 0x1100) / 512, 2},
    {SetupKind::kRk20, "Rk20", "Rk20", 1, false, (0x10000 - 0x1100) / 512, 2},
    {SetupKind::kSorbex4, "Sorbex 4", "Sorbex 4", 2, false, (0x20000 - 0x2100) / 512, 3},
};
constexpr const char* kCliNames[] = {"sensor", "Rk20", "Sorbex 4"};

enum class Fault {
  kUnplugged,
  kPowerLost,
  kLostBytes,
  kCorruptedBytes,
  kNoise,
  kLoaderSilent,
  kStopsAfterBlocks,
  kEcho,
  kSlow,
  kCorruptCheck,
  kLowBattery,
};

struct FaultInfo {
  Fault fault;
  const char* name;
  // After the faulty run the device is power-cycled (the simulator stopped and started again on
  // its state) rather than mended while it runs: it was unplugged or lost power, or it hangs.
  bool powerCycle;
};

constexpr FaultInfo kFaults[] = {
    {Fault::kUnplugged, "unplugged mid-update", true},
    {Fault::kPowerLost, "power lost mid-write", true},
    {Fault::kLostBytes, "lost bytes", false},
    {Fault::kCorruptedBytes, "corrupted bytes", false},
    {Fault::kNoise, "line noise", false},
    {Fault::kLoaderSilent, "loader falls silent", true},
    {Fault::kStopsAfterBlocks, "stops after N blocks", true},
    {Fault::kEcho, "echo", false},
    {Fault::kSlow, "slow answers", false},
    {Fault::kCorruptCheck, "corrupt firmware check", false},
    {Fault::kLowBattery, "low battery", false},
};

struct Options {
  int runs = 200;
  uint64_t seed = 1;
  int jobs = 4;
  std::set<int> only;
  std::string work, sim;
  std::string cli[3];
  bool keep = false;
  bool lineRate = false;
  std::string replay;  // how to call this program again, for the replay line
};

// Device `index`: its setup, its fault and every choice the seed makes for it.
struct Plan {
  int index = 0;
  const SetupInfo* setup = nullptr;
  const FaultInfo* fault = nullptr;
  std::vector<std::string> device;  // quorbsl-sim's options for the device
  std::vector<std::string> faults;  // and for its fault, on the first run only
  int unplugAt = -1;                // progress position at which the simulator is stopped
  uint32_t slowMs = 0, powerOffMs = 0;
  std::string detail;  // the fault's parameters, for the log
};

// ---- Small helpers --------------------------------------------------------------------------

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The generator of one device: the same seed and index give the same device and fault.
std::mt19937_64 DeviceRandom(uint64_t seed, int index) {
  std::seed_seq s{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                  static_cast<uint32_t>(index)};
  return std::mt19937_64(s);
}

int Between(std::mt19937_64& r, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(r);
}

// A rate spread evenly over its orders of magnitude.
double LogRate(std::mt19937_64& r, double low, double high) {
  const double e = std::uniform_real_distribution<double>(std::log(low), std::log(high))(r);
  return std::exp(e);
}

std::string Word(std::mt19937_64& r, const char* alphabet, int low, int high) {
  const size_t n = std::strlen(alphabet);
  std::string w;
  for (int i = Between(r, low, high); i > 0; --i)
    w += alphabet[static_cast<size_t>(Between(r, 0, static_cast<int>(n) - 1))];
  return w;
}

constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kAddresses[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string Decimal(std::mt19937_64& r, int whole, int places) {
  std::string t = std::to_string(Between(r, 0, whole)) + ".";
  for (int i = 0; i < places; ++i) t += static_cast<char>('0' + Between(r, 0, 9));
  return t;
}

std::string Numbers(std::mt19937_64& r, int count, int low, int high) {
  std::string t;
  for (int i = 0; i < count; ++i) t += (i ? " " : "") + std::to_string(Between(r, low, high));
  return t;
}

// ---- Planning -------------------------------------------------------------------------------

// The sensor's part of a communication device's options.
void SensorOptions(std::mt19937_64& r, std::vector<std::string>* o) {
  static const char* const kVersions[] = {"1.25", "2.05", "2.08", "2.11"};
  std::string calibration;
  for (int i = Between(r, 1, 4); i > 0; --i)
    calibration += (calibration.empty() ? "" : " ") + Decimal(r, 30, 3);
  const std::string address(1, kAddresses[Between(r, 0, 61)]);
  *o = {*o};
  o->insert(o->end(), {"--sensor-version", kVersions[Between(r, 0, 3)], "--sensor-version-after",
                       "2.12", "--address", address, "--calibration", calibration,
                       "--sensor-serial", "SN" + Word(r, kUpper, 5, 8)});
}

Plan MakePlan(const Options& o, int index, const std::vector<int>& setupOrder,
              const std::vector<size_t>& imageBlocks) {
  Plan p;
  p.index = index;
  std::mt19937_64 r = DeviceRandom(o.seed, index);
  // Setups in turn and faults in turn: the eleven faults and up to four setups have no common
  // divisor, so every pair comes up once in 11 x setups devices, and a short soak still meets
  // every fault. The seed shifts both.
  p.setup = &kSetups[setupOrder[static_cast<size_t>(index) % setupOrder.size()]];
  p.fault = &kFaults[(static_cast<size_t>(index) + o.seed) % std::size(kFaults)];
  std::vector<std::string>& d = p.device;
  auto set = [&d](const std::string& word, const std::string& value) {
    d.insert(d.end(), {"--set", word + "=" + value});
  };
  switch (p.setup->kind) {
    case SetupKind::kKvd:
      d = {"--kind", "KVD",
           "--set",  "sn=KVD-" + Word(r, kUpper, 5, 5),
           "--set",  "i=" + Word(r, kUpper, 1, 8)};
      SensorOptions(r, &d);
      break;
    case SetupKind::kVantor:
      d = {"--kind",
           "VR",
           "--version",
           Between(r, 0, 1) ? "1.23" : "1.30",
           "--hardware-revision",
           Between(r, 0, 1) ? "B" : "C",
           "--set",
           "sn=VR-" + Word(r, kUpper, 5, 5)};
      SensorOptions(r, &d);
      break;
    case SetupKind::kRk20:
      d = {"--kind", "RK20", "--version-after", "2.41"};
      set("i", Word(r, kUpper, 1, 8));
      set("sn", "RK20-" + Word(r, kUpper, 3, 10));
      set("w", std::to_string(Between(r, 1, 3600)));
      set("padc", std::to_string(Between(r, 0, 60)));
      set("ports", Numbers(r, 5, 0, 9));
      set("r", std::to_string(Between(r, 0, 1)));
      set("data", std::to_string(Between(r, 0, 3)));
      set("build", "B" + Word(r, kUpper, 3, 8));
      // A calibration byte of 0 or 255 is no calibration: the updater reads it as invalid.
      set("adc30", Numbers(r, 10, 1, 254));
      set("adc15", Numbers(r, 10, 1, 254));
      set("rch", std::to_string(Between(r, 0, 6)));
      set("rsch", Fmt("%X", static_cast<unsigned>(Between(r, 0, 0xFFFF))));
      break;
    case SetupKind::kSorbex4:
      d = {"--kind", "SB4", "--version-after", "1.20"};
      set("sn", "SB4-" + Word(r, kUpper, 3, 10));
      set("config", std::to_string(Between(r, 0, 99999)));
      set("build", "S" + Word(r, kUpper, 3, 8));
      set("tadj", Decimal(r, 9, 2));
      set("tau", std::to_string(Between(r, 1, 600)));
      set("hadj", Decimal(r, 9, 3));
      for (int i = 0, n = Between(r, 1, 4); i < n; ++i)
        set(Fmt("user %d", i), Word(r, kUpper, 1, 10));
      for (int i = 0, n = Between(r, 1, 3); i < n; ++i)
        set(Fmt("eqn %d", i), Word(r, "abcxyz+-*/0123456789", 1, 18));
      break;
  }
  const std::string on = p.setup->sensor ? "sensor-" : "";
  const int blocks = std::max<int>(2, static_cast<int>(imageBlocks[p.setup->cli]));
  auto fault = [&](const std::string& f) { p.faults.insert(p.faults.end(), {"--fault", f}); };
  auto line = [&](const char* name) {
    const double rate = LogRate(r, 2e-4, 5e-3);
    fault(Fmt("%s=%.5f", name, rate));
    fault(Fmt("seed=%d", Between(r, 1, 1'000'000)));
    p.detail = Fmt("%s=%.5f", name, rate);
  };
  switch (p.fault->fault) {
    case Fault::kUnplugged:
      // From the erase through the upload to the restore.
      p.unplugAt = Between(r, 10, 96);
      p.detail = Fmt("at progress %d", p.unplugAt);
      break;
    case Fault::kPowerLost: {
      const int block = Between(r, 1, blocks);
      p.powerOffMs = static_cast<uint32_t>(Between(r, 300, 12000));
      fault(on + Fmt("power-loss-at-block=%d", block));
      fault(on + Fmt("power-off-ms=%u", p.powerOffMs));
      p.detail = Fmt("block %d, %u ms dark", block, p.powerOffMs);
      break;
    }
    case Fault::kLostBytes:
      line("loss");
      break;
    case Fault::kCorruptedBytes:
      line("corruption");
      break;
    case Fault::kNoise:
      line("noise");
      break;
    case Fault::kLoaderSilent:
      fault(on + "silent-after-blocks=0");
      p.detail = "after its first answer";
      break;
    case Fault::kStopsAfterBlocks: {
      const int n = Between(r, 1, blocks - 1);
      fault(on + Fmt("silent-after-blocks=%d", n));
      p.detail = Fmt("after %d blocks", n);
      break;
    }
    case Fault::kEcho:
      fault("echo");
      break;
    case Fault::kSlow:
      p.slowMs = static_cast<uint32_t>(Between(r, 50, 1500));
      fault(Fmt("slow=%u", p.slowMs));
      p.detail = Fmt("%u ms", p.slowMs);
      break;
    case Fault::kCorruptCheck:
      fault(on + "corrupt-check");
      break;
    case Fault::kLowBattery:
      fault("low-battery");
      break;
  }
  return p;
}

// The longest a run may take: its fixed pauses and waits, and every exchange with the loader
// (each erased segment, each written block) at the host's three tries of a full reply wait,
// slowed by the fault, plus the time the device is dark.
double RunBoundSeconds(const Plan& p, size_t imageBlocks) {
  constexpr double kFixed = 120;    // wake-up, login, capture, restart, reconnect, restore
  constexpr double kReplyWait = 1;  // a loader command's reply
  constexpr double kTries = 3;      // of one loader command
  constexpr double kCommands = 60;  // the firmware's and the sensor's commands of a run
  const double exchanges =
      p.setup->mainSegments + p.setup->infoSegments + static_cast<double>(imageBlocks) + kCommands;
  return kFixed + exchanges * kTries * (kReplyWait + p.slowMs / 1000.0) + p.powerOffMs / 1000.0;
}

// ---- Processes ------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when piped
};

// Starts `program` with `args`, `env` added to this process's environment, standard input from
// /dev/null, standard output piped (when `pipeOut`) and standard error appended to `errFile`.
Child Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, bool pipeOut, const std::string& errFile) {
  Child c;
  int out[2] = {-1, -1};
  if (pipeOut && pipe2(out, O_CLOEXEC) != 0) return c;
  std::vector<std::string> envText;
  std::set<std::string> replaced;
  for (const std::string& e : env) replaced.insert(e.substr(0, e.find('=')));
  for (char** e = environ; *e; ++e) {
    const std::string t = *e;
    if (!replaced.count(t.substr(0, t.find('=')))) envText.push_back(t);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipeOut) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipeOut) close(out[1]);
  if (rc != 0) {
    c.pid = -1;
    if (pipeOut) close(out[0]);
    return c;
  }
  c.out = pipeOut ? out[0] : -1;
  return c;
}

// Waits for `pid` up to `limit`; its exit status, or -1 when it was killed or did not end.
int WaitFor(pid_t pid, Clock::duration limit, bool* ended) {
  const auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      *ended = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= end) {
      *ended = false;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// quorbsl-sim for one device.
class Sim {
 public:
  Sim(const Options& o, std::string dir) : o_(o), dir_(std::move(dir)) {}
  ~Sim() { Stop(); }

  std::string Link() const { return dir_ + "/port"; }
  std::string StateDir() const { return dir_ + "/state"; }
  bool running() const { return child_.pid > 0; }

  // Starts it on the device's state folder with `args`. Returns an empty text or what is wrong.
  std::string Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--link", Link(), "--state-dir", StateDir()});
    if (o_.lineRate) all.push_back("--line-rate");
    command_ = o_.sim;
    for (const std::string& a : all) command_ += " '" + a + "'";
    child_ = Spawn(o_.sim, all, {}, true, dir_ + "/sim.log");
    if (child_.pid < 0) return "cannot start " + o_.sim;
    std::string line;
    const auto end = Clock::now() + kSimStartLimit;
    while (line.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{child_.out, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      char c;
      if (read(child_.out, &c, 1) != 1) break;
      line += c;
    }
    if (line.rfind("port: ", 0) != 0) {
      Stop();
      return "quorbsl-sim did not start: " + ReadFile(dir_ + "/sim.log");
    }
    return {};
  }
  // SIGTERM: it writes its state and ends. An empty text or what went wrong.
  std::string Stop() {
    if (child_.pid <= 0) return {};
    kill(child_.pid, SIGTERM);
    bool ended = false;
    WaitFor(child_.pid, kSimStopLimit, &ended);
    std::string why;
    if (!ended) {
      kill(child_.pid, SIGKILL);
      WaitFor(child_.pid, kSimStopLimit, &ended);
      why = "quorbsl-sim did not stop on SIGTERM";
    }
    if (child_.out >= 0) close(child_.out);
    child_ = Child{};
    return why;
  }
  // SIGUSR1: faults off, and the state written; waits for the new record.
  std::string FaultsOffAndWriteState() {
    if (child_.pid <= 0) return "quorbsl-sim is not running";
    struct stat before {};
    const std::string settings = StateDir() + "/settings.txt";
    stat(settings.c_str(), &before);
    kill(child_.pid, SIGUSR1);
    const auto end = Clock::now() + kStateLimit;
    while (Clock::now() < end) {
      struct stat now {};
      if (stat(settings.c_str(), &now) == 0 && now.st_ino != before.st_ino) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "quorbsl-sim did not write its state on SIGUSR1";
  }
  const std::string& command() const { return command_; }

 private:
  const Options& o_;
  std::string dir_;
  Child child_;
  std::string command_;
};

// ---- The device's state ---------------------------------------------------------------------

using Settings = std::map<std::string, std::string>;
using Units = std::map<std::string, Settings>;
using Bytes = std::map<uint32_t, uint8_t>;

Units ReadUnits(const std::string& stateDir) {
  Units units;
  std::istringstream lines(ReadFile(stateDir + "/settings.txt"));
  std::string line, unit;
  while (std::getline(lines, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      unit = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find("=\"");
    if (eq != std::string::npos && line.back() == '"')
      units[unit][line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  units.erase("line");
  return units;
}

// A flash dump as address and byte; false when it cannot be read. The simulator's dump is TI-TXT:
// bytes in address order, a closing "q". The updater's dump-image writes the image text as the
// loader gets it (`words`): 16-bit words of four digits, the byte at the higher address first,
// and an address marker straight after the data before it.
bool ReadBytes(const std::string& text, bool words, Bytes* bytes) {
  bytes->clear();
  std::optional<uint32_t> at;
  size_t i = 0;
  auto hex = [&](size_t k) {
    return k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k]));
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == 'q' || c == 'Q') return true;
    if (c == '@') {
      size_t end = ++i;
      while (hex(end)) ++end;
      if (end == i || end - i > 8) return false;
      at = static_cast<uint32_t>(std::stoul(text.substr(i, end - i), nullptr, 16));
      i = end;
    } else if (hex(i)) {
      if (!at || !hex(i + 1) || (words && !(hex(i + 2) && hex(i + 3)))) return false;
      const auto byte = [&](size_t k) {
        return static_cast<uint8_t>(std::stoul(text.substr(k, 2), nullptr, 16));
      };
      if (words) {
        (*bytes)[(*at)++] = byte(i + 2);
        (*bytes)[(*at)++] = byte(i);
        i += 4;
      } else {
        (*bytes)[(*at)++] = byte(i);
        i += 2;
      }
    } else if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// The dump leaves erased bytes out: the flash holds the image when every byte it shows is the
// image's and every byte of the image that it does not show is an erased one.
std::string FlashAgainstImage(const Bytes& flash, const Bytes& image) {
  for (const auto& [a, b] : flash) {
    const auto it = image.find(a);
    if (it == image.end()) return Fmt("0x%05X holds 0x%02X outside the image", a, b);
    if (it->second != b) return Fmt("0x%05X holds 0x%02X, the image 0x%02X", a, b, it->second);
  }
  for (const auto& [a, b] : image)
    if (!flash.count(a) && b != sim::kErased)
      return Fmt("0x%05X is erased, the image 0x%02X", a, b);
  return {};
}

// What an update changes or a device does not keep: left out of the comparison of settings.
bool Volatile(const std::string& key, bool updatedUnit) {
  static const std::set<std::string> kAlways = {"running",       "mode",       "radio",
                                                "data erasures", "clock base", "application valid"};
  static const std::set<std::string> kUpdated = {"version", "identification"};
  return kAlways.count(key) || (updatedUnit && kUpdated.count(key));
}

std::string SettingsAgainst(const Units& now, const Units& before, const std::string& updated) {
  std::string lost;
  for (const auto& [unit, settings] : before) {
    const auto u = now.find(unit);
    for (const auto& [key, value] : settings) {
      if (Volatile(key, unit == updated)) continue;
      const std::string is = u == now.end() || !u->second.count(key) ? "(none)" : u->second.at(key);
      if (is != value)
        lost += Fmt("%s%s %s: \"%s\" became \"%s\"", lost.empty() ? "" : "; ", unit.c_str(),
                    key.c_str(), value.c_str(), is.c_str());
    }
  }
  return lost;
}

// ---- One device -----------------------------------------------------------------------------

struct RunRecord {
  int exit = -1;
  double seconds = 0, bound = 0;
  bool hung = false, portHeld = false, falseSuccess = false;
  std::string note;
};

struct DeviceResult {
  Plan plan;
  std::vector<RunRecord> runs;
  bool recovered = false;  // ended with a success
  int reruns = 0;          // runs after the first
  std::string lost;        // the settings not as before
  std::string error;       // the soak itself could not go on
  double longest = 0;
  bool BrokePromise() const {
    if (!error.empty() || !recovered || !lost.empty()) return true;
    for (const RunRecord& r : runs)
      if (r.hung || r.portHeld || r.falseSuccess) return true;
    return false;
  }
};

// True when nothing holds the port: it opens and takes the lock the updater takes.
bool PortFree(const std::string& link) {
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // a port that vanished is held by no one
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

class Soak {
 public:
  Soak(Options o) : o_(std::move(o)) {}
  int Main();

 private:
  std::string PrepareImages();
  DeviceResult RunDevice(const Plan& plan);
  RunRecord RunCli(const Plan& plan, int number, Sim* sim, const std::string& dir);
  void Report(const std::vector<DeviceResult>& results, double wallSeconds);

  Options o_;
  Bytes images_[3];
  std::vector<size_t> blocks_ = {0, 0, 0};
  std::mutex print_;
};

std::string Soak::PrepareImages() {
  for (int i = 0; i < 3; ++i) {
    if (o_.cli[i].empty()) continue;
    const std::string file = o_.work + Fmt("/image-%d.txt", i);
    Child c = Spawn(o_.cli[i], {"dump-image", file}, {}, false, o_.work + "/dump-image.log");
    bool ended = false;
    if (c.pid < 0 || WaitFor(c.pid, std::chrono::seconds(30), &ended) != 0)
      return Fmt("%s dump-image failed", o_.cli[i].c_str());
    if (!ReadBytes(ReadFile(file), true, &images_[i])) return "cannot read " + file;
    // The loader host writes a block of at most 256 bytes; a new block at each gap.
    size_t blocks = 0, run = 0;
    uint32_t last = 0;
    for (const auto& [a, b] : images_[i]) {
      if (run == 0 || a != last + 1 || run == 256) {
        ++blocks;
        run = 0;
      }
      ++run;
      last = a;
    }
    blocks_[static_cast<size_t>(i)] = blocks;
  }
  return {};
}

RunRecord Soak::RunCli(const Plan& plan, int number, Sim* sim, const std::string& dir) {
  RunRecord r;
  const size_t cli = static_cast<size_t>(plan.setup->cli);
  r.bound = RunBoundSeconds(plan, blocks_[cli]);
  const std::vector<std::string> args = {"update", "--port", sim->Link(), "--json", "--yes"};
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir + "/data",
                                        "XDG_CONFIG_HOME=" + dir + "/config"};
  const std::string outFile = dir + Fmt("/run-%d.out", number);
  std::ofstream out(outFile, std::ios::binary);
  const auto start = Clock::now();
  Child c = Spawn(o_.cli[cli], args, env, true, dir + Fmt("/run-%d.err", number));
  if (c.pid < 0) {
    r.note = "cannot start quorbsl-cli";
    return r;
  }
  const bool unplug = number == 1 && plan.unplugAt >= 0;
  std::string pending;
  bool open = true;
  while (open) {
    if (Seconds(Clock::now() - start) > r.bound && !r.hung) {
      r.hung = true;
      kill(c.pid, SIGKILL);
    }
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) {
      open = n < 0 && (errno == EINTR || errno == EAGAIN);
      continue;
    }
    out.write(buf, n);
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      if (!unplug || !sim->running()) continue;
      const auto j = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      if (j.is_object() && j.contains("progress") && j["progress"].is_number() &&
          j["progress"].get<int>() >= plan.unplugAt) {
        r.note = sim->Stop();
        if (r.note.empty()) r.note = Fmt("unplugged at %d", j["progress"].get<int>());
      }
    }
  }
  close(c.out);
  bool ended = false;
  const double left = std::max(1.0, r.bound - Seconds(Clock::now() - start));
  r.exit = WaitFor(c.pid, std::chrono::milliseconds(static_cast<int64_t>(left * 1000)), &ended);
  if (!ended) {
    r.hung = true;
    kill(c.pid, SIGKILL);
    WaitFor(c.pid, std::chrono::seconds(5), &ended);
  }
  r.seconds = Seconds(Clock::now() - start);
  if (r.hung) r.exit = -1;
  r.portHeld = sim->running() && !PortFree(sim->Link());
  return r;
}

DeviceResult Soak::RunDevice(const Plan& plan) {
  DeviceResult result;
  result.plan = plan;
  const std::string dir = o_.work + Fmt("/device-%03d", plan.index);
  fs::create_directories(dir);
  Sim sim(o_, dir);
  std::vector<std::string> first = plan.device;
  first.insert(first.end(), plan.faults.begin(), plan.faults.end());
  if (!(result.error = sim.Start(first)).empty()) return result;
  const Units before = ReadUnits(sim.StateDir());
  const size_t cli = static_cast<size_t>(plan.setup->cli);
  const std::string flashFile =
      sim.StateDir() + "/" + sim::UnitFileName(plan.setup->unit) + ".flash.txt";
  for (int number = 1; number <= 1 + kMaxReruns; ++number) {
    RunRecord run = RunCli(plan, number, &sim, dir);
    // The state as the run left it; the faults go with the first run.
    std::string why;
    if (number == 1 && plan.fault->powerCycle) {
      why = sim.Stop();
    } else if (sim.running()) {
      why = sim.FaultsOffAndWriteState();
    }
    if (why.empty() && !sim.running()) why = sim.Start(plan.device);
    if (!why.empty()) {
      result.error = why;
      result.runs.push_back(run);
      return result;
    }
    result.longest = std::max(result.longest, run.seconds);
    if (run.exit == kExitOk) {
      const Units now = ReadUnits(sim.StateDir());
      Bytes flash;
      std::string wrong;
      if (!ReadBytes(ReadFile(flashFile), false, &flash))
        wrong = "the flash dump cannot be read";
      else
        wrong = FlashAgainstImage(flash, images_[cli]);
      const auto unit = now.find(plan.setup->unit);
      if (wrong.empty() && (unit == now.end() || unit->second.count("application valid") == 0 ||
                            unit->second.at("application valid") != "yes"))
        wrong = "the application is not complete";
      if (wrong.empty() && number == 1 && plan.fault->fault == Fault::kCorruptCheck)
        wrong = "the device's firmware check reports corrupt code";
      if (!wrong.empty()) {
        run.falseSuccess = true;
        run.note += (run.note.empty() ? "" : "; ") + wrong;
      }
      result.runs.push_back(run);
      if (!run.falseSuccess) {
        result.recovered = true;
        result.lost = SettingsAgainst(now, before, plan.setup->unit);
        break;
      }
    } else {
      result.runs.push_back(run);
    }
  }
  result.reruns = static_cast<int>(result.runs.size()) - 1;
  sim.Stop();
  if (!result.BrokePromise() && !o_.keep) fs::remove_all(dir);
  return result;
}

std::string Describe(const Plan& p) {
  std::string t = Fmt("device %d (%s, %s", p.index, p.setup->name, p.fault->name);
  if (!p.detail.empty()) t += ": " + p.detail;
  return t + ")";
}

std::string ReplayCommand(const Options& o, int index) {
  return Fmt("%s --seed %llu --only %d", o.replay.c_str(), static_cast<unsigned long long>(o.seed),
             index);
}

void Soak::Report(const std::vector<DeviceResult>& results, double wallSeconds) {
  struct Row {
    int devices = 0, runs = 0, firstOk = 0, after[kMaxReruns + 1] = {}, unrecovered = 0,
        falseSuccesses = 0, lost = 0, hangs = 0, portsHeld = 0;
    double longest = 0;
  };
  std::map<int, Row> byFault;
  Row total;
  std::map<std::string, int> bySetup;
  const DeviceResult* longest = nullptr;
  for (const DeviceResult& d : results) {
    Row& row = byFault[static_cast<int>(d.plan.fault->fault)];
    ++bySetup[d.plan.setup->name];
    for (Row* x : {&row, &total}) {
      ++x->devices;
      x->runs += static_cast<int>(d.runs.size());
      if (!d.runs.empty() && d.runs[0].exit == kExitOk && !d.runs[0].falseSuccess) ++x->firstOk;
      if (d.recovered && d.reruns >= 1) ++x->after[d.reruns];
      if (!d.recovered) ++x->unrecovered;
      if (!d.lost.empty()) ++x->lost;
      for (const RunRecord& r : d.runs) {
        x->falseSuccesses += r.falseSuccess;
        x->hangs += r.hung;
        x->portsHeld += r.portHeld;
      }
      x->longest = std::max(x->longest, d.longest);
    }
    if (!longest || d.longest > longest->longest) longest = &d;
  }
  std::printf(
      "\n| Fault | Devices | Runs | First run succeeded | Recovered after 1 / 2 / 3 re-runs "
      "| Unrecovered | False successes | Settings lost | Hangs | Port kept | Longest run |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  auto print = [](const char* name, const Row& x) {
    std::printf("| %s | %d | %d | %d | %d / %d / %d | %d | %d | %d | %d | %d | %.1f s |\n", name,
                x.devices, x.runs, x.firstOk, x.after[1], x.after[2], x.after[3], x.unrecovered,
                x.falseSuccesses, x.lost, x.hangs, x.portsHeld, x.longest);
  };
  for (const FaultInfo& f : kFaults) {
    const auto it = byFault.find(static_cast<int>(f.fault));
    if (it != byFault.end()) print(f.name, it->second);
  }
  print("**all**", total);
  std::printf("\nSetups:");
  for (const auto& [name, n] : bySetup) std::printf(" %s %d;", name.c_str(), n);
  std::printf(" seed %llu, %d at a time, %s, %.0f s in all.\n",
              static_cast<unsigned long long>(o_.seed), o_.jobs,
              o_.lineRate ? "line rate emulated (paced)" : "unpaced (no line-rate emulation)",
              wallSeconds);
  if (longest)
    std::printf("Longest run: %.1f s, %s.\n", longest->longest, Describe(longest->plan).c_str());
  int broken = 0;
  for (const DeviceResult& d : results) {
    if (!d.BrokePromise()) continue;
    if (broken++ == 0) std::printf("\nPromises broken:\n");
    std::printf("- %s:", Describe(d.plan).c_str());
    if (!d.error.empty()) std::printf(" soak error: %s;", d.error.c_str());
    if (!d.recovered) std::printf(" not recovered in %d re-runs;", kMaxReruns);
    if (!d.lost.empty()) std::printf(" settings lost: %s;", d.lost.c_str());
    for (size_t i = 0; i < d.runs.size(); ++i) {
      const RunRecord& r = d.runs[i];
      if (r.falseSuccess) std::printf(" run %zu false success (%s);", i + 1, r.note.c_str());
      if (r.hung) std::printf(" run %zu hung (over %.0f s);", i + 1, r.bound);
      if (r.portHeld) std::printf(" run %zu kept the port;", i + 1);
    }
    std::printf("\n  runs:");
    for (const RunRecord& r : d.runs) std::printf(" exit %d in %.1f s;", r.exit, r.seconds);
    std::printf("\n  replay: %s\n  folder: %s/device-%03d\n",
                ReplayCommand(o_, d.plan.index).c_str(), o_.work.c_str(), d.plan.index);
  }
  std::printf("\n%s\n",
              broken ? Fmt("%d of %zu devices broke a promise.", broken, results.size()).c_str()
                     : Fmt("All %zu devices kept every promise.", results.size()).c_str());
}

int Soak::Main() {
  fs::create_directories(o_.work);
  const std::string why = PrepareImages();
  if (!why.empty()) {
    std::fprintf(stderr, "quorbsl-soak: %s\n", why.c_str());
    return 2;
  }
  std::vector<int> setupOrder;
  for (int i = 0; i < static_cast<int>(std::size(kSetups)); ++i)
    if (!o_.cli[kSetups[i].cli].empty()) setupOrder.push_back(i);
  for (int i = 0; i < 3; ++i)
    if (o_.cli[i].empty())
      std::printf("No quorbsl-cli for the %s build given: its setups are left out.\n",
                  kCliNames[i]);
  if (setupOrder.empty()) {
    std::fprintf(stderr, "quorbsl-soak: no quorbsl-cli given\n");
    return 2;
  }
  std::rotate(setupOrder.begin(),
              setupOrder.begin() + static_cast<long>(o_.seed % setupOrder.size()),
              setupOrder.end());
  std::vector<Plan> plans;
  for (int i = 0; i < o_.runs; ++i)
    if (o_.only.empty() || o_.only.count(i)) plans.push_back(MakePlan(o_, i, setupOrder, blocks_));
  for (int i : o_.only)
    if (i >= o_.runs) plans.push_back(MakePlan(o_, i, setupOrder, blocks_));
  std::printf("Soaking %zu devices (seed %llu, %d at a time) in %s\n", plans.size(),
              static_cast<unsigned long long>(o_.seed), o_.jobs, o_.work.c_str());
  std::fflush(stdout);

  std::vector<DeviceResult> results(plans.size());
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < plans.size();) {
      results[i] = RunDevice(plans[i]);
      const DeviceResult& d = results[i];
      std::lock_guard<std::mutex> lock(print_);
      std::printf("%s %s:", d.BrokePromise() ? "BROKE" : "ok   ", Describe(d.plan).c_str());
      for (const RunRecord& r : d.runs) std::printf(" %d/%.0fs", r.exit, r.seconds);
      if (!d.error.empty()) std::printf(" soak error: %s", d.error.c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::max(1, o_.jobs); ++j) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  Report(results, Seconds(Clock::now() - start));
  for (const DeviceResult& d : results)
    if (d.BrokePromise()) return 1;
  return 0;
}

const char kUsage[] =
    "Usage: quorbsl-soak --sim PATH --cli PATH [--rk20-cli PATH] [--sb4-cli PATH]\n"
    "                    [--runs N] [--seed S] [--jobs J] [--only I,...] [--work DIR]\n"
    "                    [--line-rate] [--keep]\n"
    "\n"
    "Updates N simulated devices (default 200) with quorbsl-cli, each with one fault chosen\n"
    "from the seed (default 1), and runs each failed update again, faults off, up to three\n"
    "times. --cli is the default build's quorbsl-cli (KVD and Vantor with a sensor);\n"
    "--rk20-cli and --sb4-cli the instrument builds'. J devices at a time (default 4).\n"
    "--only runs the devices named (their number and the seed replay them). --line-rate\n"
    "paces every byte at the line's rate. The folders of devices that kept every promise\n"
    "are removed unless --keep. Exit status 0 when every device kept every promise.\n";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.replay = argv[0];
  std::string replayArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorbsl-soak: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--runs") {
      o.runs = std::atoi(value().c_str());
    } else if (a == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--jobs") {
      o.jobs = std::atoi(value().c_str());
    } else if (a == "--only") {
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.only.insert(std::atoi(n.c_str()));
    } else if (a == "--work") {
      o.work = value();
    } else if (a == "--sim") {
      o.sim = value();
      replayArgs += " --sim " + o.sim;
    } else if (a == "--cli") {
      o.cli[0] = value();
      replayArgs += " --cli " + o.cli[0];
    } else if (a == "--rk20-cli") {
      o.cli[1] = value();
      replayArgs += " --rk20-cli " + o.cli[1];
    } else if (a == "--sb4-cli") {
      o.cli[2] = value();
      replayArgs += " --sb4-cli " + o.cli[2];
    } else if (a == "--line-rate") {
      o.lineRate = true;
      replayArgs += " --line-rate";
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr, "quorbsl-soak: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (o.sim.empty() || o.runs < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (const char* replay = std::getenv("QUORBSL_SOAK_REPLAY"))
    o.replay = replay;  // the script that started this one, which finds the programs itself
  else
    o.replay += replayArgs;
  if (o.work.empty()) {
    char dir[] = "/tmp/quorbsl-soak-XXXXXX";
    if (!mkdtemp(dir)) {
      std::perror("quorbsl-soak: mkdtemp");
      return 2;
    }
    o.work = dir;
  }
  signal(SIGPIPE, SIG_IGN);
  return Soak(std::move(o)).Main();
}
