/*
 * Starts child programs with fork and execv and watches them from the test process: RunProgram
 * reads a child's standard output and error through two pipes, RunOnTerminal gives it the slave
 * side of a new pseudo-terminal and reads the master, SimProcess keeps a simulator running after
 * reading its port line, and PortHolder keeps a helper child holding a port. Both run functions
 * loop on poll with a 50 ms timeout, so signals, typed keys and the time limit are checked between
 * reads even while the child is silent; each reaps the child with waitpid before returning its
 * status.
 */
#include "tests/cli/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace cli_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPortLineLimit = std::chrono::seconds(5);
constexpr int kPollMs = 50;
constexpr int kStopTries = 100;  // of kPollMs each: how long a stopping simulator may take

// In a child before exec: sets each "NAME=value" of `env`.
void SetEnvironment(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

// The array execv takes: the program as argv[0], each argument, then a null end; its pointers
// point into `program` and `args`, which must outlive the exec.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int ExitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads what is there from `fd` into `into`; false at the end of the stream.
bool Drain(int fd, std::string* into) {
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<size_t>(n));
    return true;
  }
  // A read of 0 is the end of the stream; an interrupted or would-block read is not, so the caller
  // keeps polling. Any other error also counts as the end.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

Finished RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds limit,
                    const std::vector<TimedSignal>& signals) {
  Finished f;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return f;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return f;
  }
  std::vector<char*> argv = Argv(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    SetEnvironment(env);
    // With standard input at /dev/null, a program that reads an answer gets the end of input at
    // once instead of waiting on the test.
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent drops its copies of the write ends, so read returns 0 once the child's own copies
  // are closed; without this neither stream would ever end.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return f;
  }
  const auto end = Clock::now() + limit;
  size_t nextSignal = 0;
  auto lastSignal = Clock::now();
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    if (nextSignal < signals.size()) {
      const TimedSignal& s = signals[nextSignal];
      // A signal needs both its text, searched in everything read so far from both streams, and
      // delayMs since the previous signal; later ones wait their turn. Example: {"Erasing",
      // SIGINT, 0} then {"Erasing", SIGINT, 300} sends the second at least 300 ms after the first,
      // as the text already matches.
      if ((f.out + f.err).find(s.after) != std::string::npos &&
          Clock::now() - lastSignal >= std::chrono::milliseconds(s.delayMs)) {
        kill(pid, s.signo);
        lastSignal = Clock::now();
        ++nextSignal;
      }
    }
    if (!f.timedOut && Clock::now() >= end) {
      f.timedOut = true;
      kill(pid, SIGKILL);
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, kPollMs) <= 0) continue;
    if (p[0].revents && !Drain(out[0], &f.out)) outOpen = false;
    if (p[1].revents && !Drain(err[0], &f.err)) errOpen = false;
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  f.status = f.timedOut ? -1 : ExitStatus(status);
  return f;
}

Finished RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::chrono::seconds limit,
                       const std::vector<Typed>& typed) {
  Finished f;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0) return f;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return f;
  }
  std::vector<char*> argv = Argv(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    SetEnvironment(env);
    // A session of its own, whose controlling terminal is the first one it opens.
    setsid();
    // This open makes the terminal the controlling one, so it must follow setsid; the program then
    // finds a terminal on all three standard streams.
    const int terminal = open(name, O_RDWR);
    if (terminal < 0) _exit(127);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    if (terminal > STDERR_FILENO) close(terminal);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) {
    close(master);
    return f;
  }
  const auto end = Clock::now() + limit;
  // searchFrom moves past each matched `after`, so two entries waiting for the same prompt need it
  // shown twice: keys are typed once per appearance.
  size_t nextKeys = 0, searchFrom = 0;
  int status = 0;
  bool exited = false;
  // Reads until the program has ended and the terminal has nothing more to show (the master
  // reports an error once no one has the terminal open).
  for (;;) {
    if (nextKeys < typed.size()) {
      const size_t at = f.out.find(typed[nextKeys].after, searchFrom);
      if (at != std::string::npos) {
        const std::string& keys = typed[nextKeys].keys;
        if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) break;
        searchFrom = at + typed[nextKeys].after.size();
        ++nextKeys;
      }
    }
    if (!f.timedOut && Clock::now() >= end) {
      f.timedOut = true;
      kill(pid, SIGKILL);
    }
    // The loop ends only once the child has exited and a poll then found nothing to read, so
    // output written just before the exit is still collected.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, kPollMs);
    if (ready > 0) {
      if (!Drain(master, &f.out)) break;
    } else if (exited) {
      break;
    }
  }
  close(master);
  if (!exited) waitpid(pid, &status, 0);
  f.status = f.timedOut ? -1 : ExitStatus(status);
  return f;
}

SimProcess::~SimProcess() {
  Stop();
}

std::string SimProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  std::vector<char*> argv = Argv(program, args);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return "cannot fork";
  }
  output_ = out[0];
  std::string line;
  const auto end = Clock::now() + kPortLineLimit;
  // Read one byte at a time so nothing past the first line end leaves the pipe; the read end stays
  // open in output_ until Stop.
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    char c;
    if (read(output_, &c, 1) != 1) break;
    line += c;
  }
  const std::string prefix = "port: ";
  if (line.rfind(prefix, 0) != 0 || line.back() != '\n')
    return "quorbsl-sim did not announce its port: \"" + line + "\"";
  // For "port: /dev/pts/7\n" port_ is "/dev/pts/7", the text between the prefix and the line end.
  port_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  return {};
}

int SimProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < kStopTries && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i)
    usleep(kPollMs * 1000);
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status = -1;
  }
  pid_ = -1;
  if (output_ >= 0) close(output_);
  output_ = -1;
  return status < 0 ? -1 : ExitStatus(status);
}

PortHolder::PortHolder(const std::string& port, const char* program) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // System calls only from here on: the test process may have threads.
    prctl(PR_SET_NAME, program);
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // held is 1 only when the open and a non-waiting exclusive flock both succeed; TIOCEXCL then
    // makes other processes' opens of the terminal fail.
    const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    if (held) ioctl(fd, TIOCEXCL);
    // The parent blocks on this byte, so holds() is settled when the constructor returns.
    if (write(ready[1], &held, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char held = 0;
  // A failed fork, a helper that died before writing (the read gives 0, as the parent closed its
  // write end) or a 0 byte each leave holds_ false.
  holds_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 1;
  close(ready[0]);
}

PortHolder::~PortHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace cli_test
