// Wires a simulated device (sim/) to a FakeLine, in virtual time: every piece the host writes
// is handed to the model with the clock's time and the rate the host set, and the model's
// answers are scheduled on the line to arrive when the model says. Answers sent at another
// rate than the host's are lost, as on a real line.
//
//   VirtualClock clock;
//   FakeLine line;
//   ScopedFakeOpener opener{line};
//   sim::SimContext context;
//   sim::Setup setup;
//   sim::BuildSetup(scenario, context, &setup);
//   SimOnFakeLine wire{line, *setup.line};
//   ... run the engine on "ttyUSB0", then look at setup.sensor->loader().flash() ...
#pragma once

#include "sim/device_model.h"
#include "tests/support/fake_serial_port.h"

namespace testing_support {

class SimOnFakeLine {
 public:
  SimOnFakeLine(FakeLine& line, sim::DeviceModel& model);
  ~SimOnFakeLine();
  SimOnFakeLine(const SimOnFakeLine&) = delete;
  SimOnFakeLine& operator=(const SimOnFakeLine&) = delete;

  // Answers that were lost because the host's rate differed from the device's.
  int lostAnswers = 0;

 private:
  FakeLine& line_;
  sim::DeviceModel& model_;
};

}  // namespace testing_support
