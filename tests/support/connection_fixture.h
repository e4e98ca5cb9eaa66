// A DeviceConnection on a scripted fake port, in virtual time, logging to a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "protocol/device_connection.h"
#include "tests/support/line_bench.h"

namespace testing_support {

class ConnectionTest : public ::testing::Test, protected LineBench {
 protected:
  // Opens the port as a serial-cable connection with `attempts` per command.
  void Open(uint32_t attempts = 3) {
    ASSERT_EQ(QSOpen(&conn.channel, "ttyUSB0", 9600), 1);
    conn.request.kind = kConnectionSerial;
    CopyPort();
    conn.attempts = attempts;
  }
  // Makes the record a logged-in device of `type` with firmware `version`.
  void Identify(uint8_t type, int32_t version, bool newFirmware = true, const char* name = "LOG1") {
    conn.device.typeCode = type;
    conn.device.versionNumber = version;
    conn.device.newFirmware = newFirmware;
    std::snprintf(conn.device.versionText, sizeof conn.device.versionText, "X %d.%02d",
                  version / 100, version % 100);
    std::snprintf(conn.device.deviceName, sizeof conn.device.deviceName, "%s", name);
    UpdateCapabilities(&conn.device);
  }
  DeviceConnection conn{&log};

 private:
  void CopyPort() { std::snprintf(conn.request.portName, sizeof conn.request.portName, "ttyUSB0"); }
};

}  // namespace testing_support
