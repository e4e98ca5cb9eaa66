// Windows backend of the device list: the device installer's present devices of the class
// "Ports", each with the port name its hardware key holds, its friendly name and its instance
// identifier. Listing opens no port; only Probe does.
#include <windows.h>
// SetupAPI's declarations need windows.h first.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/device_list.h"

namespace platform {
namespace {

constexpr size_t kPortNameBytes = 32;  // "PortName" is read up to this
constexpr DWORD kTextChars = 512;      // friendly names and instance identifiers

// The identifier of the class "Ports"; false when the device installer cannot tell.
bool PortsClass(GUID* guid) {
  DWORD needed = 0;
  if (!SetupDiClassGuidsFromNameA("Ports", nullptr, 0, &needed) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  if (needed == 0) return false;
  std::vector<GUID> guids(needed);
  if (!SetupDiClassGuidsFromNameA("Ports", guids.data(), needed, &needed)) return false;
  *guid = guids[0];
  return true;
}

// "COM<digits...>" from the device's hardware key, with its number; false for printer ports and
// whatever else has no such name.
bool PortNameOf(HDEVINFO set, SP_DEVINFO_DATA* dev, std::string* name, uint32_t* number) {
  HKEY key = SetupDiOpenDevRegKey(set, dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return false;
  char value[kPortNameBytes + 1] = {};
  DWORD type = 0, size = kPortNameBytes;
  const LSTATUS rc =
      RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  value[std::min<DWORD>(size, kPortNameBytes)] = '\0';
  const std::string text = value;
  if (text.size() <= 3 || text.compare(0, 3, "COM") != 0 ||
      !std::isdigit(static_cast<unsigned char>(text[3])))
    return false;
  *name = text;
  *number = static_cast<uint32_t>(std::strtoul(text.c_str() + 3, nullptr, 10));
  return true;
}

bool TextProperty(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property, std::string* out) {
  char buffer[kTextChars] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, dev, property, &type, reinterpret_cast<BYTE*>(buffer),
                                         sizeof buffer - 1, nullptr) ||
      type != REG_SZ)
    return false;
  *out = buffer;
  return true;
}

// A USB device's identity from its instance identifier "USB\\VID_vvvv&PID_pppp\\<serial>": the
// ids in lower case as the device reports them.
void UsbIdentity(SerialDeviceInfo* info) {
  const std::string& id = info->instanceId;
  if (id.size() < 21 || id.compare(0, 8, "USB\\VID_") != 0 || id.compare(12, 5, "&PID_") != 0)
    return;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  info->usbVendor = lower(id.substr(8, 4));
  info->usbProduct = lower(id.substr(17, 4));
  // Without a serial number of its own the system makes one up, with '&' in it.
  if (id.size() > 22 && id[21] == '\\' && id.find('&', 22) == std::string::npos)
    info->usbSerial = id.substr(22);
}

// The port is there when it opens, or when the system says it is busy or not working.
bool ProbeOpen(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_SHARING_VIOLATION:
    case ERROR_SEM_TIMEOUT:
      return true;
    default:
      return false;
  }
}

class SetupApiDeviceList final : public DeviceList {
 public:
  bool List(std::vector<SerialDeviceInfo>* devices) override {
    devices->clear();
    GUID ports;
    if (!PortsClass(&ports)) return false;
    HDEVINFO set = SetupDiGetClassDevsA(&ports, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
      SerialDeviceInfo info;
      if (!PortNameOf(set, &dev, &info.portName, &info.portNumber)) continue;
      info.hasFriendlyName = TextProperty(set, &dev, SPDRP_FRIENDLYNAME, &info.friendlyName);
      char id[kTextChars] = {};
      if (SetupDiGetDeviceInstanceIdA(set, &dev, id, sizeof id, nullptr)) info.instanceId = id;
      UsbIdentity(&info);
      devices->push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }

  // Needs administrator rights: for other users the system refuses, and the list is the same.
  bool SetFriendlyName(const SerialDeviceInfo& device, const std::string& name) override {
    if (device.instanceId.empty()) return false;
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    const bool done = SetupDiOpenDeviceInfoA(set, device.instanceId.c_str(), nullptr, 0, &dev) &&
                      SetupDiSetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME,
                                                        reinterpret_cast<const BYTE*>(name.c_str()),
                                                        static_cast<DWORD>(name.size() + 1));
    SetupDiDestroyDeviceInfoList(set);
    return done;
  }

  std::string ProbeName(uint32_t n) override { return "COM" + std::to_string(n); }

  ProbeResult Probe(uint32_t n) override {
    return ProbeOpen("\\\\.\\" + ProbeName(n)) ? ProbeResult::kPresent : ProbeResult::kAbsent;
  }
};

DeviceList* gInstalled = nullptr;

}  // namespace

DeviceList& CurrentDeviceList() {
  static SetupApiDeviceList system;
  return gInstalled ? *gInstalled : system;
}

DeviceList* SetDeviceList(DeviceList* list) {
  return std::exchange(gInstalled, list);
}

}  // namespace platform
