/*
 * Models the communication device on top of InstrumentModel. Intercept sees each byte the firmware
 * takes before the instrument's own interpreter does, and switches the mode on the control
 * characters. In relay mode it gathers an SDI-12 command up to '!', has the sensor answer it, and
 * sends the answer after a bus time computed from both lengths. In pass-through mode it hands each
 * byte to the sensor's serial line at the loader's rate. Tick and ClearFaults reach both the
 * device and the sensor, and State reports them as two units.
 */
#include "sim/comm_device.h"

#include "sim/sim_text.h"

namespace sim {
namespace {

// The bus runs at 1200 baud: a command and its answer take about 9 ms a character.
constexpr uint32_t kBusSetupMs = 30;
// Worked example: the command "0M!" (3 characters) with an 8-character answer takes 30 + 9 × 11 =
// 129 ms before the answer leaves.
constexpr uint32_t kBusCharMs = 9;
constexpr uint32_t kPassThroughMs = 2;

// The text the state dump shows for the mode; the empty text is reached only for a value outside
// the three modes.
const char* ModeName(RelayMode mode) {
  switch (mode) {
    case RelayMode::kNormal:
      return "normal";
    case RelayMode::kRelay:
      return "SDI-12 relay";
    case RelayMode::kPassThrough:
      return "pass-through";
  }
  return "";
}

}  // namespace

// The sensor is built from the setup's sensor part when there is one, else from a default
// SensorSetup, and it shares the scenario's context.
CommDeviceModel::CommDeviceModel(const KindRow& row, const DeviceSetup& setup, SimContext& context)
    : InstrumentModel(row, setup, context),
      sensor_(setup.sensor ? *setup.sensor : SensorSetup{}, context) {}

void CommDeviceModel::Tick(uint64_t nowMs) {
  InstrumentModel::Tick(nowMs);
  sensor_.Tick(nowMs);
}

void CommDeviceModel::ClearFaults() {
  InstrumentModel::ClearFaults();
  sensor_.faults() = FirmwareFaults{};
  sensor_.loader().faults = LoaderFaults{};
}

// The mode and any half-gathered command are dropped before the base class restarts the firmware,
// so every restart begins in normal mode with an empty command.
void CommDeviceModel::FirmwareStarted(bool programmed) {
  mode_ = RelayMode::kNormal;
  command_.clear();
  InstrumentModel::FirmwareStarted(programmed);
}

// The three mode characters are swallowed (true) in every mode, so they never reach the
// interpreter or the sensor; only entering relay mode clears the gathered command.
bool CommDeviceModel::Intercept(char c, uint64_t nowMs, int32_t, Emissions* out) {
  switch (c) {
    case kNormalModeChar:
      mode_ = RelayMode::kNormal;
      return true;
    case kRelayModeChar:
      mode_ = RelayMode::kRelay;
      command_.clear();
      return true;
    case kPassThroughChar:
      mode_ = RelayMode::kPassThrough;
      return true;
    default:
      break;
  }
  switch (mode_) {
    case RelayMode::kNormal:
      // Returning false hands the byte to the instrument's own interpreter; only '|' is refused
      // and dropped here.
      if (c != kAttentionChar) return false;
      context_.Refuse(unit_, "|", "attention character outside the SDI-12 relay");
      return true;
    case RelayMode::kRelay:
      if (c == kAttentionChar) {
        command_.clear();
      } else if (c != '\r' && c != '\n') {
        // Once the command already holds kMaxSdiCommand (160) characters it is refused and
        // cleared, and the current character starts a new command.
        if (command_.size() >= kMaxSdiCommand) {
          context_.Refuse(unit_, command_, "SDI-12 command too long");
          command_.clear();
        }
        command_ += c;
        if (c == '!') {
          // The command includes its '!'; the bus time counts it and the answer, and the command
          // is cleared whether or not the sensor answers.
          std::string answer = sensor_.Command(command_, nowMs);
          const uint32_t busMs =
              kBusSetupMs + kBusCharMs * static_cast<uint32_t>(command_.size() + answer.size());
          command_.clear();
          if (!answer.empty()) Send(out, std::move(answer), busMs);
        }
      }
      return true;
    case RelayMode::kPassThrough: {
      Emissions replies;
      // Each byte reaches the sensor at its loader's rate, and each of its replies leaves
      // kPassThroughMs later than the sensor produced it.
      sensor_.Serial(std::string_view(&c, 1), nowMs, sensor_.loader().flash().layout().loaderBaud,
                     &replies);
      for (Emission& e : replies) Send(out, std::move(e.bytes), e.afterMs + kPassThroughMs);
      return true;
    }
  }
  return false;
}

std::vector<UnitState> CommDeviceModel::State() const {
  UnitState device = FirmwareState();
  // Index 3 places "mode" right after kind, version and running, the first three entries
  // FirmwareState writes.
  device.settings.insert(device.settings.begin() + 3, {"mode", ModeName(mode_)});
  return {device, sensor_.State()};
}

}  // namespace sim
