/*
 * Saves a run's record and reads it back. WriteState takes each unit's state from the model,
 * writes one TI-TXT file per unit that has flash, then the settings of all units, then the refused
 * requests, each through a temporary file renamed into place; it stops at the first failure.
 * ReadState parses settings.txt into key/value maps per unit, checks that the record belongs to
 * the scenario's device kind, fills the DeviceSetup from the device's unit and, for a comm device,
 * the SensorSetup from the sensor unit, and points both at their flash files. Values go out
 * escaped by Printable and come back through Unprintable.
 */
#include "sim/state_dump.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/flash.h"
#include "sim/kinds.h"
#include "sim/sensor.h"
#include "sim/sim_text.h"

namespace sim {
namespace {

// Returns an empty text on success; fclose runs even when fwrite fell short, so the file is closed
// on both paths before the error is reported.
std::string WriteFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".part";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return Format("cannot create %s: %s", temp.c_str(), std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return Format("cannot write %s", temp.c_str());
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    return Format("cannot rename %s: %s", temp.c_str(), std::strerror(errno));
  return {};
}

// The inverse of Printable(): "\\r", "\\n", "\\\\" and "\\xNN" back to their bytes. False for
// an escape it does not know.
bool Unprintable(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // A backslash at the very end has no escape letter and fails.
    if (++i >= text.size()) return false;
    if (text[i] == 'r') {
      *out += '\r';
    } else if (text[i] == 'n') {
      *out += '\n';
    } else if (text[i] == '\\') {
      *out += '\\';
    } else if (text[i] == 'x' && i + 2 < text.size()) {
      // Two characters must follow 'x' (checked above); e.g. "\x7F" adds the byte 0x7F and skips
      // past both digits.
      const auto byte = ParseHex(text.substr(i + 1, 2));
      if (!byte) return false;
      *out += static_cast<char>(*byte);
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

using UnitSettings = std::map<std::string, std::string>;

// settings.txt by unit, or what is wrong with it.
std::string ReadSettingsText(const std::string& text, std::map<std::string, UnitSettings>* units) {
  std::istringstream lines(text);
  std::string line, unit;
  // `number` counts every line from 1, empty ones included, so errors name the line as a text
  // editor shows it.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      // Mentioning a unit creates its entry even when no key follows; a later header with the same
      // name keeps adding to that entry.
      unit = line.substr(1, line.size() - 2);
      (*units)[unit];
      continue;
    }
    const size_t eq = line.find('=');
    std::string value;
    // A key line needs an open unit, an '=', and a value opening right after '=' and closing at
    // the line's end; e.g. kind="rk20" has eq 4 and size 11, so the 4 bytes from 6 are unescaped.
    // A repeated key keeps its last value.
    if (unit.empty() || eq == std::string::npos || line.size() < eq + 3 || line[eq + 1] != '"' ||
        line.back() != '"' ||
        !Unprintable(std::string_view(line).substr(eq + 2, line.size() - eq - 3), &value))
      return Format("settings.txt line %d is not [unit] or key=\"value\"", number);
    (*units)[unit][line.substr(0, eq)] = value;
  }
  return {};
}

// The decimal number under `key` when it lies from `low` to `high` (not negative), or -1.
int64_t Number(const UnitSettings& u, const std::string& key, int64_t low, int64_t high) {
  // Callers pass a low of at least 0, so -1 never collides with an accepted value; it stands for
  // missing, unparsable or out of range alike.
  const auto it = u.find(key);
  if (it == u.end()) return -1;
  const std::optional<int64_t> n = ParseDecimal(it->second);
  return n && *n >= low && *n <= high ? *n : -1;
}

std::string ReadFlag(const UnitSettings& u, bool* inLoader) {
  const auto it = u.find("application valid");
  if (it == u.end() || (it->second != "yes" && it->second != "no"))
    return "no \"application valid\" of yes or no";
  *inLoader = it->second == "no";
  return {};
}

std::string ReadDevice(const KindRow& row, const UnitSettings& u, DeviceSetup* d) {
  // What the record holds beside the settings, and what a device does not keep without power.
  static const char* const kNotSettings[] = {
      "kind",          "version",    "running", "mode",       "application valid",
      "data erasures", "clock base", "radio",   "radio saved"};
  std::string why = ReadFlag(u, &d->inLoader);
  if (!why.empty()) return why;
  // The version is required and must have the "M.mp" form ParseVersion accepts.
  const auto version = u.count("version") ? ParseVersion(u.at("version")) : std::nullopt;
  if (!version) return "no firmware version";
  d->version = *version;
  // Without a clock base, d->clock keeps whatever the scenario already held.
  if (u.count("clock base")) {
    d->clock = Number(u, "clock base", 0, INT32_MAX);
    if (d->clock < 0) return "a clock base that is not a number";
  }
  // The kind's setting words padded with spaces, so a key matches only a whole word: " w " is not
  // found inside " sw ".
  const std::string words = std::string(" ") + row.settings + " ";
  for (const auto& [key, value] : u) {
    if (std::find(std::begin(kNotSettings), std::end(kNotSettings), key) != std::end(kNotSettings))
      continue;
    std::string_view rest = key;
    // Only the key's first word is checked against the kind's words.
    if (words.find(" " + std::string(NextWord(&rest)) + " ") == std::string::npos)
      return Format("a %s has no setting \"%s\"", row.name, key.c_str());
    d->settings[key] = value;
  }
  // The radio module comes back with what it saved.
  if (u.count("radio saved")) {
    unsigned channel = 0, subchannel = 0;
    if (std::sscanf(u.at("radio saved").c_str(), "rch=%X rsch=%X", &channel, &subchannel) != 2)
      return "a \"radio saved\" that is not rch=<hex> rsch=<hex>";
    d->settings["rch"] = Format("%X", channel);
    d->settings["rsch"] = Format("%X", subchannel);
  }
  return {};
}

std::string ReadSensor(const UnitSettings& u, SensorSetup* s) {
  std::string why = ReadFlag(u, &s->inLoader);
  if (!why.empty()) return why;
  // All checks run before any field but inLoader is written, so a failure leaves the rest of *s as
  // it was.
  const int64_t version = Number(u, "version", 0, 999);
  const int64_t type = Number(u, "type", 1, 254);
  if (version < 0) return "no firmware version";
  if (type < 0) return "no sensor type";
  // The address must be exactly one character, which becomes the sensor's address byte.
  if (!u.count("address") || u.at("address").size() != 1) return "no address";
  if (!u.count("calibration")) return "no calibration";
  s->version = static_cast<int32_t>(version);
  s->type = static_cast<int32_t>(type);
  s->address = u.at("address")[0];
  s->calibration = u.at("calibration");
  return {};
}

}  // namespace

std::string UnitFileName(const std::string& unit) {
  std::string out;
  for (char c : unit)
    out += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string SettingsText(const std::vector<UnitState>& units) {
  std::string out;
  for (const UnitState& u : units) {
    out += "[" + u.name + "]\n";
    for (const auto& [key, value] : u.settings)
      out += key + "=\"" + Printable(value, value.size()) + "\"\n";
  }
  return out;
}

std::string WriteState(const std::string& dir, const DeviceModel& model,
                       const SimContext& context) {
  const std::vector<UnitState> units = model.State();
  std::string why;
  for (const UnitState& u : units) {
    // Units without flash get no .flash.txt file.
    if (!u.flash) continue;
    why = WriteFile(dir + "/" + UnitFileName(u.name) + ".flash.txt", u.flash->ToTiTxt());
    if (!why.empty()) return why;
  }
  why = WriteFile(dir + "/settings.txt", SettingsText(units));
  if (!why.empty()) return why;
  std::string refused;
  for (const std::string& line : context.refused) refused += line + "\n";
  return WriteFile(dir + "/refused.txt", refused);
}

std::string ReadState(const std::string& dir, Scenario* scenario, bool* found) {
  *found = false;
  std::ifstream in(dir + "/settings.txt", std::ios::binary);
  // A folder without settings.txt holds no record: an empty text with *found still false, not an
  // error.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::map<std::string, UnitSettings> units;
  std::string why = ReadSettingsText(text.str(), &units);
  if (!why.empty()) return dir + ": " + why;
  DeviceSetup& d = scenario->device;
  const KindRow* row = FindKind(d.kind);
  if (!row) return Format("no device kind %u", d.kind);
  const auto device = units.find(row->name);
  // The unit named after the device kind must also carry that kind's token under "kind"; otherwise
  // the record belongs to another device.
  if (device == units.end() || !device->second.count("kind") ||
      device->second.at("kind") != row->token)
    return Format("%s holds the state of another device than a %s", dir.c_str(), row->name);
  if (!(why = ReadDevice(*row, device->second, &d)).empty())
    return Format("%s, %s: %s", dir.c_str(), row->name, why.c_str());
  // Same naming as WriteState uses, so the flash file written for this unit is the one loaded.
  d.flashFile = dir + "/" + UnitFileName(row->name) + ".flash.txt";
  if (row->family == Family::kCommDevice) {
    const auto sensor = units.find(kSensorUnit);
    if (sensor == units.end()) return Format("%s holds no %s", dir.c_str(), kSensorUnit);
    // A comm device whose scenario had no sensor gets a default one, which ReadSensor then fills.
    if (!d.sensor) d.sensor = SensorSetup{};
    if (!(why = ReadSensor(sensor->second, &*d.sensor)).empty())
      return Format("%s, %s: %s", dir.c_str(), kSensorUnit, why.c_str());
    d.sensor->flashFile = dir + "/" + UnitFileName(kSensorUnit) + ".flash.txt";
  }
  *found = true;
  return {};
}

}  // namespace sim
