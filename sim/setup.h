// What a scenario sets up: the device on the line, the sensor it may carry, and the faults.
// Filled from command-line flags or a JSON file (sim/scenario.h), or directly by tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/loader.h"

namespace sim {

// Faults of a device's firmware.
struct FirmwareFaults {
  bool echo = false;           // repeats every byte it hears
  uint32_t slowMs = 0;         // added to every answer's delay
  bool corruptCheck = false;   // the firmware check reports corrupt code
  bool dataFlashFail = false;  // erasing stored data reports a broken data flash
  bool lowBattery = false;     // the battery reads kLowBatteryPercent whatever it holds
};

constexpr int32_t kLowBatteryPercent = 5;

struct SensorSetup {
  std::string model = "RQ-LX";  // model field of the identification (K4M, RQ-LX, RQ-LV)
  std::string vendor = "QUORVAN";
  std::string serial = "SN00001";
  int32_t version = 205;
  int32_t versionAfter = 0;  // version after programming; 0 keeps the version
  char address = '0';
  std::string calibration = "1.000 0.000 25.0";
  int32_t type = 0;       // sensor type code; 0 takes the model's
  bool inLoader = false;  // starts in its loader, as after an interrupted update
  std::string flashFile;  // TI-TXT file with the flash it holds; empty: a stand-in firmware
  FirmwareFaults faults;
  LoaderFaults loader;
};

struct DeviceSetup {
  uint8_t kind = 13;
  int32_t version = 0;       // 0 takes the kind's default
  int32_t versionAfter = 0;  // version after programming; 0 keeps the version
  std::string hardwareRevision = "B";
  int32_t battery = 85;                         // percent
  bool oldFirmware = false;                     // loggers: refuses "get", has the "show" page
  int32_t resets = 0;                           // old firmware's reset count
  int64_t clock = 0;                            // device clock at start, seconds since 2000-01-01
  std::map<std::string, std::string> settings;  // by setting word; list entries "cal 3"
  bool inLoader = false;
  std::string flashFile;  // TI-TXT file to preload as the present firmware
  FirmwareFaults faults;
  LoaderFaults loader;
  std::optional<SensorSetup> sensor;  // communication devices carry one by default
};

// Faults of the line itself.
struct LineFaults {
  double lossRate = 0;     // share of bytes lost, each direction
  double corruptRate = 0;  // share of bytes with one bit flipped, each direction
  double noiseRate = 0;    // chance, after each byte, of a stray byte from nowhere
  uint32_t seed = 1;
};

struct Scenario {
  DeviceSetup device;
  LineFaults line;
};

}  // namespace sim
