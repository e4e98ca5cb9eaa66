/*
 * Turns a mask of settings into the names a message shows, choosing the logger or instrument name
 * table by the kind's store; sensor kinds and kinds without settings give an empty string.
 */
#include "service/settings_kinds.h"

namespace {

// Names come out in the table's order, not bit order; mask bits with no table entry are dropped
// silently.
template <size_t N>
std::string Names(const SettingName (&names)[N], uint32_t mask) {
  std::string out;
  for (const SettingName& s : names) {
    if (!(mask & s.bit)) continue;
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

}  // namespace

std::string SettingNames(uint8_t kind, uint32_t mask) {
  switch (SettingsOfKind(kind).store) {
    case SettingsStore::kLogger:
      return Names(kLoggerSettingNames, mask);
    case SettingsStore::kInstrument:
      return Names(kInstrumentSettingNames, mask);
    case SettingsStore::kNone:
    case SettingsStore::kSensor:
      break;
  }
  return {};
}
