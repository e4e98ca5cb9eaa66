// The sensor update's loader programming end to end: quorbsl-sim as a child process playing a
// KVD with a digital sensor on a real pseudo-terminal, the engine on the POSIX serial backend
// and the real clock. The flash the simulator dumps at exit must hold the compiled-in image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "loader/host_bsl.h"
#include "protocol/device_connection.h"
#include "protocol/device_family.h"
#include "sdi12/digital_sensor.h"
#include "serial/fixed_text.h"
#include "tests/engine/image_in_flash.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;

constexpr char kCalibration[] = "0.987 0.012 24.0";

bool PseudoTerminalsAvailable() {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// quorbsl-sim as a child process; stopped with SIGTERM (so that it writes its state) when the
// test ends, however it ends.
class SimProcess {
 public:
  // Starts it with `args` after the program name and reads its port line, for up to 5 s.
  bool Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>("quorbsl-sim")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUORBSL_SIM_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(output_, &c, 1) != 1) break;
      line += c;
    }
    const std::string prefix = "port: ";
    if (line.rfind(prefix, 0) != 0 || line.back() != '\n') return false;
    port_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return true;
  }
  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~SimProcess() {
    Stop();
    if (output_ >= 0) close(output_);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string port_;
};

void Control(DeviceConnection* conn, char c) {
  ASSERT_EQ(QSWrite(&conn->channel, &c, 1, nullptr), 1);
}

TEST(LoaderSimPtyTest, ProgramsTheSensorThroughAKvdOnAPseudoTerminal) {
  if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminals here";
  const auto started = std::chrono::steady_clock::now();
  TempDir dir;
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--kind", "KVD", "--sensor-version", "2.05", "--sensor-version-after",
                         "2.12", "--address", "5", "--calibration", kCalibration, "--state-dir",
                         dir.Path("state")}))
      << "quorbsl-sim did not announce its port";

  DeviceConnection conn(nullptr);
  ConnectRequest request{};
  CopyText(request.portName, sim.port().c_str());
  request.kind = kConnectionSerial;
  request.baudIndex = kBaudIndex9600;
  ASSERT_EQ(ConnectDevice(&conn, &request), 1);
  EXPECT_EQ(conn.device.typeCode, kTypeCommDevice);

  HostBSL host(nullptr);
  ASSERT_EQ(host.constructionStatus, 0);
  DeviceIdentity id;
  FillDeviceIdentity(kKindDigitalSensor, kAnyVersion, &id);
  ASSERT_EQ(BSLHandOff(&host, &conn.channel, 0, 5), 1);
  Control(&conn, '[');
  PumpWait(500);
  DigitalSensor sensor(nullptr, &conn);
  ASSERT_EQ(SDIGetSettings(&sensor), 1);
  EXPECT_EQ(sensor.address, '5');
  ASSERT_EQ(SDIInvokeQuorBSL(&sensor), 1);
  Control(&conn, ']');
  ASSERT_EQ(BSLAttach(&host), 1);
  ASSERT_GT(BSLEraseINFO(&host, id.infoStart, id.infoSegments, id.infoSegmentSize, id.addressMode),
            0);
  ASSERT_GT(BSLEraseFlash(&host, id.mainFlashStart, id.mainFlashEnd, id.addressMode), 0);
  ASSERT_GT(BSLSendFirmware(&host, id.addressMode), 0);
  EXPECT_GE(BSLSendVectors(&host), 0);
  ASSERT_EQ(BSLHandBack(&host), 1);
  Control(&conn, '[');
  PumpWait(1000);
  EXPECT_EQ(SDICheckBinary(&sensor), 1);
  EXPECT_EQ(SDIGetSensorVersion(&sensor), 212);
  EXPECT_EQ(SDISetSensorAddress(&sensor, '5'), 1);
  EXPECT_EQ(SDISetSensorCalibration(&sensor, kCalibration), 1);
  Control(&conn, '`');
  EXPECT_EQ(DisconnectDevice(&conn, 0), 1);

  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(
      engine_test::DumpHoldsImage(ReadWholeFile(dir.Path("state/digital-sensor.flash.txt"))));
  // The sensor's part of the settings file.
  const std::string all = ReadWholeFile(dir.Path("state/settings.txt"));
  const size_t at = all.find("[Digital Sensor]");
  ASSERT_NE(at, std::string::npos) << all;
  const std::string settings = all.substr(at);
  EXPECT_NE(settings.find("running=\"firmware\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("application valid=\"yes\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("address=\"5\""), std::string::npos) << settings;
  EXPECT_NE(settings.find(std::string("calibration=\"") + kCalibration + "\""), std::string::npos)
      << settings;
  EXPECT_EQ(ReadWholeFile(dir.Path("state/refused.txt")), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
