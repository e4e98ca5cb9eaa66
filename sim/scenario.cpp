/*
 * Turns a scenario into models. ReadScenarioJson walks the top-level JSON keys into Scenario,
 * handing a sensor object to ReadSensor and each fault entry to ApplyFault, which also serves
 * single named faults. Every reader returns an empty text or a message and stops at the first
 * problem, so values read before it stay set and later keys stay unread. BuildSetup checks the
 * kind and setting words, creates the model (a CommDeviceModel with its sensor for that family),
 * loads flash into each loader and powers it up, then hands the device to a FaultyLine.
 */
#include "sim/scenario.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/kinds.h"
#include "sim/sim_text.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr uint16_t kNop = 0x4303;
constexpr uint32_t kStandInWords = 32;

// Strings come back unquoted and booleans as "true" or "false"; any other value comes back as its
// JSON text, so the number 300 becomes "300" and can go through the text parsers below.
std::string Text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

std::string ReadVersion(const json& value, int32_t* version) {
  const auto v = ParseVersion(Text(value));
  if (!v) return "a version is written like \"1.30\"";
  *version = *v;
  return {};
}

// Bounds are inclusive; on failure *number is left as it was and the message gives the range.
std::string ReadNumber(std::string_view text, int64_t low, int64_t high, int64_t* number) {
  const auto n = ParseDecimal(text);
  if (!n || *n < low || *n > high)
    return Format("expected a number from %lld to %lld", static_cast<long long>(low),
                  static_cast<long long>(high));
  *number = *n;
  return {};
}

std::string ReadRate(std::string_view text, double* rate) {
  const std::string t(text);
  char* end = nullptr;
  const double r = std::strtod(t.c_str(), &end);
  // Rejects an empty text, trailing characters ("0.5x" stops strtod at 'x') and anything outside 0
  // to 1; written as a negation, the test also rejects NaN.
  if (t.empty() || *end || !(r >= 0 && r <= 1)) return "expected a rate from 0 to 1";
  *rate = r;
  return {};
}

// A fault named on its own with an empty value switches on. Text turns JSON true into "true", so
// booleans work too; "false", "0" or any other word switches off.
bool Flag(std::string_view value) {
  return value.empty() || value == "true" || value == "1" || value == "yes";
}

std::string ReadSensor(const json& j, SensorSetup* s, Scenario* scenario) {
  std::string why;
  for (const auto& [key, value] : j.items()) {
    const std::string text = Text(value);
    if (key == "model")
      s->model = text;
    else if (key == "vendor")
      s->vendor = text;
    else if (key == "serial")
      s->serial = text;
    else if (key == "version")
      why = ReadVersion(value, &s->version);
    else if (key == "version_after")
      why = ReadVersion(value, &s->versionAfter);
    else if (key == "address") {
      // Any single character is taken here; only the SDI-12 address change checks for a letter or
      // digit.
      if (text.size() != 1) return "sensor address: one character";
      s->address = text[0];
    } else if (key == "calibration")
      s->calibration = text;
    else if (key == "type") {
      int64_t n = 0;
      // Codes 0 and 255 are outside the range, the same two that "aX9" refuses; a type of 0 would
      // mean the model's default.
      why = ReadNumber(text, 1, 254, &n);
      s->type = static_cast<int32_t>(n);
    } else if (key == "in_loader")
      s->inLoader = Flag(text);
    else if (key == "faults") {
      for (const auto& [fault, v] : value.items()) {
        // Each name gets the "sensor-" prefix, so ApplyFault writes the sensor's faults; its
        // message already names the fault and is returned as it is.
        if (!(why = ApplyFault("sensor-" + fault, Text(v), scenario)).empty()) return why;
      }
    } else
      return "sensor: unknown key \"" + key + "\"";
    if (!why.empty()) return "sensor " + key + ": " + why;
  }
  return {};
}

// Repeats the 16-bit kNop kStandInWords times, low byte first, giving 64 bytes.
std::vector<uint8_t> StandInFirmware() {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < kStandInWords; ++i) {
    bytes.push_back(kNop & 0xFF);
    bytes.push_back(kNop >> 8);
  }
  return bytes;
}

// Loads the present firmware: the file, or the stand-in with every vector at its start.
std::string LoadFirmware(Loader& loader, const std::string& file, bool inLoader) {
  Flash& flash = loader.flash();
  if (file.empty()) {
    const uint32_t start = flash.layout().mainStart;
    flash.Preload(start, StandInFirmware());
    std::array<uint16_t, kVectorCount> vectors{};
    // Vectors hold 16 bits, so only the low half of the start address goes into each one.
    vectors.fill(static_cast<uint16_t>(start & 0xFFFF));
    flash.SetVectors(vectors);
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "cannot read " + file;
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sections;
    // The whole file is read as text; each section is then preloaded at its own address, and a
    // parse error is reported with the file name in front.
    const std::string why = ReadTiTxt(text.str(), &sections);
    if (!why.empty()) return file + ": " + why;
    for (const auto& [address, bytes] : sections) flash.Preload(address, bytes);
  }
  // Runs for both sources, so a scenario with inLoader set marks even a loaded file as not a valid
  // application.
  loader.SetApplicationValid(!inLoader);
  return {};
}

}  // namespace

// Underscores become hyphens first, so "power_off_ms" and "power-off-ms" both match. A "sensor-"
// name creates a default SensorSetup if none exists, and both the firmware and loader references
// below then point into it.
std::string ApplyFault(std::string_view name, std::string_view value, Scenario* scenario) {
  std::string n(name);
  for (char& c : n)
    if (c == '_') c = '-';
  const bool sensor = n.rfind("sensor-", 0) == 0;
  if (sensor) {
    n.erase(0, 7);
    if (!scenario->device.sensor) scenario->device.sensor = SensorSetup{};
  }
  FirmwareFaults& firmware = sensor ? scenario->device.sensor->faults : scenario->device.faults;
  LoaderFaults& loader = sensor ? scenario->device.sensor->loader : scenario->device.loader;
  int64_t number = 0;
  std::string why;
  if (n == "echo")
    firmware.echo = Flag(value);
  else if (n == "slow") {
    why = ReadNumber(value, 0, 60000, &number);
    firmware.slowMs = static_cast<uint32_t>(number);
  } else if (n == "corrupt-check")
    firmware.corruptCheck = Flag(value);
  else if (n == "data-flash-fail")
    firmware.dataFlashFail = Flag(value);
  else if (n == "no-loader")
    loader.missing = Flag(value);
  else if (n == "silent-after-blocks") {
    why = ReadNumber(value, 0, 100000, &number);
    loader.silentAfterBlocks = static_cast<int32_t>(number);
  } else if (n == "power-loss-at-block") {
    why = ReadNumber(value, 1, 100000, &number);
    loader.powerLossAtBlock = static_cast<int32_t>(number);
  } else if (n == "power-off-ms") {
    why = ReadNumber(value, 0, 3'600'000, &number);
    loader.powerOffMs = static_cast<uint32_t>(number);
  } else if (n == "low-battery" && !sensor) {
    firmware.lowBattery = Flag(value);
  } else if (n == "loss" && !sensor) {
    why = ReadRate(value, &scenario->line.lossRate);
  } else if (n == "corruption" && !sensor) {
    why = ReadRate(value, &scenario->line.corruptRate);
  } else if (n == "noise" && !sensor) {
    why = ReadRate(value, &scenario->line.noiseRate);
  } else if (n == "seed" && !sensor) {
    why = ReadNumber(value, 0, UINT32_MAX, &number);
    scenario->line.seed = static_cast<uint32_t>(number);
  } else {
    return "unknown fault \"" + std::string(name) + "\"";
  }
  // A successful fault returns the empty why unchanged.
  return why.empty() ? why : "fault " + std::string(name) + ": " + why;
}

std::string ReadScenarioJson(const std::string& text, Scenario* scenario) {
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  DeviceSetup& d = scenario->device;
  std::string why;
  // nlohmann::json keeps object keys sorted, so keys are applied alphabetically and not in file
  // order. "faults" comes before "sensor", which means a "sensor": null removes sensor faults that
  // "faults" set with the "sensor-" prefix.
  for (const auto& [key, value] : j.items()) {
    const std::string t = Text(value);
    int64_t number = 0;
    if (key == "kind") {
      // A number names a kind only as a whole number of one; any other number, however large,
      // is no kind (and is never converted to one).
      const KindRow* row = nullptr;
      if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n <= UINT8_MAX) row = FindKind(static_cast<uint8_t>(n));
      } else if (value.is_string()) {
        // A string is looked up as a kind name; a number that is signed, fractional or above 255
        // leaves row null.
        row = FindKind(t);
      }
      if (!row) return "unknown kind " + t;
      d.kind = row->kind;
    } else if (key == "version")
      why = ReadVersion(value, &d.version);
    else if (key == "version_after")
      why = ReadVersion(value, &d.versionAfter);
    else if (key == "hardware_revision")
      d.hardwareRevision = t;
    else if (key == "battery") {
      why = ReadNumber(t, 0, 100, &number);
      d.battery = static_cast<int32_t>(number);
    } else if (key == "old_firmware")
      d.oldFirmware = Flag(t);
    else if (key == "resets") {
      why = ReadNumber(t, 0, 65535, &number);
      d.resets = static_cast<int32_t>(number);
    } else if (key == "clock") {
      why = ReadNumber(t, 0, INT32_MAX, &number);
      d.clock = number;
    } else if (key == "settings") {
      // Every setting value is stored as text, and a repeated word replaces the earlier one.
      if (!value.is_object()) return "settings: an object of setting word and value";
      for (const auto& [word, v] : value.items()) d.settings[word] = Text(v);
    } else if (key == "in_loader")
      d.inLoader = Flag(t);
    else if (key == "flash")
      d.flashFile = t;
    else if (key == "faults") {
      if (!value.is_object()) return "faults: an object of fault name and value";
      for (const auto& [fault, v] : value.items())
        if (!(why = ApplyFault(fault, Text(v), scenario)).empty()) return why;
    } else if (key == "sensor") {
      // null removes the sensor. An object overlays its keys on the existing or a default sensor,
      // so "sensor": {} gives the default sensor.
      if (value.is_null()) {
        d.sensor.reset();
        continue;
      }
      if (!value.is_object()) return "sensor: an object";
      if (!d.sensor) d.sensor = SensorSetup{};
      if (!(why = ReadSensor(value, &*d.sensor, scenario)).empty()) return why;
    } else {
      return "unknown key \"" + key + "\"";
    }
    // A message from any reader in this loop is prefixed with the key that caused it.
    if (!why.empty()) return key + ": " + why;
  }
  return {};
}

std::string BuildSetup(const Scenario& scenario, SimContext& context, Setup* setup) {
  const KindRow* row = FindKind(scenario.device.kind);
  if (!row) return Format("no device kind %u", scenario.device.kind);
  // Spaces on both ends let " word " match whole words only. With settings "rate cal", the key
  // "cal 3" yields the word "cal", which is found.
  const std::string words = std::string(" ") + row->settings + " ";
  for (const auto& [key, value] : scenario.device.settings) {
    std::string_view rest = key;
    const std::string word(NextWord(&rest));
    if (words.find(" " + word + " ") == std::string::npos)
      return Format("a %s has no setting \"%s\"", row->name, key.c_str());
  }
  std::unique_ptr<InstrumentModel> device;
  // The handles into the model are taken before the unique_ptr is moved; moving the pointer does
  // not move the object, so they stay valid while the line owns the device.
  if (row->family == Family::kCommDevice) {
    auto comm = std::make_unique<CommDeviceModel>(*row, scenario.device, context);
    setup->commDevice = comm.get();
    setup->sensor = &comm->sensor();
    device = std::move(comm);
  } else {
    device = std::make_unique<InstrumentModel>(*row, scenario.device, context);
  }
  setup->device = device.get();
  std::string why =
      LoadFirmware(device->loader(), scenario.device.flashFile, scenario.device.inLoader);
  if (!why.empty()) return why;
  device->loader().PowerUp(0);
  if (setup->sensor) {
    // Without a sensor setup, the sensor gets an empty file name, and so StandInFirmware, and does
    // not start in its loader.
    const bool inLoader = scenario.device.sensor && scenario.device.sensor->inLoader;
    why = LoadFirmware(setup->sensor->loader(),
                       scenario.device.sensor ? scenario.device.sensor->flashFile : std::string(),
                       inLoader);
    if (!why.empty()) return why;
    setup->sensor->loader().PowerUp(0);
  }
  setup->line = std::make_unique<FaultyLine>(std::move(device), scenario.line);
  return {};
}

void ClearFaults(Setup* setup) {
  // Both members are checked, so this works on an empty or partly built setup.
  if (setup->line) setup->line->ClearFaults();
  if (setup->device) setup->device->ClearFaults();
}

}  // namespace sim
