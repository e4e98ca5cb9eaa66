// Enough of udev's rule language to tell whether a rule applies to a USB serial adapter: the
// match keys a rule for a device's identity uses (ACTION, SUBSYSTEM, KERNEL, DRIVER, ATTR, ENV
// and their parent forms SUBSYSTEMS, KERNELS, DRIVERS, ATTRS) with udev's patterns (*, ?, [...],
// alternatives split by |), and what the rule assigns. A rule with a match key this reader does
// not know is taken not to apply: a check then says too much rather than too little.
#pragma once

#include <map>
#include <string>
#include <vector>

// One device as a rule sees it during an event: its own keys, and those of the devices above it
// (the parent keys match the device itself or any of them).
struct UdevDevice {
  struct Node {
    std::string kernel;     // "ttyUSB0", "1-2:1.0", "1-2"
    std::string subsystem;  // "tty", "usb-serial", "usb"
    std::string driver;     // "ftdi_sio", "usb"; empty for none
    std::map<std::string, std::string> attrs;
  };
  std::string action = "add";
  Node self;
  std::vector<Node> parents;  // nearest first
  std::map<std::string, std::string> env;
};

struct UdevKey {
  std::string name;  // "ATTRS", "ENV", "SUBSYSTEM", ...
  std::string attr;  // the part in braces: "idVendor" of ATTRS{idVendor}
  std::string op;    // "==", "!=", "=", "+=", "-=", ":="
  std::string value;
};

struct UdevRule {
  int line = 0;  // where it starts in its file
  std::vector<UdevKey> matches;
  std::vector<UdevKey> assignments;
};

// The rules of a file's text: continuation lines joined, comments and blank lines skipped, and
// a line that does not parse left out.
std::vector<UdevRule> ParseUdevRules(const std::string& text);

// Whether every match key of `rule` fits `device`.
bool UdevRuleMatches(const UdevRule& rule, const UdevDevice& device);

// Whether `rule` assigns `value` to ENV{`name`}.
bool UdevRuleSetsEnv(const UdevRule& rule, const std::string& name, const std::string& value);
