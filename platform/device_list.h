// The device list: what the port enumeration needs to know of the computer's serial devices.
//
// The algorithm that turns this into the user's port list (serial/comm_port_enum.h) is
// OS-neutral; the Linux backend reads sysfs and libudev (posix_device_list.cpp), the Windows one
// asks the device installer (win32_device_list.cpp), tests use a fake
// (tests/support/fake_device_list.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct SerialDeviceInfo {
  std::string portName;  // what the channel opens: a name under /dev ("ttyUSB0"), or "COM3"
  bool hasFriendlyName = false;
  std::string friendlyName;  // "<model or product> (<port name>)"
  std::string instanceId;    // "USB\VID_vvvv&PID_pppp\<serial>" for USB devices
  uint32_t portNumber = 0;   // the number in the name; ttyS0 is 1, as probe number 1
  // USB devices: the adapter's identity as it reports it, and the port's stable links, which
  // keep naming this adapter (by-id) or this socket (by-path) when the port name moves.
  std::string usbVendor;   // "0403", as the device reports it (lower case hex)
  std::string usbProduct;  // "6001"
  std::string usbSerial;   // may be empty: some adapters have no serial number
  std::string byIdLink;    // "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
  std::string byPathLink;  // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
};

enum class ProbeResult {
  kAbsent,
  kPresent,  // opened, or refused because it is busy or not permitted: the port is there
};

class DeviceList {
 public:
  virtual ~DeviceList() = default;
  // Lists the serial devices the system knows, without opening any of them. Returns false when
  // the system cannot be asked (the caller then probes instead).
  virtual bool List(std::vector<SerialDeviceInfo>* devices) = 0;
  // Stores a new friendly name for the device; false when the system refuses.
  virtual bool SetFriendlyName(const SerialDeviceInfo& device, const std::string& name) = 0;
  // The port name that probe number n (1..16) tries.
  virtual std::string ProbeName(uint32_t n) = 0;
  // Tries to open the port of probe number n: the one operation that opens ports.
  virtual ProbeResult Probe(uint32_t n) = 0;
};

// The Linux backend over the sysfs tree at `sysRoot` and the device nodes under `devRoot`
// ("/sys" and "/dev" for the system's own; tests point them at a prepared tree). Model names
// from udev's hardware database are asked of libudev for the system's own tree only.
std::unique_ptr<DeviceList> MakeSysfsDeviceList(std::string sysRoot, std::string devRoot);

// The device list in force: the system's backend unless a test installed another.
DeviceList& CurrentDeviceList();
// Installs `list` (not owned); null restores the system's backend. Returns the list it replaces
// (null for the backend), so that whoever installs one can put the previous one back.
DeviceList* SetDeviceList(DeviceList* list);

}  // namespace platform
