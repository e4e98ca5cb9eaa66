/*
 * Resolves which port-list entry a stored choice or a --port selector means. Each search collects
 * candidate indices and hands them to Only, which chooses an entry only when exactly one fits.
 */
#include "serial/port_choice.h"

namespace {

constexpr const char* kDevFolder = "/dev/";

PortMatch Only(std::vector<uint32_t> matches) {
  PortMatch m;
  if (matches.size() == 1) m.index = static_cast<int32_t>(matches[0]);
  m.matches = std::move(matches);
  return m;
}

}  // namespace

// A port counts as a USB adapter by its vendor field alone.
std::string AdapterIdentity(const CommPortInfo& port) {
  if (!port.usbVendor[0]) return {};
  return std::string(port.usbVendor) + ":" + port.usbProduct + ":" + port.usbSerial;
}

PortMatch FindStoredPort(const CommPortInfo* ports, uint32_t count, const std::string& name,
                         const std::string& adapter) {
  if (adapter.empty()) {
    for (uint32_t i = 0; i < count; ++i)
      if (name == ports[i].portName) return Only({i});
    return {};
  }
  std::vector<uint32_t> same;
  for (uint32_t i = 0; i < count; ++i) {
    if (AdapterIdentity(ports[i]) != adapter) continue;
    // The stored name wins at once while that adapter still owns it; the adapter's other ports are
    // gathered for the case where the name moved.
    if (name == ports[i].portName) return Only({i});
    same.push_back(i);
  }
  return Only(std::move(same));
}

PortMatch MatchPortSelector(const CommPortInfo* ports, uint32_t count,
                            const std::string& selector) {
  std::vector<uint32_t> fit;
  const std::string prefix = kUsbSelectorPrefix;
  // A selector shorter than "usb:" fails this comparison and is treated as a name or path.
  if (selector.compare(0, prefix.size(), prefix) == 0) {
    const std::string serial = selector.substr(prefix.size());
    // An empty serial matches nothing, and ports without a vendor are skipped so their empty
    // serial fields never match.
    for (uint32_t i = 0; i < count && !serial.empty(); ++i)
      if (ports[i].usbVendor[0] && serial == ports[i].usbSerial) fit.push_back(i);
    return Only(std::move(fit));
  }
  for (uint32_t i = 0; i < count; ++i) {
    const CommPortInfo& p = ports[i];
    // An empty selector must match nothing, since empty link fields would otherwise compare equal
    // to it.
    if (selector.empty()) break;
    if (selector == p.portName || selector == kDevFolder + std::string(p.portName) ||
        selector == p.byIdLink || selector == p.byPathLink)
      fit.push_back(i);
  }
  return Only(std::move(fit));
}
