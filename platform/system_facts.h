// System facts for diagnosis: read-only questions about the machine that `quorbsl-cli doctor`
// and the busy port's message ask (who holds a port, which groups this user has, which udev
// rules apply, what a USB bridge's latency timer reads).
//
// Every fact is read under one root folder: "/" for the machine itself. Tests point it at a
// prepared tree (its own proc/, sys/, dev/, etc/group, etc/passwd and udev rule folders), so
// that each finding is tested without root, real services or hardware. Paths in the arguments
// and results are the machine's ("/dev/ttyUSB0"); they are read under the root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The root folder facts are read under. SetSystemRoot returns the one it replaces, so that
// whoever sets one can put the previous one back; "" or "/" is the machine itself.
const std::string& SystemRoot();
std::string SetSystemRoot(std::string root);

// Where the machine's `path` is read: the path under the root.
std::string UnderRoot(const std::string& path);

// Follows symbolic links in the last part of `path` within the root (a by-id link to its
// node). Returns the machine path it leads to, `path` itself when it is no link, or empty
// when the links go round or too deep.
std::string ResolveLink(const std::string& path);

// The owner and mode of a device node (or any file).
struct NodeFacts {
  bool exists = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the permission bits
};
NodeFacts StatNode(const std::string& path);

// A running program, as the system shows it: its process id and its name (/proc/<pid>/comm,
// what ps, lsof and fuser show).
struct ProcessFacts {
  int32_t pid = 0;
  std::string program;
};

// The processes other than this one that have the device at `path` (a machine path, links
// followed) open, from /proc/<pid>/fd. When some of them hold a lock on it (/proc/locks), only
// those: they are the ones that keep another program out. At most `limit` of them, by pid.
// Processes of other users cannot be seen by a normal user and are missing.
std::vector<ProcessFacts> DeviceHolders(const std::string& path, size_t limit = 8);

// Whether a process named `program` runs (/proc/<pid>/comm).
bool ProgramRunning(const std::string& program);
// Whether `program` is installed in one of the system's program folders.
bool ProgramInstalled(const std::string& program);

// This user, as this process runs: its groups now (those of the login session) and those that
// /etc/group and /etc/passwd give it (which a new login would have).
struct UserFacts {
  bool known = false;  // /proc/self/status could be read
  uint32_t uid = 0;
  std::string name;                        // from /etc/passwd; empty when it has no entry there
  std::vector<uint32_t> activeGroups;      // effective group and supplementary groups
  std::vector<uint32_t> configuredGroups;  // primary group and /etc/group memberships
};
UserFacts CurrentUser();
// The name of group `gid` in /etc/group; empty when it has none.
std::string GroupName(uint32_t gid);

// One udev rule file in force.
struct RuleFile {
  std::string name;  // "60-quorbsl.rules"
  std::string path;  // the machine path it was read from
  std::string text;  // at most 1 MiB of it
};
// The udev rule files in force, in the order udev reads them (by name): of the files with one
// name in /etc/udev/rules.d, /run/udev/rules.d, /usr/lib/udev/rules.d and /lib/udev/rules.d,
// the first folder's wins, and one that is empty or a link to /dev/null masks the name.
std::vector<RuleFile> UdevRuleFiles();

// The latency timer of a USB bridge in milliseconds, as sysfs shows it for the tty `ttyName`
// ("ttyUSB0"), or for the character device major:minor; -1 when the adapter shows none.
int32_t LatencyTimerMs(const std::string& ttyName);
int32_t LatencyTimerMsOfDevice(uint32_t major, uint32_t minor);

// A USB device as sysfs shows it, with the ttys and drivers of its interfaces.
struct UsbDeviceFacts {
  std::string vendorId;   // "0403", lower case as sysfs gives it
  std::string productId;  // "6001"
  std::string release;    // bcdDevice: "0600"
  std::string serial;     // may be empty
  std::string manufacturer;
  std::string product;
  std::string busNode;               // "/dev/bus/usb/001/004"
  std::vector<std::string> ttys;     // the ttys below it ("ttyUSB0")
  std::vector<std::string> drivers;  // its interfaces' drivers ("ftdi_sio", "usbfs", "")
};
// Every USB device (not hub interfaces), by sysfs path.
std::vector<UsbDeviceFacts> UsbDevices();
// The USB device a tty hangs off; false for a tty that is not on USB.
bool UsbDeviceOfTty(const std::string& ttyName, UsbDeviceFacts* device);

}  // namespace platform
