/*
 * Models the SDI-12 sensor. Command parses one complete command and returns the answer, or an
 * empty text for silence, journaling each refusal. Serial passes bytes to the loader only while
 * the loader runs, and both first Tick it. The constructor wires loader callbacks: erasing
 * information memory restores factory address, calibration and type, and starting freshly
 * programmed firmware switches to versionAfter and reports to onProgrammed.
 */
#include "sim/sensor.h"

#include <cctype>

#include "sim/sim_text.h"

namespace sim {
namespace {

constexpr char kSdiVersion[] = "13";
// With the default setup, the identification reads "013QUORVAN RQ-LX 205SN00001": vendor and model
// are padded to their widths, the version is printed as three digits of version % 1000, and the
// serial is cut at 13 characters but not padded.
constexpr size_t kVendorWidth = 8, kModelWidth = 6, kSerialWidth = 13;
constexpr size_t kCalibrationCapacity = 127;
constexpr int32_t kCalibrationFromVersion = 121;
constexpr int32_t kTypeQueryFromVersion = 208;

std::string Padded(std::string text, size_t width) {
  // resize both pads short text with spaces and cuts longer text to the width.
  text.resize(width, ' ');
  return text;
}

bool ValidAddress(char c) {
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int32_t DefaultSensorType(const std::string& model) {
  if (model == "K4M") return 'z';
  if (model == "RQ-LX") return '}';
  if (model == "RQ-LV") return 127;
  // Any model name other than the three listed gets this last code.
  return '~';
}

SensorModel::SensorModel(const SensorSetup& setup, SimContext& context)
    : setup_(setup),
      context_(context),
      loader_(kSensorUnit, kStandardLayout, context),
      version_(setup.version),
      address_(setup.address),
      calibration_(setup.calibration),
      type_(setup.type ? setup.type : DefaultSensorType(setup.model)) {
  // Loader faults are copied once, at construction.
  loader_.faults = setup.loader;
  // Both callbacks capture this, so the loader must not call them after the sensor is gone.
  loader_.onInfoErased = [this] { FactoryValues(); };
  loader_.onFirmwareStart = [this](bool programmed) {
    if (!programmed) return;
    // A versionAfter of 0 keeps the current version.
    if (setup_.versionAfter) version_ = setup_.versionAfter;
    if (context_.onProgrammed) context_.onProgrammed(kSensorUnit);
  };
}

void SensorModel::FactoryValues() {
  address_ = kFactoryAddress;
  calibration_.clear();
  type_ = DefaultSensorType(setup_.model);
}

std::string SensorModel::Identification() const {
  std::string serial = setup_.serial.substr(0, kSerialWidth);
  return Format("%c%s%s%s%03d%s", address_, kSdiVersion,
                Padded(setup_.vendor, kVendorWidth).c_str(),
                Padded(setup_.model, kModelWidth).c_str(), version_ % 1000, serial.c_str());
}

std::string SensorModel::Command(std::string_view command, uint64_t nowMs) {
  Tick(nowMs);
  const std::string request(command);
  // While the loader runs, every command is refused silently, "aB!" included.
  if (loader_.Running()) {
    context_.Refuse(kSensorUnit, request, "the sensor is in its loader");
    return {};
  }
  if (command.size() < 2 || command.back() != '!') {
    context_.Refuse(kSensorUnit, request, "not an SDI-12 command");
    return {};
  }
  const char to = command[0];
  // The wildcard '?' reaches every command, the address change included.
  if (to != '?' && to != address_) {
    context_.Refuse(kSensorUnit, request, "addressed to another sensor");
    return {};
  }
  // The body drops the address and the '!', so "0!" has an empty body and is acknowledged.
  const std::string_view body = command.substr(1, command.size() - 2);
  const std::string a(1, address_);
  if (body.empty()) return a + "\r\n";
  if (body == "I") return Identification() + "\r\n";
  if (body.size() == 2 && body[0] == 'A') {
    if (!ValidAddress(body[1])) {
      context_.Refuse(kSensorUnit, request, "not an address");
      return {};
    }
    address_ = body[1];
    return std::string(1, address_) + "\r\n";
  }
  // Below version 121, X4 and X5 fall through to "unknown SDI-12 command".
  if (body == "X4" && version_ >= kCalibrationFromVersion) return a + " " + calibration_ + "\r\n";
  if (body.substr(0, 2) == "X5" && version_ >= kCalibrationFromVersion) {
    const std::string_view text = body.substr(2);
    // Calibration text must be 1 to 127 characters.
    if (text.empty() || text.size() > kCalibrationCapacity) {
      context_.Refuse(kSensorUnit, request, "calibration empty or too long");
      return {};
    }
    calibration_ = std::string(text);
    return a + "OK\r\n";
  }
  if (body == "X8" && version_ >= kTypeQueryFromVersion)
    return a + static_cast<char>(type_) + "\r\n";
  // Exactly one character must follow "X9 ", and the type becomes that byte's code.
  if (body.size() == 4 && body.substr(0, 3) == "X9 ") {
    const auto code = static_cast<unsigned char>(body[3]);
    if (code == 0 || code == 255) {
      context_.Refuse(kSensorUnit, request, "not a sensor type");
      return {};
    }
    type_ = code;
    return a + "OK\r\n";
  }
  if (body == "B") {
    if (!loader_.Start(nowMs)) {
      context_.Refuse(kSensorUnit, request, "no loader");
      // This is the one refusal that still answers, with "No BSL" after the address.
      return a + "No BSL\r\n";
    }
    return a + "\r\n";
  }
  if (body == "post") {
    // The code is reported good only when the loader holds a valid application and no corruptCheck
    // fault is set.
    const bool good = loader_.applicationValid() && !setup_.faults.corruptCheck;
    return a + (good ? "Code Good!" : "Code Corrupt!") + "\r\n";
  }
  context_.Refuse(kSensorUnit, request, "unknown SDI-12 command");
  return {};
}

void SensorModel::Serial(std::string_view bytes, uint64_t nowMs, int32_t baud, Emissions* out) {
  Tick(nowMs);
  // Bytes are dropped while the firmware runs.
  if (!loader_.Running()) return;  // the firmware does not listen on this line
  loader_.Receive(bytes, nowMs, baud, out);
}

UnitState SensorModel::State() const {
  UnitState s;
  s.name = kSensorUnit;
  s.flash = &loader_.flash();
  s.settings = {
      {"identification", Identification()},
      {"version", Format("%d", version_)},
      {"running", loader_.Running() ? "loader" : "firmware"},
      {"application valid", loader_.applicationValid() ? "yes" : "no"},
      {"address", std::string(1, address_)},
      {"calibration", calibration_},
      {"type", Format("%d", type_)},
  };
  return s;
}

}  // namespace sim
