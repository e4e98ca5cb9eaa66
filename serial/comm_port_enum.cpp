#include "serial/comm_port_enum.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/device_list.h"
#include "serial/fixed_text.h"

namespace {

constexpr size_t kFriendlyNameSize = 65;     // friendly names are read up to 65 bytes
constexpr size_t kInstanceIdSize = 66;       // instance identifiers up to 65 characters
constexpr size_t kNewFriendlyNameSize = 65;  // and written back up to 64
constexpr const char* kAdapterMarker = "Quorvan USB";
constexpr const char* kAdapterProduct = "PID_8414\\";
constexpr const char* kAdapterSerial = "QUORVAN_PTH";
constexpr const char* kAdapterName = "Quorvan PTH";
constexpr const char* kRadioModemName = "Quorvan USB Rz3";
constexpr const char* const kRadioModemMakes[] = {"MaxStream PKG-U", "Digi PKG-U"};

bool Listed(const CommPortInfo* ports, uint32_t filled, const std::string& name) {
  for (uint32_t i = 0; i < filled; ++i)
    if (name == ports[i].portName) return true;
  return false;
}

// The maker's adapter names itself "Quorvan USB ..." and carries product 8414 with a serial
// number holding QUORVAN_PTH, optionally followed by a "[...]" tag that tells units apart.
void NameAdapter(platform::DeviceList& list, const platform::SerialDeviceInfo& dev,
                 const char* friendly, CommPortInfo* entry) {
  if (!std::strstr(friendly, kAdapterMarker)) return;
  char instance[kInstanceIdSize];
  CopyText(instance, dev.instanceId.c_str());
  const char* product = std::strstr(instance, kAdapterProduct);
  if (!product) return;
  const char* after = product + std::strlen(kAdapterProduct);
  if (!std::strstr(after, kAdapterSerial)) return;
  char newName[kNewFriendlyNameSize];
  if (const char* tag = std::strchr(after, '[')) {
    FormatText(entry->description, sizeof entry->description, "%s %s %s", entry->portName,
               kAdapterName, tag);
    FormatText(newName, sizeof newName, "%s %s (%s)", kAdapterName, tag, entry->portName);
  } else {
    FormatText(entry->description, sizeof entry->description, "%s %s", entry->portName,
               kAdapterName);
    FormatText(newName, sizeof newName, "%s (%s)", kAdapterName, entry->portName);
  }
  // Systems that keep no writable name (or deny it to this user) refuse; the list is the same.
  list.SetFriendlyName(dev, newName);
}

void Describe(platform::DeviceList& list, const platform::SerialDeviceInfo& dev,
              CommPortInfo* entry) {
  if (!dev.hasFriendlyName) {
    FormatText(entry->description, sizeof entry->description, "%s Communications Port",
               entry->portName);
    return;
  }
  char friendly[kFriendlyNameSize];
  CopyText(friendly, dev.friendlyName.c_str());
  // "USB Serial Port (ttyUSB0)" shows as "ttyUSB0 USB Serial Port": the port name leads.
  const std::string suffix = "(" + dev.portName;
  std::string cut = friendly;
  size_t at = cut.find(suffix);
  if (at != std::string::npos) cut.erase(at > 0 && cut[at - 1] == ' ' ? at - 1 : at);
  FormatText(entry->description, sizeof entry->description, "%s %s", entry->portName, cut.c_str());
  NameAdapter(list, dev, friendly, entry);
}

// A link that does not fit would be cut into another path: such a link is left out.
void CopyLink(char (&field)[kPortNameSize], const std::string& link) {
  if (link.size() <= platform::kMaxPortName) CopyText(field, link.c_str());
}

void NoteAdapter(const platform::SerialDeviceInfo& dev, CommPortInfo* entry) {
  if (dev.usbVendor.empty()) return;
  CopyText(entry->usbVendor, dev.usbVendor.c_str());
  CopyText(entry->usbProduct, dev.usbProduct.c_str());
  CopyText(entry->usbSerial, dev.usbSerial.c_str());
  CopyLink(entry->byIdLink, dev.byIdLink);
  CopyLink(entry->byPathLink, dev.byPathLink);
}

bool IsRadioModem(const char* description) {
  if (std::strstr(description, kAdapterName)) return false;
  for (const char* make : kRadioModemMakes)
    if (std::strstr(description, make)) return true;
  return false;
}

}  // namespace

int32_t CommPortEnum(SerialChannel* /*context: carried for its log; nothing is logged*/,
                     CommPortInfo* ports, uint32_t* count, uint8_t forceProbe) {
  if (!ports || !count) return kBadArgument;
  const uint32_t capacity = *count;
  if (capacity == 0) return kPortListZeroCapacity;
  std::memset(ports, 0, sizeof(CommPortInfo) * capacity);

  platform::DeviceList& list = platform::CurrentDeviceList();
  uint32_t filled = 0;
  int32_t result = 0;
  std::vector<platform::SerialDeviceInfo> devices;
  const bool asked = list.List(&devices);
  if (asked) {
    for (const auto& dev : devices) {
      if (filled == capacity) break;
      // A name that does not fit would be cut into another port's name: pass it over.
      if (dev.portName.empty() || dev.portName.size() > platform::kMaxPortName) continue;
      if (Listed(ports, filled, dev.portName)) continue;
      CommPortInfo* entry = &ports[filled];
      CopyText(entry->portName, dev.portName.c_str());
      entry->portNumber = dev.portNumber;
      Describe(list, dev, entry);
      NoteAdapter(dev, entry);
      ++filled;
    }
    result = static_cast<int32_t>(filled);
  }

  if (forceProbe || !asked) {
    for (uint32_t n = 1; n <= kProbePortCount && filled < capacity; ++n) {
      const std::string name = list.ProbeName(n);
      if (name.empty() || name.size() > platform::kMaxPortName) continue;
      if (Listed(ports, filled, name)) continue;
      if (list.Probe(n) != platform::ProbeResult::kPresent) continue;
      CommPortInfo* entry = &ports[filled++];
      CopyText(entry->portName, name.c_str());
      entry->portNumber = n;
      FormatText(entry->description, sizeof entry->description, "%s Communications Port",
                 entry->portName);
      result = 1;
    }
  }

  for (uint32_t i = 0; i < filled; ++i) {
    if (IsRadioModem(ports[i].description))
      FormatText(ports[i].description, sizeof ports[i].description, "%s %s", ports[i].portName,
                 kRadioModemName);
  }
  *count = filled;
  return result;
}
