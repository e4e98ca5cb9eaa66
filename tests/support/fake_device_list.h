// A device list for tests: the devices the system would report, which probe numbers find a
// port, and a record of what was probed and which friendly names were written. Installs itself
// while it lives and then puts back the list it replaced.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/device_list.h"

namespace testing_support {

class FakeDeviceList final : public platform::DeviceList {
 public:
  FakeDeviceList() : previous_(platform::SetDeviceList(this)) {}
  ~FakeDeviceList() override { platform::SetDeviceList(previous_); }
  FakeDeviceList(const FakeDeviceList&) = delete;
  FakeDeviceList& operator=(const FakeDeviceList&) = delete;

  bool List(std::vector<platform::SerialDeviceInfo>* out) override {
    *out = devices;
    return available;
  }
  bool SetFriendlyName(const platform::SerialDeviceInfo& dev, const std::string& name) override {
    written.emplace_back(dev.portName, name);
    return acceptNames;
  }
  std::string ProbeName(uint32_t n) override { return "ttyS" + std::to_string(n - 1); }
  platform::ProbeResult Probe(uint32_t n) override {
    probed.push_back(n);
    return present.count(n) ? platform::ProbeResult::kPresent : platform::ProbeResult::kAbsent;
  }

  // Adds a device; a friendly name of "" means the device has none.
  void Add(std::string port, uint32_t number, std::string friendly, std::string instance = "") {
    platform::SerialDeviceInfo d;
    d.portName = std::move(port);
    d.portNumber = number;
    d.hasFriendlyName = !friendly.empty();
    d.friendlyName = std::move(friendly);
    d.instanceId = std::move(instance);
    devices.push_back(std::move(d));
  }

  // Adds a USB adapter: its ids and its stable links (by-id and by-path, under /dev/serial).
  void AddUsb(std::string port, std::string vendor, std::string product, std::string serial,
              std::string friendly, std::string byId = "", std::string byPath = "") {
    Add(port, 0, std::move(friendly), "USB\\VID_" + vendor + "&PID_" + product + "\\" + serial);
    platform::SerialDeviceInfo& d = devices.back();
    d.usbVendor = std::move(vendor);
    d.usbProduct = std::move(product);
    d.usbSerial = std::move(serial);
    if (!byId.empty()) d.byIdLink = "/dev/serial/by-id/" + byId;
    if (!byPath.empty()) d.byPathLink = "/dev/serial/by-path/" + byPath;
  }

  std::vector<platform::SerialDeviceInfo> devices;
  bool available = true;       // false: the system cannot be asked
  bool acceptNames = false;    // Linux refuses friendly names
  std::set<uint32_t> present;  // probe numbers that find a port
  std::vector<uint32_t> probed;
  std::vector<std::pair<std::string, std::string>> written;

 private:
  platform::DeviceList* previous_;  // put back when this list ends
};

}  // namespace testing_support
