// A line that loses or damages bytes, or adds stray ones (noise), in both directions, around any
// device model. The damage is drawn from a seeded generator, so a run can be repeated exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "sim/device_model.h"
#include "sim/setup.h"

namespace sim {

class FaultyLine : public DeviceModel {
 public:
  FaultyLine(std::unique_ptr<DeviceModel> device, const LineFaults& faults);

  void Receive(std::string_view bytes, uint64_t nowMs, int32_t hostBaud, Emissions* out) override;
  void Tick(uint64_t nowMs) override { device_->Tick(nowMs); }
  int32_t Baud() const override { return device_->Baud(); }
  std::vector<UnitState> State() const override;

  DeviceModel& device() { return *device_; }
  // The line is mended: no more bytes are lost or damaged.
  void ClearFaults() { faults_.lossRate = faults_.corruptRate = faults_.noiseRate = 0; }
  uint64_t lost() const { return lost_; }
  uint64_t corrupted() const { return corrupted_; }
  uint64_t added() const { return added_; }

 private:
  std::string Damage(std::string_view bytes);

  std::unique_ptr<DeviceModel> device_;
  LineFaults faults_;
  std::mt19937 random_;
  uint64_t lost_ = 0, corrupted_ = 0, added_ = 0;
};

}  // namespace sim
