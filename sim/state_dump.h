// The simulator's record of a run, written at exit and after each programming:
//   <dir>/<unit>.flash.txt  each unit's flash as TI-TXT (the loader's own area left out)
//   <dir>/settings.txt      each unit's settings: a "[unit]" line, then key="value" lines
//   <dir>/refused.txt       every request a device refused, and why, one a line
// Each file is written beside its place and then renamed over it, so a reader never sees half.
#pragma once

#include <string>
#include <vector>

#include "sim/device_model.h"

namespace sim {

// The file name part of a unit: lower case, spaces as '-' ("Digital Sensor" -> digital-sensor).
std::string UnitFileName(const std::string& unit);
std::string SettingsText(const std::vector<UnitState>& units);
// Returns an empty text or what could not be written.
std::string WriteState(const std::string& dir, const DeviceModel& model, const SimContext& context);

}  // namespace sim
