// Child processes for the end-to-end tests: quorbsl-sim kept running for a whole test, and
// quorbsl-cli run to its end with its output collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace cli_test {

// Exit statuses of quorbsl-cli (README, "Updating a device").
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 3;
inline constexpr int kExitPort = 4;

// The environment of a run that keeps its persisted settings and data folder below `dir`, so
// that the user's are left alone.
inline std::vector<std::string> OwnFolders(const testing_support::TempDir& dir) {
  return {"XDG_CONFIG_HOME=" + dir.Path("config"), "XDG_DATA_HOME=" + dir.Path("data")};
}
// The persisted settings such a run stored.
inline std::string StoredSettings(const testing_support::TempDir& dir) {
  return testing_support::ReadWholeFile(dir.Path("config/Quorvan Devices, Inc/QuorBSL.conf"));
}

struct Finished {
  int status = -1;  // the exit status; -1 when the program was killed or could not start
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A signal sent to a running program once its output holds `after` and at least `delayMs` after
// the signal before it (or the start).
struct TimedSignal {
  std::string after;
  int signo;
  int delayMs = 0;
};

// Runs `program` with `args` (after the program name) and the environment of this process with
// `env` ("NAME=value") added or replaced; standard input reads /dev/null. Collects both outputs
// until the program ends, sending `signals` in order as their moments come; after `limit` it is
// killed and `timedOut` set.
Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds limit,
                    const std::vector<TimedSignal>& signals = {});

// Keys typed on the terminal once its output, since the keys typed before, holds `after`.
struct Typed {
  std::string after;
  std::string keys;
};

// Runs `program` as RunProgram does, but as a user at a terminal: a new pseudo-terminal (in its
// usual settings: lines, echo, Ctrl-D as the end of input) is its controlling terminal and its
// standard input, output and error. `typed` is typed in order; what the terminal showed is in
// `out`.
Finished RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::chrono::seconds limit,
                       const std::vector<Typed>& typed);

// quorbsl-sim as a child process, stopped with SIGTERM (so that it writes its state) by Stop()
// or at the latest when the object goes.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts it with `args` and waits up to 5 s for its "port: <path>" line. Returns an empty
  // text, or what went wrong (with what the simulator said).
  std::string Start(const std::string& program, const std::vector<std::string>& args);
  const std::string& port() const { return port_; }
  // Stops it and returns its exit status (-1 when it did not exit by itself after SIGTERM).
  int Stop();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string port_;
};

// Another program that holds a port as serial programs do (open, an exclusive lock, exclusive
// mode): a helper process named "port-holder" (or as given), until the object goes.
class PortHolder {
 public:
  static constexpr const char* kProgram = "port-holder";
  // `program`: the name it goes by (at most 15 bytes).
  explicit PortHolder(const std::string& port, const char* program = kProgram);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holds() const { return holds_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace cli_test
