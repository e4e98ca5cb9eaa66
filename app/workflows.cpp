// The two update workflows: an instrument plugged in itself, and a digital sensor behind the
// KVD or Vantor. Each step shows a status, moves the bar, calls one engine operation and turns a
// failure into one message.
//
// The message texts are the product's own, word for word, odd spellings included ("intrument",
// "an Zelqo"): users, manuals and support scripts quote them, so they are not to be corrected.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/run_safety.h"
#include "app/shell.h"
#include "platform/files.h"
#include "protocol/device_command.h"
#include "protocol/device_settings.h"
#include "sdi12/digital_sensor.h"
#include "serial/serial_channel.h"
#include "service/settings_file.h"

namespace {

constexpr uint8_t kConnectBaudIndex = 2;
constexpr uint32_t kConnectRetries = 3;
constexpr uint32_t kReconnectAttempts = 3;
constexpr uint32_t kReconnectPauseMs = 1000;
constexpr int32_t kLowBatteryPercent = 10;
constexpr int32_t kSensorLowBatteryLevel = 9;
constexpr uint32_t kVantorMinimumVersion = 123;
constexpr uint32_t kHandOffRetries = 5;
constexpr uint32_t kLoaderAttempts = 3;
constexpr uint32_t kProbeBaud = 9600;
constexpr size_t kHoldersNamed = 4;

// Control characters for the communication device.
constexpr char kLoaderMode = ']';
constexpr char kNormalMode = '`';
constexpr char kSdiMode = '[';

std::string Code(int32_t rc) {
  return std::to_string(rc);
}

void Error(Shell* s, const std::string& text, const char* title) {
  s->window->ShowMessageDialog(text, title, MessageKind::kError);
}

bool Cancelled(Shell* s, const std::string& text, const char* title) {
  return s->window->AskOkCancel(text, title) == kAnswerCancel;
}

std::string DeviceText(const Shell* s, int32_t rc) {
  return "The " + s->caption + " encountered an error working with your " + s->instrumentName +
         ".\n\nPlease try again.\n\n[Error " + Code(rc) + "]";
}

// The programs that hold the port, by name: "minicom" or "minicom, screen".
std::string HolderNames(const std::vector<platform::ProcessFacts>& holders) {
  std::string names;
  for (const platform::ProcessFacts& p : holders) names += (names.empty() ? "" : ", ") + p.program;
  return names;
}

// The connection messages both workflows share; `device` names what should answer. A port in
// use is looked up once more to name the program that holds it (the shell keeps its process
// id for the command line).
std::string ConnectionText(Shell* s, int32_t rc, const std::string& device) {
  const std::string port = PortDescription(*s);
  std::string text;
  if (rc == kPortInUse) {
    text = "Comm Port \"" + port + "\" is already in use by another application.\n" +
           "Please choose a new Comm Port to use or quit the application using this port.";
    s->portHolders = platform::DeviceHolders(PortDevicePath(s->commPortName), kHoldersNamed);
    if (!s->portHolders.empty()) text += "\nIn use by: " + HolderNames(s->portHolders);
  } else if (rc == kPortNotFound) {
    text = "Comm Port \"" + port + "\" isn't available.\nPlease choose a new Comm Port to use.";
  } else {
    text = "The " + s->caption + " is unable to connect to your " + device + "\n on Comm Port \"" +
           port + "\".\n\nPlease check your serial cable and Comm Port choice.";
    if (rc != kNotListening) text += "\nError " + Code(rc);
  }
  // A Linux user can mend a refused port themselves.
  if (const char* advice = PortOpenAdvice(rc)) text += "\n\n" + std::string(advice);
  return text;
}

// Where the settings of a failed restore are kept.
std::string KeptText(const Shell* s) {
  return "\n\nThe saved settings are kept in \"" + s->settingsFilePath + "\".";
}

void Write(Shell* s, char control) {
  QSWrite(&s->service->connection.channel, &control, 1, nullptr);
}

std::string CaptureFailedText(const Shell* s) {
  return "The " + s->caption + " could not retrieve the settings from your " + s->instrumentName +
         ".\nThis can happen when an intrument is new or doesn't have " +
         "a serial number set yet.\n\nClick OK to continue loading new firmware." +
         "\nClick CANCEL to try retrieving the settings again.";
}

std::string NewerFirmwareText(const Shell* s) {
  return "The firmware in your " + s->instrumentName + "\nis newer than the version in this " +
         "updater.\n\n" + "Are you sure you want to load older firmware.";
}

std::string LoaderUnreachableText(const Shell* s) {
  return "The " + s->caption + " is unable to connect to the firmware loader in your " +
         s->instrumentName + ".\n\nPlease try again.";
}

// The settings capture both workflows make before the loader starts. A settings file left by an
// earlier run is asked about first; with `relay` the capture goes through the communication
// device ('[' and a pause first). Returns 1 to go on (with `*sensorRead` telling whether the
// sensor's version and type were read), or the code that ends the run.
int32_t CaptureSettings(Shell* s, const std::string& status, bool relay, bool* sensorRead) {
  InstrumentService* service = s->service.get();
  *sensorRead = false;
  bool useLeftFile = false;
  AskAboutLeftSettings(s, &useLeftFile);
  ShowStatus(s, status);
  if (relay) {
    Write(s, kSdiMode);
    PumpWait(500);
  }
  int32_t rc;
  if (useLeftFile) {
    // The left file is restored; a sensor is read only for the version and type questions.
    *sensorRead = relay && SDIGetSettings(&service->sensor) >= 0;
    return 1;
  }
  rc = QPSaveInfo(service, s->settingsFilePath.c_str());
  if (rc >= 0) {
    *sensorRead = relay;
    AfterCapture(s);
    return 1;
  }
  if (platform::IsFileError(rc)) {
    // Read but not saved: without the file a failed update would lose the settings, so nothing
    // is erased.
    Error(s,
          "The " + s->caption + " read the settings of your " + s->instrumentName +
              " but could not save them to\n\"" + s->settingsFilePath + "\":\n" +
              platform::FileErrorText(rc) + ".\n\nNothing was erased. Please check the data " +
              "folder (free space, permissions) and try again.",
          "Settings File Error");
    return rc;
  }
  if (!s->openFileEnabled) {
    Error(s,
          "This " + s->caption + " could not retrieve the settings from your " + s->instrumentName +
              ".\nPlease try again or contact Quorvan for help.",
          "Settings Error");
    return rc;
  }
  if (Cancelled(s, CaptureFailedText(s), "Settings Retrieve Error")) return kCancelled;
  s->settingsNotRetrieved = true;
  return 1;
}

// Erases and programs the flash through the connected loader: the information memory and the
// main flash, the image (the bar from 21; `uploadPauseMs` before it) and the vectors, which
// start the new firmware. Each failure is one message; returns 1 or its code.
int32_t ProgramFlash(Shell* s, const DeviceIdentity& id, uint32_t uploadPauseMs) {
  HostBSL* host = s->host.get();
  ShowStatus(s, "Erasing firmware memory...");
  const bool five = id.addressMode != 0;
  int32_t rc = BSLEraseINFO(host, id.infoStart, id.infoSegments, id.infoSegmentSize, five);
  if (rc < 0) {
    Error(s, DeviceText(s, rc), "INFO Memory Erase Error");
    return rc;
  }
  rc = BSLEraseFlash(host, id.mainFlashStart, id.mainFlashEnd, five);
  if (rc < 0) {
    Error(s, DeviceText(s, rc), "Firmware Erase Error");
    return rc;
  }
  s->uploadProgress = 21.0f;
  SetProgress(s, 21);
  ShowStatus(s, "Uploading new firmware code...");
  if (uploadPauseMs) PumpWait(uploadPauseMs);
  rc = BSLSendFirmware(host, five);
  if (rc < 0) {
    Error(s, DeviceText(s, rc), "Firmware Upload Error");
    return rc;
  }
  ShowStatus(s, "Restarting the " + s->instrumentName + ", please wait...");
  rc = BSLSendVectors(host);
  if (rc < 0) {
    Error(s, DeviceText(s, rc), "Firmware Upload Error");
    return rc;
  }
  return 1;
}

// The identification read once decides which settings are captured and restored; it is read
// again until two readings agree (a byte lost on the line can change it unseen). `rc` is
// QPConnect's result, kept when the identification stands.
int32_t ConfirmIdentity(Shell* s, int32_t rc) {
  const int32_t confirmed = QPConfirmIdentity(s->service.get(), &s->deviceIdentity);
  return confirmed < 0 ? confirmed : rc;
}

// A stop asked for while the run went on (a second Ctrl-C, a closed window) ends it before the
// loader starts, when nothing of the device has been changed yet.
bool StopRequested(const Shell* s) {
  return !s->continueUpdate;
}

}  // namespace

int32_t UpdateInstrument(Shell* s) {
  InstrumentService* service = s->service.get();
  HostBSL* host = s->host.get();
  DeviceIdentity& id = s->deviceIdentity;
  const std::string& name = s->instrumentName;
  // 1. Connect.
  int32_t rc = QPConnect(service, s->commPortName.c_str(), kConnectBaudIndex, kConnectRetries, &id);
  if (rc >= 0) rc = ConfirmIdentity(s, rc);
  // A Sorbex 4 that a failed run left in its loader does not answer its firmware's wake-up: look
  // for the loader at its own rate too.
  if (rc == kNotListening && s->product.buildType == kKindSorbex4) {
    FillDeviceIdentity(kKindSorbex4, kAnyVersion, &id);
    const int32_t probe =
        BSLCheck(host, s->commPortName.c_str(), static_cast<int32_t>(id.loaderBaud));
    BSLDisconnect(host);
    if (probe == kLoaderAnswered || probe == kLoaderAnswered2) rc = probe;
  }
  const bool inLoader = rc == kLoaderAnswered || rc == kLoaderAnswered2;
  if (rc < 0 && !inLoader) {
    std::string text;
    if (rc == kDeviceNotSupported && id.versionNumber != 0 && id.kind != 0)
      text = "The " + s->caption + " does not support your " + id.displayName + "\n" +
             "running version " + std::to_string(id.versionNumber) + ".";
    else if (rc == kDeviceNotSupported)
      text = "The " + s->caption + " is unable to connect to your unknown device" +
             "\n on Comm Port \"" + PortDescription(*s) + "\".\n\nPlease check your serial " +
             "cable and Comm Port choice.\n\n" + "Please verify the device connected is a \"" +
             name + "\" and has a version of\nfirmware that supports updates.";
    else
      text = ConnectionText(s, rc, name);
    Error(s, text, "Connection Error");
    return kWorkflowConnectionFailed;
  }
  // 2.
  StepProgress(s, 2);
  if (inLoader) {
    // 3. Found in its loader: straight to the loader start, with the file that is there.
    FillDeviceIdentity(host->deviceKind, kAnyVersion, &id);
    if ((rc = CheckImageFits(s, id)) < 0) return rc;
    if (id.saveSettings && (rc = ConfirmSettingsForLoaderDevice(s)) < 0) return rc;
  } else {
    // 4. Right device.
    if (id.kind != host->deviceKind) {
      const std::string found = id.displayName;
      Error(s,
            "The " + s->caption + " expected to find a " + name + ";\nhowever, it found a " +
                found + ".\n\nThis updater can not update a " + found + ".",
            "Wrong Device");
      return kWorkflowWrongDevice;
    }
    // 5. Old firmware.
    if (!id.updatable) {
      Error(s,
            "The firmware in the connected " + name +
                "\nis too old.\n\nThis updater can not update this device.",
            "Firmware Too Old");
      return kWorkflowWrongVersion;
    }
    if ((rc = CheckImageFits(s, id)) < 0) return rc;
    // 6. Newer firmware.
    if (id.versionNumber > s->updaterFirmwareVersion &&
        Cancelled(s, NewerFirmwareText(s), "Newer Firmware"))
      return kCancelled;
    // 7. Battery.
    if (id.checkBattery) {
      ShowStatus(s, "Checking battery power...");
      int32_t percent = -1;
      if (QPCheckBattery(service, &percent) > 0 && percent < kLowBatteryPercent) {
        Error(s,
              std::string("The battery power is too low!\n\n") +
                  "Please replace the batteries before running this updater.",
              "Batteries Too Low");
        return kWorkflowBatteryLow;
      }
    }
    // 8.
    StepProgress(s, 2);
    // 9. Capture the settings.
    bool sensorRead = false;
    if (id.saveSettings && (rc = CaptureSettings(s, "Saving settings for this " + name + "...",
                                                 false, &sensorRead)) < 0)
      return rc;
  }
  if (StopRequested(s)) return kCancelled;
  // 10.
  QPDisconnect(service);
  SetProgress(s, 6);
  ShowStatus(s, "Starting the firmware loader...");
  // 11. Start the loader.
  rc = BSLConnect(host, s->commPortName.c_str(), static_cast<int32_t>(id.loaderBaud), 1,
                  kLoaderAttempts);
  if (rc == kLoaderMissing) {
    Error(s,
          "This " + name + " does not have a working firmware loader." +
              "\n\nPlease contact Quorvan for help.",
          "Firmware Loader Error");
    return kLoaderMissing;
  }
  if (rc < 0) {
    Error(s, LoaderUnreachableText(s), "Firmware Loader Error");
    return kWorkflowLoaderUnreachable;
  }
  // 12-15. Erase, upload and start.
  StepProgress(s, 2);
  if ((rc = ProgramFlash(s, id, 0)) < 0) return rc;
  // 16.
  SetProgress(s, 92);
  s->window->ProcessMessages();
  BSLDisconnect(host);
  PumpWait(id.restartDelayMs);
  // 17. Reconnect to the new firmware.
  for (uint32_t attempt = 0; attempt < kReconnectAttempts; ++attempt) {
    rc = QPConnect(service, s->commPortName.c_str(), kConnectBaudIndex, kConnectRetries, &id);
    if (rc > 0) break;
    PumpWait(kReconnectPauseMs);
  }
  if (rc >= 0) rc = ConfirmIdentity(s, rc);
  if (rc < 0) {
    Error(s, DeviceText(s, rc), "Connection Error");
    return rc;
  }
  // 18. Firmware check.
  StepProgress(s, 2);
  ShowStatus(s, "Checking new firmware...");
  rc = QPCheckFirmware(service, id.postInit != 0);
  if (rc < 0) {
    Error(s,
          "The new firmware for your " + name +
              " is corrupt!\n\nPlease try again or contact Quorvan.",
          "Firmware Error");
    return rc;
  }
  // 19-21. Restore.
  StepProgress(s, 2);
  ShowStatus(s, "Restoring settings...");
  const std::string newSerial = s->replaceSerialNumber ? s->window->NewSerialNumberText() : "";
  if (s->settingsNotRetrieved && !newSerial.empty()) {
    s->settingsNotRetrieved = false;
    service->device.haveMask = kSetSerialNumber;
    service->savedMask = kSetSerialNumber;
    service->settings = InstrumentSettings{};
    service->settings.settingsMask = kInstSerialNumber;
    service->settingsHeld = 1;
  }
  if (id.saveSettings && !s->settingsNotRetrieved) {
    rc = QPRestoreInfoChecked(service, s->settingsFilePath.c_str(),
                              newSerial.empty() ? nullptr : newSerial.c_str());
    if (rc < 0) {
      s->restoreFailed = true;
      std::string text;
      if (rc == kSettingsFileNotFound)
        text = "The " + s->caption + " couldn't find the settings file for your " + name +
               ".\n\nPlease try again or contact Quorvan for help.";
      else if (rc == kSettingsFileDenied || rc == kSettingsFileBadHandle)
        text = "The " + s->caption + " failed to read the settings file for your " + name +
               ".\n\nPlease try again or contact Quorvan for help." + "\n\nError: " + Code(rc);
      else if (rc == kSomeFailed)
        text = "The " + s->caption + " failed to restore some of the settings for your " + name +
               ".\n\nPlease check the settings after this updater is finished.";
      else
        text = "The " + s->caption + " failed to restore the settings for your " + name +
               ".\n\nPlease try again.\n\n[Error " + Code(rc) + "]";
      if (rc != kSettingsFileNotFound) text += KeptText(s);
      Error(s, text, "Settings Error");
    }
  }
  // 22.
  if (id.setClock) QPSetTime(service);
  // 23-24. Erase stored data.
  StepProgress(s, 2);
  if (id.eraseData && !s->dontEraseData) {
    ShowStatus(s, "Erasing old data...");
    rc = QPEraseData(service);
    if (rc < 0) {
      if (rc == kDataFlashBroken)
        Error(s,
              "The " + s->caption + " was unable to erase the data in your " + name + " " +
                  "because the data storage chip is reporting errors.\n\nPlease contact Quorvan " +
                  "for help.",
              "Data Erase Error");
      else
        Error(s,
              "The " + s->caption + " was unable to erase the data in your " + name +
                  ".\nPlease try again.\n[Error: " + Code(rc) + "]",
              "Data Erase Error");
      return rc;
    }
  }
  // 25.
  QPDisconnect(service);
  return 1;
}

int32_t UpdateDigitalSensor(Shell* s) {
  InstrumentService* service = s->service.get();
  HostBSL* host = s->host.get();
  DeviceIdentity& id = s->deviceIdentity;
  const std::string& name = s->instrumentName;
  // 1. Connect to the communication device.
  int32_t rc = QPConnect(service, s->commPortName.c_str(), kConnectBaudIndex, kConnectRetries, &id);
  if (rc >= 0) rc = ConfirmIdentity(s, rc);
  if (rc < 0) {
    Error(s, ConnectionText(s, rc, "communication device"), "Connection Error");
    return kWorkflowConnectionFailed;
  }
  // 2. The communication device.
  const uint8_t type = service->connection.device.typeCode;
  char revision = '?';
  if (type == kTypeVantor) {
    char answer[32];
    uint32_t capacity = sizeof answer;
    rc = DeviceCommand(&service->connection, "get -hver\r", '>', 1000, answer, &capacity, nullptr);
    revision = '\0';
    for (uint32_t i = 0; rc >= 0 && i < capacity && answer[i]; ++i) {
      if (!std::isspace(static_cast<unsigned char>(answer[i]))) {
        revision = answer[i];
        break;
      }
    }
    const uint32_t version = static_cast<uint32_t>(service->connection.device.versionNumber);
    if (rc < 0 || version < kVantorMinimumVersion || revision < 'B') {
      char number[32];
      std::snprintf(number, sizeof number, "%.2f", version / 100.0);
      Error(s,
            std::string("Your ") + id.displayName + " version " + number +
                " with hardware revision '" + std::string(1, revision ? revision : ' ') + "' " +
                "doesn't\nsupport bootstrapping digital sensors.\n\nPlease use a supported " +
                "Zelqo Comm Device (KVD or Vantor)",
            "Wrong Device Version");
      return kWorkflowWrongVersion;
    }
  } else if (type != kTypeCommDevice) {
    const std::string found = id.displayName;
    Error(s,
          "The " + s->caption + " expected to find an Zelqo Comm Device (KVD or Vantor)" +
              ";\nhowever, it found a " + found + ".\n\nThis updater can not work with a " + found +
              ".",
          "Wrong Device");
    return kWorkflowWrongDevice;
  }
  // 3. Battery.
  StepProgress(s, 2);
  ShowStatus(s, "Checking KVD battery power...");
  int32_t level = -1;
  if (QPCheckBattery(service, &level) > 0 && level <= kSensorLowBatteryLevel) {
    Error(s,
          std::string("The battery power in the KVD is too low!\n\n") +
              "Please replace the batteries before running this updater.",
          "Batteries Too Low");
    return kWorkflowBatteryLow;
  }
  // 4. Lend the channel.
  StepProgress(s, 2);
  rc = BSLHandOff(host, &service->connection.channel, 1, kHandOffRetries);
  if (rc < 0) {
    Error(s, "The " + s->caption + " is unable to start the QuorBSL engine.\n\nPlease try again.",
          "Firmware Loader Error");
    return rc;
  }
  // 5. Probe for a loader that is already running.
  bool firmwareRunning = true;
  Write(s, kLoaderMode);
  PumpWait(500);
  rc = BSLCheck(host, s->commPortName.c_str(), kProbeBaud);
  if (rc == kLoaderAnswered2) {
    Write(s, kNormalMode);
    PumpWait(1000);
  } else if (rc == kLoaderAnswered) {
    firmwareRunning = false;
  }
  service->deviceKind = kKindDigitalSensor;
  FillDeviceIdentity(host->deviceKind, kAnyVersion, &id);
  if ((rc = CheckImageFits(s, id)) < 0) return rc;
  if (!firmwareRunning && (rc = ConfirmSettingsForLoaderDevice(s)) < 0) return rc;
  // 6.
  if (firmwareRunning) {
    bool sensorRead = false;
    if ((rc = CaptureSettings(s, "Saving settings for this digital sensor...", true, &sensorRead)) <
        0)
      return rc;
    // A sensor that could not be read has no version or type to ask about.
    if (sensorRead && service->sensor.sensorVersion > s->updaterFirmwareVersion &&
        Cancelled(s, NewerFirmwareText(s), "Newer Firmware"))
      return kCancelled;
    if (sensorRead && service->sensor.sensorType != s->digitalSensorType) {
      char claimed[kSensorTypeNameSize];
      SensorTypeName(service->sensor.sensorType, claimed);
      if (Cancelled(s,
                    std::string("The attached sensor is claiming to be a \"") + claimed + "\"\n\n" +
                        "This firmware updater is for a \"" + name + "\".\n\n" +
                        "Are you sure you want to load the firmware for a " + name + "?\n",
                    "Wrong Sensor Type"))
        return kCancelled;
    }
    if (StopRequested(s)) return kCancelled;
    SetProgress(s, 6);
    ShowStatus(s, "Starting the firmware loader...");
    rc = SDIInvokeQuorBSL(&service->sensor);
    if (rc == kSensorNoLoader) {
      Error(s,
            std::string("This digital sensor does not have a working firmware loader.") +
                ".\n\nPlease contact Quorvan for help.",
            "Firmware Loader Error");
      return kSensorNoLoader;
    }
    if (rc < 0) {
      Error(s, LoaderUnreachableText(s), "Firmware Loader Error");
      return kWorkflowLoaderUnreachable;
    }
    Write(s, kLoaderMode);
  }
  // 7. Attach.
  rc = BSLAttach(host);
  if (rc < 0) {
    Error(s, LoaderUnreachableText(s), "Firmware Loader Error");
    return kWorkflowLoaderUnreachable;
  }
  // 8-11. Erase, upload and start.
  StepProgress(s, 2);
  if ((rc = ProgramFlash(s, id, 100)) < 0) return rc;
  // 12. Release the loader.
  SetProgress(s, 92);
  s->window->ProcessMessages();
  BSLHandBack(host);
  Write(s, kSdiMode);
  // 13. Check.
  StepProgress(s, 2);
  ShowStatus(s, "Checking new firmware...");
  PumpWait(1000);
  rc = SDICheckBinary(&service->sensor);
  if (rc == kSensorCodeCorrupt) {
    Error(s,
          "The new firmware for your " + name +
              " is corrupt!\n\nPlease try again or contact Quorvan.",
          "Firmware Error");
    return kSensorCodeCorrupt;
  }
  if (rc < 0) {
    Error(s,
          "The " + s->caption + " was unable to verify the new firmware in your " + name +
              ".\n\nPlease try again or contact Quorvan.\n\n[Error " + Code(rc) + "]",
          "Firmware Error");
    return rc;
  }
  // 14. Restore.
  StepProgress(s, 2);
  ShowStatus(s, "Restoring settings...");
  // Settings the user chose to go on without are not taken from whatever file is there: it may
  // be another sensor's.
  rc = s->settingsNotRetrieved && !service->settingsHeld
           ? 1
           : QPRestoreInfoChecked(service, s->settingsFilePath.c_str(), nullptr);
  if (rc < 0) {
    s->restoreFailed = true;
    Error(s,
          "The " + s->caption + " failed to restore the calibration and address\n" + "for your " +
              name + ".\n\nPlease calibrate this sensor and check the address.\n\n[Error " +
              Code(rc) + "]" + (rc == kSettingsFileNotFound ? std::string() : KeptText(s)),
          "Settings Error");
  }
  // 15. Sensor type.
  rc = SDISetSensorType(&service->sensor, s->digitalSensorType);
  if (rc < 0)
    Error(s,
          "The " + s->caption + " failed to set the sensor type for your " + name +
              ".\n\nThe sensor type will be auto-determined by the firmware.\n\n[Error " +
              Code(rc) + "]",
          "Settings Error");
  // 16. Finish.
  StepProgress(s, 2);
  Write(s, kNormalMode);
  QPDisconnect(service);
  return 1;
}
