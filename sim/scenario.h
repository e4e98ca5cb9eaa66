// Scenarios: reading them from JSON or from command-line options, and building the models.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sim/comm_device.h"
#include "sim/device_model.h"
#include "sim/faulty_line.h"
#include "sim/instrument.h"
#include "sim/setup.h"

namespace sim {

// Reads a JSON scenario (see quorbsl-sim --help). Returns an empty text or what is wrong.
std::string ReadScenarioJson(const std::string& text, Scenario* scenario);
// Applies one fault by name ("echo", "slow=300", "sensor-no-loader", ...). Returns an empty
// text or what is wrong.
std::string ApplyFault(std::string_view name, std::string_view value, Scenario* scenario);

// The models of a scenario: the whole line (faults included) and direct handles to its parts.
struct Setup {
  std::unique_ptr<FaultyLine> line;
  InstrumentModel* device = nullptr;
  CommDeviceModel* commDevice = nullptr;  // when the device is a communication device
  SensorModel* sensor = nullptr;
};

// Builds the models and loads their flash: the scenario's TI-TXT file or a small stand-in
// firmware. Returns an empty text or what is wrong.
std::string BuildSetup(const Scenario& scenario, SimContext& context, Setup* setup);
// Switches every fault of the setup off: the line's, the device's and its sensor's.
void ClearFaults(Setup* setup);

}  // namespace sim
