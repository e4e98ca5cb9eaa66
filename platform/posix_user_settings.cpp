// Persisted settings as an INI file and the data folder under the XDG base directories.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/user_settings.h"

namespace platform {
namespace {

constexpr size_t kSettingsFileMaxSize = 64 * 1024;
// Only keys under this exact section header are read, and WriteUserSettings writes it as the
// file's first line.
constexpr const char* kGroup = "[General]";

// $<variable> when it is set to an absolute path, else $HOME/<fallback>; empty when neither is.
std::string BaseFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A relative value is ignored and falls through to HOME; a relative HOME gives an empty result.
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/" + fallback;
  return {};
}

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends reads like
// one with LF.
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// A value as written: plain, or in double quotes with backslash escapes.
std::string Unquote(const std::string& raw) {
  // An unquoted value, or a lone quote character, comes back unchanged.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return raw;
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    char ch = raw[i];
    // A backslash takes the next character literally, unless that character is the closing quote:
    // "a\"b" gives a"b.
    if (ch == '\\' && i + 2 < raw.size()) ch = raw[++i];
    out += ch;
  }
  return out;
}

std::string Quote(const std::string& value) {
  // An empty value is never plain, so it is written as "" and Unquote reads it back as empty.
  bool plain = !value.empty();
  for (unsigned char ch : value)
    if (!(std::isalnum(ch) || std::strchr("/_.-+:", ch))) plain = false;
  if (plain) return value;
  std::string out = "\"";
  for (char ch : value) {
    if (ch == '"' || ch == '\\') out += '\\';
    // Line breaks are dropped, so a value holding them does not come back unchanged.
    if (ch == '\r' || ch == '\n') continue;  // one line per value
    out += ch;
  }
  return out + "\"";
}

// "true" and "1" are on (a Qt program writes "true"; a number may have been stored by hand).
bool ReadFlag(const std::string& value) {
  return value == "true" || value == "1";
}

}  // namespace

std::string UserSettingsPath() {
  const std::string base = BaseFolder("XDG_CONFIG_HOME", ".config");
  // Without XDG_CONFIG_HOME or HOME, the settings file sits beside the program.
  const std::string folder = base.empty() ? ProgramFolder() : base;
  return folder + "/Quorvan Devices, Inc/QuorBSL.conf";
}

UserSettings ReadUserSettings() {
  UserSettings settings;
  std::string text;
  if (CurrentFiles().ReadFile(UserSettingsPath().c_str(), kSettingsFileMaxSize, &text) < 0)
    return settings;
  bool inGroup = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    // On the last line, end + 1 passes the text's size and ends the loop.
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other section header turns reading off until a [General] header comes again.
      inGroup = line == kGroup;
      continue;
    }
    const size_t eq = line.find('=');
    // Lines before the first header, and lines without '=', are skipped. The key ends at the first
    // '=', so a value may contain '='.
    if (!inGroup || eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Unquote(Trim(line.substr(eq + 1)));
    // Unknown keys are ignored, and a key that appears twice keeps its later value.
    if (key == "FindAllComms") {
      settings.findAllComms = ReadFlag(value);
    } else if (key == "VerboseLog") {
      settings.verboseLog = ReadFlag(value);
    } else if (key == "CommPort") {
      settings.commPort = value;
      // hasCommPort is set even when the stored value is empty.
      settings.hasCommPort = true;
    } else if (key == "CommPortAdapter") {
      settings.commPortAdapter = value;
    }
  }
  return settings;
}

int32_t WriteUserSettings(const UserSettings& settings) {
  const std::string path = UserSettingsPath();
  // The folder is everything before the last '/'. A folder that cannot be made returns its error
  // before anything is written.
  const int32_t made = CurrentFiles().MakeFolders(path.substr(0, path.rfind('/')).c_str());
  if (made < 0) return made;
  std::string text = std::string(kGroup) + "\n";
  // CommPort is always written, even when empty, so reading the file back sets hasCommPort.
  text += "CommPort=" + Quote(settings.commPort) + "\n";
  if (!settings.commPortAdapter.empty())
    text += "CommPortAdapter=" + Quote(settings.commPortAdapter) + "\n";
  text += std::string("FindAllComms=") + (settings.findAllComms ? "true" : "false") + "\n";
  text += std::string("VerboseLog=") + (settings.verboseLog ? "true" : "false") + "\n";
  return CurrentFiles().ReplaceFile(path.c_str(), text, 0, nullptr);
}

std::string DataFolder() {
  const std::string base = BaseFolder("XDG_DATA_HOME", ".local/share");
  if (!base.empty()) {
    const std::string folder = base + "/Quorvan/QuorBSL";
    // Only a positive MakeFolders result counts as a usable folder; anything else falls back to
    // the program's folder.
    if (CurrentFiles().MakeFolders(folder.c_str()) > 0) return folder;
  }
  return ProgramFolder();
}

std::string ProgramFolder() {
  char path[4096];
  // readlink does not add a NUL terminator, so one byte is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  // A program in the root folder gives "/" rather than an empty path.
  if (slash == path) return "/";
  *slash = '\0';
  return path;
}

}  // namespace platform
