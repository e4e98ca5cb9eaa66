// The steps that keep a device's settings safe around an update, beyond the workflows' own:
// the run holds its settings file, a settings file records the device it came from, a file
// left by an unfinished run or another device is named and asked about, the image must fit the
// device before anything is erased, a partial capture is shown, and a settings file is retired
// as a dated backup only after a run that restored it.
#pragma once

#include <cstdint>
#include <string>

#include "app/shell.h"

// Results of the safety steps.
inline constexpr int32_t kSettingsFileBusy = -141;  // another run holds the settings file
inline constexpr int32_t kImageDoesNotFit = -142;   // the image has bytes the device cannot hold

// Which device a settings file came from and when, kept beside it in "<file>.origin".
struct SettingsOrigin {
  std::string device;          // the device's name ("RQ-LX Sensor", "Rk20")
  std::string identification;  // its identification or version text
  std::string serialNumber;
  std::string address;  // a sensor's SDI-12 address
  std::string port;
  std::string saved;  // local time, "yyyy-mm-dd hh:mm:ss"
};

std::string OriginPath(const std::string& settingsPath);
// The origin of the settings file at `settingsPath`; false when there is none or it is unreadable.
bool ReadSettingsOrigin(const std::string& settingsPath, SettingsOrigin* origin);
// One line naming the device and the time, for questions.
std::string DescribeOrigin(const SettingsOrigin& origin);

// Holds the run's settings file. A second run on the same file is refused with a message, before
// it touches its device: kSettingsFileBusy.
int32_t HoldSettingsFile(Shell* shell);
void ReleaseSettingsFile(Shell* shell);

// Before a capture: when a settings file left by an unfinished run is there, names its device
// and time and asks whether to restore it after the update (OK: `*useLeftFile` set, no capture)
// or capture afresh (Cancel). 1 or no question asked.
int32_t AskAboutLeftSettings(Shell* shell, bool* useLeftFile);
// A device found in its loader gets the file that is there: names its device and asks. 1 to go
// on (also when there is no file: the restore then says so), kCancelled.
int32_t ConfirmSettingsForLoaderDevice(Shell* shell);
// After a capture: records the device the file came from, and shows which settings were missed.
void AfterCapture(Shell* shell);
// Before the first erase: every byte of the image must land in the identity's information
// memory or main flash, outside the loader's area and the vectors, and within four-digit
// addresses when the loader takes no more. kImageDoesNotFit with its message otherwise.
int32_t CheckImageFits(Shell* shell, const DeviceIdentity& identity);
// After a successful run: the settings file and its origin become dated backups (as many kept
// as of the settings file's own backups) when the restore succeeded; after a failed restore
// they stay, and the message said where.
void RetireSettingsFile(Shell* shell);
