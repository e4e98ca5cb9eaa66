/*
 * Runs a fixed series of checks on one serial port and the system around it, returning them as a
 * DoctorReport of Findings, each with a verdict, what was found and a command to try.
 * ChoosePortToCheck fills a Port that every later check reads. The access and holder checks run
 * only for a port that exists, and CheckHolder may open the port once, which can turn the access
 * finding into a problem and gives CheckLatency its reading while held. The checks for
 * kModemManager and kBrltty test installed udev rules against simulated events for the adapter's
 * USB device and tty.
 */
#include "app/doctor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/shell.h"
#include "app/udev_rules.h"
#include "platform/serial_port.h"
#include "platform/system_facts.h"
#include "platform/user_settings.h"
#include "serial/comm_port_enum.h"
#include "serial/port_choice.h"
#include "serial/serial_channel.h"

namespace {

constexpr const char* kModemManager = "ModemManager";
constexpr const char* kBrltty = "brltty";
// CheckModemManager looks for a matching rule that sets this property to "1", and suggests writing
// such a rule to kLocalRule.
constexpr const char* kIgnoreKey = "ID_MM_DEVICE_IGNORE";
constexpr const char* kLocalRule = "/etc/udev/rules.d/61-quorbsl-local.rules";
// A latency timer at or below this many milliseconds counts as low.
constexpr int32_t kLowLatencyTimerMs = 1;

// USB serial bridges that brltty's rules are known to claim, and other common ones: an adapter
// of these with no port has lost it.
struct Bridge {
  const char* vendor;
  const char* product;
  const char* name;
};
// Ids are kept in lowercase hex, the form Lower makes of a device's ids before comparing.
constexpr Bridge kBridges[] = {
    {"0403", "6001", "FTDI FT232R"},     {"0403", "6010", "FTDI FT2232"},
    {"0403", "6011", "FTDI FT4232"},     {"0403", "6014", "FTDI FT232H"},
    {"0403", "6015", "FTDI FT-X"},       {"1a86", "7523", "CH340"},
    {"1a86", "5523", "CH341"},           {"10c4", "ea60", "Silicon Labs CP210x"},
    {"067b", "2303", "Prolific PL2303"},
};
// A device bound to any of these kernel drivers counts as a serial bridge even when its ids are
// not listed.
constexpr const char* kSerialDrivers[] = {"ftdi_sio", "ch341", "cp210x", "pl2303", "cdc_acm"};
// A product string containing this also counts as a serial bridge.
constexpr const char* kMakersAdapter = "Quorvan USB";

// The port the checks are about.
struct Port {
  // present means the device node exists; usb and adapter are filled only when tty leads to a USB
  // device.
  bool present = false;
  std::string name;  // as the list or the user named it
  std::string path;  // the device: "/dev/ttyUSB0"
  std::string tty;   // its name in sysfs, after links: "ttyUSB0"; empty for other paths
  bool usb = false;
  platform::UsbDeviceFacts adapter;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Ids(const platform::UsbDeviceFacts& d) {
  return Lower(d.vendorId) + ":" + Lower(d.productId);
}

// Only the device side is lowered, so "EA60" matches "ea60".
const Bridge* KnownBridge(const platform::UsbDeviceFacts& d) {
  for (const Bridge& b : kBridges)
    if (Lower(d.vendorId) == b.vendor && Lower(d.productId) == b.product) return &b;
  return nullptr;
}

bool IsSerialBridge(const platform::UsbDeviceFacts& d) {
  if (KnownBridge(d) || d.product.find(kMakersAdapter) != std::string::npos) return true;
  for (const std::string& driver : d.drivers)
    for (const char* serial : kSerialDrivers)
      if (driver == serial) return true;
  return false;
}

// "0403:6001 (FTDI FT232R)" or "0403:6001 (Quorvan USB Interface)".
std::string AdapterName(const platform::UsbDeviceFacts& d) {
  const Bridge* b = KnownBridge(d);
  std::string name = b ? b->name : d.product;
  return Ids(d) + (name.empty() ? "" : " (" + name + ")");
}

// The separator goes only between parts: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& parts, const char* between) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : between) + p;
  return text;
}

std::string HoldersText(const std::vector<platform::ProcessFacts>& holders) {
  std::vector<std::string> parts;
  for (const auto& p : holders)
    parts.push_back(p.program + " (process " + std::to_string(p.pid) + ")");
  return Joined(parts, ", ");
}

std::string ModeText(uint32_t mode) {
  char text[8];
  // Masking keeps the permission, set-id and sticky bits in four octal digits: 020660 gives
  // "0660".
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

// The hexadecimal number of an id, as udev's PRODUCT shows it ("0403" is "403").
std::string Hex(const std::string& id) {
  char text[16];
  // strtoul reads the id as hex and %lx prints it without leading zeros, so "0403" gives "403"; an
  // id that cannot be read gives "0".
  std::snprintf(text, sizeof text, "%lx", std::strtoul(id.c_str(), nullptr, 16));
  return text;
}

// The adapter's USB device and its tty, as rules see them when each appears.
std::vector<UdevDevice> RuleEvents(const Port& port) {
  const platform::UsbDeviceFacts& a = port.adapter;
  const std::map<std::string, std::string> attrs = {
      {"idVendor", a.vendorId}, {"idProduct", a.productId}, {"bcdDevice", a.release},
      {"serial", a.serial},     {"product", a.product},     {"manufacturer", a.manufacturer}};
  // The first bound driver stands for the adapter's driver; with none it is empty.
  const std::string driver = a.drivers.empty() ? std::string() : a.drivers.front();
  std::map<std::string, std::string> env = {{"ID_VENDOR_ID", a.vendorId},
                                            {"ID_MODEL_ID", a.productId},
                                            {"ID_SERIAL_SHORT", a.serial},
                                            {"ID_BUS", "usb"},
                                            {"ID_USB_DRIVER", driver}};
  UdevDevice usb;
  usb.self = {"", "usb", "usb", attrs};
  usb.env = env;
  usb.env["SUBSYSTEM"] = "usb";
  usb.env["DEVTYPE"] = "usb_device";
  // Each part goes through Hex, so vendor "0403", product "6001" and release "0600" give
  // "403/6001/600".
  usb.env["PRODUCT"] = Hex(a.vendorId) + "/" + Hex(a.productId) + "/" + Hex(a.release);
  usb.env["DEVNAME"] = a.busNode;
  UdevDevice tty;
  tty.self = {port.tty, "tty", "", {}};
  // The tty's ancestors: two nodes carrying the driver and then the USB device with its
  // attributes, so keys that look up the parents can match as well.
  tty.parents = {{port.tty, "usb-serial", driver, {}}, {"", "usb", driver, {}}, usb.self};
  tty.env = env;
  tty.env["SUBSYSTEM"] = "tty";
  tty.env["DEVNAME"] = port.path;
  // Both events are returned because a rule may match either the tty or the USB device.
  return {tty, usb};
}

// The first rule of `files` that fits one of `events` and that `wanted` accepts: "file, line N".
template <typename Wanted>
std::string FirstRule(const std::vector<platform::RuleFile>& files,
                      const std::vector<UdevDevice>& events, Wanted wanted) {
  for (const platform::RuleFile& f : files) {
    for (const UdevRule& rule : ParseUdevRules(f.text)) {
      if (!wanted(rule)) continue;
      for (const UdevDevice& e : events)
        if (UdevRuleMatches(rule, e)) return f.path + ", line " + std::to_string(rule.line);
    }
  }
  return {};
}

// The port the checks are about, and the finding that names it.
Finding ChoosePortToCheck(const std::string& selector, Port* port) {
  Finding f{"port", Verdict::kOk, "", ""};
  SerialChannel context;
  CommPortInfo list[kPortListSize];
  uint32_t count = kPortListSize;
  const platform::UserSettings stored = platform::ReadUserSettings();
  // A failed enumeration counts as no ports; the stored findAllComms setting widens the search.
  if (CommPortEnum(&context, list, &count, stored.findAllComms ? 1 : 0) < 0) count = 0;
  const std::string listHint = "quorbsl-cli ports lists the ports";
  int32_t index = -1;
  std::string how;
  if (!selector.empty()) {
    const PortMatch m = MatchPortSelector(list, count, selector);
    index = m.index;
    // A selector fitting several adapters stops here, because any one of them could be the wrong
    // port.
    if (index < 0 && m.matches.size() > 1) {
      std::vector<std::string> fits;
      for (uint32_t i : m.matches) fits.push_back(AdapterDescription(list[i]));
      f.verdict = Verdict::kProblem;
      f.found = selector + " fits " + std::to_string(m.matches.size()) +
                " adapters: " + Joined(fits, "; ");
      f.fix = "name one of them by its port or its by-path link with --port";
      return f;
    }
    // A selector with kUsbSelectorPrefix that matched nothing names an adapter that is not plugged
    // in.
    if (index < 0 && selector.rfind(kUsbSelectorPrefix, 0) == 0) {
      f.verdict = Verdict::kProblem;
      f.found = "no USB adapter with serial number \"" +
                selector.substr(std::char_traits<char>::length(kUsbSelectorPrefix)) +
                "\" is plugged in";
      f.fix = "plug it in; " + listHint;
      return f;
    }
    // Any other unmatched selector is taken as a device name as given, so a port the list leaves
    // out can still be checked.
    if (index < 0) {
      port->name = selector;
      how = " (not in the port list)";
    }
  } else if (count == 0) {
    f.verdict = Verdict::kProblem;
    f.found = "no serial port found";
    f.fix =
        "plug in the adapter, then run quorbsl-cli doctor again (quorbsl-cli ports --probe "
        "also tries ttyS0-ttyS15)";
    return f;
  } else {
    const PortMatch m = stored.hasCommPort
                            ? FindStoredPort(list, count, stored.commPort, stored.commPortAdapter)
                            : PortMatch{};
    index = m.index;
    // A stored adapter that matches no port, or several, stops the check rather than falling back
    // to another port.
    if (index < 0 && !stored.commPortAdapter.empty()) {
      std::vector<std::string> fits;
      for (uint32_t i : m.matches) fits.push_back(AdapterDescription(list[i]));
      f.verdict = Verdict::kProblem;
      f.found = m.matches.empty()
                    ? "the adapter of the last update (" + stored.commPortAdapter + ", then " +
                          stored.commPort + ") is not plugged in"
                    : "the adapter of the last update (" + stored.commPortAdapter + ") fits " +
                          std::to_string(m.matches.size()) + " ports: " + Joined(fits, "; ");
      f.fix = "plug it in, or name the port to use with --port (" + listHint + ")";
      return f;
    }
    // The stored adapter can now sit under another port name, and the note then names both.
    if (index >= 0 && stored.commPort != list[index].portName)
      how = " (the adapter of the last update, then " + stored.commPort + ")";
    else if (index >= 0)
      how = " (the port of the last update)";
    // With no stored choice, the first listed port is checked.
    if (index < 0) {
      index = 0;
      how = " (the first port listed; name another with --port)";
    }
  }
  if (index >= 0) port->name = list[index].portName;
  port->path = PortDevicePath(port->name);
  const std::string resolved = platform::ResolveLink(port->path);
  // tty is set only for a node directly under /dev: "/dev/ttyUSB0" gives "ttyUSB0", while
  // "/dev/pts/3" gives none, since the search for '/' starts after "/dev/".
  if (resolved.rfind("/dev/", 0) == 0 && resolved.find('/', 5) == std::string::npos)
    port->tty = resolved.substr(5);
  port->present = platform::StatNode(port->path).exists;
  if (!port->present) {
    f.verdict = Verdict::kProblem;
    f.found = "no port " + port->path;
    f.fix = "plug in the adapter or name another port with --port (" + listHint + ")";
    return f;
  }
  // usb is true only with a tty name whose sysfs device leads to a USB device, which also fills
  // adapter.
  port->usb = !port->tty.empty() && platform::UsbDeviceOfTty(port->tty, &port->adapter);
  f.found = index >= 0 ? std::string(list[index].description) : port->path;
  if (port->usb) {
    f.found += ", USB " + Ids(port->adapter);
    if (!port->adapter.serial.empty()) f.found += " serial " + port->adapter.serial;
    // An empty byIdLink is left out.
    if (index >= 0 && list[index].byIdLink[0]) f.found += ", " + std::string(list[index].byIdLink);
  }
  f.found += how;
  return f;
}

// The first matching case decides: root, the owner with read and write, read-write for others,
// group bits lacking read-write, membership in the active groups, membership only in the
// configured groups, or none. For example, mode 0660 owned by group dialout with the user in
// neither list lands in the last case. *mayOpen is true only for an ok verdict.
Finding CheckAccess(const Port& port, bool* mayOpen) {
  Finding f{"access", Verdict::kOk, "", ""};
  *mayOpen = false;
  const platform::NodeFacts node = platform::StatNode(port.path);
  const platform::UserFacts user = platform::CurrentUser();
  // Without the user's facts, no verdict is possible; mayOpen stays false, so CheckHolder will not
  // try to open the port.
  if (!user.known) {
    f.verdict = Verdict::kSkipped;
    f.found = "this user's groups cannot be read (/proc/self/status)";
    return f;
  }
  std::string group = platform::GroupName(node.gid);
  // A group without a name is shown by its number.
  if (group.empty()) group = std::to_string(node.gid);
  const std::string who = user.name.empty() ? std::string("$USER") : user.name;
  const std::string owner =
      port.path + " belongs to group " + group + " (mode " + ModeText(node.mode) + ")";
  auto has = [](const std::vector<uint32_t>& list, uint32_t g) {
    return std::find(list.begin(), list.end(), g) != list.end();
  };
  if (user.uid == 0) {
    f.found = owner + "; root may use it";
  } else if (node.uid == user.uid && (node.mode & 0600) == 0600) {
    f.found = port.path + " belongs to you (mode " + ModeText(node.mode) + ")";
  } else if ((node.mode & 0006) == 0006) {
    f.found = owner + "; everyone may use it";
  } else if ((node.mode & 0060) != 0060) {
    f.verdict = Verdict::kProblem;
    f.found = owner + ": its mode lets no group use it";
    f.fix = "sudo chgrp dialout " + port.path + " && sudo chmod 0660 " + port.path +
            " (until the adapter is plugged in again)";
  } else if (has(user.activeGroups, node.gid)) {
    f.found = owner + ", and you are in " + group;
  } else if (has(user.configuredGroups, node.gid)) {
    f.verdict = Verdict::kProblem;
    f.found = owner + "; " + who + " was added to " + group +
              " after this session began, so it counts only from the next login";
    f.fix = "log out and back in (or, in this shell only: newgrp " + group + ")";
  } else {
    f.verdict = Verdict::kProblem;
    f.found = owner + ", and " + who + " is not in " + group;
    f.fix = "sudo usermod -aG " + group + " " + who + ", then log out and back in";
  }
  *mayOpen = f.verdict == Verdict::kOk;
  return f;
}

// Whether another program holds the port. When none shows and this user may open it, it is
// opened once as an update opens it: that finds holders of other users too, and shows the
// adapter's latency timer while the port is held (`*held`).
Finding CheckHolder(const Port& port, bool mayOpen, Finding* access, bool* opened,
                    platform::LowLatencyReport* held) {
  Finding f{"holder", Verdict::kOk, "no other program has the port open", ""};
  *opened = false;
  // Holders this user can see are reported, and the port is then not opened at all.
  const std::vector<platform::ProcessFacts> holders = platform::DeviceHolders(port.path);
  if (!holders.empty()) {
    f.verdict = Verdict::kProblem;
    f.found = "held by " + HoldersText(holders);
    std::vector<std::string> names, pids;
    for (const auto& p : holders) {
      names.push_back(p.program);
      pids.push_back(std::to_string(p.pid));
    }
    f.fix = "close " + Joined(names, " and ") + " (or end it: kill " + Joined(pids, " ") + ")";
    return f;
  }
  if (!mayOpen) return f;
  std::unique_ptr<platform::SerialPort> open;
  // The port is opened and closed at once; the low-latency state read in between is what an update
  // would get.
  const int32_t rc = platform::OpenSerialPort(port.path.c_str(), &open);
  if (rc == platform::kOpenOk && open) {
    *opened = true;
    *held = open->LowLatencyState();
    open->Close();
  } else if (rc == platform::kOpenInUse) {
    f.verdict = Verdict::kProblem;
    f.found = "in use by a program that this user cannot see (another user's)";
    f.fix = "sudo fuser -v " + port.path + " names it; close it";
  } else if (rc == platform::kOpenNoPermission) {
    access->verdict = Verdict::kProblem;
    access->found += ", yet opening it is refused (an access list or a security policy)";
    access->fix = "getfacl " + port.path + " shows its access list; ask the administrator";
  } else if (rc < 0) {
    // A negative code is shown negated, as a positive error number.
    f.verdict = Verdict::kProblem;
    f.found = "the port did not open (error " + std::to_string(-rc) + ")";
    f.fix = "plug the adapter in again";
  }
  return f;
}

// A link from /dev/null under /etc/udev/rules.d with the same file name masks that rule file for
// udev.
std::string MaskFix(const std::vector<platform::RuleFile>& rules) {
  std::vector<std::string> masks;
  for (const platform::RuleFile& r : rules)
    masks.push_back("sudo ln -s /dev/null /etc/udev/rules.d/" + r.name);
  return "sudo apt remove brltty (if no braille display is used here), or mask its rules: " +
         Joined(masks, "; ");
}

std::vector<platform::RuleFile> BrlttyRules(const std::vector<platform::RuleFile>& all) {
  std::vector<platform::RuleFile> mine;
  // Rule files whose names contain kBrltty.
  for (const platform::RuleFile& r : all)
    if (r.name.find(kBrltty) != std::string::npos) mine.push_back(r);
  return mine;
}

Finding CheckModemManager(const Port& port, const std::vector<platform::RuleFile>& rules) {
  Finding f{"modemmanager", Verdict::kOk, "", ""};
  if (!platform::ProgramRunning(kModemManager)) {
    f.found = "not running";
    return f;
  }
  // Only a USB adapter is tested against the rules; otherwise the running program is reported as
  // ok.
  if (!port.present || !port.usb) {
    f.found = port.present ? "running; the port is no USB adapter, which it leaves alone"
                           : "running (no port to check)";
    return f;
  }
  const std::string rule = FirstRule(rules, RuleEvents(port), [](const UdevRule& r) {
    return UdevRuleSetsEnv(r, kIgnoreKey, "1");
  });
  if (!rule.empty()) {
    f.found = "running; " + rule + " tells it to leave this adapter alone";
    return f;
  }
  // The suggested rule keys on the adapter's ids in lowercase, the form kBridges uses.
  const std::string v = Lower(port.adapter.vendorId), p = Lower(port.adapter.productId);
  f.verdict = Verdict::kWarning;
  f.found = "running, and no udev rule tells it to leave " + AdapterName(port.adapter) +
            " alone: it may probe the port when the adapter is plugged in and break into an "
            "update";
  f.fix = "echo 'SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + v + "\", ATTRS{idProduct}==\"" + p +
          "\", ENV{" + kIgnoreKey + "}=\"1\"' | sudo tee " + kLocalRule +
          ", then plug the adapter in again";
  return f;
}

Finding CheckBrltty(const Port& port, const std::vector<platform::RuleFile>& rules) {
  Finding f{"brltty", Verdict::kOk, "", ""};
  const std::vector<platform::RuleFile> mine = BrlttyRules(rules);
  // Rule files alone count as installed, even when the program itself is not.
  if (!platform::ProgramInstalled(kBrltty) && mine.empty()) {
    f.found = "not installed";
    return f;
  }
  // A rule counts as claiming when it assigns anything.
  auto claims = [](const UdevRule& r) { return !r.assignments.empty(); };
  if (port.present && port.usb) {
    const std::string rule = FirstRule(mine, RuleEvents(port), claims);
    if (rule.empty()) {
      f.found = mine.empty() ? "installed, without udev rules"
                             : "installed; its udev rules claim no adapter like this one";
      return f;
    }
    f.verdict = Verdict::kWarning;
    f.found = "installed, and " + rule + " claims adapters like this one (" +
              AdapterName(port.adapter) + "): it may take the port away just after it appears";
    f.fix = MaskFix(mine);
    return f;
  }
  if (port.present) {
    f.found = "installed; the port is no USB adapter";
    return f;
  }
  // No port to judge by: the bridges it would take.
  std::vector<std::string> taken;
  // With no port, each listed bridge is tested in a Port that carries only its ids.
  for (const Bridge& b : kBridges) {
    Port probe;
    probe.adapter.vendorId = b.vendor;
    probe.adapter.productId = b.product;
    if (!FirstRule(mine, RuleEvents(probe), claims).empty())
      taken.push_back(std::string(b.name) + " " + b.vendor + ":" + b.product);
  }
  if (taken.empty()) {
    f.found = mine.empty() ? "installed, without udev rules"
                           : "installed; its udev rules claim no common USB serial bridge";
    return f;
  }
  f.verdict = Verdict::kWarning;
  f.found = "installed, and its udev rules claim USB serial bridges (" + Joined(taken, ", ") +
            "): it may take an adapter's port away just after it appears";
  f.fix = MaskFix(mine);
  return f;
}

// Tried in order: no timer, a low timer at rest, the port not opened, a low timer while held; only
// past all of them is it a warning. For example, 16 ms at rest and 1 ms while held is ok; 16 ms at
// rest with no reading while held warns with 16.
Finding CheckLatency(const Port& port, bool opened, const platform::LowLatencyReport& held) {
  Finding f{"latency", Verdict::kOk, "", ""};
  const int32_t atRest = platform::LatencyTimerMs(port.tty);
  if (atRest < 0) {
    f.found = port.usb ? "the adapter shows no latency timer" : "no latency timer (no USB bridge)";
    return f;
  }
  const std::string rest = std::to_string(atRest) + " ms";
  if (atRest <= kLowLatencyTimerMs) {
    f.found = "the adapter's latency timer reads " + rest;
    return f;
  }
  if (!opened) {
    f.found = "the adapter's latency timer reads " + rest +
              " at rest; QuorBSL asks the driver for 1 ms when it opens the port (not tried: "
              "the port could not be opened)";
    return f;
  }
  if (held.latencyTimerMs >= 0 && held.latencyTimerMs <= kLowLatencyTimerMs) {
    f.found = "the adapter's latency timer reads " + rest + " at rest and " +
              std::to_string(held.latencyTimerMs) + " ms while QuorBSL holds the port";
    return f;
  }
  f.verdict = Verdict::kWarning;
  f.found = "the adapter's latency timer reads " +
            std::to_string(held.latencyTimerMs >= 0 ? held.latencyTimerMs : atRest) +
            " ms even while QuorBSL holds the port: every answer of an update may wait that long";
  if (held.state == platform::LowLatency::kRefused)
    f.found += " (the driver refused low-latency mode: error " + std::to_string(-held.error) + ")";
  f.fix = "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + port.tty +
          "/latency_timer (until the adapter is plugged in again)";
  return f;
}

// Serial bridges that are plugged in without a tty are listed, with whatever holds their USB bus
// node; this is a warning when the checked port exists and a problem when it does not.
Finding CheckAdapters(const Port& port, const std::vector<platform::RuleFile>& rules) {
  Finding f{"adapters", Verdict::kOk, "every USB serial adapter plugged in has its port", ""};
  std::vector<std::string> lost;
  bool brltty = false;
  for (const platform::UsbDeviceFacts& d : platform::UsbDevices()) {
    if (!IsSerialBridge(d) || !d.ttys.empty()) continue;
    std::string text = AdapterName(d);
    const std::vector<platform::ProcessFacts> holders = d.busNode.empty()
                                                            ? std::vector<platform::ProcessFacts>{}
                                                            : platform::DeviceHolders(d.busNode);
    if (!holders.empty()) text += ", taken by " + HoldersText(holders);
    // A lost adapter held by kBrltty brings the mask fix even when no brltty rule file was found.
    for (const auto& h : holders) brltty |= h.program == kBrltty;
    lost.push_back(text);
  }
  if (lost.empty()) return f;
  f.verdict = port.present ? Verdict::kWarning : Verdict::kProblem;
  f.found =
      "plugged in, but without a port (it vanished just after it appeared): " + Joined(lost, "; ");
  const std::vector<platform::RuleFile> mine = BrlttyRules(rules);
  if (brltty || !mine.empty())
    f.fix = MaskFix(mine) + "; then plug the adapter in again";
  else
    f.fix =
        "plug the adapter in again; if its port vanishes again, sudo dmesg | tail names what "
        "took it";
  return f;
}

}  // namespace

// Only a problem verdict blocks; warnings and skipped checks do not.
bool DoctorReport::Blocks() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.verdict == Verdict::kProblem; });
}

// Only a problem is in capitals; a value not listed prints "ok".
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarning:
      return "warning";
    case Verdict::kProblem:
      return "PROBLEM";
    case Verdict::kSkipped:
      return "skipped";
  }
  return "ok";
}

// The findings always come in the same seven steps: port, access, holder, modemmanager, brltty,
// latency, adapters. Checks that need a port are recorded as skipped when it is absent, and
// report.port is set only for a port that exists.
DoctorReport RunDoctor(const std::string& selector) {
  DoctorReport report;
  Port port;
  report.findings.push_back(ChoosePortToCheck(selector, &port));
  if (port.present) report.port = port.name;
  const std::vector<platform::RuleFile> rules = platform::UdevRuleFiles();
  bool mayOpen = false, opened = false;
  platform::LowLatencyReport held;
  if (port.present) {
    Finding access = CheckAccess(port, &mayOpen);
    // The holder check runs before the access finding is moved, since CheckHolder can still change
    // it.
    Finding holder = CheckHolder(port, mayOpen, &access, &opened, &held);
    report.findings.push_back(std::move(access));
    report.findings.push_back(std::move(holder));
  } else {
    report.findings.push_back({"access", Verdict::kSkipped, "no port to check", ""});
    report.findings.push_back({"holder", Verdict::kSkipped, "no port to check", ""});
  }
  report.findings.push_back(CheckModemManager(port, rules));
  report.findings.push_back(CheckBrltty(port, rules));
  if (port.present)
    report.findings.push_back(CheckLatency(port, opened, held));
  else
    report.findings.push_back({"latency", Verdict::kSkipped, "no port to check", ""});
  report.findings.push_back(CheckAdapters(port, rules));
  return report;
}
