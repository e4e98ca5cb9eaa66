// libudev backend of the device list.
#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/device_list.h"

namespace platform {
namespace {

std::string Attr(udev_device* dev, const char* name) {
  const char* v = dev ? udev_device_get_sysattr_value(dev, name) : nullptr;
  return v ? std::string(v) : std::string();
}

std::string Prop(udev_device* dev, const char* name) {
  const char* v = dev ? udev_device_get_property_value(dev, name) : nullptr;
  return v ? std::string(v) : std::string();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A port of the 8250 family exists as a device node whether or not a UART is fitted; the
// driver knows which ones are real.
enum class UartCheck { kReal, kNone, kBusyOrDenied };

UartCheck CheckUart(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EBUSY || errno == EIO)
      return UartCheck::kBusyOrDenied;
    return UartCheck::kNone;
  }
  serial_struct ss{};
  bool real = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
  close(fd);
  return real ? UartCheck::kReal : UartCheck::kNone;
}

// The number at the end of a port name; ttyS<k> counts from 1 like the probe numbers.
uint32_t PortNumber(const std::string& name) {
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == name.size() || name.size() - i > 6) return 0;
  uint32_t n = static_cast<uint32_t>(std::stoul(name.substr(i)));
  return name.compare(0, i, "ttyS") == 0 ? n + 1 : n;
}

class UdevDeviceList final : public DeviceList {
 public:
  bool List(std::vector<SerialDeviceInfo>* devices) override {
    devices->clear();
    udev* u = udev_new();
    if (!u) return false;
    udev_enumerate* e = udev_enumerate_new(u);
    if (!e) {
      udev_unref(u);
      return false;
    }
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
      if (!dev) continue;
      SerialDeviceInfo info;
      if (Describe(dev, &info)) devices->push_back(std::move(info));
      udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return true;
  }

  // Linux keeps no writable friendly name for a device.
  bool SetFriendlyName(const SerialDeviceInfo&, const std::string&) override { return false; }

  std::string ProbeName(uint32_t n) override { return "ttyS" + std::to_string(n - 1); }

  ProbeResult Probe(uint32_t n) override {
    return CheckUart("/dev/" + ProbeName(n)) == UartCheck::kNone ? ProbeResult::kAbsent
                                                                 : ProbeResult::kPresent;
  }

 private:
  static bool Describe(udev_device* dev, SerialDeviceInfo* info) {
    const char* node = udev_device_get_devnode(dev);
    if (!node || std::strncmp(node, "/dev/", 5) != 0) return false;
    // Only devices bound to a real driver are serial ports; virtual consoles have none.
    udev_device* parent = udev_device_get_parent(dev);
    const char* driver = parent ? udev_device_get_driver(parent) : nullptr;
    if (!driver) return false;
    if (std::strcmp(driver, "serial8250") == 0 && CheckUart(node) == UartCheck::kNone) return false;
    info->portName = node + 5;
    info->portNumber = PortNumber(info->portName);

    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    std::string model = Attr(usb, "product");
    if (model.empty()) model = Prop(dev, "ID_MODEL_FROM_DATABASE");
    if (model.empty()) {
      model = Prop(dev, "ID_MODEL");
      for (char& c : model)
        if (c == '_') c = ' ';
    }
    if (!model.empty()) {
      info->hasFriendlyName = true;
      info->friendlyName = model + " (" + info->portName + ")";
    }
    if (usb) {
      info->instanceId = Upper("USB\\VID_" + Attr(usb, "idVendor") + "&PID_" +
                               Attr(usb, "idProduct") + "\\" + Attr(usb, "serial"));
    }
    return true;
  }
};

DeviceList* gInstalled = nullptr;

}  // namespace

DeviceList& CurrentDeviceList() {
  static UdevDeviceList udevList;
  return gInstalled ? *gInstalled : udevList;
}

DeviceList* SetDeviceList(DeviceList* list) {
  return std::exchange(gInstalled, list);
}

}  // namespace platform
