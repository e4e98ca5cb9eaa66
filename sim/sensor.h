// The digital SDI-12 sensor that hangs on the communication device's bus.
//
// It answers SDI-12 commands addressed to its address or to the wildcard '?', each answer
// starting with its address and ending in "\r\n"; commands it does not know are met with
// silence, as SDI-12 sensors do:
//   "a!"          acknowledge: "a"
//   "aI!"         identification: "a13" + vendor (8) + model (6) + version (3 digits) + serial
//   "aAb!"        change the address to b: "b"
//   "aX4!"        calibration: "a <text>" (firmware after 1.20)
//   "aX5<text>!"  set the calibration: "aOK"
//   "aX8!"        sensor type: "a<type>" (firmware 2.08 and later)
//   "aX9 <c>!"    set the sensor type: "aOK"
//   "aB!"         start the loader: "a" (or "aNo BSL" without one)
//   "apost!"      firmware check: "aCode Good!" or "aCode Corrupt!"
// Its loader listens on the sensor's serial line, which the communication device's
// pass-through mode connects to the host. Address, calibration and type live in information
// memory: erasing it brings back the factory values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/device_model.h"
#include "sim/loader.h"
#include "sim/setup.h"

namespace sim {

constexpr char kSensorUnit[] = "Digital Sensor";
constexpr char kFactoryAddress = '0';

// The sensor type code that a model name carries when nobody has set one.
int32_t DefaultSensorType(const std::string& model);

class SensorModel {
 public:
  SensorModel(const SensorSetup& setup, SimContext& context);

  // One SDI-12 command, from its address up to and including its '!'. Returns the answer, or
  // an empty text when the sensor stays silent.
  std::string Command(std::string_view command, uint64_t nowMs);
  // Bytes on the sensor's serial line (to its loader); replies go to `out`.
  void Serial(std::string_view bytes, uint64_t nowMs, int32_t baud, Emissions* out);
  void Tick(uint64_t nowMs) { loader_.Tick(nowMs); }

  Loader& loader() { return loader_; }
  // The firmware's faults, which a test may switch off between runs.
  FirmwareFaults& faults() { return setup_.faults; }
  char address() const { return address_; }
  const std::string& calibration() const { return calibration_; }
  int32_t type() const { return type_; }
  int32_t version() const { return version_; }
  std::string Identification() const;
  UnitState State() const;

 private:
  void FactoryValues();

  SensorSetup setup_;
  SimContext& context_;
  Loader loader_;
  int32_t version_;
  char address_;
  std::string calibration_;
  int32_t type_;
};

}  // namespace sim
