/*
 * Wraps any device model so that the bytes in both directions pass through Damage, which draws
 * noise, loss and corruption from one seeded generator. Both directions share that generator, so
 * the damage depends on the order of the traffic. The three counters are shown as an extra "line"
 * unit after the device's own units.
 */
#include "sim/faulty_line.h"

#include "sim/sim_text.h"

namespace sim {

FaultyLine::FaultyLine(std::unique_ptr<DeviceModel> device, const LineFaults& faults)
    : device_(std::move(device)), faults_(faults), random_(faults.seed) {}

// Per byte: a noise draw may first add a random byte before it, then one draw r chooses the byte's
// fate. With lossRate 0.1 and corruptRate 0.2, r = 0.05 drops it, r = 0.25 flips one random bit,
// and r = 0.5 keeps it; loss and corruption therefore never hit the same byte.
std::string FaultyLine::Damage(std::string_view bytes) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> bit(0, 7);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::string kept;
  for (char c : bytes) {
    // With a zero noise rate no noise draw is taken, so the sequence of later draws differs from a
    // run with noise.
    if (faults_.noiseRate > 0 && chance(random_) < faults_.noiseRate) {
      ++added_;
      kept += static_cast<char>(anyByte(random_));
    }
    const double r = chance(random_);
    if (r < faults_.lossRate) {
      ++lost_;
      continue;
    }
    if (r < faults_.lossRate + faults_.corruptRate) {
      ++corrupted_;
      c = static_cast<char>(c ^ (1 << bit(random_)));
    }
    kept += c;
  }
  return kept;
}

void FaultyLine::Receive(std::string_view bytes, uint64_t nowMs, int32_t hostBaud, Emissions* out) {
  const std::string heard = Damage(bytes);
  Emissions replies;
  // When every byte was lost the device still hears nothing but is ticked, so its timers keep
  // running.
  if (!heard.empty())
    device_->Receive(heard, nowMs, hostBaud, &replies);
  else
    device_->Tick(nowMs);
  for (Emission& e : replies) {
    // Replies are damaged on their way back, keep their delay and rate, and one damaged to nothing
    // is dropped.
    e.bytes = Damage(e.bytes);
    if (!e.bytes.empty()) out->push_back(std::move(e));
  }
}

std::vector<UnitState> FaultyLine::State() const {
  std::vector<UnitState> units = device_->State();
  UnitState line;
  line.name = "line";
  line.settings = {{"bytes lost", Format("%llu", static_cast<unsigned long long>(lost_))},
                   {"bytes corrupted", Format("%llu", static_cast<unsigned long long>(corrupted_))},
                   {"bytes added", Format("%llu", static_cast<unsigned long long>(added_))}};
  units.push_back(std::move(line));
  return units;
}

}  // namespace sim
