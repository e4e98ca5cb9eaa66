// The shell's core on the fake line against the simulator's models, in virtual time: a device
// scenario, a port list holding ttyUSB0, the user's settings and folders in a temporary one, and a
// scripted window. Fixtures set up `scenario`, then call Start and Run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell.h"
#include "sim/scenario.h"
#include "tests/app/scripted_window.h"
#include "tests/support/environment.h"
#include "tests/support/fake_device_list.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/sim_on_fake_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_clock.h"

namespace app_test {

class ShellBench : public ::testing::Test {
 protected:
  ShellBench() { ports.Add("ttyUSB0", 1, "USB Serial Port (ttyUSB0)"); }

  // Builds the models of `scenario` and starts the shell in `product`'s configuration.
  void StartShell(const ProductConfiguration& product, const std::vector<std::string>& args) {
    ASSERT_EQ(sim::BuildSetup(scenario, context, &setup), "");
    wire = std::make_unique<testing_support::SimOnFakeLine>(line, *setup.line);
    ShellStartUp(&shell, &window, product, args);
    ASSERT_EQ(shell.host->constructionStatus, 0);
  }

  // Start, then the start timer: one whole run.
  int32_t Run() {
    EXPECT_TRUE(StartClick(&shell));
    return StartTimer(&shell);
  }

  testing_support::TempDir dir;
  testing_support::ScopedUserFolders folders{dir.dir().string()};
  testing_support::VirtualClock clock;
  testing_support::FakeDeviceList ports;
  testing_support::FakeLine line;
  testing_support::ScopedFakeOpener opener{line};
  sim::Scenario scenario;
  sim::SimContext context;
  sim::Setup setup;
  std::unique_ptr<testing_support::SimOnFakeLine> wire;
  ScriptedWindow window;
  Shell shell;
};

}  // namespace app_test
