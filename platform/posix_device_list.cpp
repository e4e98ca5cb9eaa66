// Linux backend of the device list: the tty devices that sysfs shows, named as udev names them.
//
// The listing reads sysfs and looks at device nodes without opening them; only Probe opens a
// port. Both trees can be replaced, so that tests run the listing on a prepared tree.
#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "platform/device_list.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemSysfs = "/sys";
constexpr const char* kSystemDev = "/dev";
constexpr size_t kAttributeMax = 4096;  // a sysfs attribute is at most a page

// A sysfs attribute without its trailing line end; empty when it cannot be read.
std::string ReadAttribute(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  char buffer[kAttributeMax];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  std::string value(buffer, n);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

// The value of `key` in a device's uevent file ("DEVNAME=ttyUSB0"), or empty.
std::string UeventValue(const fs::path& device, const std::string& key) {
  const std::string text = ReadAttribute(device / "uevent");
  const std::string prefix = key + "=";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0)
      return text.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return {};
}

// The last part of a symbolic link's target ("serial8250" for ".../drivers/serial8250").
std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

bool Exists(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Prop(udev_device* dev, const char* name) {
  const char* v = dev ? udev_device_get_property_value(dev, name) : nullptr;
  return v ? std::string(v) : std::string();
}

// Built-in ports (ttyS*) exist as device nodes whether or not a UART is fitted. The serial
// core shows each port's UART type in sysfs, readable without opening the port (an open raises
// and drops DTR and RTS on whatever is attached): 0, PORT_UNKNOWN, is an empty slot. This holds
// whether the 8250 platform device serves the tty directly or, on newer kernels, through a
// port device of the serial core. Ttys of other drivers (USB, ACM) have no such attribute.
bool IsEmptySlot(const fs::path& tty) {
  return Exists(tty / "type") && ReadAttribute(tty / "type") == "0";
}

// Probing: whether a port opens with a real UART type (TIOCGSERIAL), or is there but busy or
// not permitted. Opens the port, so only the forced search calls it.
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

// The USB device (not its interface) that a tty hangs off, or empty: the nearest folder above
// the tty that carries a vendor and a product number.
fs::path UsbDevice(const fs::path& tty, const fs::path& sysRoot) {
  for (fs::path p = tty.parent_path(); !p.empty() && p != sysRoot && p != p.root_path();
       p = p.parent_path()) {
    if (Exists(p / "idVendor") && Exists(p / "idProduct")) return p;
  }
  return {};
}

class SysfsDeviceList final : public DeviceList {
 public:
  SysfsDeviceList(std::string sysRoot, std::string devRoot)
      : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

  bool List(std::vector<SerialDeviceInfo>* devices) override {
    devices->clear();
    std::error_code ec;
    const fs::path classDir = fs::path(sysRoot_) / "class" / "tty";
    fs::directory_iterator it(classDir, ec);
    if (ec) return false;
    // In the order udev reports them: by their place in the device tree.
    std::vector<std::pair<fs::path, std::string>> ttys;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path device = fs::canonical(it->path(), ec);
      if (ec) continue;
      ttys.emplace_back(device, it->path().filename().string());
    }
    std::sort(ttys.begin(), ttys.end());
    // udev's hardware database describes the system's own devices only.
    udev* u = sysRoot_ == kSystemSysfs ? udev_new() : nullptr;
    const std::map<std::string, std::string> byId = StableLinks("by-id");
    const std::map<std::string, std::string> byPath = StableLinks("by-path");
    for (const auto& [device, name] : ttys) {
      SerialDeviceInfo info;
      if (!Describe(u, device, name, &info)) continue;
      if (auto it = byId.find(info.portName); it != byId.end()) info.byIdLink = it->second;
      if (auto it = byPath.find(info.portName); it != byPath.end()) info.byPathLink = it->second;
      devices->push_back(std::move(info));
    }
    if (u) udev_unref(u);
    return true;
  }

  // Linux keeps no writable friendly name for a device.
  bool SetFriendlyName(const SerialDeviceInfo&, const std::string&) override { return false; }

  std::string ProbeName(uint32_t n) override { return "ttyS" + std::to_string(n - 1); }

  ProbeResult Probe(uint32_t n) override {
    return CheckUart(devRoot_ + "/" + ProbeName(n)) == UartCheck::kNone ? ProbeResult::kAbsent
                                                                        : ProbeResult::kPresent;
  }

 private:
  // udev's stable links in /dev/serial/<kind>, by the node they lead to: the first by name
  // where several lead to one node (by-path has an older and a newer form of each).
  std::map<std::string, std::string> StableLinks(const char* kind) const {
    std::map<std::string, std::string> links;
    const fs::path folder = fs::path(devRoot_) / "serial" / kind;
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      names.push_back(it->path());
    std::sort(names.begin(), names.end());
    for (const fs::path& link : names) {
      const fs::path target = fs::read_symlink(link, ec);
      if (ec) continue;
      // "../../ttyUSB0", relative to the folder, or an absolute path under the device root.
      const fs::path node = target.is_absolute() ? target : (folder / target).lexically_normal();
      const std::string relative = node.lexically_relative(devRoot_).string();
      if (relative.empty() || relative.rfind("..", 0) == 0) continue;
      links.emplace(relative, devRoot_ + "/serial/" + kind + "/" + link.filename().string());
    }
    return links;
  }

  bool Describe(udev* u, const fs::path& device, const std::string& name,
                SerialDeviceInfo* info) const {
    // Only devices bound to a real driver are serial ports; virtual consoles have none.
    const std::string driver = LinkName(device / "device" / "driver");
    if (driver.empty()) return false;
    std::string node = UeventValue(device, "DEVNAME");
    if (node.empty()) node = name;
    if (!Exists(fs::path(devRoot_) / node)) return false;
    if (IsEmptySlot(device)) return false;
    info->portName = node;
    info->portNumber = PortNumber(node);

    const fs::path usb = UsbDevice(device, sysRoot_);
    std::string model = usb.empty() ? std::string() : ReadAttribute(usb / "product");
    if (model.empty() && u) {
      udev_device* dev = udev_device_new_from_subsystem_sysname(u, "tty", name.c_str());
      model = Prop(dev, "ID_MODEL_FROM_DATABASE");
      if (model.empty()) {
        model = Prop(dev, "ID_MODEL");
        for (char& c : model)
          if (c == '_') c = ' ';
      }
      if (dev) udev_device_unref(dev);
    }
    if (!model.empty()) {
      info->hasFriendlyName = true;
      info->friendlyName = model + " (" + info->portName + ")";
    }
    if (!usb.empty()) {
      info->usbVendor = ReadAttribute(usb / "idVendor");
      info->usbProduct = ReadAttribute(usb / "idProduct");
      info->usbSerial = ReadAttribute(usb / "serial");
      info->instanceId =
          Upper("USB\\VID_" + ReadAttribute(usb / "idVendor") + "&PID_" +
                ReadAttribute(usb / "idProduct") + "\\" + ReadAttribute(usb / "serial"));
    }
    return true;
  }

  std::string sysRoot_;
  std::string devRoot_;
};

DeviceList* gInstalled = nullptr;

}  // namespace

std::unique_ptr<DeviceList> MakeSysfsDeviceList(std::string sysRoot, std::string devRoot) {
  return std::make_unique<SysfsDeviceList>(std::move(sysRoot), std::move(devRoot));
}

DeviceList& CurrentDeviceList() {
  static SysfsDeviceList system(kSystemSysfs, kSystemDev);
  return gInstalled ? *gInstalled : system;
}

DeviceList* SetDeviceList(DeviceList* list) {
  return std::exchange(gInstalled, list);
}

}  // namespace platform
