// Persisted settings in the registry and the data folder under the roaming application data.
// CommPortAdapter, the USB adapter behind CommPort, is a string beside the three values.
#include <shlobj.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/user_settings.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

constexpr wchar_t kKey[] = L"Software\\Quorvan Devices, Inc\\QuorBSL";
constexpr DWORD kMaxPortChars = 1024;  // CommPort values longer than this are not read

// A boolean stored as a 32-bit number; anything else is taken as absent.
bool ReadFlag(HKEY key, const wchar_t* name, bool fallback) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return fallback;
  return value != 0;
}

bool ReadText(HKEY key, const wchar_t* name, std::string* out) {
  wchar_t buffer[kMaxPortChars + 1] = {};
  DWORD type = 0, size = kMaxPortChars * sizeof(wchar_t);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  // The value may or may not hold its terminating NUL.
  std::wstring w(buffer, size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  *out = Narrow(w);
  return true;
}

int32_t RegistryError(LSTATUS status) {
  return FileError(status == ERROR_ACCESS_DENIED ? EACCES : EIO);
}

// The roaming application-data folder: APPDATA as the system sets it for every process (so
// that it can be pointed elsewhere, as XDG_DATA_HOME can on Linux), else the shell's answer.
std::string AppDataFolder() {
  const wchar_t* env = _wgetenv(L"APPDATA");
  if (env && env[0] && (env[1] == L':' || (env[0] == L'\\' && env[1] == L'\\'))) return Narrow(env);
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, path)))
    return {};
  return Narrow(path);
}

}  // namespace

std::string UserSettingsPath() {
  return "HKEY_CURRENT_USER\\" + Narrow(kKey);
}

UserSettings ReadUserSettings() {
  UserSettings settings;
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return settings;
  settings.findAllComms = ReadFlag(key, L"FindAllComms", false);
  settings.verboseLog = ReadFlag(key, L"VerboseLog", false);
  settings.hasCommPort = ReadText(key, L"CommPort", &settings.commPort);
  ReadText(key, L"CommPortAdapter", &settings.commPortAdapter);
  RegCloseKey(key);
  return settings;
}

int32_t WriteUserSettings(const UserSettings& settings) {
  HKEY key;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return RegistryError(rc);
  const DWORD findAll = settings.findAllComms ? 1 : 0;
  const DWORD verbose = settings.verboseLog ? 1 : 0;
  const std::wstring port = Wide(settings.commPort);
  const std::wstring adapter = Wide(settings.commPortAdapter);
  rc = RegSetValueExW(key, L"FindAllComms", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&findAll),
                      sizeof findAll);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"VerboseLog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&verbose),
                        sizeof verbose);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"CommPort", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                        static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
  // The adapter only when there is one: a port of another kind leaves none behind.
  if (rc == ERROR_SUCCESS && !adapter.empty())
    rc = RegSetValueExW(key, L"CommPortAdapter", 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(adapter.c_str()),
                        static_cast<DWORD>((adapter.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS && adapter.empty()) {
    const LSTATUS gone = RegDeleteValueW(key, L"CommPortAdapter");
    if (gone != ERROR_FILE_NOT_FOUND) rc = gone;
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 1 : RegistryError(rc);
}

std::string DataFolder() {
  const std::string base = AppDataFolder();
  if (!base.empty()) {
    const std::string folder = base + "\\Quorvan\\QuorBSL";
    if (CurrentFiles().MakeFolders(folder.c_str()) > 0) return folder;
  }
  return ProgramFolder();
}

std::string ProgramFolder() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return ".";
  path.resize(n);
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return ".";
  // A program at the top of a drive: the folder is the drive's root, "C:\".
  return Narrow(path.substr(0, slash == 2 && path[1] == L':' ? 3 : slash));
}

}  // namespace platform
