// The shell's core on the fake line against the simulator's models, in virtual time: a device
// scenario, a port list holding ttyUSB0, the user's settings and folders in a temporary one, and a
// scripted window. Fixtures set up `scenario`, then call Start and Run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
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

// The bar's positions a run shows, each once: `before` up to the erase, a point for each erase
// report of `reports`, 21 for the upload and then 21 plus `uploadStep` for each upload report
// (rounded half up; the bar holds at 100), then `after`.
inline std::vector<int32_t> ExpectedBar(std::vector<int32_t> before, const std::string& reports,
                                        float uploadStep, const std::vector<int32_t>& after) {
  std::vector<int32_t> bar = std::move(before);
  int32_t erased = bar.back();
  float uploaded = 21.0f;
  bool uploading = false;
  auto add = [&bar](int32_t p) {
    if (bar.back() != p) bar.push_back(p);
  };
  for (char r : reports) {
    if (r == 'X') {
      add(++erased);
    } else if (r == 'W') {
      if (!uploading) add(21);
      uploading = true;
      uploaded += uploadStep;
      add(std::min(static_cast<int32_t>(uploaded + 0.5f), 100));
    }
  }
  if (!uploading) add(21);
  for (int32_t p : after) add(p);
  return bar;
}

class ShellBench : public ::testing::Test {
 public:
  ShellBench() { ports.Add("ttyUSB0", 1, "USB Serial Port (ttyUSB0)"); }

  // Builds the models of `scenario` and starts the shell in `product`'s configuration.
  void StartShell(const ProductConfiguration& product, const std::vector<std::string>& args) {
    ASSERT_EQ(sim::BuildSetup(scenario, context, &setup), "");
    wire = std::make_unique<testing_support::SimOnFakeLine>(line, *setup.line);
    // The line faults stand between the host and the device model.
    line.onHostWrite = [this, model = line.onHostWrite](std::string_view bytes) {
      for (LineFault& f : lineFaults) {
        if (f.times == 0 || !Shown(f.fromStatus) ||
            (!f.untilStatus.empty() && Shown(f.untilStatus)))
          continue;
        if (f.whole ? bytes != f.written : bytes.find(f.written) == std::string_view::npos)
          continue;
        if (f.times > 0) --f.times;
        if (!f.reply.empty()) line.Deliver(f.reply, kFaultReplyMs);
        return;
      }
      model(bytes);
    };
    ShellStartUp(&shell, &window, product, args);
    ASSERT_EQ(shell.host->constructionStatus, 0);
  }

  // Start, then the start timer: one whole run.
  int32_t Run() {
    EXPECT_TRUE(StartClick(&shell));
    return StartTimer(&shell);
  }

  // A fault of the device or the line: from the status `fromStatus` on (at once when empty), a
  // host write that contains `written` (that is `written`, with `whole`) does not reach the
  // device, and `reply` (when not empty) comes back in its place; `times` such writes (-1: all),
  // until the status `untilStatus` (when not empty) is shown.
  struct LineFault {
    std::string written;
    std::string reply;
    std::string fromStatus;
    bool whole = false;
    int times = -1;
    std::string untilStatus;
  };
  static constexpr uint32_t kFaultReplyMs = 10;
  bool Shown(const std::string& status) const {
    return status.empty() || std::find(window.statuses.begin(), window.statuses.end(), status) !=
                                 window.statuses.end();
  }

  // From the status `fromStatus` on (at once when empty), host writes that contain `written`
  // (every write when empty) do not reach the device; `reply`, when not empty, answers them.
  LineFault& Deafen(std::string written = "", std::string fromStatus = "", std::string reply = "") {
    LineFault f;
    f.written = std::move(written);
    f.fromStatus = std::move(fromStatus);
    f.reply = std::move(reply);
    lineFaults.push_back(std::move(f));
    return lineFaults.back();
  }

  std::vector<LineFault> lineFaults;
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
