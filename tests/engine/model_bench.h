// One simulated device on a fake line, in virtual time, for the engine's tests against the
// models: the scenario's models wired to the line, and a connection to reach them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/clock.h"
#include "protocol/device_connection.h"
#include "serial/fixed_text.h"
#include "sim/scenario.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/virtual_clock.h"

namespace engine_test {

struct ModelBench {
  // Builds the models of `s` and wires them to the line; a failed test when the scenario is bad.
  explicit ModelBench(const sim::Scenario& s) : scenario(s) {
    const std::string why = sim::BuildSetup(scenario, context, &setup);
    EXPECT_EQ(why, "");
    if (why.empty()) wire = std::make_unique<testing_support::SimOnFakeLine>(line, *setup.line);
  }
  // Connects `conn` over the serial cable at 9600 baud.
  int32_t Connect() {
    ConnectRequest r{};
    CopyText(r.portName, "ttyUSB0");
    r.kind = kConnectionSerial;
    r.baudIndex = kBaudIndex9600;
    return ConnectDevice(&conn, &r);
  }
  // Brings the models' lazy timers up to now.
  void Tick() { setup.line->Tick(platform::CurrentClock().NowMs()); }

  testing_support::VirtualClock clock;
  testing_support::FakeLine line;
  testing_support::ScopedFakeOpener opener{line};
  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<testing_support::SimOnFakeLine> wire;
  DeviceConnection conn{nullptr};
};

}  // namespace engine_test
