// The run frame around both workflows, the loader's progress, and the firmware file commands.
#include <cmath>
#include <cstring>

#include "app/run_safety.h"
#include "app/shell.h"
#include "platform/files.h"
#include "serial/port_choice.h"
#include "serial/serial_channel.h"

namespace {

// Tag under which this file writes its lines to the log.
constexpr const char* kHostTag = "QuorBSL Host";
constexpr char kCommDeviceNormalMode = '`';

}  // namespace

// Repaints straight away through ProcessMessages, so the text appears even while a long step keeps
// the event loop busy.
void ShowStatus(Shell* s, const std::string& text) {
  s->window->SetStatusText(text, true);
  s->window->ProcessMessages();
}

void SetProgress(Shell* s, int32_t position) {
  // Clamps to 0..100 before storing and showing, so -5 becomes 0 and 130 becomes 100; StepProgress
  // relies on this, since it can overshoot.
  s->progress = position < 0 ? 0 : position > 100 ? 100 : position;
  s->window->SetProgress(s->progress);
}

void StepProgress(Shell* s, int32_t points) {
  SetProgress(s, s->progress + points);
}

// Uses the list's description only when portIndex is in range and still names the chosen port, so
// a stale index never describes a different adapter.
std::string PortDescription(const Shell& s) {
  // A port given by name that the list does not hold is described by its name.
  if (s.portIndex < s.portCount && s.commPortName == s.portList[s.portIndex].portName)
    return s.portList[s.portIndex].description;
  return s.commPortName;
}

// Builds text like "ttyUSB0 (vendor:product, serial X, by-path link)", where the serial and the
// link are left out when their first character is NUL.
std::string AdapterDescription(const CommPortInfo& p) {
  std::string t = std::string(p.portName) + " (" + p.usbVendor + ":" + p.usbProduct;
  if (p.usbSerial[0]) t += std::string(", serial ") + p.usbSerial;
  if (p.byPathLink[0]) t += std::string(", ") + p.byPathLink;
  return t + ")";
}

// Returns 1 when a port is chosen, or a negative code with the reason in `problem` (if given). A
// unique list match also records the adapter identity; a plain name the list lacks is kept as
// given, with no adapter.
int32_t ChoosePort(Shell* s, const std::string& selector, std::string* problem) {
  const PortMatch m = MatchPortSelector(s->portList, s->portCount, selector);
  if (m.index >= 0) {
    s->portIndex = static_cast<uint32_t>(m.index);
    s->commPortName = s->portList[m.index].portName;
    s->commPortAdapter = AdapterIdentity(s->portList[m.index]);
    return 1;
  }
  // Tests whether the selector starts with the USB prefix: rfind at position 0 matches only there.
  const bool usb = selector.rfind(kUsbSelectorPrefix, 0) == 0;
  // A "usb:" selector or one that fits several adapters is never opened as a raw path; it fails
  // with a reason instead.
  if (usb || m.matches.size() > 1) {
    std::string why;
    if (m.matches.empty()) {
      why = "no USB adapter with serial number \"" +
            selector.substr(std::strlen(kUsbSelectorPrefix)) +
            "\" is plugged in (quorbsl-cli ports lists the adapters)";
    } else {
      why = selector + " fits " + std::to_string(m.matches.size()) + " adapters:";
      for (uint32_t i : m.matches) why += " " + AdapterDescription(s->portList[i]) + ";";
      why += " name one by its port or its by-path link";
    }
    if (problem) *problem = why;
    // No match gives kPortSelectorUnmatched; two or more give kPortSelectorAmbiguous.
    return m.matches.empty() ? kPortSelectorUnmatched : kPortSelectorAmbiguous;
  }
  // A name or path the list does not hold is opened as it is given.
  s->commPortName = selector;
  // Clears any adapter left from an earlier choice, so the run does not follow a port it was not
  // given.
  s->commPortAdapter.clear();
  return 1;
}

// Only disables the controls and arms the start timer; the run itself happens later in StartTimer.
// It refuses while a run is going or already armed, which stops a double click from starting two
// runs.
bool StartClick(Shell* s) {
  // Nothing starts once close has destroyed the engine objects.
  if (s->updateRunning || s->timerStartArmed || !s->service || !s->host) return false;
  s->window->EnableControl(WindowControl::kStart, false);
  s->window->EnableControl(WindowControl::kClose, false);
  s->window->EnableControl(WindowControl::kUpdateFirmware, false);
  s->timerStartArmed = true;
  return true;
}

// Returns the workflow's result. A negative result takes the cleanup path; any other takes the
// success path. The controls, the settings file and updateRunning are restored on both paths.
int32_t StartTimer(Shell* s) {
  UpdateWindow* w = s->window;
  // 1.
  s->timerStartArmed = false;
  w->EnableControl(WindowControl::kPortList, false);
  s->updateRunning = true;
  s->continueUpdate = true;
  SetProgress(s, 0);
  w->SetBusyCursor(true);
  // 2-4.
  ShellSetLabel(s, WindowLabel::kLblConnect,
                "Do NOT disconnect " + s->instrumentName + " until finished.");
  // A set override wins; otherwise, with dataFolder "/d" and instrument "X", the path is
  // "/d/X.settings.txt".
  s->settingsFilePath = s->settingsFileOverride.empty()
                            ? s->dataFolder + "/" + s->instrumentName + ".settings.txt"
                            : s->settingsFileOverride;
  InstrumentService* service = s->service.get();
  // Clears everything the previous run learned about the device, so a failed read cannot reuse an
  // older device's settings or identity.
  service->device = DeviceRecord{};
  service->settings = InstrumentSettings{};
  service->settingsHeld = 0;
  service->savedMask = 0;
  std::memset(&s->deviceIdentity, 0, sizeof s->deviceIdentity);
  s->settingsNotRetrieved = false;
  s->portHolders.clear();
  s->restoreFailed = false;
  // 5-7. The run holds its settings file, so that a second run for the same device name
  // cannot write it meanwhile.
  if (s->standInImage) ShowStatus(s, kStandInNotice);
  ShowStatus(s, "Connecting to " + s->instrumentName + "...");
  // Unsigned milliseconds: the subtraction later still gives the elapsed time if the counter wraps
  // once during the run.
  const uint32_t start = GetMilliseconds();
  int32_t rc = HoldSettingsFile(s);
  // The workflow runs only if the settings file was held; otherwise rc carries that failure into
  // cleanup.
  if (rc > 0) rc = s->digitalMode ? UpdateDigitalSensor(s) : UpdateInstrument(s);
  if (rc < 0) {
    // 8. Whatever the workflow left open is released.
    w->SetStatusText("", false);
    SetProgress(s, 0);
    // Sends the one-byte mode character before disconnecting; its write result is ignored, because
    // cleanup must go on either way.
    QSWrite(&service->connection.channel, &kCommDeviceNormalMode, 1, nullptr);
    if (s->digitalMode)
      BSLHandBack(s->host.get());
    else
      BSLDisconnect(s->host.get());
    QPDisconnect(service);
    ShellSetLabel(s, WindowLabel::kLblConnect,
                  "Connect " + s->instrumentName + " to computer comm port.");
  } else {
    // 9.
    const uint32_t seconds = (GetMilliseconds() - start) / 1000;
    if (s->deviceIdentity.calibrationReminder) ShowCalibrationReminder(s, s->deviceIdentity.kind);
    SetProgress(s, 100);
    w->SetStatusText("Successfully updated firmware in " + std::to_string(seconds) + " seconds.",
                     true);
    w->Beep();
    w->ProcessMessages();
    LogMessage(s->log.get(), kLogDetail, kHostTag, "Finished updating device in %d seconds",
               static_cast<int>(seconds));
    // A run that restored the settings keeps its file as a dated backup, not deleted: it is
    // the only record of the calibration should the device lose it later.
    RetireSettingsFile(s);
    ShellSetLabel(s, WindowLabel::kLblConnect,
                  "You may disconnect your " + s->instrumentName + " now.");
  }
  // 10.
  w->EnableControl(WindowControl::kStart, true);
  w->SetStartDefault(false);
  w->EnableControl(WindowControl::kClose, true);
  w->EnableControl(WindowControl::kUpdateFirmware, true);
  s->replaceSerialNumber = false;
  w->ClearReplaceSerialNumber();
  w->EnableControl(WindowControl::kPortList, true);
  w->SetBusyCursor(false);
  // Released after both paths, so a failed run does not keep the file held.
  ReleaseSettingsFile(s);
  s->updateRunning = false;
  return rc;
}

// Called by the loader for each step. Returning continueUpdate lets the loader stop once that flag
// is cleared.
bool BSLProgressStep(Shell* s, int32_t total, int32_t done, int32_t stage, char operation) {
  if (operation == 'X') {
    StepProgress(s, s->eraseProgressStep);
  } else if (operation == 'W') {
    // Write steps accumulate in a float, because the per-write step can be a fraction of a point;
    // with +0.5 rounding, 2.5 shows as 3.
    s->uploadProgress += s->uploadProgressStep;
    SetProgress(s, static_cast<int32_t>(s->uploadProgress + 0.5f));
  }
  s->window->LoaderProgress(total, done, stage, operation);
  s->window->ProcessMessages();
  return s->continueUpdate;
}

void ShowCalibrationReminder(Shell* s, uint8_t kind) {
  // Only the LX-60 kind gets the reminder; any other kind returns silently.
  if (kind != kKindLumiraLx60) return;
  s->window->ShowMessageDialog(
      std::string("Updating the firmware in your Lumira LX-60 requires you to calibrate\n") +
          "the internal sensors using the external sensor as a reference.\n\n" +
          "Please see your LX-60 user manual for probe calibration instructions.\n\n" +
          "Please also reset the Daylight Savings setting in your Lumira LX-60.",
      "Please Calibrate Your LX-60", MessageKind::kWarning);
}

// "could not opening" and "detirmine" are the product's own texts, kept as they are.
int32_t OpenFirmwareFile(Shell* s, const std::string& path) {
  // Handles both '/' and '\\' separators, so a path of either style yields a bare file name for
  // the messages.
  const size_t slash = path.find_last_of("/\\");
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  const int32_t rc = BSLLoadTIFile(s->host.get(), path.c_str());
  if (rc < 0) {
    std::string text;
    if (rc == kInvalidFirmware)
      text = "The file \"" + fileName + "\" is not a valid firmware file.\n" +
             "Please choose a new firmware file to open.";
    else if (rc == kOutOfMemory)
      text = "The " + s->caption + " ran out of memory opening \"" + fileName + "\".\n" +
             "Please restart this application and try again.";
    else
      text = "The " + s->caption + " could not opening \"" + fileName + "\".\n" +
             "Please try again.\nError " +
             std::to_string(platform::IsFileError(rc) ? platform::FileErrorNumber(rc) : rc);
    s->window->ShowMessageDialog(text, "File Error", MessageKind::kError);
    return rc;
  }
  s->standInImage = false;
  const uint8_t kind = s->host->deviceKind;
  // A known kind renames the instrument and its settings file path after it.
  if (kind != kKindUnknown) {
    const std::string name = KindDisplayName(kind);
    ShellSetLabel(s, WindowLabel::kUserText2, s->host->label);
    ShellSetLabel(s, WindowLabel::kUserText1, "This utility updates " + name + " firmware to");
    ShellSetLabel(s, WindowLabel::kCommLabel, "Connect to " + name + " with Comm Port");
    s->instrumentName = name;
    ShellSetLabel(s, WindowLabel::kLblConnect,
                  "Connect " + s->instrumentName + " to computer comm port.");
    s->updaterFirmwareVersion = static_cast<uint32_t>(s->host->firmwareVersion);
    s->settingsFilePath = s->dataFolder + "/" + s->instrumentName + ".settings.txt";
  } else {
    // An unknown kind falls back to the build's default kind; the labels, instrumentName and
    // settings path keep their earlier values.
    s->host->deviceKind = s->product.buildType;
    s->window->ShowMessageDialog("The " + s->caption +
                                     " could not detirmine the instrument type\nfrom the " +
                                     "file name \"" + fileName + "\".\n\n" +
                                     "Instrument type set to the default (for this build): \"" +
                                     KindDisplayName(s->product.buildType) + "\".",
                                 "File Name Error", MessageKind::kWarning);
  }
  s->eraseProgressStep = 1;
  // 35328 divided by the image length, with a zero length giving 0 to avoid dividing by zero; for
  // example, a 70656-byte image gives 0.5 per write step.
  s->uploadProgressStep =
      s->host->imageLength ? 35328.0f / static_cast<float>(s->host->imageLength) : 0.0f;
  s->window->Beep();
  s->window->EnableControl(WindowControl::kStart, true);
  s->window->EnableControl(WindowControl::kUpdateFirmware, true);
  return rc;
}

// A failed save is reported only as a warning and returns nothing, so callers cannot tell that it
// failed.
void DumpFirmwareImage(Shell* s, const std::string& path) {
  int32_t rc = BSLWriteTIFile(s->host.get(), path.c_str());
  if (rc < 0) {
    if (platform::IsFileError(rc)) rc = platform::FileErrorNumber(rc);
    s->window->ShowMessageDialog("Error saving firmware image: " + std::to_string(rc), "Error",
                                 MessageKind::kWarning);
  }
}
