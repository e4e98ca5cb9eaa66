// An InstrumentService on a scripted fake port, in virtual time, logging to a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/instrument_service.h"
#include "tests/support/line_bench.h"

namespace service_testing {

using testing_support::FakeLine;

class ServiceTest : public ::testing::Test, protected testing_support::LineBench {
 protected:
  // Connects to a device whose version answer is "<token> <version>" (instrument layout, as
  // the instruments answer it), answering the service login of the kinds that need it.
  int32_t Connect(const std::string& token, const std::string& version = "9.99") {
    line.Expect("get -ver\r", token + " " + version + "\r\n>", 20);
    line.Answer("login *7290\r", "\r\nOK\r\n>", 20);
    const int32_t rc = QPConnect(&service, "ttyUSB0", 2, 3, &identity);
    line.written.clear();
    return rc;
  }
  // The host's command lines, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t cr = line.written.find('\r'); cr != std::string::npos;
         cr = line.written.find('\r', start)) {
      out.push_back(line.written.substr(start, cr - start));
      start = cr + 1;
    }
    return out;
  }

  InstrumentService service{&log};
  DeviceIdentity identity{};
};

}  // namespace service_testing
