// A prepared machine for the system facts: a temporary folder laid out as the root the facts
// read (proc/, sys/, dev/, etc/group, etc/passwd, the udev rule folders). While it lives it is
// the system root and, when asked, the device list reads its sys/ and dev/; then the previous
// ones return.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_list.h"
#include "platform/system_facts.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// A USB serial adapter to plug into the fake machine.
struct FakeAdapter {
  std::string tty = "ttyUSB0";
  std::string vendor = "0403";
  std::string product = "6001";
  std::string serial = "A1B2C3";
  std::string productName = "FT232R USB UART";
  std::string driver = "ftdi_sio";
  std::string usbPath = "1-2";  // its place on the bus (the sysfs name of the USB device)
  int latencyTimerMs = 16;      // -1: the adapter shows none
  bool hasTty = true;           // false: the interface is there, its tty is gone
  std::string byId;             // the by-id link's name; made from the ids when empty
};

class FakeSystemRoot {
 public:
  enum PortList { kSystemsPortList, kItsOwnPortList };
  explicit FakeSystemRoot(PortList ports = kSystemsPortList)
      : previousRoot_(platform::SetSystemRoot(dir_.dir().string())),
        list_(platform::MakeSysfsDeviceList(Path("/sys"), Path("/dev"))),
        previousList_(ports == kItsOwnPortList ? platform::SetDeviceList(list_.get()) : nullptr),
        ownList_(ports == kItsOwnPortList) {
    for (const char* folder : {"/proc/self", "/sys/class/tty", "/sys/bus/usb/devices", "/dev",
                               "/etc", "/usr/lib/udev/rules.d", "/etc/udev/rules.d"})
      std::filesystem::create_directories(Path(folder));
  }
  ~FakeSystemRoot() {
    if (ownList_) platform::SetDeviceList(previousList_);
    platform::SetSystemRoot(previousRoot_);
  }
  FakeSystemRoot(const FakeSystemRoot&) = delete;
  FakeSystemRoot& operator=(const FakeSystemRoot&) = delete;

  // Where the machine's `path` lies in the folder.
  std::string Path(const std::string& path) const { return dir_.dir().string() + path; }

  void File(const std::string& path, const std::string& text) const { Write(Path(path), text); }
  // Writes a file at `file`, a path of this process (not of the machine).
  static void Write(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  void Link(const std::string& path, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(Path(path)).parent_path());
    std::filesystem::remove(Path(path));
    std::filesystem::create_symlink(target, Path(path));
  }

  // This process: its user and its groups now.
  void Self(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups) const {
    std::string g;
    for (uint32_t x : groups) g += std::to_string(x) + " ";
    File("/proc/self/status", "Name:\tquorbsl-cli\nUid:\t" + std::to_string(uid) + "\t" +
                                  std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                  std::to_string(uid) + "\nGid:\t" + std::to_string(gid) + "\t" +
                                  std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                                  std::to_string(gid) + "\nGroups:\t" + g + "\n");
  }

  // A running program with the machine paths `open` open.
  void Process(int pid, const std::string& program, const std::vector<std::string>& open) const {
    const std::string proc = "/proc/" + std::to_string(pid);
    File(proc + "/comm", program + "\n");
    std::filesystem::create_directories(Path(proc + "/fd"));
    int fd = 3;
    for (const std::string& path : open) Link(proc + "/fd/" + std::to_string(fd++), path);
  }

  // Plugs in `a`: its USB device and interface in sysfs, its tty and node, its stable links.
  void Plug(const FakeAdapter& a) const {
    const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + a.usbPath;
    const std::string interface = device + "/" + a.usbPath + ":1.0";
    File(device + "/idVendor", a.vendor + "\n");
    File(device + "/idProduct", a.product + "\n");
    if (!a.serial.empty()) File(device + "/serial", a.serial + "\n");
    File(device + "/product", a.productName + "\n");
    File(device + "/busnum", "1\n");
    File(device + "/devnum", "4\n");
    Link("/sys/bus/usb/devices/" + a.usbPath, Path(device));
    std::filesystem::create_directories(Path(interface));
    Link(interface + "/driver", Path("/sys/bus/usb/drivers/" + a.driver));
    if (!a.hasTty) return;
    const std::string port = interface + "/" + a.tty;
    const std::string tty = port + "/tty/" + a.tty;
    File(tty + "/uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + a.tty + "\n");
    Link(port + "/driver", Path("/sys/bus/usb-serial/drivers/" + a.driver));
    Link(tty + "/device", "../..");
    if (a.latencyTimerMs >= 0) File(port + "/latency_timer", std::to_string(a.latencyTimerMs));
    Link("/sys/class/tty/" + a.tty, Path(tty));
    Node("/dev/" + a.tty, 0660);
    const std::string byId =
        a.byId.empty() ? "usb-" + a.productName + "_" + a.serial + "-if00-port0" : a.byId;
    std::string id = byId;
    for (char& c : id)
      if (c == ' ') c = '_';
    Link("/dev/serial/by-id/" + id, "../../" + a.tty);
    Link("/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + a.usbPath.substr(2) + ":1.0-port0",
         "../../" + a.tty);
  }

  // A stand-in for a device node (a plain file: a test cannot make nodes) with `mode`.
  void Node(const std::string& path, mode_t mode) const {
    File(path, "");
    chmod(Path(path).c_str(), mode);
  }

  // The group that a stand-in node belongs to: this test's own, as the files it makes get.
  static uint32_t NodeGroup() { return static_cast<uint32_t>(getegid()); }

 private:
  TempDir dir_;
  std::string previousRoot_;
  std::unique_ptr<platform::DeviceList> list_;
  platform::DeviceList* previousList_;
  bool ownList_;
};

}  // namespace testing_support
