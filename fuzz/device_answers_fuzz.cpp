// Feeds arbitrary device answers to the command layer's and the SDI-12 layer's parsers.
//
// The first byte chooses the operation; the rest is cut at 0xFE into answers that the fake
// device gives, in turn, to whatever the host writes. Time is virtual, so retries cost nothing.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "protocol/device_command.h"
#include "protocol/device_connection.h"
#include "protocol/device_family.h"
#include "protocol/device_settings.h"
#include "protocol/logger_commands.h"
#include "sdi12/digital_sensor.h"
#include "serial/fixed_text.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/virtual_clock.h"

namespace {

// The event log's file: every line is checked and dropped instead of written, so a run costs no
// system calls and a device answer that breaks the log's one-line-per-event rule (a raw CR or LF
// inside a message) stops the fuzzer. Nothing else is a file here.
class LogLineCheck final : public platform::Files {
 public:
  LogLineCheck() : previous_(platform::SetFiles(this)) {}
  ~LogLineCheck() override { platform::SetFiles(previous_); }
  LogLineCheck(const LogLineCheck&) = delete;
  LogLineCheck& operator=(const LogLineCheck&) = delete;

  int32_t AppendToFile(const char*, const std::string& bytes) override {
    const size_t end = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    if (bytes.size() < 2 || bytes.compare(end, 2, "\r\n") != 0 ||
        bytes.find_first_of("\r\n") != end)
      std::abort();
    return 1;
  }
  int32_t ReadFile(const char*, size_t, std::string*) override { return Refused(); }
  int32_t ReplaceFile(const char*, const std::string&, size_t, std::string*) override {
    return Refused();
  }
  int64_t FileSize(const char*) override { return Refused(); }
  int32_t RemoveFile(const char*) override { return Refused(); }
  int32_t RenameFile(const char*, const char*) override { return Refused(); }
  int32_t MakeFolders(const char*) override { return Refused(); }
  int32_t RetireFile(const char*, size_t, std::string*) override { return Refused(); }
  int32_t HoldFile(const char*) override { return Refused(); }
  void ReleaseFile(int32_t) override {}

 private:
  static int32_t Refused() { return platform::FileError(EROFS); }
  platform::Files* previous_;
};

std::vector<std::string> SplitAnswers(const uint8_t* data, size_t size) {
  std::vector<std::string> answers(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE)
      answers.emplace_back();
    else
      answers.back().push_back(static_cast<char>(data[i]));
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const std::vector<std::string> answers = SplitAnswers(data + 1, size - 1);

  testing_support::VirtualClock clock;
  testing_support::FakeLine line;
  testing_support::ScopedFakeOpener opener(line);
  LogLineCheck files;
  size_t next = 0;
  line.onHostWrite = [&](std::string_view) { line.Deliver(answers[next++ % answers.size()], 5); };
  EventLog log("fuzz.log", kLogTraffic, false);
  DeviceConnection conn(&log);
  if (QSOpen(&conn.channel, "ttyFUZZ", 9600) != 1) return 0;
  conn.request.kind = (op & 0x80) ? kConnectionRadio : kConnectionSerial;
  conn.attempts = 2;

  // Half the runs start from a known device, so that the settings commands are reached.
  if (op & 0x40) {
    conn.device.typeCode = (op & 0x20) ? kTypeRk2 : kTypeRk20;
    conn.device.newFirmware = (op & 0x20) ? 0 : 1;
    conn.device.versionNumber = 150;
    CopyText(conn.device.versionText, "RK20 1.50");
    CopyText(conn.device.deviceName, "LOG1");
    UpdateCapabilities(&conn.device);
    conn.device.capabilities |= kCapAdcCal | kCapDataParameter | kCapBuild | kCapTrait;
  }

  DeviceRecord record{};
  uint32_t mask = 0;
  int32_t value = 0;
  char text[64] = {};
  switch (op & 0x0F) {
    case 0:
      VerCommand(&conn, op & 0x10);
      break;
    case 1:
      mask = 0x0FFFFFFF;
      DeviceSettings(&conn, &record, &mask, kRead);
      break;
    case 2:
      // The clock of any device: bit 0x10 chooses the seconds form, otherwise the date form is
      // read ("get -t" with new firmware, "time" without); then the clock is set.
      conn.device.capabilities |= kCapClock;
      if (op & 0x10)
        conn.device.capabilities |= kCapClockSeconds;
      else
        conn.device.capabilities &= ~kCapClockSeconds;
      DeviceTime(&conn, &value, 0);
      DeviceTime(&conn, &value, 1);
      break;
    case 3:
      ParseShowCommand(&conn, (op & 0x10) ? text : nullptr);
      break;
    case 4: {
      uint32_t ch = 0, sub = 0;
      mask = 0x1C00;
      Rz3Config(&conn, &ch, &sub, text, 0, &mask);
      break;
    }
    case 5: {
      int32_t ch = 0, sub = 0;
      mask = 0x1C00;
      MSRadioCommand(&conn, &ch, &sub, text, 0, &mask);
      break;
    }
    case 6:
      QueryCommand(&conn, text, (op & 0x10) ? 1 : sizeof text);
      break;
    case 7:
      EraseData(&conn);
      break;
    case 8: {
      DeviceIdentity id;
      const std::string whole(reinterpret_cast<const char*>(data + 1), size - 1);
      ParseVersionText(whole.c_str(), &id);
      break;
    }
    default: {
      DigitalSensor sensor(&log, &conn);
      sensor.sensorVersion = (op & 0x10) ? 212 : 150;
      SDIGetSettings(&sensor);
      SDICheckBinary(&sensor);
      SDIInvokeQuorBSL(&sensor);
      SDISetSensorCalibration(&sensor, nullptr);
      break;
    }
  }
  QSClose(&conn.channel);
  return 0;
}
