// The simulator's record of a run, written at exit and after each programming:
//   <dir>/<unit>.flash.txt  each unit's flash as TI-TXT (the loader's own area left out)
//   <dir>/settings.txt      each unit's settings: a "[unit]" line, then key="value" lines
//   <dir>/refused.txt       every request a device refused, and why, one a line
// Each file is written beside its place and then renamed over it, so a reader never sees half.
//
// A simulator started on a folder that holds such a record comes up as its device would when
// power returns (ReadState): the flash as it was, the firmware when its application is complete
// and the loader otherwise, the settings as they were. Only what a device keeps without power
// comes back: its modes, its baud rate and an unsaved radio setting do not.
#pragma once

#include <string>
#include <vector>

#include "sim/device_model.h"
#include "sim/setup.h"

namespace sim {

// The file name part of a unit: lower case, spaces as '-' ("Digital Sensor" -> digital-sensor).
std::string UnitFileName(const std::string& unit);
std::string SettingsText(const std::vector<UnitState>& units);
// Returns an empty text or what could not be written.
std::string WriteState(const std::string& dir, const DeviceModel& model, const SimContext& context);
// Applies the record in `dir` to `scenario`, whose device kind must be the record's. Sets `*found`
// when the folder holds a record. Returns an empty text or what is wrong.
std::string ReadState(const std::string& dir, Scenario* scenario, bool* found);

}  // namespace sim
