// quorbsl-sim as a program, on a real pseudo-terminal and the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ReadFor;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

// Raw mode keeps the terminal from echoing or translating carriage returns; both speeds are set so
// the simulator sees the rate the test sends at.
void SetRate(int fd, speed_t speed) {
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
}

TEST(QuorbslSimTest, PlaysTheScenarioOnAPseudoTerminalAndWritesItsState) {
  TempDir dir;
  std::ofstream(dir.Path("scenario.json"))
      << R"({"kind": "Vantor", "version": "1.25", "hardware_revision": "C",
            "settings": {"sn": "VR-0815"},
            "sensor": {"address": "4", "calibration": "0.98 0.02"}})";
  // The child's stdout goes to this pipe; its first line, starting with port:, signals that the
  // link can be opened.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string link = dir.Path("port");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(QUORBSL_SIM_PATH, "quorbsl-sim", "--scenario", dir.Path("scenario.json").c_str(),
          "--battery", "64", "--link", link.c_str(), "--state-dir", dir.Path("").c_str(),
          "--line-rate", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the parent's exit handlers and stdio buffers copied
    // into the child.
    _exit(127);
  }
  // The parent drops its write end so only the child holds the pipe open.
  close(out[1]);
  const std::string banner = ReadFor(out[0], "\n", 5000);
  ASSERT_EQ(banner.rfind("port: /dev/pts/", 0), 0u) << banner;

  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  SetRate(fd, B9600);
  ASSERT_EQ(write(fd, "get -ver\r", 9), 9);
  EXPECT_EQ(ReadFor(fd, ">", 2000), "VR 1.25\r\n>");
  ASSERT_EQ(write(fd, "get -batt\r", 10), 10);
  EXPECT_EQ(ReadFor(fd, ">", 2000), "\r\n64\r\n>");
  // Only the first twelve characters of the answer line are compared.
  ASSERT_EQ(write(fd, "[|?I!", 5), 5);
  EXPECT_EQ(ReadFor(fd, "\n", 2000).substr(0, 12), "413QUORVAN R");
  // At a rate the device is not set to, nothing gets through.
  SetRate(fd, B19200);
  // Sent at 19200 while the device stays at 9600: no answer comes within 500 ms, and refused.txt
  // later names that rate.
  ASSERT_EQ(write(fd, "`get -ver\r", 10), 10);
  EXPECT_EQ(ReadFor(fd, ">", 500), "");
  close(fd);

  // SIGTERM must end the simulator with status 0 and leave the state files: settings taken from
  // the scenario, the journal, and a flash dump with an @FFE0 section.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(link.c_str(), F_OK), 0);  // the link is gone with the simulator
  const std::string settings = ReadWholeFile(dir.Path("settings.txt"));
  EXPECT_NE(settings.find("sn=\"VR-0815\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("calibration=\"0.98 0.02\""), std::string::npos);
  EXPECT_NE(ReadWholeFile(dir.Path("refused.txt")).find("sent at 19200 baud"), std::string::npos);
  EXPECT_NE(ReadWholeFile(dir.Path("digital-sensor.flash.txt")).find("@FFE0"), std::string::npos);
}

// Started again on its state folder, the simulator comes up as the device would after a power
// cut: a setting changed in the first life is there in the second; SIGUSR1 writes the state
// while it runs.
TEST(QuorbslSimTest, ARestartOnTheStateFolderKeepsTheDevice) {
  TempDir dir;
  const std::string link = dir.Path("port");
  // EXPECT is used rather than ASSERT, since ASSERT macros only work in functions returning void
  // and this lambda returns the pid.
  auto start = [&](int* out) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      execl(QUORBSL_SIM_PATH, "quorbsl-sim", "--kind", "RK20", "--set", "sn=RK20-1", "--link",
            link.c_str(), "--state-dir", dir.Path("state").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[1]);
    *out = pipeFds[0];
    EXPECT_EQ(ReadFor(*out, "\n", 5000).rfind("port: ", 0), 0u);
    return pid;
  };
  auto stop = [](pid_t pid, int out) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    // Gives the exit status, or -1 when the process ended without exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int out = -1;
  pid_t pid = start(&out);
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  SetRate(fd, B9600);
  ASSERT_EQ(write(fd, "set -sn RK20-2\r", 15), 15);
  EXPECT_EQ(ReadFor(fd, ">", 2000), "\rOK\r>");
  const std::string settings = dir.Path("state/settings.txt");
  // The file may appear a little after the signal, so the check polls up to 100 times at 20 ms,
  // two seconds in all.
  kill(pid, SIGUSR1);
  for (int i = 0; i < 100 && ReadWholeFile(settings).find("sn=\"RK20-2\"") == std::string::npos;
       ++i)
    usleep(20000);
  EXPECT_NE(ReadWholeFile(settings).find("sn=\"RK20-2\""), std::string::npos);
  close(fd);
  EXPECT_EQ(stop(pid, out), 0);

  // The second life passes the same --set sn=RK20-1 yet answers RK20-2, so the saved state wins
  // over the command line.
  pid = start(&out);
  fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  SetRate(fd, B9600);
  ASSERT_EQ(write(fd, "get -sn\r", 8), 8);
  EXPECT_EQ(ReadFor(fd, ">", 2000), "\rRK20-2\r>");
  close(fd);
  EXPECT_EQ(stop(pid, out), 0);
}

}  // namespace
