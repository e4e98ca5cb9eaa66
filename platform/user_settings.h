// The user's persisted settings and the data folder: where the program keeps what outlives a
// run. On Linux the settings are an INI file at
// "$XDG_CONFIG_HOME/Quorvan Devices, Inc/QuorBSL.conf" (default ~/.config), the file a Qt
// program keeps for that organisation and application, and the data folder is
// "$XDG_DATA_HOME/Quorvan/QuorBSL" (default ~/.local/share). On Windows the settings are the
// values FindAllComms and VerboseLog (32-bit 0 or 1) and CommPort (a string) under the current
// user's key "Software\Quorvan Devices, Inc\QuorBSL", and the data folder is
// "%APPDATA%\Quorvan\QuorBSL", the roaming application-data folder's.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct UserSettings {
  bool findAllComms = false;  // FindAllComms
  bool verboseLog = false;    // VerboseLog
  bool hasCommPort = false;   // whether CommPort was stored
  std::string commPort;       // CommPort
  // CommPortAdapter: the USB adapter behind CommPort ("0403:6001:A1B2C3"), so that the choice
  // follows the adapter when its port name moves; empty for other ports and in the settings of
  // older versions, and then not written.
  std::string commPortAdapter;
};

// The settings file's path (its folder need not exist); on Windows the registry key's.
std::string UserSettingsPath();

// Reads the persisted settings; a value that is absent or unreadable keeps its default, and a
// missing or unreadable file gives the defaults. Never fails.
UserSettings ReadUserSettings();

// Writes the values (CommPortAdapter only when there is one), replacing the file atomically and
// creating its folder. Returns 1 or a file error (platform/files.h).
int32_t WriteUserSettings(const UserSettings& settings);

// The data folder, created with its parents when missing. When it cannot be made, the folder
// that holds the program file. Never ends in a separator.
std::string DataFolder();

// The folder that holds the running program's file ("." when it cannot be told).
std::string ProgramFolder();

}  // namespace platform
