// The system facts on a prepared machine: every read goes under the root folder.
#include "platform/system_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fake_system_root.h"

namespace {

using testing_support::FakeAdapter;
using testing_support::FakeSystemRoot;

// Formats each holder as "program pid" in the order given, so the comparisons check order as well
// as content.
std::vector<std::string> Programs(const std::vector<platform::ProcessFacts>& holders) {
  std::vector<std::string> out;
  for (const auto& p : holders) out.push_back(p.program + " " + std::to_string(p.pid));
  return out;
}

TEST(SystemFactsTest, TheProgramsThatHoldADeviceAndThoseThatLockIt) {
  FakeSystemRoot root;
  root.Plug(FakeAdapter{});
  // Each process is given the device paths it holds open; 4400 holds only a pty and so is never a
  // holder of ttyUSB0.
  root.Process(4242, "minicom", {"/dev/null", "/dev/ttyUSB0"});
  root.Process(4300, "screen", {"/dev/ttyUSB0"});
  root.Process(4400, "bash", {"/dev/pts/1"});
  // A process whose pid is this test's own holds the device too, yet the expected lists below
  // leave it out.
  root.Process(getpid(), "quorbsl-cli", {"/dev/ttyUSB0"});  // this process: never its own holder
  const std::string byId = "/dev/serial/by-id/usb-FT232R_USB_UART_A1B2C3-if00-port0";
  EXPECT_EQ(platform::ResolveLink(byId), "/dev/ttyUSB0");
  const std::vector<std::string> both = {"minicom 4242", "screen 4300"};
  EXPECT_EQ(Programs(platform::DeviceHolders("/dev/ttyUSB0")), both);
  // Asking through the by-id link gives the same holders, since the link resolves to ttyUSB0.
  EXPECT_EQ(Programs(platform::DeviceHolders(byId)), both);  // by the node the link leads to
  // A limit of 1 keeps only the first holder found.
  EXPECT_EQ(Programs(platform::DeviceHolders("/dev/ttyUSB0", 1)),
            std::vector<std::string>{"minicom 4242"});

  // One of them holds a lock on the node: that one keeps others out, so it alone is named.
  struct stat st {};
  ASSERT_EQ(stat(root.Path("/dev/ttyUSB0").c_str(), &st), 0);
  char lock[160];
  // Lock lines in /proc/locks form: the first belongs to another pid on another file and is
  // ignored. The second names pid 4300 on the fake node, written as its device major and minor in
  // hex followed by its inode.
  std::snprintf(lock, sizeof lock,
                "1: POSIX  ADVISORY  WRITE 9999 00:01:5 0 EOF\n"
                "2: FLOCK  ADVISORY  WRITE 4300 %02x:%02x:%lu 0 EOF\n",
                major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
  root.File("/proc/locks", lock);
  EXPECT_EQ(Programs(platform::DeviceHolders("/dev/ttyUSB0")),
            std::vector<std::string>{"screen 4300"});
  // Whether a program runs is looked up among the prepared processes by program name.
  EXPECT_TRUE(platform::ProgramRunning("bash"));
  EXPECT_FALSE(platform::ProgramRunning("ModemManager"));
}

TEST(SystemFactsTest, ThisUsersGroupsNowAndAfterTheNextLogin) {
  FakeSystemRoot root;
  // Sets the current uid, gid and active group list.
  root.Self(1000, 1000, {24, 1000});
  root.File("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  root.File("/etc/group",
            "dialout:x:20:bob,alice\ncdrom:x:24:alice\nalice:x:1000:\n"
            "plugdev:x:46:bob\nbad line\n");
  const platform::UserFacts user = platform::CurrentUser();
  ASSERT_TRUE(user.known);
  EXPECT_EQ(user.uid, 1000u);
  EXPECT_EQ(user.name, "alice");
  EXPECT_EQ(user.activeGroups, (std::vector<uint32_t>{24, 1000}));
  // The configured groups are those whose member list names the user, plus the primary gid from
  // the passwd line, in ascending order. The malformed "bad line" adds nothing.
  EXPECT_EQ(user.configuredGroups, (std::vector<uint32_t>{20, 24, 1000}));
  EXPECT_EQ(platform::GroupName(20), "dialout");
  // An id with no group line gives an empty name.
  EXPECT_EQ(platform::GroupName(99), "");
}

// The rule files seen come from /run, /etc, /lib and /usr/lib, sorted by file name across all
// folders. A name in /etc hides the same name in /usr/lib, a link to /dev/null masks it so it
// vanishes entirely, and a file without the .rules suffix is skipped.
TEST(SystemFactsTest, UdevRuleFilesInForceByNameWithOverridesAndMasks) {
  FakeSystemRoot root;
  root.File("/usr/lib/udev/rules.d/60-quorbsl.rules", "# packaged\n");
  root.File("/etc/udev/rules.d/60-quorbsl.rules", "# local\n");  // hides the packaged one
  root.File("/usr/lib/udev/rules.d/85-brltty.rules", "ENV{PRODUCT}==\"1a86/7523/*\"\n");
  root.Link("/etc/udev/rules.d/85-brltty.rules", "/dev/null");  // masks it
  root.File("/lib/udev/rules.d/77-mm-test.rules", "# old place\n");
  root.File("/run/udev/rules.d/50-runtime.rules", "# runtime\n");
  root.File("/etc/udev/rules.d/README", "not a rule file\n");
  std::vector<std::string> seen;
  for (const platform::RuleFile& f : platform::UdevRuleFiles())
    seen.push_back(f.path + ": " + f.text);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/run/udev/rules.d/50-runtime.rules: # runtime\n",
                      "/etc/udev/rules.d/60-quorbsl.rules: # local\n",
                      "/lib/udev/rules.d/77-mm-test.rules: # old place\n",
                  }));
}

TEST(SystemFactsTest, UsbAdaptersTheirPortsAndLatencyTimers) {
  FakeSystemRoot root;
  root.Plug(FakeAdapter{});
  // Its tty is gone and its driver is another one, so it shows up with no ports.
  FakeAdapter gone;  // a CH340 whose port a program took away
  gone.tty = "ttyUSB1";
  gone.vendor = "1a86";
  gone.product = "7523";
  gone.serial = "";
  gone.productName = "USB Serial";
  gone.driver = "usbfs";
  gone.usbPath = "1-3";
  gone.hasTty = false;
  root.Plug(gone);
  root.File("/usr/bin/brltty", "");

  const std::vector<platform::UsbDeviceFacts> usb = platform::UsbDevices();
  ASSERT_EQ(usb.size(), 2u);
  // The default adapter is listed first and the second one after it, in the order they were
  // plugged.
  EXPECT_EQ(usb[0].vendorId + ":" + usb[0].productId + ":" + usb[0].serial, "0403:6001:A1B2C3");
  EXPECT_EQ(usb[0].ttys, std::vector<std::string>{"ttyUSB0"});
  EXPECT_EQ(usb[0].drivers, std::vector<std::string>{"ftdi_sio"});
  EXPECT_EQ(usb[0].busNode, "/dev/bus/usb/001/004");
  EXPECT_EQ(usb[1].ttys, std::vector<std::string>{});
  EXPECT_EQ(usb[1].drivers, std::vector<std::string>{"usbfs"});

  platform::UsbDeviceFacts of;
  ASSERT_TRUE(platform::UsbDeviceOfTty("ttyUSB0", &of));
  EXPECT_EQ(of.product, "FT232R USB UART");
  EXPECT_FALSE(platform::UsbDeviceOfTty("ttyS0", &of));
  // The default adapter's timer reads 16. A tty with no timer gives -1, and so does a name that
  // steps out of its folder with "../".
  EXPECT_EQ(platform::LatencyTimerMs("ttyUSB0"), 16);
  EXPECT_EQ(platform::LatencyTimerMs("ttyS0"), -1);
  EXPECT_EQ(platform::LatencyTimerMs("../ttyUSB0"), -1);
  // The empty file under /usr/bin is enough for the program to count as installed.
  EXPECT_TRUE(platform::ProgramInstalled("brltty"));
  EXPECT_FALSE(platform::ProgramInstalled("ModemManager"));
}

}  // namespace
