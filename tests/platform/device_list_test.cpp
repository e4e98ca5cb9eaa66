// The Linux device list on a prepared sysfs tree with stand-ins for the device nodes.
#include "platform/device_list.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// sys/devices/..., sys/class/tty/<name> links, and dev/<name> stand-ins for the nodes.
class SysfsTree {
 public:
  SysfsTree() {
    fs::create_directories(sys / "class" / "tty");
    fs::create_directories(dev);
  }
  // A tty `name` below the device `parent` (a path under sys/devices) that `driver` serves;
  // `type` is its UART type attribute, or null for a tty without one.
  fs::path Tty(const std::string& parent, const std::string& driver, const std::string& name,
               const char* type, bool node = true) {
    const fs::path device = sys / "devices" / parent;
    const fs::path tty = device / "tty" / name;
    fs::create_directories(tty);
    if (!driver.empty() && !fs::is_symlink(device / "driver"))
      fs::create_symlink(sys / "bus" / "drivers" / driver, device / "driver");
    fs::create_symlink("../..", tty / "device");
    Write(tty / "uevent", "MAJOR=4\nMINOR=64\nDEVNAME=" + name + "\n");
    if (type) Write(tty / "type", std::string(type) + "\n");
    fs::create_symlink(tty, sys / "class" / "tty" / name);
    if (node) Write(dev / name, "");
    return device;
  }
  static void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  TempDir dir;
  fs::path sys = dir.dir() / "sys";
  fs::path dev = dir.dir() / "dev";
};

// Reports every open of a file in a folder.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The names opened since the last call.
  std::vector<std::string> Opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        names.emplace_back(e->len ? e->name : "");
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

class SysfsDeviceListTest : public ::testing::Test {
 protected:
  std::vector<platform::SerialDeviceInfo> List() {
    std::vector<platform::SerialDeviceInfo> devices;
    EXPECT_TRUE(list->List(&devices));
    return devices;
  }
  SysfsTree tree;
  std::unique_ptr<platform::DeviceList> list =
      platform::MakeSysfsDeviceList(tree.sys.string(), tree.dev.string());
};

// Built-in ports exist as nodes whether or not a UART is fitted; the UART type that sysfs shows
// tells them apart, so listing opens no port (opening one raises and drops DTR and RTS).
TEST_F(SysfsDeviceListTest, ListingTellsRealUartsFromEmptySlotsWithoutOpeningAny) {
  tree.Tty("platform/serial8250", "serial8250", "ttyS0", "4");  // a 16550A
  tree.Tty("platform/serial8250", "serial8250", "ttyS1", "0");  // an empty slot
  // Newer kernels put a port device of the serial core between the driver and the tty.
  tree.Tty("pnp0/00:05/00:05:0/00:05:0.0", "port", "ttyS2", "4");
  tree.Tty("platform/serial8250/serial8250:0/serial8250:0.3", "port", "ttyS3", "0");
  tree.Tty("virtual/tty/tty0", "", "tty0", nullptr);                   // no driver: a console
  tree.Tty("platform/serial8250", "serial8250", "ttyS4", "4", false);  // no node
  OpenWatch watch(tree.dev);
  ASSERT_TRUE(watch.ok());

  const auto devices = List();
  EXPECT_EQ(watch.Opened(), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.portName);
  EXPECT_EQ(names, (std::vector<std::string>{"ttyS0", "ttyS2"}));  // in device-tree order
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].portNumber, 1u);
  EXPECT_EQ(devices[1].portNumber, 3u);
  EXPECT_FALSE(devices[0].hasFriendlyName);
  EXPECT_EQ(devices[0].instanceId, "");

  // Probing, which only the forced search does, is what opens ports.
  EXPECT_EQ(list->Probe(2), platform::ProbeResult::kAbsent);  // not a terminal
  EXPECT_EQ(watch.Opened(), std::vector<std::string>{"ttyS1"});
}

TEST_F(SysfsDeviceListTest, UsbAdaptersAreNamedAfterTheirProductAndIds) {
  const fs::path usb = tree.sys / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2";
  tree.Tty("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0", "ftdi_sio", "ttyUSB0", nullptr);
  SysfsTree::Write(usb / "idVendor", "0403\n");
  SysfsTree::Write(usb / "idProduct", "8414\n");
  SysfsTree::Write(usb / "product", "Quorvan USB Interface\n");
  SysfsTree::Write(usb / "serial", "Quorvan_PTH[A1B2]\n");
  tree.Tty("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "cdc_acm", "ttyACM0", nullptr);
  // udev's stable links: by-path has an older and a newer form of each; the first by name is
  // taken. A link that leads out of the device folder is no port's.
  fs::create_directories(tree.dev / "serial" / "by-id");
  fs::create_directories(tree.dev / "serial" / "by-path");
  fs::create_symlink("../../ttyUSB0", tree.dev / "serial/by-id/usb-Quorvan_PTH_A1B2-if00-port0");
  fs::create_symlink("../../ttyUSB0", tree.dev / "serial/by-path/pci-0000:00:14.0-usbv2-0:2:1.0");
  fs::create_symlink("../../ttyUSB0", tree.dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
  fs::create_symlink("../../../ttyACM0", tree.dev / "serial/by-id/outside");

  const auto devices = List();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].portName, "ttyUSB0");
  EXPECT_TRUE(devices[0].hasFriendlyName);
  EXPECT_EQ(devices[0].friendlyName, "Quorvan USB Interface (ttyUSB0)");
  EXPECT_EQ(devices[0].instanceId, "USB\\VID_0403&PID_8414\\QUORVAN_PTH[A1B2]");
  EXPECT_EQ(devices[0].portNumber, 0u);
  EXPECT_EQ(devices[0].usbVendor + ":" + devices[0].usbProduct + ":" + devices[0].usbSerial,
            "0403:8414:Quorvan_PTH[A1B2]");
  EXPECT_EQ(devices[0].byIdLink,
            tree.dev.string() + "/serial/by-id/usb-Quorvan_PTH_A1B2-if00-port0");
  EXPECT_EQ(devices[0].byPathLink,
            tree.dev.string() + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
  EXPECT_EQ(devices[1].portName, "ttyACM0");
  EXPECT_FALSE(devices[1].hasFriendlyName);  // no USB device above it carries the ids
  EXPECT_EQ(devices[1].usbVendor, "");
  EXPECT_EQ(devices[1].byIdLink, "");
}

TEST_F(SysfsDeviceListTest, ATreeThatCannotBeReadCannotBeAsked) {
  auto missing = platform::MakeSysfsDeviceList((tree.dir.dir() / "none").string(), "/dev");
  std::vector<platform::SerialDeviceInfo> devices{{}};
  EXPECT_FALSE(missing->List(&devices));
  EXPECT_TRUE(devices.empty());
}

}  // namespace

namespace {

TEST(UdevDeviceListTest, ListsOnlyDevicesThatExist) {
  std::vector<platform::SerialDeviceInfo> devices;
  ASSERT_TRUE(platform::CurrentDeviceList().List(&devices));
  for (const auto& d : devices) {
    EXPECT_FALSE(d.portName.empty());
    EXPECT_EQ(access(("/dev/" + d.portName).c_str(), F_OK), 0) << d.portName;
    if (d.hasFriendlyName) {
      EXPECT_NE(d.friendlyName.find("(" + d.portName + ")"), std::string::npos);
    }
  }
  EXPECT_EQ(platform::CurrentDeviceList().ProbeName(1), "ttyS0");
  EXPECT_FALSE(platform::CurrentDeviceList().SetFriendlyName({}, "x"));
}

}  // namespace
