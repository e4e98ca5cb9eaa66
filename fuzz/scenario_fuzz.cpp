// Feeds arbitrary JSON scenarios to the simulator's reader, and builds the models of every
// scenario it accepts: a scenario file is the simulator's input as a device's answers are the
// updater's. A built setup must come up and answer a first command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::Scenario scenario;
  if (!sim::ReadScenarioJson(text, &scenario).empty()) return 0;
  // A scenario names a flash file to load: not from here.
  scenario.device.flashFile.clear();
  if (scenario.device.sensor) scenario.device.sensor->flashFile.clear();
  sim::SimContext context;
  sim::Setup setup;
  if (!sim::BuildSetup(scenario, context, &setup).empty()) return 0;
  sim::Emissions out;
  setup.line->Receive("get -ver\r", 1000, 0, &out);
  setup.line->Tick(5000);
  setup.line->State();
  return 0;
}
