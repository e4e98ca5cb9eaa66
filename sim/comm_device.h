// The communication device (KVD or Vantor) with the digital sensor on its SDI-12 bus.
//
// Its firmware runs in one of three modes, switched by single control characters that it
// takes from the line in every mode and never answers:
//   '`'  normal: its own command interpreter (version, battery, hardware revision, baud, ...).
//   '['  SDI-12 relay: what the host sends up to a '!' is one SDI-12 command; the device puts it
//        on the bus and hands back the sensor's answer (nothing when the sensor stays silent).
//        '|' is the attention character: it starts a fresh command (a break on the bus) and is
//        otherwise harmless. Carriage returns and line feeds are dropped.
//   ']'  pass-through: every other byte goes unchanged to the sensor's serial line and every
//        byte from it comes back, so the host talks to the sensor's loader directly.
// It starts in normal mode, and returns to it whenever its firmware (re)starts. In normal mode
// '|' means nothing and is dropped.
#pragma once

#include <string>

#include "sim/instrument.h"
#include "sim/sensor.h"

namespace sim {

enum class RelayMode { kNormal, kRelay, kPassThrough };

constexpr char kNormalModeChar = '`';
constexpr char kRelayModeChar = '[';
constexpr char kPassThroughChar = ']';
constexpr char kAttentionChar = '|';
constexpr size_t kMaxSdiCommand = 160;

class CommDeviceModel : public InstrumentModel {
 public:
  CommDeviceModel(const KindRow& row, const DeviceSetup& setup, SimContext& context);

  void Tick(uint64_t nowMs) override;
  std::vector<UnitState> State() const override;
  void ClearFaults() override;

  SensorModel& sensor() { return sensor_; }
  RelayMode mode() const { return mode_; }

 protected:
  bool Intercept(char c, uint64_t nowMs, int32_t hostBaud, Emissions* out) override;
  void FirmwareStarted(bool programmed) override;

 private:
  SensorModel sensor_;
  RelayMode mode_ = RelayMode::kNormal;
  std::string command_;
};

}  // namespace sim
