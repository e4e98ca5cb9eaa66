// The hardware tier: a few tests against the real device on the port that QUORBSL_TEST_PORT
// names (a name under /dev such as ttyUSB0, or a path). Without it every test skips and says
// why. They only read: identify the device, read its battery, read its settings. Every byte
// written is recorded on the way to the port, and the tests check that none of it changes the
// device (no "set", no SDI-12 command that writes, nothing to the loader).
//
// A build serves one kind: the default build expects a KVD or Vantor with a digital sensor on
// its bus, the instrument builds their instrument.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/serial_port.h"
#include "protocol/device_family.h"
#include "serial/event_log.h"
#include "serial/serial_channel.h"
#include "service/instrument_service.h"
#include "service/settings_file.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// The real port, with every byte written also kept in `written`.
class RecordingPort final : public platform::SerialPort {
 public:
  RecordingPort(std::unique_ptr<platform::SerialPort> port, std::string* written)
      : port_(std::move(port)), written_(written) {}
  int32_t Handle() const override { return port_->Handle(); }
  int32_t ReadLineSettings() override { return port_->ReadLineSettings(); }
  int32_t ApplyLineSettings(int32_t baud) override { return port_->ApplyLineSettings(baud); }
  int32_t SetTimeouts() override { return port_->SetTimeouts(); }
  int32_t RaiseModemLines() override { return port_->RaiseModemLines(); }
  int32_t LowerDtr() override { return port_->LowerDtr(); }
  int32_t Read(uint8_t* dest, size_t capacity, size_t* got) override {
    return port_->Read(dest, capacity, got);
  }
  int32_t Write(const uint8_t* src, size_t length, size_t* written) override {
    const int32_t rc = port_->Write(src, length, written);
    if (written) written_->append(reinterpret_cast<const char*>(src), *written);
    return rc;
  }
  int32_t Purge() override { return port_->Purge(); }
  int32_t SetBaud(int32_t baud) override { return port_->SetBaud(baud); }
  int32_t Close() override { return port_->Close(); }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  std::string* written_;
};

// Texts that change a device, in what the tests may send: firmware settings, SDI-12 commands
// that write (address, calibration, sensor type, the loader), the boot line.
constexpr const char* kWriting[] = {"set ", "boot ", "?A", "?X5", "?X9", "?B!", "erase"};

class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("QUORBSL_TEST_PORT");
    if (!port || !port[0])
      GTEST_SKIP() << "QUORBSL_TEST_PORT names no port: the hardware tests need a real device "
                      "(e.g. QUORBSL_TEST_PORT=ttyUSB0)";
    port_ = port;
    previous_ = platform::SetSerialOpener(
        [this](const char* path, std::unique_ptr<platform::SerialPort>* out) {
          std::unique_ptr<platform::SerialPort> real;
          const int32_t rc = platform::PosixOpenSerialPort(path, &real);
          if (rc >= 0) *out = std::make_unique<RecordingPort>(std::move(real), &written_);
          return rc;
        });
  }
  void TearDown() override {
    if (port_.empty()) return;
    QPDisconnect(&service_);
    platform::SetSerialOpener(previous_);
    for (const char* text : kWriting)
      EXPECT_EQ(written_.find(text), std::string::npos) << "sent \"" << text << "\"";
  }
  // Connects as the update does; for a communication device, the sensor is reached through
  // its SDI-12 relay afterwards.
  int32_t Connect() {
    const int32_t rc = QPConnect(&service_, port_.c_str(), 2, 3, &identity_);
    if (rc >= 0) return QPConfirmIdentity(&service_, &identity_);
    return rc;
  }
  bool CommDevice() const { return identity_.kind == kKindKvd || identity_.kind == kKindVantor; }

  TempDir dir_;
  EventLog log_{dir_.Path("hardware.errors.txt").c_str(), kLogDetail, false};
  InstrumentService service_{&log_};
  DeviceIdentity identity_{};
  std::string port_, written_;
  platform::SerialOpener previous_;
};

TEST_F(HardwareTest, IdentifiesTheDevice) {
  ASSERT_GE(Connect(), 0) << "see " << dir_.Path("hardware.errors.txt");
  EXPECT_NE(identity_.kind, kKindUnknown);
  EXPECT_GT(identity_.versionNumber, 0u);
  std::printf("device: %s, version %u\n", identity_.displayName, identity_.versionNumber);
}

TEST_F(HardwareTest, ReadsTheBattery) {
  ASSERT_GE(Connect(), 0);
  if (!identity_.checkBattery) GTEST_SKIP() << identity_.displayName << " reports no battery";
  int32_t percent = -1;
  ASSERT_GT(QPCheckBattery(&service_, &percent), 0);
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);
  std::printf("battery: %d %%\n", static_cast<int>(percent));
}

TEST_F(HardwareTest, ReadsTheSettingsWithoutChangingThem) {
  ASSERT_GE(Connect(), 0);
  if (CommDevice()) {
    // The sensor on the bus, through the relay, as the sensor update reads it.
    service_.deviceKind = kKindDigitalSensor;
    QSWrite(&service_.connection.channel, "[", 1, nullptr);
    PumpWait(500);
  }
  const std::string path = dir_.Path("device.settings.txt");
  const int32_t rc = QPSaveInfo(&service_, path.c_str());
  if (CommDevice()) QSWrite(&service_.connection.channel, "`", 1, nullptr);
  ASSERT_EQ(rc, 1) << "see " << dir_.Path("hardware.errors.txt");
  EXPECT_EQ(service_.missedMask, 0u);
  std::printf("settings read: %s\n", path.c_str());
}

}  // namespace
