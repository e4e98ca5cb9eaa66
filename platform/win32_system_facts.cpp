// Windows backend of the system facts. The facts the diagnosis asks for are Linux's (/proc,
// groups, udev rules, sysfs latency timers); Windows keeps none of them that way, so this backend
// answers only whether a port's device is there and otherwise that nothing is known. The root
// folder is kept for callers that set and restore it.
#include <windows.h>

#include <utility>

#include "platform/system_facts.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

std::string& Root() {
  static std::string root = "/";
  return root;
}

}  // namespace

const std::string& SystemRoot() {
  return Root();
}

std::string SetSystemRoot(std::string root) {
  return std::exchange(Root(), root.empty() ? std::string("/") : std::move(root));
}

std::string UnderRoot(const std::string& path) {
  if (Root() == "/") return path;
  std::string under = Root();
  under += '\\';
  under += path;
  return under;
}

std::string ResolveLink(const std::string& path) {
  return path;
}

// A device path "\\.\COM3" is there when the system knows the name COM3.
NodeFacts StatNode(const std::string& path) {
  NodeFacts facts;
  const std::string prefix = "\\\\.\\";
  if (path.rfind(prefix, 0) == 0) {
    wchar_t target[1024];
    facts.exists = QueryDosDeviceW(Wide(path.substr(prefix.size())).c_str(), target, 1024) != 0;
  } else {
    facts.exists = GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  return facts;
}

std::vector<ProcessFacts> DeviceHolders(const std::string&, size_t) {
  return {};
}

bool ProgramRunning(const std::string&) {
  return false;
}

bool ProgramInstalled(const std::string&) {
  return false;
}

UserFacts CurrentUser() {
  return {};
}

std::string GroupName(uint32_t) {
  return {};
}

std::vector<RuleFile> UdevRuleFiles() {
  return {};
}

int32_t LatencyTimerMs(const std::string&) {
  return -1;
}

int32_t LatencyTimerMsOfDevice(uint32_t, uint32_t) {
  return -1;
}

std::vector<UsbDeviceFacts> UsbDevices() {
  return {};
}

bool UsbDeviceOfTty(const std::string&, UsbDeviceFacts*) {
  return false;
}

}  // namespace platform
